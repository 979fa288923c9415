/*
 * Serves one client connection: reads a request head, hands its method and URL to the answer
 * callback, writes the response and repeats while the connection may stay open. Bytes read past
 * one head are carried into the next round, so pipelined requests are not lost. Malformed requests
 * and those with a body are answered here without the callback, and the connection then ends.
 */
#include "relay/HttpService.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>

#include "relay/HttpRequestHead.h"
#include "relay/Log.h"
#include "common/WithinTime.h"

namespace tarnwix::relay {

namespace {
// Errors come back as values beside the result instead of being thrown.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kMaxRequestHead = 8192;
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr int kMaxRequestsPerConnection = 100;

// Reads until the head is whole or invalid; Incomplete when the client left first.
asio::awaitable<HttpRequestHead::State> ReadHead(asio::ip::tcp::socket& socket, HttpRequestHead& head,
                                                 std::string_view carry) {
    // The carried bytes may already hold a whole head, in which case the socket is not read at
    // all.
    auto state = head.Feed(carry);
    char buffer[4096];
    while (state == HttpRequestHead::State::Incomplete) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
        if (ec) co_return state;
        state = head.Feed(std::string_view(buffer, n));
    }
    co_return state;
}
}  // namespace

asio::awaitable<void> ServeHttp(asio::ip::tcp::socket socket, std::string name, HttpAnswer answer) {
    std::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? "?" : remote.address().to_string();
    std::string carry;  // bytes of the next request already read
    for (int served = 0; served < kMaxRequestsPerConnection; ++served) {
        HttpRequestHead head(kMaxRequestHead);
        // The time limit covers the whole head, not each read, so a client cannot stretch it by
        // sending single bytes. carry is lent as a view and must stay unchanged until this await
        // ends.
        const auto state = co_await WithinTime(ReadHead(socket, head, carry), kIdleTimeout);
        // The client is done, or its time ran out.
        if (!state || *state == HttpRequestHead::State::Incomplete) co_return;
        HttpResponse response;
        // Stays false for refused requests: an unread body would otherwise be taken for the next
        // head.
        bool keepAlive = false;
        if (*state == HttpRequestHead::State::Invalid) {
            LogLine(name + " " + peer + ": malformed or oversize request");
            response.status = 400;
            response.reason = "Bad Request";
            response.body = "400 Bad Request\n";
            response.contentType = "text/plain; charset=utf-8";
        } else if (head.HasBody()) {
            // Page requests carry no body; reading one would only cost memory.
            response.status = 413;
            response.reason = "Content Too Large";
            response.contentType = "text/plain; charset=utf-8";
        } else {
            response = answer(head.Method(), head.Url());
            // With served at 99, the hundredth request, this is false, so the response is already
            // encoded as the last one.
            keepAlive = head.KeepAlive() && served + 1 < kMaxRequestsPerConnection;
            // Rest() points into head, which ends with this round, hence the copy.
            carry = std::string(head.Rest());
        }
        const std::string out = response.Encode(keepAlive, head.Method() == "HEAD");
        const auto written = co_await WithinTime(asio::async_write(socket, asio::buffer(out), kTuple), kIdleTimeout);
        if (!written || std::get<0>(*written) || !keepAlive) break;
    }
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

}  // namespace tarnwix::relay
