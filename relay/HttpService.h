#pragma once
// One plain HTTP/1.1 connection of a small server (the entry server, the
// metrics endpoint): GET and HEAD requests without a body, each answered by
// a function of the method and URL, keep-alive for up to a hundred requests,
// and an idle limit. Malformed and oversize requests get 400, a body 413.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <string>

#include "relay/EntryPages.h"

namespace tarnwix::relay {

using HttpAnswer = std::function<HttpResponse(const std::string& method, const std::string& url)>;

// `name` begins the log lines ("entry", "metrics").
asio::awaitable<void> ServeHttp(asio::ip::tcp::socket socket, std::string name, HttpAnswer answer);

}  // namespace tarnwix::relay
