#pragma once
// What operators see of a running relay: counters and gauges that sessions
// and nodes update as they go (relaxed atomics: a scrape needs no exact
// moment), and their Prometheus text exposition. Thread-safe.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tarnwix::relay {

class RelayMetrics {
public:
    enum class LoginResult { Accepted, Refused, Redirected, Unavailable, Count };
    static constexpr size_t kNodeKinds = 5;  // the open request's kinds 0..4

    // A live node of one kind: counted while this lives.
    class NodeHold {
    public:
        NodeHold() = default;
        explicit NodeHold(std::atomic<int64_t>* gauge) : m_gauge(gauge) {
            if (m_gauge) m_gauge->fetch_add(1, std::memory_order_relaxed);
        }
        ~NodeHold() {
            if (m_gauge) m_gauge->fetch_sub(1, std::memory_order_relaxed);
        }
        NodeHold(const NodeHold&) = delete;
        NodeHold& operator=(const NodeHold&) = delete;

    private:
        std::atomic<int64_t>* m_gauge = nullptr;
    };

    // The gauge of live nodes of a kind, for a NodeHold; null for an unknown kind.
    std::atomic<int64_t>* NodeGauge(uint8_t kind) { return kind < kNodeKinds ? &m_nodes[kind] : nullptr; }
    void CountLogin(LoginResult result, std::chrono::steady_clock::duration took);
    void CountFromClient(size_t bytes) { m_fromClients.fetch_add(bytes, std::memory_order_relaxed); }
    void CountToClient(size_t bytes) { m_toClients.fetch_add(bytes, std::memory_order_relaxed); }

    // Read at each scrape: open channels, refused targets, database errors.
    std::function<size_t()> channels;
    std::function<uint64_t()> refusedTargets;
    std::function<uint64_t()> databaseErrors;

    // Nodes open now, of every kind; node bytes moved both ways since start.
    int64_t Nodes() const;
    uint64_t BytesMoved() const {
        return m_fromClients.load(std::memory_order_relaxed) + m_toClients.load(std::memory_order_relaxed);
    }

    // The text exposition format, version 0.0.4.
    std::string Exposition() const;

private:
    // Upper bounds of the login latency buckets, in seconds; +Inf follows.
    static constexpr std::array<double, 12> kLatencyBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                              0.5,   1,    2.5,   5,    10,  30};

    std::array<std::atomic<int64_t>, kNodeKinds> m_nodes{};
    std::array<std::atomic<uint64_t>, size_t(LoginResult::Count)> m_logins{};
    std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> m_latencyBuckets{};  // not cumulative
    std::atomic<uint64_t> m_latencyMicros{0};
    std::atomic<uint64_t> m_fromClients{0};
    std::atomic<uint64_t> m_toClients{0};
};

}  // namespace tarnwix::relay
