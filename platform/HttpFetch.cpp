/*
 * Runs a libcurl transfer and turns its outcome into a result with an error number. Get sets up a
 * new easy handle, drives it through the object's multi handle and waits in that handle's poll,
 * while OnBody collects the bytes on the same thread. Once the transfer ends, Get sorts the
 * outcome, and failures pass through Fail, which logs them. The body and the size flag are members
 * without a lock, so a second Get must not overlap the first, whereas Wake touches only the multi
 * handle.
 */
#include "platform/HttpFetch.h"

#include <strings.h>

#include <algorithm>
#include <mutex>

#include "common/ErrorLog.h"
#include "platform/InternetErrors.h"
#include "platform/ProxyAuth.h"
#include "platform/SystemProxy.h"

namespace tarnwix {

namespace {

void EnsureCurlReady() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsWebAddress(const std::string& address) {
    return strncasecmp(address.c_str(), "http://", 7) == 0 || strncasecmp(address.c_str(), "https://", 8) == 0;
}

// How often a waiting request looks at `abandoned` even when nobody wakes it.
constexpr int kLongestPollMs = 1000;

}  // namespace

// The easy handle of the request inside a multi handle of its own: the multi
// handle's poll is what Wake interrupts (curl_multi_wakeup may be called from
// any thread).
struct THttpFetch::Curl {
    // Set once in the constructor and not changed afterwards, so Wake can read it without a lock.
    // Null when curl could not create it; Get then reports an internal error.
    CURLM* multi = nullptr;
    ~Curl() {
        if (multi) curl_multi_cleanup(multi);
    }
};

THttpFetch::THttpFetch(THttpFetchSettings settings) : m_settings(std::move(settings)), m_curl(std::make_unique<Curl>()) {
    // The global setup has to come before the first curl handle is made.
    EnsureCurlReady();
    m_curl->multi = curl_multi_init();
}

// Defined here because unique_ptr needs the complete Curl type to delete it.
THttpFetch::~THttpFetch() = default;

void THttpFetch::Wake() {
    if (m_curl->multi) curl_multi_wakeup(m_curl->multi);
}

size_t THttpFetch::OnBody(char* data, size_t size, size_t count, void* self) {
    auto* fetch = static_cast<THttpFetch*>(self);
    const size_t bytes = size * count;
    // A body of exactly maxBytes is still accepted: at a limit of 1048576, 1048000 bytes held plus
    // 576 new ones pass, and one more is refused.
    if (fetch->m_body.size() + bytes > fetch->m_settings.maxBytes) {
        fetch->m_tooLarge = true;
        return 0;  // ends the transfer
    }
    fetch->m_body.append(data, bytes);
    return bytes;
}

// The caller sets result.error first, since the error line is formatted with it. A partial body is
// dropped, while the status and content type already gathered stay in the result.
THttpFetchResult THttpFetch::Fail(THttpFetchResult result, const std::string& address, const std::string& what) {
    result.body.clear();
    ErrorCount += 1;
    FormatErrorText(this, result.error, address + ": " + what);
    return result;
}

THttpFetchResult THttpFetch::Get(const std::string& address, std::chrono::milliseconds timeLimit,
                                 const std::function<bool()>& abandoned) {
    THttpFetchResult result;
    result.address = address;
    if (!IsWebAddress(address)) {
        result.error = code::HttpInvalidUrl;
        return Fail(std::move(result), address, "not an http or https address; not loaded");
    }
    // The caller can only shorten the limit: with 15000 ms in the settings, 4000 stays 4000, while
    // 0 or 20000 becomes 15000.
    if (timeLimit.count() <= 0 || timeLimit > m_settings.timeLimit) timeLimit = m_settings.timeLimit;
    if (!m_curl->multi) {
        result.error = code::HttpInternalError;
        return Fail(std::move(result), address, "the HTTP client could not be set up");
    }
    // The easy handle is new for each call, so no option carries over; the multi handle stays and
    // can keep connections open for a later Get.
    CURL* easy = curl_easy_init();
    if (!easy) {
        result.error = code::HttpInternalError;
        return Fail(std::move(result), address, "the HTTP client could not be set up");
    }

    std::string proxy;
    if (m_settings.access == THttpProxyAccess::System) {
        proxy = SystemProxyUrl(address);
    } else if (!m_settings.proxyName.empty()) {
        proxy = "http://" + m_settings.proxyName;
    }
    // A Get that failed or was given up may have left part of its body here.
    m_body.clear();
    m_tooLarge = false;

    curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    // Keeps curl from using signals for time-outs, which do not suit a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    // The empty list overrides a no_proxy variable in the environment, which could otherwise
    // bypass the proxy chosen above.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    // No account here: a proxy that asks is answered with the user's ticket alone.
    ApplyProxyAuth(easy, "", "", false);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Tarnwix");
    // Compressed bodies are welcome; the size limit applies to what they unpack to.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    // Refuses at once a response whose declared length is too large; OnBody catches those that
    // declare none or grow when unpacked.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_settings.maxBytes));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit.count()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &THttpFetch::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(m_curl->multi, easy);

    CURLcode outcome = CURLE_OK;
    bool done = false;
    bool gaveUp = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(m_curl->multi, &running) != CURLM_OK) {
            // The outcome starts as CURLE_OK, so a multi handle that fails must set an error here
            // to be reported as a failed transfer.
            outcome = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(m_curl->multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                outcome = message->data.result;
                done = true;
            }
        }
        // Tested before abandoned, so an answer that is already complete is kept.
        if (done) break;
        if (abandoned && abandoned()) {
            gaveUp = true;
            break;
        }
        // Returns on socket activity, a curl timer, Wake or after a second. A Wake that came just
        // before the call is not lost: it makes this poll return at once.
        curl_multi_poll(m_curl->multi, nullptr, 0, kLongestPollMs, nullptr);
        if (abandoned && abandoned()) {
            gaveUp = true;
            break;
        }
    }

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    result.status = static_cast<int>(status);
    // Both strings belong to the easy handle, so they are copied before it is cleaned up.
    if (const char* type = nullptr; curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        result.contentType = type;
    if (const char* answered = nullptr; curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &answered) == CURLE_OK && answered)
        result.address = answered;
    // The handle must leave the multi handle before it is cleaned up, also when the transfer was
    // cut short.
    curl_multi_remove_handle(m_curl->multi, easy);
    curl_easy_cleanup(easy);

    if (gaveUp) {
        result.error = code::Cancelled;
        result.body.clear();
        return result;
    }
    const std::string limit = std::to_string(m_settings.maxBytes);
    // When OnBody stops the transfer, curl reports a plain write error, so the flag has to be
    // tested before the general outcome.
    if (m_tooLarge || outcome == CURLE_FILESIZE_EXCEEDED) {
        result.error = code::HttpInvalidResponse;
        return Fail(std::move(result), address, "larger than " + limit + " bytes; not loaded");
    }
    if (outcome == CURLE_OPERATION_TIMEDOUT) {
        result.error = code::HttpTimeout;
        return Fail(std::move(result), address,
                    "not loaded within " + std::to_string(timeLimit.count()) + " ms");
    }
    if (outcome == CURLE_TOO_MANY_REDIRECTS || outcome == CURLE_UNSUPPORTED_PROTOCOL) {
        result.error = outcome == CURLE_TOO_MANY_REDIRECTS ? code::HttpInvalidResponse : code::HttpInvalidUrl;
        return Fail(std::move(result), address, "redirected too often or away from http and https; not loaded");
    }
    if (outcome != CURLE_OK) {
        result.error = InternetErrorFromCurl(outcome);
        return Fail(std::move(result), address, std::string("not loaded: ") + curl_easy_strerror(outcome));
    }
    // Curl counts a 404 as a completed transfer, so the status needs its own test. A 3xx that curl
    // could not follow for lack of a Location header also ends here.
    if (status < 200 || status > 299) {
        result.error = code::HttpInvalidResponse;
        return Fail(std::move(result), address, "the server answered with status " + std::to_string(status) + "; not loaded");
    }
    result.body = std::move(m_body);
    // A moved-from string has no guaranteed content, so it is emptied explicitly.
    m_body.clear();
    return result;
}

}  // namespace tarnwix
