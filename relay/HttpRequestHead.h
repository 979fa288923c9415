#pragma once
// The head of one HTTP/1.x request (request line and header lines), parsed
// with http-parser: for the entry server's page requests and for the request
// that opens an HTTP node. Bytes are fed as they arrive; the head is complete
// at its blank line and refused when it grows past a limit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwix::relay {

class HttpRequestHead {
public:
    enum class State { Incomplete, Complete, Invalid };

    explicit HttpRequestHead(size_t maxHeadBytes) : m_max(maxHeadBytes) {}

    // Adds bytes. Once Complete, the bytes after the head are in Rest().
    State Feed(std::string_view data);
    State GetState() const { return m_state; }

    const std::string& Method() const { return m_method; }
    const std::string& Url() const { return m_url; }
    // Value of the first header with that name (case-insensitive); empty when absent.
    std::string Header(std::string_view name) const;
    bool KeepAlive() const { return m_keepAlive; }
    bool HasBody() const { return m_hasBody; }
    std::string_view Rest() const { return std::string_view(m_buffer).substr(m_headLength); }

    struct Target {
        std::string host;
        uint16_t port = 0;
    };
    // The host and port that a proxy connects to: the authority of CONNECT, the
    // absolute URI's host, else the Host header; port 80 (443 for https) when
    // none is named.
    std::optional<Target> ProxyTarget() const;
    // Path and query of the request target ("/" when the URI has none).
    std::string PathAndQuery() const;
    // The head to send to the origin server: origin-form request line, and the
    // header lines without the ones meant for the proxy.
    std::string OriginHead() const;

private:
    State Parse(size_t headLength);

    size_t m_max;
    State m_state = State::Incomplete;
    std::string m_buffer;
    size_t m_headLength = 0;
    std::string m_method, m_url;
    unsigned m_major = 1, m_minor = 1;
    bool m_keepAlive = false;
    bool m_hasBody = false;
    bool m_lastWasValue = false;  // the parser's last callback was a header value
    std::vector<std::pair<std::string, std::string>> m_headers;

    friend struct HttpParserCallbacks;
};

}  // namespace tarnwix::relay
