/*
 * Accepts TCP connections on one address and passes each to a handler, with a restart after an
 * exception. Listen must come before Start, which spawns Run on the acceptor's executor. An
 * exception that leaves Run leads to RestartAfterPause, which spawns Run again, while Close ends
 * the cycle through m_closed, the flag that each of these steps checks.
 */
#include "relay/AcceptLoop.h"

#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "relay/CoroutineEnd.h"
#include "relay/Log.h"

namespace tarnwix::relay {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// After a failed accept: long enough that a full descriptor table does not
// spin the thread, short enough that nobody notices once it has room again.
constexpr std::chrono::milliseconds kFailedAcceptPause{100};

// Binds an acceptor to host:port with address reuse; throws std::system_error.
void ListenOn(asio::ip::tcp::acceptor& acceptor, const HostPort& address) {
    // Takes a numeric address only; a host name throws here.
    const auto ip = asio::ip::make_address(address.host);
    const asio::ip::tcp::endpoint endpoint(ip, address.port);
    acceptor.open(endpoint.protocol());
    // Set between open and bind: the option needs an open socket and has to be in place when the
    // address is bound.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
}
}  // namespace

AcceptLoop::AcceptLoop(std::string name, asio::io_context& home, IoPool& pool, Handler handler,
                       std::chrono::milliseconds restartPause)
    : m_name(std::move(name)),
      m_pool(pool),
      m_handler(std::move(handler)),
      m_restartPause(restartPause),
      m_acceptor(home),
      m_pause(home) {}

std::string AcceptLoop::Listen(const HostPort& address) {
    ListenOn(m_acceptor, address);
    // Read back from the socket, so that port 0 in the configuration shows up as the port the
    // system picked.
    const auto bound = m_acceptor.local_endpoint();
    m_bound = bound.address().to_string() + ":" + std::to_string(bound.port());
    return m_bound;
}

void AcceptLoop::Start() { Spawn(); }

void AcceptLoop::Close() {
    // Runs at once when the caller is already on the acceptor's thread, and is queued there
    // otherwise, so m_closed needs no lock. The object must outlive a queued call.
    asio::dispatch(m_acceptor.get_executor(), [this] {
        m_closed = true;
        std::error_code ignored;
        m_acceptor.close(ignored);
        // Wakes a restart that is still in its pause; it then finds m_closed set and does not
        // spawn.
        m_pause.cancel();
    });
}

void AcceptLoop::Spawn() {
    asio::co_spawn(m_acceptor.get_executor(), Run(), OnException([this](const std::string& why) {
                       if (m_closed) return;
                       LogLine(m_name + ": accepting on " + m_bound + " stopped by an exception: " + why +
                               "; accepting again in " + std::to_string(m_restartPause.count()) + " ms");
                       // This callback is no coroutine and cannot wait, so the pause gets a
                       // coroutine of its own.
                       asio::co_spawn(m_acceptor.get_executor(), RestartAfterPause(),
                                      LogException(m_name + ": the restart of " + m_bound));
                   }));
}

asio::awaitable<void> AcceptLoop::RestartAfterPause() {
    m_pause.expires_after(m_restartPause);
    co_await m_pause.async_wait(kTuple);
    if (m_closed) co_return;
    LogLine(m_name + ": accepting on " + m_bound + " again");
    Spawn();
}

asio::awaitable<void> AcceptLoop::Run() {
    asio::steady_timer pause(m_acceptor.get_executor());
    for (;;) {
        // Chosen before the accept, because the new socket is tied to its executor from the moment
        // it is made.
        asio::io_context& context = m_pool.Next();
        auto [ec, socket] = co_await m_acceptor.async_accept(asio::any_io_executor(context.get_executor()), kTuple);
        // Tested before ec: closing makes the pending accept fail, and that must end the loop
        // quietly instead of being logged and tried again.
        if (m_closed || !m_acceptor.is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: say so once per failure and pause.
            LogLine(m_name + ": accept failed: " + ec.message());
            pause.expires_after(kFailedAcceptPause);
            co_await pause.async_wait(kTuple);
            continue;
        }
        // Runs on the acceptor's thread, not on context's, so a slow handler delays the next
        // accept. An exception from it ends Run and goes through the restart.
        m_handler(std::move(socket), context);
    }
}

}  // namespace tarnwix::relay
