#include "relay/HttpRequestStream.h"

namespace tarnwix::relay {

// http-parser is paused at the end of each head and of each message, so that
// Feed learns where in the bytes they end and can hand heads and bodies out
// separately.
int HttpRequestStream::OnHeadersComplete(http_parser* parser) {
    http_parser_pause(parser, 1);
    return 0;
}

int HttpRequestStream::OnMessageComplete(http_parser* parser) {
    http_parser_pause(parser, 1);
    return 0;
}

HttpRequestStream::HttpRequestStream(size_t maxHeadBytes) : m_max(maxHeadBytes) {
    http_parser_settings_init(&m_settings);
    m_settings.on_headers_complete = &HttpRequestStream::OnHeadersComplete;
    m_settings.on_message_complete = &HttpRequestStream::OnMessageComplete;
    Restart();
}

void HttpRequestStream::Restart() {
    http_parser_init(&m_parser, HTTP_REQUEST);
    m_parser.data = this;
    m_inBody = false;
    m_headEndPending = false;
    m_head.clear();
}

// The head just read, judged whole by the same rules as a first request.
// http-parser stops at the end of a head just before the head's last line
// feed, which it takes when it goes on: the head is judged with it, and that
// byte is not passed on as the body's.
bool HttpRequestStream::TakeHead(std::vector<Piece>& out) {
    HttpRequestHead head(m_max);
    if (head.Feed(m_head + "\n") != HttpRequestHead::State::Complete) return false;
    m_headEndPending = true;
    const auto target = head.ProxyTarget();
    if (!target) return false;
    Piece piece;
    piece.isHead = true;
    piece.connect = head.Method() == "CONNECT";
    piece.headMethod = head.Method() == "HEAD";
    piece.target = *target;
    if (!piece.connect) piece.bytes = head.OriginHead();
    out.push_back(std::move(piece));
    m_head.clear();
    return true;
}

HttpRequestStream::State HttpRequestStream::Feed(std::string_view data, std::vector<Piece>& out) {
    while (!data.empty() && m_state == State::Requests) {
        const size_t used = http_parser_execute(&m_parser, &m_settings, data.data(), data.size());
        const http_errno error = HTTP_PARSER_ERRNO(&m_parser);
        if (error != HPE_OK && error != HPE_PAUSED) {
            m_state = State::Invalid;
            break;
        }
        const std::string_view taken = data.substr(0, used);
        data.remove_prefix(used);
        if (!m_inBody) {
            m_head.append(taken);
            if (m_head.size() > m_max) {
                m_state = State::Invalid;
                break;
            }
            if (error != HPE_PAUSED) continue;  // the head goes on in the next bytes
            http_parser_pause(&m_parser, 0);
            if (!TakeHead(out)) {
                m_state = State::Invalid;
                break;
            }
            if (out.back().connect) {
                m_state = State::Tunnel;
                break;
            }
            m_inBody = true;
            continue;
        }
        std::string_view body = taken;
        if (m_headEndPending && !body.empty()) {
            body.remove_prefix(1);
            m_headEndPending = false;
        }
        if (!body.empty()) out.push_back(Piece::Bytes(body));
        if (error == HPE_PAUSED) Restart();  // the message is complete: the next head may follow
    }
    if (m_state == State::Tunnel && m_headEndPending && !data.empty()) {
        data.remove_prefix(1);  // the CONNECT head's last line feed
        m_headEndPending = false;
    }
    if (m_state == State::Tunnel && !data.empty()) out.push_back(Piece::Bytes(data));
    return m_state;
}

}  // namespace tarnwix::relay
