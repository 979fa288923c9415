#include "platform/HttpRequest.h"

#include <strings.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/InternetErrors.h"
#include "platform/ProxyAuth.h"
#include "platform/ProxyCredentialsPrompt.h"
#include "platform/SystemProxy.h"
#include "platform/UrlParts.h"

namespace tarnwix {

namespace {

void EnsureCurlReady() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A proxy name that curl would read as more than host[:port] (credentials,
// a scheme, a path) is refused rather than handed on.
bool IsPlainProxyName(const std::string& name) {
    return std::none_of(name.begin(), name.end(), [](unsigned char c) {
        return c <= 0x20 || c >= 0x7f || c == '@' || c == '/' || c == '?' || c == '#' || c == '\\';
    });
}

std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace

struct THttpRequest::Curl {
    CURL* easy = nullptr;
    curl_slist* proxyHost = nullptr;  // the address of the proxy's host, when given
    ~Curl() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(proxyHost);
    }
};

THttpRequest::THttpRequest(THttpRequestSettings settings)
    : m_settings(std::move(settings)), m_curl(std::make_unique<Curl>()) {}

THttpRequest::~THttpRequest() = default;

size_t THttpRequest::OnHeader(char* data, size_t size, size_t count, void* self) {
    static_cast<THttpRequest*>(self)->TakeHeaderLine(std::string(data, size * count));
    return size * count;
}

int THttpRequest::OnDebug(CURL*, curl_infotype type, char*, size_t, void* self) {
    if (type == CURLINFO_HEADER_OUT) static_cast<THttpRequest*>(self)->m_awaitingAnswer = true;
    return 0;
}

size_t THttpRequest::OnBody(char*, size_t, size_t, void* self) {
    // The head is all the system needs: stop at the first byte of the body.
    static_cast<THttpRequest*>(self)->m_reachedBody = true;
    return 0;
}

int THttpRequest::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<THttpRequest*>(self)->m_settings.cancel->load() ? 1 : 0;
}

void THttpRequest::TakeHeaderLine(std::string line) {
    if (line.size() >= 5 && strncasecmp(line.c_str(), "HTTP/", 5) == 0) {
        // A new response head begins (a proxy's 407 before the final answer, say).
        m_awaitingAnswer = false;
        m_location.clear();
        m_statusText.clear();
        size_t code = line.find(' ');
        if (code != std::string::npos) {
            size_t text = line.find(' ', code + 1);
            if (text != std::string::npos) m_statusText = Trim(line.substr(text + 1));
        }
        return;
    }
    static const char kLocation[] = "location:";
    if (line.size() >= sizeof(kLocation) - 1 && strncasecmp(line.c_str(), kLocation, sizeof(kLocation) - 1) == 0) {
        m_location = Trim(line.substr(sizeof(kLocation) - 1));
    }
}

int THttpRequest::Prepare() {
    EnsureCurlReady();
    if (!m_curl->easy) m_curl->easy = curl_easy_init();
    CURL* easy = m_curl->easy;
    if (!easy) return code::HttpInternalError;
    curl_easy_reset(easy);

    std::string scheme = m_settings.secure ? "https" : "http";
    std::string url = BuildUrl(scheme, m_settings.host, m_settings.port, m_settings.object);
    if (url.empty()) return code::HttpInvalidUrl;

    std::string proxy;
    if (m_settings.access == THttpProxyAccess::System) {
        proxy = SystemProxyUrl(url);
    } else if (!m_settings.proxyName.empty()) {
        if (!IsPlainProxyName(m_settings.proxyName)) return code::HttpInvalidUrl;
        proxy = "http://" + m_settings.proxyName;
    }

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy means none; it also keeps curl from the environment's
    // proxy variables, which only the system access consults (through libproxy).
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_slist_free_all(m_curl->proxyHost);
    m_curl->proxyHost = nullptr;
    if (!proxy.empty() && !m_settings.proxyHostAddress.empty()) {
        // proxyName is "host:port"; curl takes "host:port:address".
        const std::string entry = m_settings.proxyName + ":" + m_settings.proxyHostAddress;
        m_curl->proxyHost = curl_slist_append(nullptr, entry.c_str());
        if (!m_curl->proxyHost) return code::HttpInternalError;
        curl_easy_setopt(easy, CURLOPT_RESOLVE, m_curl->proxyHost);
    }
    ApplyProxyAuth(easy, m_settings.proxyUser, m_settings.proxyPassword, m_withoutNegotiate);
    if (m_settings.connectTimeout.count() > 0)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_settings.connectTimeout.count()));
    if (m_settings.idleTimeout.count() > 0) {
        long seconds = static_cast<long>((m_settings.idleTimeout.count() + 999) / 1000);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    // The debug channel is the one place where curl tells what it sent; only
    // the fact that a request head went out is taken from it.
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &THttpRequest::OnDebug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &THttpRequest::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &THttpRequest::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (m_settings.cancel) {
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &THttpRequest::OnProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    }
    m_usesProxy = !proxy.empty();
    return 0;
}

int THttpRequest::Send() {
    m_status = 0;
    m_statusText.clear();
    m_location.clear();
    m_reachedBody = false;
    m_awaitingAnswer = false;
    m_lastError = Prepare();
    if (m_lastError != 0) return m_lastError;

    CURLcode result = curl_easy_perform(m_curl->easy);
    long response = 0;
    long connectCode = 0;
    curl_easy_getinfo(m_curl->easy, CURLINFO_RESPONSE_CODE, &response);
    curl_easy_getinfo(m_curl->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);

    if (result == CURLE_OK || response != 0) {
        // A response head arrived; what went wrong after it (the body we
        // stopped reading, say) does not concern the system.
        m_status = static_cast<int>(response);
    } else if (connectCode != 0 && connectCode / 100 != 2 && !m_awaitingAnswer) {
        // The proxy refused the tunnel: its answer is this request's answer.
        // (A CONNECT code left from an earlier round of an authentication
        // exchange is no answer to the CONNECT that was sent last.)
        m_status = static_cast<int>(connectCode);
    } else if (m_usesProxy && m_settings.secure && m_awaitingAnswer &&
               (result == CURLE_RECV_ERROR || result == CURLE_SEND_ERROR || result == CURLE_GOT_NOTHING)) {
        // The proxy dropped the connection without answering the CONNECT.
        m_lastError = code::HttpInvalidResponse;
    } else {
        m_lastError = InternetErrorFromCurl(result);
    }
    if (m_status == 0) {
        m_statusText.clear();
        m_location.clear();
    }
    if (m_status == 407 && !m_withoutNegotiate && WorthARoundWithoutNegotiate(m_curl->easy, m_settings.proxyUser)) {
        m_withoutNegotiate = true;
        return Send();
    }
    return m_lastError;
}

int THttpRequest::HandleError() {
    if (m_status != 407) return 0;
    TProxyCredentialsPrompt prompt = CurrentProxyCredentialsPrompt();
    if (!prompt) return 0;
    const std::string& shown =
        m_settings.proxyShownInPrompt.empty() ? m_settings.proxyName : m_settings.proxyShownInPrompt;
    std::optional<TProxyCredentials> credentials = prompt(shown);
    if (!credentials) return code::Cancelled;
    m_settings.proxyUser = std::move(credentials->user);
    m_settings.proxyPassword = std::move(credentials->password);
    return kInternetForceRetry;
}

}  // namespace tarnwix
