#include "relay/HttpResponseTracker.h"

namespace tarnwix::relay {

namespace {
bool Interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }
}  // namespace

HttpResponseTracker::HttpResponseTracker() {
    http_parser_settings_init(&m_settings);
    m_settings.on_headers_complete = &HttpResponseTracker::OnHeadersComplete;
    m_settings.on_message_complete = &HttpResponseTracker::OnMessageComplete;
    http_parser_init(&m_parser, HTTP_RESPONSE);
    m_parser.data = this;
}

// Returning 1 tells http-parser that the response has no body: the answer to
// a HEAD carries the length of the body it would have had, and http-parser
// would read a body of a 1xx, 204 or 304 that names a length.
int HttpResponseTracker::OnHeadersComplete(http_parser* parser) {
    auto* self = static_cast<HttpResponseTracker*>(parser->data);
    const bool headAnswer = !self->m_expected.empty() && self->m_expected.front();
    const unsigned status = parser->status_code;
    return headAnswer || status / 100 == 1 || status == 204 || status == 304 ? 1 : 0;
}

int HttpResponseTracker::OnMessageComplete(http_parser* parser) {
    auto* self = static_cast<HttpResponseTracker*>(parser->data);
    if (Interim(parser->status_code)) return 0;  // the final response still follows
    if (parser->status_code == 101) {
        self->m_lost = true;
        return 0;
    }
    // An answer that no request asked for (a time-out notice before a close)
    // settles nothing.
    if (!self->m_expected.empty()) {
        self->m_expected.pop_front();
        ++self->m_completed;
    }
    return 0;
}

void HttpResponseTracker::RequestSent(bool head) { m_expected.push_back(head); }

size_t HttpResponseTracker::Feed(std::string_view data) {
    if (m_lost || data.empty()) return 0;
    m_completed = 0;
    const size_t used = http_parser_execute(&m_parser, &m_settings, data.data(), data.size());
    if (HTTP_PARSER_ERRNO(&m_parser) != HPE_OK || m_parser.upgrade || used != data.size()) m_lost = true;
    return m_completed;
}

}  // namespace tarnwix::relay
