#include "relay/RelayListener.h"

#include <asio/co_spawn.hpp>
#include <memory>

#include "relay/ChannelSession.h"
#include "relay/CoroutineEnd.h"
#include "relay/Log.h"

namespace tarnwix::relay {

namespace {
// Owns the session for as long as it runs.
asio::awaitable<void> RunSession(std::shared_ptr<ChannelSession> session) { co_await session->Run(); }
}  // namespace

RelayListener::RelayListener(IoPool& pool, RelayServices& services, std::shared_ptr<ServerTlsContext> tls)
    : m_services(services),
      m_tls(std::move(tls)),
      m_loop("relay", pool.Next(), pool,
             [this](asio::ip::tcp::socket socket, asio::io_context& context) { Admit(std::move(socket), context); }) {}

void RelayListener::Admit(asio::ip::tcp::socket socket, asio::io_context& context) {
    if (m_services.channels.load(std::memory_order_relaxed) >= m_services.config.limits.maxChannels) {
        LogLine("relay: channel connection refused: limit of " + std::to_string(m_services.config.limits.maxChannels) +
                " reached");
        return;  // the socket closes here
    }
    auto session = std::make_shared<ChannelSession>(std::move(socket), m_services, m_tls);
    m_services.channels.fetch_add(1, std::memory_order_relaxed);  // the session's destructor gives it back
    // A session that fails still ends as a session: one line, its nodes and
    // socket closed, the client told by the closed connection.
    asio::co_spawn(context, RunSession(session),
                   OnException([session](const std::string& why) { session->EndByException(why); }));
}

}  // namespace tarnwix::relay
