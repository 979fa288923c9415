// Throughput and round trips of the client channel alone (no local proxy
// service): nodes opened through our relay to loopback targets that swallow,
// produce or echo bytes. Each benchmark runs with 1 and with 32 threads, one
// node per thread, all over the one channel connection.
//
//   build/bin/channel_bench            (tarnwix-relay is taken from beside it)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "RelayProcess.h"
#include "channel/ChannelNode.h"
#include "channel/ClientChannel.h"
#include "common/Defaults.h"
#include "conn/RelaySettings.h"

namespace {

using tarnwix::TChannelNode;
using tarnwix::TClientChannel;
using tarnwix::test::TRelayProcess;
using tarnwix::test::TTargetServer;

constexpr std::size_t Chunk = 64 * 1024;
constexpr std::size_t BytesPerIteration = 1 << 20;

// One relay, three targets and one channel for the whole run.
struct TBench {
    TBench() {
        tarnwix::InstallDefaults();
        tarnwix::RelayHost.Set("127.0.0.1");
        tarnwix::RelayPort = relay.Port();
        tarnwix::ProxyAddress.Set(":");
        channel.SetAccount("bench@example.org", "");
        channel.Activate(true);
        if (!channel.IsActive()) throw std::runtime_error("the channel did not start");
    }
    TRelayProcess relay;
    TTargetServer sink{TTargetServer::Kind::Sink};
    TTargetServer feed{TTargetServer::Kind::Feed};
    TTargetServer echo{TTargetServer::Kind::Echo};
    TClientChannel channel;
};

TBench& Bench() {
    static TBench bench;
    return bench;
}

std::unique_ptr<TChannelNode> OpenNode(int port) {
    auto node = Bench().channel.NewNode(tarnwix::nodekind::Connect);
    std::string host = "127.0.0.1";
    int p = port;
    if (node->Open(host, p, 30000) != 0) throw std::runtime_error("open failed");
    return node;
}

void BM_Upload(benchmark::State& state) {
    auto node = OpenNode(Bench().sink.Port());
    const std::string chunk(Chunk, 'u');
    for (auto _ : state) {
        for (std::size_t sent = 0; sent < BytesPerIteration; sent += Chunk)
            if (node->SendText(chunk) != static_cast<int>(Chunk)) state.SkipWithError("send failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BytesPerIteration));
}

void BM_Download(benchmark::State& state) {
    auto node = OpenNode(Bench().feed.Port());
    std::string out;
    // Each iteration asks for its megabyte: data that nobody takes would
    // hold back every other node (the relay sends one stream, and the
    // channel stops reading at its backlog cap).
    const std::uint64_t count = BytesPerIteration;
    const std::string ask(reinterpret_cast<const char*>(&count), sizeof count);
    for (auto _ : state) {
        node->SendText(ask);
        for (std::size_t got = 0; got < BytesPerIteration;) {
            int n = node->ReceiveText(out, 10000);
            if (n <= 0) {
                state.SkipWithError("receive failed");
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BytesPerIteration));
}

void BM_PingPong(benchmark::State& state) {
    auto node = OpenNode(Bench().echo.Port());
    const std::string ping(64, 'p');
    std::string out;
    for (auto _ : state) {
        node->SendText(ping);
        for (std::size_t got = 0; got < ping.size();) {
            int n = node->ReceiveText(out, 10000);
            if (n <= 0) {
                state.SkipWithError("no answer");
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_Upload)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_Download)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK(BM_PingPong)->Threads(1)->Threads(32)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("TARNWIX_BIN_DIR")) {
        auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
        ::setenv("TARNWIX_BIN_DIR", dir.c_str(), 1);
    }
    benchmark::Initialize(&argc, argv);
    Bench();  // the relay and the channel start before the clock does
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
