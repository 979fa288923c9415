#pragma once
// One relay address: accepts channel connections and gives each a session on
// the next thread of the pool; with a TLS context every session begins with
// the TLS handshake.
#include <memory>
#include <string>

#include "relay/AcceptLoop.h"
#include "relay/ChannelStream.h"
#include "relay/IoPool.h"
#include "relay/RelayConfig.h"
#include "relay/RelayServices.h"

namespace tarnwix::relay {

class RelayListener {
public:
    RelayListener(IoPool& pool, RelayServices& services, std::shared_ptr<ServerTlsContext> tls = nullptr);
    // Binds and listens; throws std::system_error. Returns the bound "host:port".
    std::string Listen(const HostPort& address) { return m_loop.Listen(address); }
    void Start() { m_loop.Start(); }
    void Close() { m_loop.Close(); }

private:
    void Admit(asio::ip::tcp::socket socket, asio::io_context& context);

    RelayServices& m_services;
    std::shared_ptr<ServerTlsContext> m_tls;  // null: a plain listener
    AcceptLoop m_loop;
};

}  // namespace tarnwix::relay
