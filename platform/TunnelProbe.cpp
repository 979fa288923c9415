/*
 * Opens a CONNECT tunnel with libcurl and records the exchange with the proxy as it happens. Open
 * prepares a fresh curl handle and runs it; while it runs, curl calls back into State, which picks
 * the proxy's status lines and offered schemes from received headers and the used scheme from the
 * sent ones. Open then adds curl's own outcome to that record. The handle stays in State
 * afterwards, so Socket can hand out the tunnel's descriptor until the next Open or the destructor
 * closes it.
 */
#include "platform/TunnelProbe.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <mutex>

#include "common/ErrorCodes.h"
#include "platform/InternetErrors.h"
#include "platform/ProxyAuth.h"

namespace tarnwix {

namespace {

std::string Trimmed(const std::string& text) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return {};
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const std::size_t n = std::char_traits<char>::length(prefix);
    return text.size() >= n && ::strncasecmp(text.c_str(), prefix, n) == 0;
}

}  // namespace

// Serves both directions: the schemes the proxy offers and the one the client sends. A value
// without a blank or comma, such as "Negotiate", is returned whole, and a blank value gives an
// empty text.
std::string AuthSchemeOf(const std::string& headerValue) {
    const std::string value = Trimmed(headerValue);
    return value.substr(0, value.find_first_of(" \t,"));
}

// What outlives one call of Open: the curl handle, which owns the connection, and the result that
// the callbacks fill. curl holds a raw pointer to this object, so it must stay at one address
// while a transfer runs.
struct TTunnelProbe::State {
    CURL* easy = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    TTunnelProbeResult result;
    bool tunnelUp = false;

    ~State() {
        if (easy) curl_easy_cleanup(easy);
    }

    // curl hands over one complete header line per call. Each status line overwrites the one
    // before, so after a 407 followed by a 200 the result holds 200, while the offered schemes add
    // up over all answers.
    void TakeHeaderLine(const std::string& line) {
        if (StartsWithNoCase(line, "HTTP/")) {
            // A new answer to the CONNECT: "HTTP/1.1 407 Proxy Authentication Required".
            const std::size_t code = line.find(' ');
            if (code == std::string::npos) return;
            // In "HTTP/1.1 407 Proxy Authentication Required" the first space is at 8, atoi reads
            // 407 from 9 and stops at the space at 12, and the text after that becomes statusText.
            result.status = std::atoi(line.c_str() + code + 1);
            const std::size_t text = line.find(' ', code + 1);
            result.statusText = text == std::string::npos ? std::string() : Trimmed(line.substr(text + 1));
            return;
        }
        static const char kAuthenticate[] = "proxy-authenticate:";
        if (StartsWithNoCase(line, kAuthenticate)) {
            // sizeof counts the closing NUL too, so one less is the length of the name with its
            // colon.
            const std::string scheme = AuthSchemeOf(line.substr(sizeof kAuthenticate - 1));
            auto& offered = result.offeredSchemes;
            if (!scheme.empty() && std::find(offered.begin(), offered.end(), scheme) == offered.end())
                offered.push_back(scheme);
        }
    }

    // What the client sent: only the scheme of its credentials header is
    // taken, never the rest of that line.
    void TakeSentHead(const char* data, std::size_t size) {
        static const char kAuthorization[] = "proxy-authorization:";
        std::size_t start = 0;
        // The block can hold a whole request head and is bounded by size, not by a NUL, so it is
        // cut into lines by hand.
        while (start < size) {
            std::size_t end = start;
            while (end < size && data[end] != '\n') ++end;
            const std::size_t length = end - start;
            if (length > sizeof kAuthorization - 1 &&
                ::strncasecmp(data + start, kAuthorization, sizeof kAuthorization - 1) == 0) {
                // The scheme is the first word after the name; a short piece of
                // the line is enough to hold it.
                const std::size_t piece = std::min<std::size_t>(length, 64);
                // The name takes 20 bytes and length is greater than that, so the count here is at
                // least 1; a long line gives at most 64 - 20 = 44 bytes of its value.
                const std::string head(data + start + sizeof kAuthorization - 1, piece - (sizeof kAuthorization - 1));
                result.usedScheme = AuthSchemeOf(head);
            }
            start = end + 1;
        }
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        static_cast<State*>(self)->TakeHeaderLine(std::string(data, size * count));
        // curl takes any other count as a failed write and ends the transfer.
        return size * count;
    }
    static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) {
        if (type == CURLINFO_HEADER_OUT) static_cast<State*>(self)->TakeSentHead(data, size);
        return 0;
    }
    // A non-zero return makes curl abort the transfer; this is how a cancel reaches a running
    // Open.
    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<State*>(self)->cancel->load() ? 1 : 0;
    }
};

