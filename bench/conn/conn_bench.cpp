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

void BM_OpenDirect(benchmark::State& state) {
    UseRelay(":");
    for (auto _ : state) {
        TSSLConn conn;
        OpenRelay(state, conn);
    }
}
BENCHMARK(BM_OpenDirect)->Unit(benchmark::kMicrosecond);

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
