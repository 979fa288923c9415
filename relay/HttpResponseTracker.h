#pragma once
// Follows the responses of one target connection of an HTTP proxy node, so
// that the node knows when every request written there has been answered in
// full: each response is framed as http-parser frames it (Content-Length,
// chunked, or until the target closes); the answer to a HEAD and a 204 or 304
// have no body; an interim 1xx answers nothing yet. After a 101 (the
// connection becomes another protocol) or bytes that are no HTTP response the
// tracker can no longer tell, and stays unsettled until the target ends.
#include <http_parser.h>

#include <cstddef>
#include <deque>
#include <string_view>

namespace tarnwix::relay {

class HttpResponseTracker {
public:
    HttpResponseTracker();
    HttpResponseTracker(const HttpResponseTracker&) = delete;
    HttpResponseTracker& operator=(const HttpResponseTracker&) = delete;

    // A request was written to the target; `head` when its method is HEAD.
    void RequestSent(bool head);
    // The target's next bytes; returns how many responses they completed.
    size_t Feed(std::string_view data);
    // Every request sent has been answered in full.
    bool Settled() const { return !m_lost && m_expected.empty(); }

private:
    static int OnHeadersComplete(http_parser* parser);
    static int OnMessageComplete(http_parser* parser);

    http_parser m_parser{};
    http_parser_settings m_settings{};
    std::deque<bool> m_expected;  // requests without a complete answer, oldest first: is it a HEAD
    size_t m_completed = 0;       // responses completed by the bytes being fed
    bool m_lost = false;          // the stream can no longer be followed
};

}  // namespace tarnwix::relay