TTunnelProbe::TTunnelProbe() : m_state(std::make_unique<State>()) {}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
TTunnelProbe::~TTunnelProbe() = default;

TTunnelProbeResult TTunnelProbe::Open(const std::string& proxy, const std::string& user, const std::string& password,
                                      const std::string& host, int port, std::chrono::milliseconds limit,
                                      const std::atomic<bool>& cancel) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    State& s = *m_state;
    // A repeated Open closes the earlier tunnel, so a socket number taken from it is no longer
    // valid.
    if (s.easy) curl_easy_cleanup(s.easy);
    s.easy = curl_easy_init();
    s.result = {};
    s.tunnelUp = false;
    s.cancel = &cancel;
    if (!s.easy) {
        s.result.error = code::HttpInternalError;
        return s.result;
    }
    // A name that curl would read as more than host[:port] is refused.
    const auto plain = [](const std::string& text) {
        // The ':' is let through, since the proxy text carries its port. An '@' is not: in
        // "a@b:80" curl would take "a" as a user name and connect to b.
        return !text.empty() && std::none_of(text.begin(), text.end(), [](unsigned char c) {
            return c <= 0x20 || c >= 0x7f || c == '@' || c == '/' || c == '?' || c == '#' || c == '\\';
        });
    };
    if (!plain(proxy) || !plain(host)) {
        s.result.error = code::HttpInvalidUrl;
        return s.result;
    }
    const std::string url = "http://" + host + ":" + std::to_string(port) + "/";
    const std::string proxyUrl = "http://" + proxy;
    CURL* easy = s.easy;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxyUrl.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    // For an http URL curl would otherwise send the proxy an ordinary request instead of a
    // CONNECT.
    curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    // The tunnel is the result: nothing is sent through it here.
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    ApplyProxyAuth(easy, user, password, false);
    const long limitMs = static_cast<long>(limit.count());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl counts this time in whole seconds, so the limit is rounded up: 1500 ms gives (1500 +
    // 999) / 1000 = 2. The floor of 1 matters because 0 would switch the check off.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max(1L, (limitMs + 999) / 1000));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &State::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &s);
    // The debug channel is where curl tells what it sent; only the scheme of
    // the credentials header is read from it.
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &State::OnDebug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &s);
    // Without verbose mode curl does not call the debug function, and usedScheme would stay empty.
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    // Progress calls are off by default; OnProgress, and with it the cancel, depends on this.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &State::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &s);

    CURLcode outcome = curl_easy_perform(easy);
    long connectCode = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode == 407 && !cancel.load() && WorthARoundWithoutNegotiate(easy, user)) {
        // The tunnel itself goes the same way: Negotiate failed, the account
        // may pass another scheme.
        ApplyProxyAuth(easy, user, password, true);
        // The result is not reset before this second round: newly offered schemes join the list,
        // and usedScheme ends as the last one sent.
        outcome = curl_easy_perform(easy);
        connectCode = 0;
        curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    }
    if (connectCode != 0) s.result.status = static_cast<int>(connectCode);
    if (outcome == CURLE_OK) {
        // Only 200 counts as an open tunnel; with another status Socket keeps returning -1.
        s.tunnelUp = s.result.status == 200;
    } else if (cancel.load()) {
        s.result.error = code::Cancelled;
    } else if (s.result.status == 0) {
        // A refusal (407, 403, ...) is an answer, not an error.
        s.result.error = InternetErrorFromCurl(outcome);
    }
    return s.result;
}

int TTunnelProbe::Socket() const {
    if (!m_state->tunnelUp || !m_state->easy) return -1;
    curl_socket_t socket = CURL_SOCKET_BAD;
    // The descriptor still belongs to the curl handle, so the caller must not close it.
    if (curl_easy_getinfo(m_state->easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) return -1;
    return socket == CURL_SOCKET_BAD ? -1 : static_cast<int>(socket);
}

}  // namespace tarnwix
