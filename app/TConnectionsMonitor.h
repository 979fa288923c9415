// What the connections window shows, without the window: once a second the
// open connections are taken from the service, each new one gets its local
// program (platform/ProgramLookup.h), and each its current speed from the
// bytes since the last look; the speeds of all of them together go into a
// five-minute history for the window's graph. A thread of its own does the
// work, so that the window only copies the latest snapshot.
//
//   TConnectionsMonitor monitor([&] { return host.Connections(); });
//   monitor.Start();                      // a sample now and every second
//   monitor.SetWatching(true);            // the window is open: find programs
//   auto snapshot = monitor.Latest();     // any thread
//
// Threads: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/ProgramLookup.h"
#include "proxy/LocalService.h"

namespace tarnwix {

// Bytes per second both ways.
struct TRateSample {
    double sent = 0;      // toward the relay
    double received = 0;  // from the relay
};

// The last samples, oldest first; the oldest goes when a new one comes to a
// full history.
class TRateHistory {
public:
    explicit TRateHistory(std::size_t capacity = 300) : m_capacity(capacity) {}
    void Add(TRateSample sample);
    std::vector<TRateSample> Samples() const { return {m_samples.begin(), m_samples.end()}; }
    std::size_t Capacity() const { return m_capacity; }

private:
    std::size_t m_capacity;
    std::deque<TRateSample> m_samples;
};

struct TConnectionRow {
    TConnectionInfo info;
    TLocalProgram program;  // pid 0: unknown (or not looked for yet)
    TRateSample rate;       // over the last three seconds; a new connection's over its life
    std::chrono::seconds duration{0};
};

struct TConnectionsSnapshot {
    std::vector<TConnectionRow> rows;  // oldest first
    TRateSample total;                 // all connections together
    std::vector<TRateSample> history;  // one sample a second, oldest first
};

// "0 B", "950 B", "12.3 KB", "4.5 MB", "1.2 GB" (1 KB = 1024 bytes).
std::string FormatSize(double bytes);
// "0:07", "12:05", "1:02:03".
std::string FormatDuration(std::chrono::seconds duration);

class TConnectionsMonitor {
public:
    using Source = std::function<std::vector<TConnectionInfo>()>;
    using ProgramFinder = std::function<std::vector<TLocalProgram>(const std::vector<TLocalPorts>&)>;

    // source: the service's open connections; finder: the programs of
    // connections (empty: a TProgramLookup of /proc). The history keeps
    // historySamples samples, one per interval (five minutes by default).
    explicit TConnectionsMonitor(Source source, ProgramFinder finder = {},
                                 std::chrono::milliseconds interval = std::chrono::seconds(1),
                                 std::size_t historySamples = 300);
    // Stops the thread.
    ~TConnectionsMonitor();
    TConnectionsMonitor(const TConnectionsMonitor&) = delete;
    TConnectionsMonitor& operator=(const TConnectionsMonitor&) = delete;

    // The thread samples at once and then every interval until Stop.
    void Start();
    void Stop();
    // Whether programs are looked for (only while someone looks at them).
    void SetWatching(bool watching);

    // One sample at these times (the thread's step; tests call it directly).
    void Sample(std::chrono::steady_clock::time_point now, std::chrono::system_clock::time_point wallNow);
    // The latest sample; never null (empty before the first).
    std::shared_ptr<const TConnectionsSnapshot> Latest() const;

private:
    void Run();

    const Source m_source;
    ProgramFinder m_finder;
    const std::chrono::milliseconds m_interval;

    // The sampling's own, under m_sampleLock (one sample at a time).
    std::mutex m_sampleLock;
    // A connection's bytes at one look.
    struct Point {
        std::chrono::steady_clock::time_point at;
        std::uint64_t sent = 0, received = 0;
    };
    struct Seen {
        // The last looks, oldest first: the speed is taken over up to three
        // seconds, as the relay's flow comes in bursts.
        std::deque<Point> points;
        TLocalProgram program;
        bool looked = false;
    };
    std::unordered_map<std::uint64_t, Seen> m_seen;
    TRateHistory m_history;

    std::atomic<bool> m_watching{false};
    mutable std::mutex m_latestLock;
    std::shared_ptr<const TConnectionsSnapshot> m_latest;

    std::mutex m_threadLock;  // m_thread, m_stop
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace tarnwix
