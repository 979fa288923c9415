#include "relay/RelayListener.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "relay/ChannelSession.h"
#include "relay/Log.h"

namespace tarnwix::relay {

namespace {
// Owns the session for as long as it runs.
asio::awaitable<void> RunSession(std::shared_ptr<ChannelSession> session) { co_await session->Run(); }
}  // namespace

void ListenOn(asio::ip::tcp::acceptor& acceptor, const HostPort& address) {
    const auto ip = asio::ip::make_address(address.host);
    const asio::ip::tcp::endpoint endpoint(ip, address.port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
}

RelayListener::RelayListener(IoPool& pool, RelayServices& services, std::shared_ptr<asio::ssl::context> tls)
    : m_pool(pool), m_services(services), m_acceptor(pool.Next()), m_tls(std::move(tls)) {}

std::string RelayListener::Listen(const HostPort& address) {
    ListenOn(m_acceptor, address);
    const auto bound = m_acceptor.local_endpoint();
    return bound.address().to_string() + ":" + std::to_string(bound.port());
}

void RelayListener::Start() { asio::co_spawn(m_acceptor.get_executor(), AcceptLoop(), asio::detached); }

void RelayListener::Close() {
    std::error_code ignored;
    m_acceptor.close(ignored);
}

asio::awaitable<void> RelayListener::AcceptLoop() {
    constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
    for (;;) {
        asio::io_context& context = m_pool.Next();
        auto [ec, socket] = co_await m_acceptor.async_accept(asio::any_io_executor(context.get_executor()), kTuple);
        if (ec == asio::error::operation_aborted || !m_acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: say so once per failure and pause a
            // little, so that a full table does not spin the thread.
            LogLine("relay: accept failed: " + ec.message());
            asio::steady_timer pause(m_acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(kTuple);
            continue;
        }
        if (m_services.channels.load(std::memory_order_relaxed) >= m_services.config.limits.maxChannels) {
            LogLine("relay: channel connection refused: limit of " +
                    std::to_string(m_services.config.limits.maxChannels) + " reached");
            continue;  // the socket closes here
        }
        m_services.channels.fetch_add(1, std::memory_order_relaxed);
        auto session = std::make_shared<ChannelSession>(std::move(socket), m_services, m_tls);
        asio::co_spawn(context, RunSession(std::move(session)), asio::detached);
    }
}

}  // namespace tarnwix::relay
