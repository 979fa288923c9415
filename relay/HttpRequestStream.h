#pragma once
// Every request that a client sends on one HTTP proxy node, one after the
// other on the same connection (keep-alive): each head is parsed and handed
// out with its own target and rewritten for the origin server; each body
// (Content-Length or chunked, as http-parser frames it) passes through
// unchanged after its head. After a CONNECT head everything that follows
// belongs to the tunnel and passes unchanged.
//
// So a second request for another host goes to that host, never to the
// target of the first request, and every request loses its proxy-only headers.
#include <http_parser.h>

#include <string>
#include <string_view>
#include <vector>

#include "relay/HttpRequestHead.h"

namespace tarnwix::relay {

class HttpRequestStream {
public:
    struct Piece {
        bool isHead = false;             // a new request starts here
        bool connect = false;            // that request is a CONNECT
        bool headMethod = false;         // that request is a HEAD: its answer has no body
        HttpRequestHead::Target target;  // where that request goes
        std::string bytes;               // the origin-form head, or bytes to pass on as they are

        static Piece Bytes(std::string_view bytes) { return Piece{false, false, false, {}, std::string(bytes)}; }
    };
    enum class State { Requests, Tunnel, Invalid };

    explicit HttpRequestStream(size_t maxHeadBytes);
    HttpRequestStream(const HttpRequestStream&) = delete;
    HttpRequestStream& operator=(const HttpRequestStream&) = delete;

    // Adds the client's next bytes; appends what they complete to `out`.
    // Invalid (for good) when a head is malformed, names no target or grows
    // past the limit, or a body's framing is broken.
    State Feed(std::string_view data, std::vector<Piece>& out);
    State GetState() const { return m_state; }

private:
    static int OnHeadersComplete(http_parser* parser);
    static int OnMessageComplete(http_parser* parser);
    bool TakeHead(std::vector<Piece>& out);
    void Restart();

    const size_t m_max;
    http_parser m_parser{};
    http_parser_settings m_settings{};
    State m_state = State::Requests;
    bool m_inBody = false;          // between a head's end and its message's end
    bool m_headEndPending = false;  // the head's last line feed is still to be taken
    std::string m_head;             // raw bytes of the head being read
};

}  // namespace tarnwix::relay
