#pragma once
// The operators' metrics endpoint: GET /metrics on its own listen address
// answers the relay's metrics in the Prometheus text format. Off unless an
// address is configured; meant for loopback or a monitoring network.
#include <memory>
#include <string>

#include "relay/AcceptLoop.h"
#include "relay/EntryPages.h"
#include "relay/IoPool.h"
#include "relay/RelayMetrics.h"

namespace tarnwix::relay {

class MetricsServer {
public:
    MetricsServer(IoPool& pool, const RelayMetrics& metrics);

    // Binds the address; throws std::system_error. Returns the bound "host:port".
    std::string Listen(const HostPort& address);
    void Start();
    void Close();

    // The answer to one request (public for tests).
    static HttpResponse Answer(const RelayMetrics& metrics, const std::string& method, const std::string& url);

private:
    IoPool& m_pool;
    const RelayMetrics& m_metrics;
    std::unique_ptr<AcceptLoop> m_acceptor;
};

}  // namespace tarnwix::relay
