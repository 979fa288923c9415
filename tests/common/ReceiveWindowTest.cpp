// A node's receive window: grants per quarter taken, growth while the window
// limits the node, the channel's budget, and idle windows giving it back.
#include <gtest/gtest.h>

#include "common/ReceiveWindow.h"

namespace tarnwix {
namespace {

using namespace std::chrono_literals;
using Clock = ReceiveWindow::Clock;
constexpr std::uint32_t kBase = 64 * 1024;
constexpr auto kRtt = std::chrono::microseconds(40000);

TEST(ReceiveWindow, GrantsEachQuarterAndGrowsOnlyWhileTheWindowLimits) {
    WindowBudget budget(1 << 30);
    const Clock::time_point start{};
    ReceiveWindow window(kBase, 4 * kBase, &budget, start);
    // Slowly taken (a quarter per round trip): the path, not the window,
    // limits the node; grants are what was taken.
    Clock::time_point now = start;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(window.Taken(kBase / 8, now, kRtt, false), 0u);
        now += kRtt;
        EXPECT_EQ(window.Taken(kBase / 8, now, kRtt, false), kBase / 4);
    }
    EXPECT_EQ(window.Size(), kBase);
    // Quarters taken within half a round trip: each grant doubles the window,
    // up to the largest.
    std::vector<std::uint32_t> grants;
    for (int i = 0; i < 4; ++i) {
        now += 1ms;
        grants.push_back(window.Taken(window.Size() / 4, now, kRtt, false));
    }
    EXPECT_EQ(grants, (std::vector<std::uint32_t>{kBase / 4 + kBase, kBase / 2 + 2 * kBase, kBase, kBase}));
    EXPECT_EQ(window.Size(), 4 * kBase);
    EXPECT_EQ(budget.Grown(), 3u * kBase);

    // An owner that leaves data waiting, or no known round trip: no growth.
    ReceiveWindow backlogged(kBase, 4 * kBase, &budget, start);
    ReceiveWindow unknownRtt(kBase, 4 * kBase, &budget, start);
    for (int i = 0; i < 4; ++i) {
        now += 1ms;
        EXPECT_EQ(backlogged.Taken(kBase / 4, now, kRtt, true), kBase / 4);
        EXPECT_EQ(unknownRtt.Taken(kBase / 4, now, std::chrono::microseconds(0), false), kBase / 4);
    }
    EXPECT_EQ(backlogged.Size(), kBase);
    EXPECT_EQ(unknownRtt.Size(), kBase);
}

TEST(ReceiveWindow, TheBudgetBoundsGrowthAndIdleWindowsGiveItBackAsDebt) {
    WindowBudget budget(kBase);
    Clock::time_point now{};
    auto busy = std::make_unique<ReceiveWindow>(kBase, 8 * kBase, &budget, now);
    ReceiveWindow other(kBase, 8 * kBase, &budget, now);
    now += 1ms;
    EXPECT_EQ(busy->Taken(kBase / 4, now, kRtt, false), kBase / 4 + kBase);
    now += 1ms;
    EXPECT_EQ(busy->Taken(kBase / 2, now, kRtt, false), kBase / 2) << "the budget is spent";
    EXPECT_EQ(busy->Size(), 2 * kBase);
    EXPECT_EQ(other.Taken(kBase / 4, now + 1ms, kRtt, false), kBase / 4) << "not idle long enough to reclaim";

    // Once the grown node has been idle, another node's growth takes its
    // budget; the idle node's grant beyond its first window is now its debt.
    now += ReceiveWindow::kIdle + 1ms;
    EXPECT_EQ(other.Taken(kBase / 4, now, kRtt, false), kBase / 4);
    now += 1ms;
    EXPECT_EQ(other.Taken(kBase / 4, now, kRtt, false), kBase / 4 + kBase);
    EXPECT_EQ(busy->Size(), kBase);
    EXPECT_EQ(busy->Allowed(), 2u * kBase);
    EXPECT_EQ(budget.Owed(), kBase);
    // The debt is repaid by granting less than is taken.
    now += 1s;
    EXPECT_EQ(busy->Taken(kBase / 2, now, kRtt, false), 0u);
    EXPECT_EQ(busy->Taken(3 * kBase / 4, now, kRtt, false), kBase / 4);
    EXPECT_EQ(busy->Allowed(), kBase);
    EXPECT_EQ(budget.Owed(), 0u);
    busy.reset();
    EXPECT_EQ(budget.Grown(), kBase) << "the other node's growth";
}

TEST(ReceiveWindow, WithoutABudgetTheWindowKeepsItsSize) {
    ReceiveWindow window(kBase, 8 * kBase, nullptr, Clock::time_point{});
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(window.Taken(kBase / 4, Clock::time_point{} + std::chrono::milliseconds(i), kRtt, false), kBase / 4);
    EXPECT_EQ(window.Size(), kBase);
}

}  // namespace
}  // namespace tarnwix
