/*
 * Runs one accept loop per bound address, answers each accepted connection in a coroutine of its
 * own through EntryPages, and keeps a repeating probe per relay that stores its result there as
 * the relay's health. Listen has to come before Start, since Start goes only through the loops
 * that exist by then. The probes and Close share m_closed without a lock, so both belong on the
 * pool's first thread.
 */
#include "relay/EntryServer.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "relay/HttpService.h"
#include "relay/CoroutineEnd.h"
#include "relay/Log.h"
#include "common/WithinTime.h"

namespace tarnwix::relay {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kProbeInterval = std::chrono::seconds(10);
constexpr auto kProbeTimeout = std::chrono::seconds(3);
}  // namespace

EntryServer::EntryServer(const RelayConfig& config, IoPool& pool) : m_config(config), m_pool(pool), m_pages(config) {}

std::string EntryServer::Listen(const HostPort& address) {
    // The handler keeps a bare `this`, so the server has to outlive the connections it starts.
    auto loop = std::make_unique<AcceptLoop>(
        "entry", m_pool.First(), m_pool, [this](asio::ip::tcp::socket socket, asio::io_context& context) {
            asio::co_spawn(context, Serve(std::move(socket)), LogException("entry: a page request"));
        });
    const std::string bound = loop->Listen(address);
    // Kept only once the bind has worked; if it throws, the loop is dropped and the earlier
    // addresses stay.
    m_acceptors.push_back(std::move(loop));
    return bound;
}

void EntryServer::Start() {
    for (auto& acceptor : m_acceptors) acceptor->Start();
    // With no address bound this server answers no request, so no relay is probed.
    if (!m_acceptors.empty()) {
        for (size_t i = 0; i < m_pages.RelayCount(); ++i) StartProbe(i, std::chrono::seconds(0));
    }
}

void EntryServer::Close() {
    // Runs on the pool's first thread, like the probes.
    m_closed = true;
    for (auto& acceptor : m_acceptors) acceptor->Close();
}

asio::awaitable<void> EntryServer::Serve(asio::ip::tcp::socket socket) {
    co_await ServeHttp(std::move(socket), "entry",
                       [this](const std::string& method, const std::string& url) { return m_pages.Answer(method, url); });
}

void EntryServer::StartProbe(size_t relay, std::chrono::steady_clock::duration delay) {
    asio::co_spawn(m_pool.First(), Probe(relay, delay), OnException([this, relay](const std::string& why) {
                       LogLine("entry: the probe of relay " + m_pages.Relay(relay).Text() +
                               " ended by an exception: " + why + "; probing again in " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kProbeInterval).count()) +
                               " s");
                       // The new probe waits a full interval first, so one that throws each time
                       // cannot spin.
                       if (!m_closed) StartProbe(relay, kProbeInterval);
                   }));
}

asio::awaitable<void> EntryServer::Probe(size_t relay, std::chrono::steady_clock::duration delay) {
    // A relay counts as healthy while it accepts TCP connections.
    const HostPort& target = m_pages.Relay(relay);
    asio::steady_timer wait(m_pool.First());
    wait.expires_after(delay);
    co_await wait.async_wait(kTuple);
    // Matches the healthy state the pages start with: a relay that accepts its first probe logs
    // nothing, one that does not is logged at once.
    bool lastHealthy = true;
    while (!m_closed) {
        std::error_code ec;
        const auto address = asio::ip::make_address(target.host, ec);
        bool healthy = false;
        // A host that is not a literal IP address leaves `healthy` false without a connection
        // attempt.
        if (!ec) {
            asio::ip::tcp::socket probe(m_pool.First());
            const auto connected =
                co_await WithinTime(probe.async_connect(asio::ip::tcp::endpoint(address, target.port), kTuple),
                                    kProbeTimeout);
            // Empty after the timeout; otherwise the first tuple element is the connect error, so
            // both must be tested.
            healthy = connected && !std::get<0>(*connected);
        }
        if (healthy != lastHealthy) {
            LogLine("entry: relay " + target.Text() + (healthy ? " is reachable again" : " is unreachable"));
            lastHealthy = healthy;
        }
        m_pages.SetHealthy(relay, healthy);
        // Counted from the end of the attempt: after a 3 s timeout the next try begins 13 s after
        // the last one began.
        wait.expires_after(kProbeInterval);
        co_await wait.async_wait(kTuple);
    }
}

}  // namespace tarnwix::relay
