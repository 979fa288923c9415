#pragma once
// The entry server: plain HTTP/1.1 on its configured addresses, answering
// with EntryPages, and a probe per relay of enter.asp that keeps its health.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "relay/AcceptLoop.h"
#include "relay/EntryPages.h"
#include "relay/IoPool.h"
#include "relay/RelayConfig.h"

namespace tarnwix::relay {

class EntryServer {
public:
    EntryServer(const RelayConfig& config, IoPool& pool);

    // Binds one more address; throws std::system_error. Returns the bound "host:port".
    std::string Listen(const HostPort& address);
    void Start();
    EntryPages& Pages() { return m_pages; }
    void Close();

private:
    asio::awaitable<void> Serve(asio::ip::tcp::socket socket);
    // The probe of one relay, first after `delay`; started again after an
    // exception, so that the relay's health never freezes.
    void StartProbe(size_t relay, std::chrono::steady_clock::duration delay);
    asio::awaitable<void> Probe(size_t relay, std::chrono::steady_clock::duration delay);

    const RelayConfig& m_config;
    IoPool& m_pool;
    EntryPages m_pages;
    std::vector<std::unique_ptr<AcceptLoop>> m_acceptors;
    bool m_closed = false;
};

}  // namespace tarnwix::relay
