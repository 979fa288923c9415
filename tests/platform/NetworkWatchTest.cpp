// The network watcher: its decisions from injected events, the kernel's route
// answers, and a real address change reported through the watcher.
#include "platform/NetworkChangeJudge.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/NetworkWatcher.h"
#include "platform/RouteLookup.h"
#include "tests/support/LoopbackAddress.h"

namespace tarnwix {
namespace {

using namespace std::chrono_literals;
using Clock = TNetworkChangeJudge::Clock;

// The tests below rely on three of these values: a burst has settled after 400 ms without a
// message, is judged after 2000 ms at the latest, and 1000 ms of suspension count as a sleep.
constexpr TNetworkWatchTimings Timings{400ms, 2000ms, 2000ms, 1000ms};

// A judge whose route the test sets.
struct JudgeWithRoute {
    // Declared before the judge because members are built in this order, and the judge's callback
    // reads the route through this.
    std::optional<std::string> route = std::string("via eth0");
    TNetworkChangeJudge judge{Timings, [this] { return route; }};
    Clock::time_point t0 = Clock::time_point{} + 1h;
    // Starting takes the baselines: the route "via eth0" and 5 s of suspended time. A test that
    // wants a change must therefore set the route after construction.
    JudgeWithRoute() { judge.Start(5s); }
    Clock::time_point At(std::chrono::milliseconds offset) const { return t0 + offset; }
};

TEST(NetworkChangeJudge, ABurstIsJudgedOnceWhenItHasSettledAndCountsOnlyWhenTheRouteChanged) {
    struct Case {
        const char* name;
        std::optional<std::string> routeAfter;
        bool changed;
    } cases[] = {
        {"same route", std::string("via eth0"), false},
        {"other route", std::string("via wlan0"), true},
        {"no route any more", std::string("unreachable 101"), true},
        {"no address to watch", std::nullopt, true},
    };
    for (const auto& c : cases) {
        JudgeWithRoute j;
        j.route = c.routeAfter;
        // Messages 100 ms apart: the burst settles 400 ms after the last one.
        for (int i = 0; i < 5; ++i) j.judge.NoteMessage(j.At(i * 100ms));
        // The messages come at 0, 100, 200, 300 and 400 ms. Each one moves the deadline, so it
        // stands at 400 + 400 = 800 ms, well before the 2000 ms limit of a burst.
        EXPECT_EQ(j.judge.Deadline(), j.At(800ms)) << c.name;
        EXPECT_FALSE(j.judge.NoteTime(j.At(799ms))) << c.name;
        const auto event = j.judge.NoteTime(j.At(800ms));
        // An empty optional is unequal to NetworkChanged, so this also covers the case where the
        // burst is judged and nothing is reported.
        EXPECT_EQ(event == TNetworkEvent::NetworkChanged, c.changed) << c.name;
        // The judgement ends the burst even when the route is the same. Without a deadline there
        // is nothing to wait for until the next message.
        EXPECT_FALSE(j.judge.Deadline()) << c.name;
        EXPECT_FALSE(j.judge.NoteTime(j.At(5s))) << c.name << ": judged twice";
    }
}

TEST(NetworkChangeJudge, TheNextBurstIsComparedWithTheRouteOfTheLastJudgement) {
    JudgeWithRoute j;
    j.route = "via wlan0";
    j.judge.NoteMessage(j.At(0ms));
    EXPECT_EQ(j.judge.NoteTime(j.At(400ms)), TNetworkEvent::NetworkChanged);
    j.judge.NoteMessage(j.At(10s));
    // The burst settled at 10.4 s and is compared with wlan0, the route of the previous judgement.
    // Compared with the eth0 of the start, it would wrongly count as a change.
    EXPECT_FALSE(j.judge.NoteTime(j.At(11s)));  // still wlan0
    j.route = "via eth0";
    j.judge.NoteMessage(j.At(20s));
    // Returning to the first route is a change too, since the last judged route was wlan0.
    EXPECT_EQ(j.judge.NoteTime(j.At(21s)), TNetworkEvent::NetworkChanged);
}

TEST(NetworkChangeJudge, ABurstThatNeverQuietensIsJudgedAtItsLimit) {
    JudgeWithRoute j;
    j.route = "via wlan0";
    std::optional<TNetworkEvent> event;
    auto t = 0ms;
    // Messages 100 ms apart never leave the 400 ms of quiet, so only the burst limit can bring a
    // judgement. The bound of 3000 ms ends the loop if none comes.
    for (; t <= 3000ms && !event; t += 100ms) {
        j.judge.NoteMessage(j.At(t));
        event = j.judge.NoteTime(j.At(t));
    }
    EXPECT_EQ(event, TNetworkEvent::NetworkChanged);
    // The loop adds its step once more before it sees the event, so a judgement at 2000 ms leaves
    // t at 2100 ms.
    EXPECT_EQ(t, 2100ms);  // judged at the message of 2000 ms
}

TEST(NetworkChangeJudge, TimeSpentSuspendedIsASleepFromTheThresholdOn) {
    JudgeWithRoute j;  // started at 5 s suspended
    // The argument is the running total of suspended time, and the judge looks at its growth. An
    // unchanged total is no sleep, growth of 999 ms stays below the threshold, and a further 1000
    // ms reaches it.
    EXPECT_FALSE(j.judge.NoteSuspended(5s));
    EXPECT_FALSE(j.judge.NoteSuspended(5s + 999ms));
    EXPECT_EQ(j.judge.NoteSuspended(5s + 999ms + 1000ms), TNetworkEvent::MachineSlept);
    EXPECT_FALSE(j.judge.NoteSuspended(5s + 999ms + 1000ms));  // reported once
    EXPECT_EQ(j.judge.NoteSuspended(2h), TNetworkEvent::MachineSlept);
}

TEST(RouteLookup, TheKernelsRouteIsDescribedAndStableAndNonsenseHasNone) {
    const auto loopback = RouteFingerprint("127.0.0.1");
    ASSERT_TRUE(loopback);
    EXPECT_NE(loopback->find("dev "), std::string::npos) << *loopback;
    // Two lookups of an unchanged route must give equal text, because a difference between
    // fingerprints is what counts as a network change.
    EXPECT_EQ(RouteFingerprint("127.0.0.1"), loopback);
    EXPECT_TRUE(RouteFingerprint("::1"));
    EXPECT_NE(RouteFingerprint("::1"), loopback);
    // Only numeric addresses have a fingerprint: an empty text or a host name gives no value and
    // is not resolved.
    EXPECT_FALSE(RouteFingerprint(""));
    EXPECT_FALSE(RouteFingerprint("relay.example.org"));
}

// (A way without a route needs a routing table that a test may change: the
// channel's tests give that answer themselves.)
TEST(RouteLookup, TheSourceTowardAnAddressIsTheKernelsChoice) {
    struct Case {
        const char* address;
        bool known;
        bool reachable;
        const char* source;
    } cases[] = {
        {"127.0.0.1", true, true, "127.0.0.1"},
        {"::1", true, true, "::1"},
        // Another address of the loopback network: sent from lo's own address.
        {"127.0.0.2", true, true, "127.0.0.1"},
        {"", false, false, ""},
        {"relay.example.org", false, false, ""},
    };
    for (const Case& c : cases) {
        const std::optional<TRouteSource> source = SourceToward(c.address);
        // An assertion rather than an expectation, because the checks below dereference the value.
        ASSERT_EQ(source.has_value(), c.known) << c.address;
        if (!source) continue;
        EXPECT_EQ(source->reachable, c.reachable) << c.address;
        EXPECT_EQ(source->address, c.source) << c.address;
    }
}

TEST(RouteLookup, AnAddressAddedOnTheWayChangesItsRouteAndNoOther) {
    test::LoopbackAddress extra;
    // Both fingerprints are taken before the address is added, one to show the change and one to
    // show that an unrelated route keeps its text.
    const auto before = RouteFingerprint(extra.Address());
    const auto other = RouteFingerprint("127.0.0.1");
    if (!extra.Add()) GTEST_SKIP() << "cannot add an address to lo here (ip addr add needs root)";
    EXPECT_NE(RouteFingerprint(extra.Address()), before);
    EXPECT_EQ(RouteFingerprint("127.0.0.1"), other);
    extra.Remove();
    // Removing the address must bring back the very same text, so the fingerprint may hold nothing
    // that varies between lookups.
    EXPECT_EQ(RouteFingerprint(extra.Address()), before);
}

// Collects what a watcher reports.
struct Reports {
    // Guards the events, which the watcher's callback adds while the test's own thread waits for
    // them.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<TNetworkEvent> events;
    void Add(TNetworkEvent event) {
        std::lock_guard guard(lock);
        events.push_back(event);
        changed.notify_all();
    }
    bool WaitFor(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock guard(lock);
        // The count is a total since the start, not the number of new events. The predicate also
        // catches an event that came before the wait began, whose notification would otherwise be
        // missed.
        return changed.wait_for(guard, limit, [&] { return events.size() >= count; });
    }
};

TEST(NetworkWatcher, ARealAddressChangeOnTheWayIsReportedOnce) {
    test::LoopbackAddress extra;
    Reports reports;
    // Declared after the address and the reports that its callbacks use, so it is destroyed before
    // them.
    TNetworkWatcher watcher([&](TNetworkEvent e) { reports.Add(e); }, [&] { return extra.Address(); },
                            {200ms, 1000ms, 2000ms, 1000ms});
    watcher.Start();
    if (!watcher.NetlinkWatched()) GTEST_SKIP() << "routing netlink is not available here";
    if (!extra.Add()) GTEST_SKIP() << "cannot add an address to lo here (ip addr add needs root)";
    // The first report must be in before the address is removed. Both changes within one burst
    // would end on the starting route and be judged as no change.
    ASSERT_TRUE(reports.WaitFor(1, 5s));
    extra.Remove();
    ASSERT_TRUE(reports.WaitFor(2, 5s));
    watcher.Stop();
    std::lock_guard guard(reports.lock);
    // Comparing the whole list shows that adding and removing gave one report each, with no extra
    // event and no sleep.
    EXPECT_EQ(reports.events, (std::vector<TNetworkEvent>{TNetworkEvent::NetworkChanged, TNetworkEvent::NetworkChanged}));
    watcher.Stop();  // twice is harmless
}

}  // namespace
}  // namespace tarnwix
