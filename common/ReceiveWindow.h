// The receiving side of one node's flow-control window, on either end of the
// channel, when the login agreed on growing windows (common/ChannelWire.h).
//
// The receiver grants its peer as many bytes as its owner (the local client,
// or the target) has taken, once a quarter of the window is taken. It also
// watches how fast that quarter went: a quarter taken within half a round
// trip of the channel's connection means that the peer sends about as fast as
// the window lets it, so the window is what limits the node, and the next
// grant carries as much again on top (the window doubles), up to the largest
// window. A node whose owner does not keep up (its data waits) never grows:
// a bigger window would only hold more of it here.
//
// The growth of all nodes of one channel shares a budget (WindowBudget). When
// it is spent, windows of nodes that have been idle for a while go back to
// their first size: what such a node was granted beyond it becomes its debt,
// repaid by granting less than its owner takes once it is busy again. Debts
// are bounded by the budget too, so the peer may never have more than twice
// the budget beyond the nodes' first windows outstanding on a channel.
//
// Single-threaded: it belongs to one session's loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace tarnwix {

class ReceiveWindow;

class WindowBudget {
public:
    // limit: the bytes that the nodes' windows together may grow by.
    explicit WindowBudget(std::size_t limit) : m_limit(limit) {}
    WindowBudget(const WindowBudget&) = delete;
    WindowBudget& operator=(const WindowBudget&) = delete;

    std::size_t Limit() const { return m_limit; }
    std::size_t Grown() const { return m_grown; }
    std::size_t Owed() const { return m_owed; }

private:
    friend class ReceiveWindow;
    // Up to `wanted` bytes of growth, reclaiming idle windows when the budget
    // is spent; what it gives.
    std::size_t Lend(std::size_t wanted, ReceiveWindow& borrower, std::chrono::steady_clock::time_point now);

    const std::size_t m_limit;
    std::size_t m_grown = 0;  // what windows have grown by
    std::size_t m_owed = 0;   // what shrunk windows still owe
    std::unordered_set<ReceiveWindow*> m_grownWindows;
};

class ReceiveWindow {
public:
    using Clock = std::chrono::steady_clock;
    // A node idle for this long gives its growth back when others need it.
    static constexpr std::chrono::seconds kIdle{5};

    // A window of base bytes. It grows up to largest within budget; without
    // a budget (or with largest no more than base) it keeps its size.
    ReceiveWindow(std::uint32_t base, std::uint32_t largest, WindowBudget* budget, Clock::time_point now);
    ~ReceiveWindow();
    ReceiveWindow(const ReceiveWindow&) = delete;
    ReceiveWindow& operator=(const ReceiveWindow&) = delete;

    std::uint32_t Size() const { return m_size; }
    // The most the peer may have outstanding now: the window, and what it
    // was granted beyond a window since shrunk.
    std::uint64_t Allowed() const { return m_size + m_debt; }

    // The owner took bytes of the node's data. Returns the grant to send now
    // (0: none yet). rtt: the channel connection's round trip now (0 when
    // unknown: no growth); backlogged: the owner leaves data waiting.
    std::uint32_t Taken(std::size_t bytes, Clock::time_point now, std::chrono::microseconds rtt, bool backlogged);

private:
    friend class WindowBudget;
    // Back to the first size; the growth becomes debt. False when the
    // budget cannot hold more debt.
    bool ShrinkIfIdle(Clock::time_point now);

    const std::uint32_t m_base;
    const std::uint32_t m_largest;
    WindowBudget* const m_budget;
    std::uint32_t m_size;
    std::uint64_t m_untold = 0;  // taken, not yet granted
    std::uint64_t m_debt = 0;
    Clock::time_point m_quarterStart;  // when the current quarter began to be taken
    Clock::time_point m_lastTaken;
};

}  // namespace tarnwix
