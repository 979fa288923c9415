/*
 * Turns the running byte counts of the open connections into speeds and publishes them as a
 * snapshot that readers share without copying. The thread started by Start calls Sample, waits out
 * the interval and repeats until Stop. Sample carries earlier looks and found programs over from
 * one round to the next by connection id. Sampling, the latest snapshot and the thread each have a
 * lock of their own, so a slow lookup does not hold up Latest.
 */
#include "app/TConnectionsMonitor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tarnwix {

namespace {

// The last colon counts, so "[::1]:443" gives 443; an address without a colon gives 0.
int PortOfAddress(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    return colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
}

}  // namespace

std::string FormatSize(double bytes) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    int unit = 0;
    // 1536 is divided once and gives "1.5 KB"; 153600 gives 150, which is no longer below 100 and
    // prints without a decimal as "150 KB". TB is the last unit, however large the number.
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    } else {
        std::snprintf(text, sizeof text, bytes < 100 ? "%.1f %s" : "%.0f %s", bytes, units[unit]);
    }
    return text;
}

std::string FormatDuration(std::chrono::seconds duration) {
    const long long total = std::max<long long>(duration.count(), 0);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

void TRateHistory::Add(TRateSample sample) {
    // Without this, a history of capacity 0 would count as full while empty, and pop_front on an
    // empty deque is undefined.
    if (m_capacity == 0) return;
    if (m_samples.size() == m_capacity) m_samples.pop_front();
    m_samples.push_back(sample);
}

TConnectionsMonitor::TConnectionsMonitor(Source source, ProgramFinder finder, std::chrono::milliseconds interval,
                                         std::size_t historySamples)
    : m_source(std::move(source)),
      m_finder(std::move(finder)),
      m_interval(interval),
      m_history(historySamples),
      m_latest(std::make_shared<TConnectionsSnapshot>()) {
    if (!m_finder) {
        m_finder = [lookup = std::make_shared<TProgramLookup>()](const std::vector<TLocalPorts>& ports) {
            return lookup->Find(ports);
        };
    }
}

TConnectionsMonitor::~TConnectionsMonitor() { Stop(); }

void TConnectionsMonitor::Start() {
    std::lock_guard lock(m_threadLock);
    if (m_thread.joinable()) return;
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
}

void TConnectionsMonitor::Stop() {
    std::thread thread;
    {
        std::lock_guard lock(m_threadLock);
        m_stop = true;
        // The thread is moved out so that the join happens without the lock: Run takes the same
        // lock to see m_stop, and joining under it would deadlock. A second Stop finds nothing to
        // join.
        thread = std::move(m_thread);
    }
    m_wake.notify_all();
    if (thread.joinable()) thread.join();
}

void TConnectionsMonitor::SetWatching(bool watching) { m_watching = watching; }

void TConnectionsMonitor::Run() {
    std::unique_lock lock(m_threadLock);
    while (!m_stop) {
        lock.unlock();
        Sample(std::chrono::steady_clock::now(), std::chrono::system_clock::now());
        lock.lock();
        // The interval runs from the end of a sample. The predicate is tested before sleeping, so
        // a Stop that came during the sample ends the loop at once.
        m_wake.wait_for(lock, m_interval, [this] { return m_stop; });
    }
}

void TConnectionsMonitor::Sample(std::chrono::steady_clock::time_point now,
                                 std::chrono::system_clock::time_point wallNow) {
    constexpr std::size_t kSpeedLooks = 3;
    std::lock_guard lock(m_sampleLock);
    std::vector<TConnectionInfo> open = m_source();

    auto snapshot = std::make_shared<TConnectionsSnapshot>();
    snapshot->rows.reserve(open.size());
    std::unordered_map<std::uint64_t, Seen> seen;
    seen.reserve(open.size());
    std::vector<TLocalPorts> toLook;
    std::vector<std::size_t> toLookRows;
    for (TConnectionInfo& info : open) {
        TConnectionRow row;
        row.duration = std::chrono::duration_cast<std::chrono::seconds>(wallNow - info.started);
        if (row.duration.count() < 0) row.duration = std::chrono::seconds(0);
        Seen before;
        const auto known = m_seen.find(info.id);
        if (known != m_seen.end()) {
            before = std::move(known->second);
        } else {
            // First seen: its bytes came over its life so far.
            const auto age = std::max<std::chrono::steady_clock::duration>(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(wallNow - info.started),
                std::chrono::milliseconds(1));
            // With a zero point at its start, a connection 4 seconds old that has sent 8192 bytes
            // shows 2048 bytes a second.
            before.points.push_back({now - age, 0, 0});
        }
        const Point& base = before.points.front();
        const double seconds = std::chrono::duration<double>(now - base.at).count();
        if (seconds > 0) {
            // The counts are unsigned: one that fell below its base gives speed 0 instead of
            // wrapping round to a huge number.
            row.rate.sent = static_cast<double>(info.bytesSent - std::min(base.sent, info.bytesSent)) / seconds;
            row.rate.received =
                static_cast<double>(info.bytesReceived - std::min(base.received, info.bytesReceived)) / seconds;
        }
        if (known == m_seen.end()) before.points.clear();  // the life-long base served once
        // Three points stay. At one look a second, the looks at 1, 2 and 3 s are kept, and the one
        // at 4 s measures from 1 s.
        before.points.push_back({now, info.bytesSent, info.bytesReceived});
        while (before.points.size() > kSpeedLooks) before.points.pop_front();
        row.program = before.program;
        if (!before.looked && m_watching) {
            toLook.push_back({PortOfAddress(info.client), info.localPort});
            // The row is appended further down, so the present size is its index.
            toLookRows.push_back(snapshot->rows.size());
        }
        snapshot->total.sent += row.rate.sent;
        snapshot->total.received += row.rate.received;
        seen[info.id] = std::move(before);
        row.info = std::move(info);
        snapshot->rows.push_back(std::move(row));
    }
    if (!toLook.empty()) {
        const std::vector<TLocalProgram> programs = m_finder(toLook);
        // Programs belong to rows by position. A shorter answer leaves the remaining connections
        // to be looked for at the next sample; an unknown program counts as looked for and is not
        // sought again.
        for (std::size_t i = 0; i < toLookRows.size() && i < programs.size(); ++i) {
            TConnectionRow& row = snapshot->rows[toLookRows[i]];
            row.program = programs[i];
            Seen& s = seen[row.info.id];
            s.program = programs[i];
            s.looked = true;
        }
    }
    // Ended connections are forgotten here.
    m_seen = std::move(seen);
    m_history.Add(snapshot->total);
    snapshot->history = m_history.Samples();
    std::lock_guard latest(m_latestLock);
    m_latest = std::move(snapshot);
}

std::shared_ptr<const TConnectionsSnapshot> TConnectionsMonitor::Latest() const {
    std::lock_guard lock(m_latestLock);
    return m_latest;
}

}  // namespace tarnwix
