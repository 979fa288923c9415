#pragma once
// One relay address: accepts channel connections and gives each a session on
// the next thread of the pool; with a TLS context every session begins with
// the TLS handshake.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "relay/IoPool.h"
#include "relay/RelayConfig.h"
#include "relay/RelayServices.h"

namespace tarnwix::relay {

class RelayListener {
public:
    RelayListener(IoPool& pool, RelayServices& services, std::shared_ptr<asio::ssl::context> tls = nullptr);
    // Binds and listens; throws std::system_error. Returns the bound "host:port".
    std::string Listen(const HostPort& address);
    void Start();
    void Close();

private:
    asio::awaitable<void> AcceptLoop();

    IoPool& m_pool;
    RelayServices& m_services;
    asio::ip::tcp::acceptor m_acceptor;
    std::shared_ptr<asio::ssl::context> m_tls;
};

// Binds an acceptor to host:port with address reuse; throws std::system_error.
void ListenOn(asio::ip::tcp::acceptor& acceptor, const HostPort& address);

}  // namespace tarnwix::relay
