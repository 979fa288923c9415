// The connections window's numbers without the window: speeds from the bytes
// between two looks, durations, programs looked for once per new connection
// and only while watched, and the bounded speed history.
#include "app/TConnectionsMonitor.h"

#include <gtest/gtest.h>

namespace tarnwix {
namespace {

using namespace std::chrono_literals;

// The client port is derived from the id, so id 2 gives port 40002 and the tests can tell which
// connection a lookup was for.
TConnectionInfo Connection(std::uint64_t id, std::uint64_t sent, std::uint64_t received,
                           std::chrono::system_clock::time_point started) {
    TConnectionInfo info;
    info.id = id;
    info.client = "127.0.0.1:" + std::to_string(40000 + id);
    info.localPort = 1080;
    info.service = "SOCKS";
    info.target = "example.org:443";
    info.bytesSent = sent;
    info.bytesReceived = received;
    info.started = started;
    return info;
}

TEST(ConnectionsMonitor, SpeedsDurationsAndProgramsOfTheOpenConnections) {
    std::vector<TConnectionInfo> open;
    std::vector<std::vector<TLocalPorts>> asked;
    // The source captures the list by reference, so assigning to it decides what the next Sample()
    // sees.
    TConnectionsMonitor monitor([&] { return open; },
                                [&](const std::vector<TLocalPorts>& ports) {
                                    asked.push_back(ports);
                                    std::vector<TLocalProgram> programs;
                                    // The port doubles as the process id, which lets a row's pid
                                    // prove that the answer was matched to the right connection.
                                    for (const TLocalPorts& p : ports) programs.push_back({p.clientPort, "curl"});
                                    return programs;
                                });
    // Latest() has to be usable before the first sample, with no rows.
    EXPECT_TRUE(monitor.Latest()->rows.empty());
    const auto wall = std::chrono::system_clock::now();
    // Both clocks are passed in, so the test moves time forward without waiting: the steady one
    // for speeds between looks, the wall one for durations since the start.
    const auto t0 = std::chrono::steady_clock::now();

    // Not watched: no program is looked for.
    open = {Connection(1, 1000, 5000, wall - 10s)};
    monitor.Sample(t0, wall);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(monitor.Latest()->rows[0].program.pid, 0);

    monitor.SetWatching(true);
    open = {Connection(1, 3000, 25000, wall - 10s), Connection(2, 400, 800, wall - 1s)};
    // Connection 1 was already known while nobody watched, yet its program is still missing, so
    // this sample must ask for both connections in one call.
    monitor.Sample(t0 + 2s, wall + 2s);
    auto snapshot = monitor.Latest();
    ASSERT_EQ(snapshot->rows.size(), 2u);
    // This refers into the current snapshot, so it may be used only until the variable is given
    // the next one below.
    const TConnectionRow& first = snapshot->rows[0];
    EXPECT_DOUBLE_EQ(first.rate.sent, 1000.0);       // 2000 bytes in 2 s
    EXPECT_DOUBLE_EQ(first.rate.received, 10000.0);  // 20000 bytes in 2 s
    EXPECT_EQ(first.duration, 12s);
    EXPECT_EQ(first.program.pid, 40001);
    EXPECT_EQ(first.program.name, "curl");
    // A new connection's speed is over its life so far (3 s here).
    EXPECT_NEAR(snapshot->rows[1].rate.sent, 400.0 / 3, 1e-6);
    EXPECT_NEAR(snapshot->total.received, 10000.0 + 800.0 / 3, 1e-6);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].size(), 2u);
    EXPECT_EQ(asked[0][1].clientPort, 40002);
    EXPECT_EQ(asked[0][1].servicePort, 1080);

    // Known programs are not looked for again; an ended connection is gone,
    // and one that comes back under a new id is new.
    open = {Connection(2, 400, 800, wall - 1s), Connection(3, 0, 0, wall)};
    // Connection 2 has the same byte counts as a second ago, so its speed drops to 0 while its
    // program name is carried over from the earlier lookup.
    monitor.Sample(t0 + 3s, wall + 3s);
    snapshot = monitor.Latest();
    ASSERT_EQ(snapshot->rows.size(), 2u);
    EXPECT_EQ(snapshot->rows[0].info.id, 2u);
    EXPECT_EQ(snapshot->rows[0].program.name, "curl");
    EXPECT_DOUBLE_EQ(snapshot->rows[0].rate.sent, 0.0);
    ASSERT_EQ(asked.size(), 2u);
    ASSERT_EQ(asked[1].size(), 1u);
    EXPECT_EQ(asked[1][0].clientPort, 40003);
    // The sample taken while unwatched counts too, which makes the total of the second look entry
    // 1.
    EXPECT_EQ(snapshot->history.size(), 3u);
    EXPECT_NEAR(snapshot->history[1].received, 10000.0 + 800.0 / 3, 1e-6);
}

