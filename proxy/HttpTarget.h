// The target of an HTTP proxy request, found in its request line or Host
// header. Host names are never resolved here: the relay resolves them.
#pragma once

#include <string>
#include <string_view>

namespace tarnwix {

struct HttpTarget {
    std::string host;  // empty: no target
    int port = 0;
};

// Absolute URL or authority in the request line first ("CONNECT
// example.org:8443 HTTP/1.1", "GET http://example.org/ HTTP/1.1"), else the
// Host header, with ":443" for a CONNECT. Scheme defaults: http 80, https 443,
// ftp 21.
HttpTarget ParseHttpTarget(std::string_view request);

// Length of the request's header block up to and including the blank line,
// or 0 while it has not arrived yet.
std::size_t MeasureHttpHeader(std::string_view buffer);

// The largest header block the proxy reads before it looks for the target.
inline constexpr std::size_t kHttpHeaderCap = 64 * 1024;

}  // namespace tarnwix
