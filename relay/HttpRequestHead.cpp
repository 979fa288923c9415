/*
 * Gathers a request's bytes until a blank line ends the head, then runs http-parser once over
 * exactly those bytes and keeps what it reports. Feed finds the end and enforces the limit, Parse
 * starts the parser, and the callbacks fill the object's URL, headers and flags. ProxyTarget,
 * PathAndQuery and OriginHead work from those stored fields, so they mean something only after
 * Feed has returned Complete.
 */
#include "relay/HttpRequestHead.h"

#include <http_parser.h>
#include <strings.h>

#include <climits>

namespace tarnwix::relay {

// http-parser calls plain functions, so the object being filled travels in the parser's data
// pointer, which Parse must set before it executes.
struct HttpParserCallbacks {
    static HttpRequestHead& Head(http_parser* p) { return *static_cast<HttpRequestHead*>(p->data); }

    static int OnUrl(http_parser* p, const char* at, size_t len) {
        Head(p).m_url.append(at, len);
        return 0;
    }
    static int OnHeaderField(http_parser* p, const char* at, size_t len) {
        auto& h = Head(p).m_headers;
        // A field name after a value starts a new header; http-parser may also
        // hand one name over in pieces.
        if (h.empty() || Head(p).m_lastWasValue) h.emplace_back();
        // Clearing the flag lets further pieces of this name join the same entry. A repeated
        // header follows a value, so it gets an entry of its own.
        Head(p).m_lastWasValue = false;
        h.back().first.append(at, len);
        return 0;
    }
    static int OnHeaderValue(http_parser* p, const char* at, size_t len) {
        auto& h = Head(p).m_headers;
        if (h.empty()) return 1;
        Head(p).m_lastWasValue = true;
        h.back().second.append(at, len);
        return 0;
    }
    static int OnHeadersComplete(http_parser* p) {
        auto& head = Head(p);
        head.m_method = http_method_str(static_cast<http_method>(p->method));
        head.m_major = p->http_major;
        head.m_minor = p->http_minor;
        head.m_keepAlive = http_should_keep_alive(p) != 0;
        // ULLONG_MAX is how http-parser marks an absent Content-Length. A length of 0 counts as no
        // body.
        head.m_hasBody = (p->flags & F_CHUNKED) || (p->content_length > 0 && p->content_length != ULLONG_MAX);
        // A transfer coding whose last step is not chunked leaves the end of
        // the body unknown, so the next request's start is unknown too: the
        // request is refused (400) and its connection closed, never read on.
        // (The parser's own check comes after this pause and so never runs.)
        if (!(p->flags & F_CHUNKED) && !head.Header("Transfer-Encoding").empty()) return 1;
        // The pause is the success signal: Parse accepts no other outcome, so every path that
        // skips it ends as Invalid.
        http_parser_pause(p, 1);
        return 0;
    }
};

HttpRequestHead::State HttpRequestHead::Feed(std::string_view data) {
    // After Complete, more bytes only lengthen what Rest() returns; after Invalid they are
    // dropped.
    if (m_state != State::Incomplete) {
        if (m_state == State::Complete) m_buffer.append(data);
        return m_state;
    }
    // Only the last three old bytes are searched again, so a head that arrives in many small
    // pieces is not rescanned from its start each time.
    const size_t searchFrom = m_buffer.size() > 3 ? m_buffer.size() - 3 : 0;
    m_buffer.append(data);
    // The head ends at the first blank line; http-parser accepts bare LF line ends too.
    size_t end = std::string::npos;
    for (size_t i = searchFrom; i < m_buffer.size(); ++i) {
        if (m_buffer[i] != '\n') continue;
        if (i >= 1 && m_buffer[i - 1] == '\n') {
            end = i + 1;
            break;
        }
        // For "GET / HTTP/1.1\r\n\r\n" the match comes at i = 17, with '\r' at 16 and '\n' at 15,
        // so end is 18, the head's full length.
        if (i >= 2 && m_buffer[i - 1] == '\r' && m_buffer[i - 2] == '\n') {
            end = i + 1;
            break;
        }
    }
    if (end == std::string::npos) {
        if (m_buffer.size() > m_max) m_state = State::Invalid;
        return m_state;
    }
    // Only the head counts against the limit here; body bytes that arrived in the same piece may
    // take the buffer past it.
    if (end > m_max) {
        m_state = State::Invalid;
        return m_state;
    }
    m_state = Parse(end);
    return m_state;
}

HttpRequestHead::State HttpRequestHead::Parse(size_t headLength) {
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_url = &HttpParserCallbacks::OnUrl;
    settings.on_header_field = &HttpParserCallbacks::OnHeaderField;
    settings.on_header_value = &HttpParserCallbacks::OnHeaderValue;
    settings.on_headers_complete = &HttpParserCallbacks::OnHeadersComplete;
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = this;
    // The parser sees the head alone, so bytes of a body or of a following request cannot affect
    // the result.
    http_parser_execute(&parser, &settings, m_buffer.data(), headLength);
    if (HTTP_PARSER_ERRNO(&parser) != HPE_PAUSED || m_url.empty()) return State::Invalid;
    m_headLength = headLength;
    return State::Complete;
}

std::string HttpRequestHead::Header(std::string_view name) const {
    for (const auto& [field, value] : m_headers) {
        // The sizes are compared first because name need not end in a null byte, and so that a
        // mere prefix does not match.
        if (field.size() == name.size() && strncasecmp(field.data(), name.data(), name.size()) == 0) return value;
    }
    return {};
}

namespace {

std::string Part(const std::string& url, const http_parser_url& u, http_parser_url_fields f) {
    if (!(u.field_set & (1 << f))) return {};
    return url.substr(u.field_data[f].off, u.field_data[f].len);
}

std::optional<HttpRequestHead::Target> SplitAuthority(const std::string& text, uint16_t defaultPort, bool isConnect) {
    http_parser_url u;
    http_parser_url_init(&u);
    const std::string url = isConnect ? text : "http://" + text + "/";
    if (http_parser_parse_url(url.data(), url.size(), isConnect ? 1 : 0, &u) != 0) return std::nullopt;
    HttpRequestHead::Target t;
    t.host = Part(url, u, UF_HOST);
    t.port = (u.field_set & (1 << UF_PORT)) ? u.port : defaultPort;
    if (t.host.empty() || t.port == 0) return std::nullopt;
    return t;
}

}  // namespace

std::optional<HttpRequestHead::Target> HttpRequestHead::ProxyTarget() const {
    if (m_method == "CONNECT") return SplitAuthority(m_url, 443, true);
    http_parser_url u;
    http_parser_url_init(&u);
    if (http_parser_parse_url(m_url.data(), m_url.size(), 0, &u) == 0 && (u.field_set & (1 << UF_HOST))) {
        Target t;
        t.host = Part(m_url, u, UF_HOST);
        const std::string schema = Part(m_url, u, UF_SCHEMA);
        t.port = (u.field_set & (1 << UF_PORT)) ? u.port : (strcasecmp(schema.c_str(), "https") == 0 ? 443 : 80);
        if (t.host.empty() || t.port == 0) return std::nullopt;
        return t;
    }
    const std::string host = Header("Host");
    if (host.empty()) return std::nullopt;
    return SplitAuthority(host, 80, false);
}

std::string HttpRequestHead::PathAndQuery() const {
    if (!m_url.empty() && m_url[0] == '/') return m_url;
    http_parser_url u;
    http_parser_url_init(&u);
    if (http_parser_parse_url(m_url.data(), m_url.size(), 0, &u) != 0) return "/";
    std::string path = Part(m_url, u, UF_PATH);
    if (path.empty()) path = "/";
    const std::string query = Part(m_url, u, UF_QUERY);
    if (!query.empty()) path += "?" + query;
    return path;
}

std::string HttpRequestHead::OriginHead() const {
    std::string head =
        m_method + " " + PathAndQuery() + " HTTP/" + std::to_string(m_major) + "." + std::to_string(m_minor) + "\r\n";
    for (const auto& [field, value] : m_headers) {
        // These two headers concern the client and the proxy; passing on the second would show the
        // proxy's credentials to the origin server.
        if (strcasecmp(field.c_str(), "Proxy-Connection") == 0 ||
            strcasecmp(field.c_str(), "Proxy-Authorization") == 0) {
            continue;
        }
        head += field + ": " + value + "\r\n";
    }
    head += "\r\n";
    return head;
}

}  // namespace tarnwix::relay
