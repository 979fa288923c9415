#include "relay/EntryServer.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "relay/HttpRequestHead.h"
#include "relay/CoroutineEnd.h"
#include "relay/Log.h"
#include "common/WithinTime.h"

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
    auto loop = std::make_unique<AcceptLoop>(
        "entry", m_pool.First(), m_pool, [this](asio::ip::tcp::socket socket, asio::io_context& context) {
            asio::co_spawn(context, Serve(std::move(socket)), LogException("entry: a page request"));
        });
    const std::string bound = loop->Listen(address);
    m_acceptors.push_back(std::move(loop));
    return bound;
}

void EntryServer::Start() {
    for (auto& acceptor : m_acceptors) acceptor->Start();
    if (!m_acceptors.empty()) {
        for (size_t i = 0; i < m_pages.RelayCount(); ++i) StartProbe(i, std::chrono::seconds(0));
    }
}

void EntryServer::Close() {
    // Runs on the pool's first thread, like the probes.
    m_closed = true;
    for (auto& acceptor : m_acceptors) acceptor->Close();
}

namespace {
// Reads until the head is whole or invalid; Incomplete when the client left first.
asio::awaitable<HttpRequestHead::State> ReadHead(asio::ip::tcp::socket& socket, HttpRequestHead& head,
                                                 std::string_view carry) {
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

asio::awaitable<void> EntryServer::Serve(asio::ip::tcp::socket socket) {
    std::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? "?" : remote.address().to_string();
    std::string carry;  // bytes of the next request already read
    for (int served = 0; served < kMaxRequestsPerConnection; ++served) {
        HttpRequestHead head(kMaxRequestHead);
        const auto state = co_await WithinTime(ReadHead(socket, head, carry), kIdleTimeout);
        // The client is done, or its time ran out.
        if (!state || *state == HttpRequestHead::State::Incomplete) co_return;
        HttpResponse response;
        bool keepAlive = false;
        if (*state == HttpRequestHead::State::Invalid) {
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
        const auto written = co_await WithinTime(asio::async_write(socket, asio::buffer(out), kTuple), kIdleTimeout);
        if (!written || std::get<0>(*written) || !keepAlive) break;
    }
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    socket.close(ec);
}

void EntryServer::StartProbe(size_t relay, std::chrono::steady_clock::duration delay) {
    asio::co_spawn(m_pool.First(), Probe(relay, delay), OnException([this, relay](const std::string& why) {
                       LogLine("entry: the probe of relay " + m_pages.Relay(relay).Text() +
                               " ended by an exception: " + why + "; probing again in " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kProbeInterval).count()) +
                               " s");
                       if (!m_closed) StartProbe(relay, kProbeInterval);
                   }));
}

asio::awaitable<void> EntryServer::Probe(size_t relay, std::chrono::steady_clock::duration delay) {
    // A relay counts as healthy while it accepts TCP connections.
    const HostPort& target = m_pages.Relay(relay);
    asio::steady_timer wait(m_pool.First());
    wait.expires_after(delay);
    co_await wait.async_wait(kTuple);
    bool lastHealthy = true;
    while (!m_closed) {
        std::error_code ec;
        const auto address = asio::ip::make_address(target.host, ec);
        bool healthy = false;
        if (!ec) {
            asio::ip::tcp::socket probe(m_pool.First());
            const auto connected =
                co_await WithinTime(probe.async_connect(asio::ip::tcp::endpoint(address, target.port), kTuple),
                                    kProbeTimeout);
            healthy = connected && !std::get<0>(*connected);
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
