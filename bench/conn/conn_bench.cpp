// Costs of reaching the relay: a direct open, a tunnel through a scripted
// proxy that answers 200 at once (the cost of the HTTP client and the
// loopback listener), a tunnel through a real squid with Basic
// authentication, and the byte rate through that tunnel against a direct
// connection. Every peer runs on loopback.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "conn/SSLConn.h"
#include "tests/support/LoopbackServer.h"
#include "tests/support/SquidProxy.h"

namespace tarnwix {
namespace {

using test::LoopbackServer;
using test::SquidProxy;

LoopbackServer::Script Echo() {
    return [](int client) {
        char buffer[65536];
        for (;;) {
            ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0 || !LoopbackServer::SendAll(client, std::string(buffer, static_cast<size_t>(n)))) return;
        }
    };
}

LoopbackServer& Relay() {
    static LoopbackServer relay(Echo());
    return relay;
}

SquidProxy& Squid() {
    static SquidProxy squid(SquidProxy::Scheme::Basic, "bench", "secret");
    return squid;
}

void UseRelay(const std::string& proxy) {
    RelayHost.Set("127.0.0.1");
    RelayPort = Relay().Port();
    ProxyAddress.Set(proxy);
    ProxyUser.Set("bench");
    ProxyPassword.Set("secret");
}

void OpenRelay(benchmark::State& state, TSSLConn& conn) {
    std::string host;
    int port = 0;
    if (conn.Open(host, port, -1) != 0) state.SkipWithError("open failed");
}

// A listener that never accepts: the kernel completes each connection into
// the backlog, so an open costs only the client's side. The benchmark makes a
// fixed number of opens, well inside the backlog.
class BacklogOnly {
public:
    BacklogOnly() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_fd, 4096);
        socklen_t n = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
    }
    ~BacklogOnly() { close(m_fd); }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

void BM_OpenDirect(benchmark::State& state) {
    UseRelay(":");
    BacklogOnly relay;
    RelayPort = relay.Port();
    for (auto _ : state) {
        TSSLConn conn;
        OpenRelay(state, conn);
    }
}
BENCHMARK(BM_OpenDirect)->Unit(benchmark::kMicrosecond)->Iterations(1000);

void BM_OpenTunnelScriptedProxy(benchmark::State& state) {
    LoopbackServer proxy([](int client) {
        if (LoopbackServer::ReadHead(client).rfind("CONNECT", 0) != 0) return;
        LoopbackServer::SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        LoopbackServer::WaitClosed(client);
    });
    UseRelay("127.0.0.1:" + std::to_string(proxy.Port()));
    for (auto _ : state) {
        TSSLConn conn;
        OpenRelay(state, conn);
    }
}
BENCHMARK(BM_OpenTunnelScriptedProxy)->Unit(benchmark::kMillisecond);

void BM_OpenTunnelSquidBasic(benchmark::State& state) {
    if (!Squid().Ready()) return state.SkipWithError("squid did not start");
    UseRelay(Squid().Address());
    for (auto _ : state) {
        TSSLConn conn;
        OpenRelay(state, conn);
    }
}
BENCHMARK(BM_OpenTunnelSquidBasic)->Unit(benchmark::kMillisecond);

// Round trips of 64 KiB through the open connection.
void Transfer(benchmark::State& state, const std::string& proxy) {
    UseRelay(proxy);
    TSSLConn conn;
    OpenRelay(state, conn);
    const std::string block(65536, 'b');
    std::string back(block.size(), '\0');
    for (auto _ : state) {
        if (conn.SendText(block) != static_cast<int>(block.size()) ||
            conn.Receive(back.data(), static_cast<int>(back.size()), 5000) != static_cast<int>(back.size())) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * block.size()));
}

void BM_EchoDirect(benchmark::State& state) { Transfer(state, ":"); }
BENCHMARK(BM_EchoDirect)->Unit(benchmark::kMicrosecond);

void BM_EchoThroughSquidTunnel(benchmark::State& state) {
    if (!Squid().Ready()) return state.SkipWithError("squid did not start");
    Transfer(state, Squid().Address());
}
BENCHMARK(BM_EchoThroughSquidTunnel)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwix

BENCHMARK_MAIN();