TEST(ConnectionsMonitor, TheSpeedIsTakenOverTheLastThreeSeconds) {
    // Bytes that come in bursts (the relay's flow) read as a steady speed.
    std::vector<TConnectionInfo> open;
    TConnectionsMonitor monitor([&] { return open; }, [](const std::vector<TLocalPorts>& p) {
        return std::vector<TLocalProgram>(p.size());
    });
    const auto wall = std::chrono::system_clock::now();
    const auto t0 = std::chrono::steady_clock::now();
    // The bytes arrive every other second. At 5 s the last second alone would read 300000 and the
    // whole run 180000, so only a three-second window gives 200000.
    const std::uint64_t received[] = {0, 300000, 300000, 600000, 600000, 900000};
    for (int i = 0; i < 6; ++i) {
        open = {Connection(1, 0, received[i], wall - 60s)};
        monitor.Sample(t0 + std::chrono::seconds(i), wall + std::chrono::seconds(i));
    }
    // From 300000 at 2 s to 900000 at 5 s.
    EXPECT_DOUBLE_EQ(monitor.Latest()->rows[0].rate.received, 200000.0);
}

TEST(ConnectionsMonitor, TheHistoryKeepsTheLastSamplesOnly) {
    TRateHistory history(3);
    // Five samples go into room for three, so 1 and 2 drop out and the rest stay oldest first: 3
    // at the front, 5 with its 50 received at the back.
    for (int i = 1; i <= 5; ++i) history.Add({static_cast<double>(i), static_cast<double>(10 * i)});
    const std::vector<TRateSample> samples = history.Samples();
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_DOUBLE_EQ(samples.front().sent, 3.0);
    EXPECT_DOUBLE_EQ(samples.back().received, 50.0);
}

TEST(ConnectionsMonitor, SizesAndDurationsReadShort) {
    // Units step by 1024, and the decimal is dropped for a value as large as 150. 1.25 GB lies
    // exactly between two decimals and reads as 1.2.
    const std::pair<double, const char*> sizes[] = {
        {0, "0 B"}, {950, "950 B"}, {1024, "1.0 KB"}, {12.3 * 1024, "12.3 KB"}, {150 * 1024, "150 KB"},
        {4.5 * 1024 * 1024, "4.5 MB"}, {1.25 * 1024 * 1024 * 1024, "1.2 GB"},
    };
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(FormatSize(bytes), text) << bytes;
    EXPECT_EQ(FormatDuration(7s), "0:07");
    EXPECT_EQ(FormatDuration(725s), "12:05");
    // 3723 s is 3600 + 2 * 60 + 3, and minutes get a leading zero once hours are shown.
    EXPECT_EQ(FormatDuration(3723s), "1:02:03");
    // A start later than the current wall time, as after a clock change, must read as zero and not
    // as a negative time.
    EXPECT_EQ(FormatDuration(-5s), "0:00");
}

TEST(ConnectionsMonitor, ItsThreadSamplesUntilStopped) {
    // The monitor's thread counts up while the test's thread reads, so the counter has to be
    // atomic.
    std::atomic<int> looks{0};
    TConnectionsMonitor monitor(
        [&] {
            ++looks;
            return std::vector<TConnectionInfo>{};
        },
        {}, 10ms);
    monitor.Start();
    while (looks < 3) std::this_thread::sleep_for(1ms);
    monitor.Stop();
    // The count is taken after Stop() returns and must hold for three more intervals, so Stop()
    // may not leave a look running.
    const int stopped = looks;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(looks, stopped);
    // The third look is counted before its sample is stored, so this also needs Stop() to let a
    // sample under way finish.
    EXPECT_GE(monitor.Latest()->history.size(), 3u);
}

}  // namespace
}  // namespace tarnwix
