#include "proxy/HttpTarget.h"

#include <curl/curl.h>

#include <strings.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace tarnwix {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
    return s;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Host and port of an absolute URL; false when it does not split.
bool SplitUrl(const std::string& url, HttpTarget& out) {
    // An empty authority ("http:///a") has no host; the URL parser would
    // otherwise take the path for one.
    const std::size_t authority = url.find("://") + 3;
    if (authority >= url.size() || url[authority] == '/' || url[authority] == '?' || url[authority] == '#') {
        out = {};
        return true;
    }
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return false;
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
    char* host = nullptr;
    HttpTarget t;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        t.host = host;
        curl_free(host);
    }
    char* port = nullptr;
    if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port) {
        t.port = std::atoi(port);
        curl_free(port);
    } else {
        char* scheme = nullptr;
        if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
            if (std::string_view(scheme) == "ftp") t.port = 21;
            curl_free(scheme);
        }
    }
    out = t;
    return true;
}

// The value of the Host header: the first line of the header block whose
// name, at the start of the line, is "Host" in any case. A value without its
// CR LF is none.
std::optional<std::string_view> HostHeaderValue(std::string_view request) {
    const std::size_t blockEnd = request.find("\r\n\r\n");
    const std::string_view block = request.substr(0, blockEnd == std::string_view::npos ? request.size() : blockEnd + 2);
    for (std::size_t line = block.find("\r\n"); line != std::string_view::npos;) {
        line += 2;
        const std::size_t eol = block.find("\r\n", line);
        if (eol == std::string_view::npos) return std::nullopt;
        if (eol - line >= 5 && ::strncasecmp(block.data() + line, "host:", 5) == 0)
            return block.substr(line + 5, eol - line - 5);
        line = eol;
    }
    return std::nullopt;
}

std::string WithScheme(std::string_view s) {
    if (s.find("://") != std::string_view::npos) return std::string(s);
    return "http://" + std::string(s);
}

}  // namespace

HttpTarget ParseHttpTarget(std::string_view request) {
    const std::size_t p = request.find(' ');
    if (p == std::string_view::npos) return {};
    const std::string_view method = request.substr(0, p);
    const std::size_t q = request.find(' ', p + 1);
    const std::string_view target =
        q == std::string_view::npos ? std::string_view() : Trim(request.substr(p + 1, q - p - 1));

    HttpTarget t;
    if (SplitUrl(WithScheme(target), t) && !t.host.empty()) return t;

    const std::optional<std::string_view> host = HostHeaderValue(request);
    if (!host) return {};
    std::string value = WithScheme(Trim(*host));
    if (method == "CONNECT") value += ":443";
    if (!SplitUrl(value, t)) return {};
    return t;
}

std::size_t MeasureHttpHeader(std::string_view buffer) {
    const std::size_t end = buffer.find("\r\n\r\n");
    return end == std::string_view::npos ? 0 : end + 4;
}

}  // namespace tarnwix
