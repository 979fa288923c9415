/*
 * Serves the relay's metrics over HTTP: the accept loop hands each connection to a coroutine,
 * which gets its responses from Answer. Listen must come first, because it makes the acceptor;
 * until then Start and Close do nothing.
 */
#include "relay/MetricsServer.h"

#include <asio/co_spawn.hpp>

#include "relay/CoroutineEnd.h"
#include "relay/HttpService.h"

namespace tarnwix::relay {

MetricsServer::MetricsServer(IoPool& pool, const RelayMetrics& metrics) : m_pool(pool), m_metrics(metrics) {}

std::string MetricsServer::Listen(const HostPort& address) {
    m_acceptor = std::make_unique<AcceptLoop>(
        "metrics", m_pool.First(), m_pool, [this](asio::ip::tcp::socket socket, asio::io_context& context) {
            asio::co_spawn(context,
                           ServeHttp(std::move(socket), "metrics",
                                     [this](const std::string& method, const std::string& url) {
                                         return Answer(m_metrics, method, url);
                                     }),
                           LogException("metrics: a request"));
        });
    return m_acceptor->Listen(address);
}

void MetricsServer::Start() {
    if (m_acceptor) m_acceptor->Start();
}

void MetricsServer::Close() {
    if (m_acceptor) m_acceptor->Close();
}

HttpResponse MetricsServer::Answer(const RelayMetrics& metrics, const std::string& method, const std::string& url) {
    HttpResponse r;
    r.contentType = "text/plain; charset=utf-8";
    // HEAD is treated like GET here and gets the full body in the response.
    if (method != "GET" && method != "HEAD") {
        r.status = 405;
        r.reason = "Method Not Allowed";
        return r;
    }
    // Without a '?', find returns npos and substr keeps the whole URL, so /metrics and
    // /metrics?x=1 both match.
    const std::string path = url.substr(0, url.find('?'));
    if (path != "/metrics") {
        r.status = 404;
        r.reason = "Not Found";
        r.body = "404 Not Found: the metrics are at /metrics\n";
        return r;
    }
    r.contentType = "text/plain; version=0.0.4; charset=utf-8";
    r.body = metrics.Exposition();
    return r;
}

}  // namespace tarnwix::relay
