// Costs of the foundation's hot paths: building and scanning field lists,
// Base64, the error log, and one settings store use (a fresh accessor that
// opens a key and reads or writes one value, as every caller does).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/ErrorLog.h"
#include "common/FieldList.h"
#include "common/TextHelpers.h"
#include "platform/SettingsStore.h"

namespace tarnwix {
namespace {

// The frame is rebuilt from an empty string in each iteration, so the cost of growing the string
// is part of the result.
void BM_BuildFrame(benchmark::State& state) {
    const std::string data(static_cast<std::size_t>(state.range(0)), 'd');
    for (auto _ : state) {
        std::string packet(2, '\0');
        packet += '\x05';
        AppendField(packet, 1, "\x07");
        AppendField(packet, 2, data);
        // Called after the last append, when the packet has its final size.
        SetPacketLength(packet);
        benchmark::DoNotOptimize(packet);
    }
    // Counts the payload alone: at 4096, the bytes before it and the one-byte field are left out
    // of the rate.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildFrame)->Arg(64)->Arg(4096)->Arg(65000);

void BM_FindLastOfTwentyFields(benchmark::State& state) {
    std::string list;
    // Tag 20 is appended last, so a scan from the front passes 19 fields of 30 bytes before it
    // matches.
    for (int tag = 1; tag <= 20; ++tag) AppendField(list, static_cast<std::uint8_t>(tag), std::string(30, 'v'));
    for (auto _ : state) benchmark::DoNotOptimize(FindField(list, 20));
}
BENCHMARK(BM_FindLastOfTwentyFields);

void BM_Base64RoundTrip(benchmark::State& state) {
    // 1024 bytes become 1368 Base64 characters (342 groups of four, the last one padded). The rate
    // counts the 1024 once, though they are coded both ways.
    const std::string bytes(static_cast<std::size_t>(state.range(0)), '\x9c');
    for (auto _ : state) benchmark::DoNotOptimize(DecodeBase64(EncodeBase64(bytes)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64RoundTrip)->Arg(1024);

void BM_FormatErrorText(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(FormatErrorText(nullptr, 10054, "recv"));
}
BENCHMARK(BM_FormatErrorText)->Threads(1)->Threads(2);

std::string BenchDatabase() {
    // The static is initialised once, so both settings benchmarks use the same file. mkdtemp
    // writes the final name over the X's, which is why the pattern is a writable string.
    static const std::string path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnwix-bench-XXXXXX").string();
        return std::string(::mkdtemp(pattern.data())) + "/registry.db";
    }();
    return path;
}

void BM_SettingsReadWithFreshAccessor(benchmark::State& state) {
    {
        // This store is gone before timing starts, so the loop finds the value already written and
        // pays for its own opening.
        SettingsStore store(BenchDatabase());
        store.OpenKey("\\Software\\Brindlecom\\Tarnwix", true);
        store.WriteInteger("SocksPort", 1080);
    }
    for (auto _ : state) {
        SettingsStore store(BenchDatabase());
        store.OpenKey("\\Software\\Brindlecom\\Tarnwix", false);
        benchmark::DoNotOptimize(store.ReadInteger("SocksPort"));
    }
}
BENCHMARK(BM_SettingsReadWithFreshAccessor)->Unit(benchmark::kMicrosecond);

void BM_SettingsWriteWithFreshAccessor(benchmark::State& state) {
    // Counting up means that within a run no write repeats the value before it.
    int value = 0;
    for (auto _ : state) {
        SettingsStore store(BenchDatabase());
        store.OpenKey("\\Software\\Brindlecom\\Tarnwix", true);
        store.WriteInteger("SocksPort", ++value);
    }
}
BENCHMARK(BM_SettingsWriteWithFreshAccessor)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwix

BENCHMARK_MAIN();
