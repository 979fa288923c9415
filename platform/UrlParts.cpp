#include "platform/UrlParts.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

#include "platform/InternetErrors.h"

namespace tarnwix {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

bool GetPart(CURLU* url, CURLUPart what, unsigned flags, std::string& out) {
    char* text = nullptr;
    if (curl_url_get(url, what, &text, flags) != CURLUE_OK) return false;
    out = text;
    curl_free(text);
    return true;
}

// Percent-encodes what may not stand in a URL's path or query (controls,
// spaces, non-ASCII bytes, '#', quotes, angle brackets and the like) and keeps
// everything else, so "?a=b&c=d" keeps its meaning.
std::string EncodeObject(const std::string& object) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : object) {
        bool plain = c > 0x20 && c < 0x7f && c != '#' && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' &&
                     c != '`' && c != '{' && c != '|' && c != '}';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace

TUrlParts SplitUrl(const std::string& url) {
    TUrlParts parts;
    UrlHandle handle(curl_url());
    std::string port;
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        !GetPart(handle.get(), CURLUPART_SCHEME, 0, parts.scheme) ||
        !GetPart(handle.get(), CURLUPART_HOST, 0, parts.host) ||
        !GetPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, port)) {
        return TUrlParts{code::HttpInvalidUrl, {}, {}, 0, {}};
    }
    parts.port = std::stoi(port);  // curl has checked it: digits, 0..65535
    std::string query;
    GetPart(handle.get(), CURLUPART_PATH, 0, parts.path);
    if (GetPart(handle.get(), CURLUPART_QUERY, 0, query)) parts.path += "?" + query;
    return parts;
}

std::string BuildUrl(const std::string& scheme, const std::string& host, int port, const std::string& object) {
    if (host.empty() || port < 0 || port > 65535) return {};
    std::string encoded = EncodeObject(object);
    if (encoded.empty() || encoded[0] != '/') encoded.insert(encoded.begin(), '/');
    // A host that holds a ':' is an IPv6 literal and needs brackets in a URL.
    std::string authority = host.find(':') == std::string::npos ? host : "[" + host + "]";
    std::string candidate = scheme + "://" + authority + ":" + std::to_string(port) + encoded;
    // Let curl's parser judge it, so that a host with stray characters or an
    // '@' cannot turn into another URL than the one asked for.
    UrlHandle handle(curl_url());
    std::string checkedHost;
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, candidate.c_str(), 0) != CURLUE_OK ||
        !GetPart(handle.get(), CURLUPART_HOST, 0, checkedHost) || checkedHost != authority) {
        return {};
    }
    std::string user;
    if (GetPart(handle.get(), CURLUPART_USER, 0, user)) return {};
    return candidate;
}

std::string ResolveUrl(const std::string& base, const std::string& link) {
    std::string cleaned;
    for (char c : link) {
        if (c != '\t' && c != '\r' && c != '\n') cleaned += c;
    }
    const size_t first = cleaned.find_first_not_of(' ');
    const size_t last = cleaned.find_last_not_of(' ');
    cleaned = first == std::string::npos ? std::string() : cleaned.substr(first, last - first + 1);

    UrlHandle handle(curl_url());
    if (!handle) return {};
    const unsigned flags = CURLU_ALLOW_SPACE;
    if (!base.empty() && curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), flags) != CURLUE_OK) return {};
    if (curl_url_set(handle.get(), CURLUPART_URL, cleaned.empty() ? base.c_str() : cleaned.c_str(), flags) != CURLUE_OK)
        return {};
    std::string resolved;
    if (!GetPart(handle.get(), CURLUPART_URL, 0, resolved)) return {};
    if (!cleaned.empty() && cleaned[0] == '#') {
        // A fragment alone names a place on the base page itself; curl's
        // parser would drop the base's last path segment and query.
        UrlHandle page(curl_url());
        std::string withoutFragment;
        if (!page || curl_url_set(page.get(), CURLUPART_URL, base.c_str(), flags) != CURLUE_OK ||
            curl_url_set(page.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK ||
            !GetPart(page.get(), CURLUPART_URL, 0, withoutFragment))
            return {};
        return withoutFragment + cleaned;
    }
    return resolved;
}

}  // namespace tarnwix
