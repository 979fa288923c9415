#include "relay/EntryServer.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "relay/HttpRequestHead.h"
#include "relay/Log.h"
#include "relay/RelayListener.h"

namespace tarnwix::relay {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kMaxRequestHead = 8192;
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr int kMaxRequestsPerConnection = 100;
constexpr auto kProbeInterval = std::chrono::seconds(10);
constexpr auto kProbeTimeout = std::chrono::seconds(3);
}  // namespace

EntryServer::EntryServer(const RelayConfig& config, IoPool& pool) : m_config(config), m_pool(pool), m_pages(config) {}

std::string EntryServer::Listen(const HostPort& address) {
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(m_pool.First());
    ListenOn(*acceptor, address);
    const auto bound = acceptor->local_endpoint();
    m_acceptors.push_back(std::move(acceptor));
    return bound.address().to_string() + ":" + std::to_string(bound.port());
}

void EntryServer::Start() {
    for (auto& acceptor : m_acceptors) {
        asio::co_spawn(acceptor->get_executor(), AcceptLoop(*acceptor), asio::detached);
    }
    if (!m_acceptors.empty()) {
        for (size_t i = 0; i < m_pages.RelayCount(); ++i) asio::co_spawn(m_pool.First(), Probe(i), asio::detached);
    }
}

void EntryServer::Close() {
    // Runs on the pool's first thread, like the probes and acceptors.
    m_closed = true;
    std::error_code ignored;
    for (auto& acceptor : m_acceptors) acceptor->close(ignored);
}

asio::awaitable<void> EntryServer::AcceptLoop(asio::ip::tcp::acceptor& acceptor) {
    for (;;) {
        asio::io_context& context = m_pool.Next();
        auto [ec, socket] = co_await acceptor.async_accept(asio::any_io_executor(context.get_executor()), kTuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            LogLine("entry: accept failed: " + ec.message());
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(kTuple);
            continue;
        }
        asio::co_spawn(context, Serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> EntryServer::Serve(asio::ip::tcp::socket socket) {
    std::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? "?" : remote.address().to_string();
    asio::steady_timer idle(socket.get_executor());
    bool timedOut = false;
    std::string carry;  // bytes of the next request already read
    for (int served = 0; served < kMaxRequestsPerConnection; ++served) {
        HttpRequestHead head(kMaxRequestHead);
        idle.expires_after(kIdleTimeout);
        idle.async_wait([&socket, &timedOut](std::error_code e) {
            if (e) return;
            timedOut = true;
            std::error_code ignored;
            socket.close(ignored);
        });
        auto state = head.Feed(carry);
        char buffer[4096];
        while (state == HttpRequestHead::State::Incomplete) {
            auto [rec, n] = co_await socket.async_read_some(asio::buffer(buffer), kTuple);
            if (rec) {
                idle.cancel();
                co_return;  // the client is done, or its time ran out
            }
            state = head.Feed(std::string_view(buffer, n));
        }
        idle.cancel();
        if (timedOut) co_return;
        HttpResponse response;
        bool keepAlive = false;
        if (state == HttpRequestHead::State::Invalid) {
            LogLine("entry " + peer + ": malformed or oversize request");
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
            response = m_pages.Answer(head.Method(), head.Url());
            keepAlive = head.KeepAlive() && served + 1 < kMaxRequestsPerConnection;
            carry = std::string(head.Rest());
        }
        const std::string out = response.Encode(keepAlive, head.Method() == "HEAD");
        idle.expires_after(kIdleTimeout);
        idle.async_wait([&socket](std::error_code e) {
            if (e) return;
            std::error_code ignored;
            socket.close(ignored);
        });
        auto [wec, written] = co_await asio::async_write(socket, asio::buffer(out), kTuple);
        idle.cancel();
        if (wec || !keepAlive) break;
    }
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

asio::awaitable<void> EntryServer::Probe(size_t relay) {
    // A relay counts as healthy while it accepts TCP connections.
    const HostPort& target = m_pages.Relay(relay);
    asio::steady_timer wait(m_pool.First());
    bool lastHealthy = true;
    while (!m_closed) {
        std::error_code ec;
        const auto address = asio::ip::make_address(target.host, ec);
        bool healthy = false;
        if (!ec) {
            asio::ip::tcp::socket probe(m_pool.First());
            asio::steady_timer timeout(m_pool.First(), kProbeTimeout);
            timeout.async_wait([&probe](std::error_code e) {
                if (e) return;
                std::error_code ignored;
                probe.close(ignored);
            });
            auto [cec] = co_await probe.async_connect(asio::ip::tcp::endpoint(address, target.port), kTuple);
            timeout.cancel();
            healthy = !cec;
        }
        if (healthy != lastHealthy) {
            LogLine("entry: relay " + target.Text() + (healthy ? " is reachable again" : " is unreachable"));
            lastHealthy = healthy;
        }
        m_pages.SetHealthy(relay, healthy);
        wait.expires_after(kProbeInterval);
        co_await wait.async_wait(kTuple);
    }
}

}  // namespace tarnwix::relay
