#pragma once
// One listening TCP address and the loop that accepts on it. Each new
// connection goes to the handler together with the io_context (the next of
// the pool) that it is to live on. A failed accept (out of descriptors and the
// like) is logged and tried again after a short pause; an exception that ends
// the loop, the handler's included, is logged and the loop starts again after
// a longer one. So a listener never stops accepting without a word.
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "relay/IoPool.h"
#include "relay/RelayConfig.h"

namespace tarnwix::relay {

class AcceptLoop {
public:
    using Handler = std::function<void(asio::ip::tcp::socket socket, asio::io_context& context)>;

    // `name` begins its log lines ("relay", "entry"); the acceptor lives on `home`.
    AcceptLoop(std::string name, asio::io_context& home, IoPool& pool, Handler handler,
               std::chrono::milliseconds restartPause = std::chrono::seconds(1));
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    // Binds and listens; throws std::system_error. Returns the bound "host:port".
    std::string Listen(const HostPort& address);
    void Start();
    // Stops accepting; may be called from any thread.
    void Close();

private:
    void Spawn();
    asio::awaitable<void> Run();
    asio::awaitable<void> RestartAfterPause();

    const std::string m_name;
    IoPool& m_pool;
    const Handler m_handler;
    const std::chrono::milliseconds m_restartPause;
    asio::ip::tcp::acceptor m_acceptor;
    asio::steady_timer m_pause;  // the pause before a restart
    std::string m_bound;         // "host:port", for log lines
    bool m_closed = false;       // touched only on the acceptor's thread
};

}  // namespace tarnwix::relay
