#pragma once
// The client data that the nodes of one channel hold toward their targets,
// summed against the channel's budget (limits.channelBufferBytes). Each node
// keeps its part in a BudgetShare; while the sum is above the budget the
// channel's frame reader waits in WaitForRoom, and the nodes' writes to their
// targets wake it once they bring the sum back to the budget. Everything runs
// on the session's one thread.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>

#include "common/Signal.h"

namespace tarnwix::relay {

class ChannelBudget {
public:
    ChannelBudget(const asio::any_io_executor& executor, size_t limit) : m_limit(limit), m_room(executor) {}
    ChannelBudget(const ChannelBudget&) = delete;
    ChannelBudget& operator=(const ChannelBudget&) = delete;

    bool Over() const { return m_held > m_limit; }
    size_t Held() const { return m_held; }
    size_t Limit() const { return m_limit; }
    // Returns at the next wake-up: the sum has come back to the budget, or
    // the session ends (WakeAll). The caller looks at Over() again.
    asio::awaitable<void> WaitForRoom() { co_await m_room.Wait(); }
    void WakeAll() { m_room.NotifyAll(); }

private:
    friend class BudgetShare;
    void Change(size_t from, size_t to) {
        const bool wasOver = Over();
        m_held = m_held - from + to;
        if (wasOver && !Over()) m_room.NotifyAll();
    }

    const size_t m_limit;
    size_t m_held = 0;
    Signal m_room;
};

// One node's part of its channel's budget: what it holds now. The budget
// must outlive the share (a node holds its session, which owns the budget).
class BudgetShare {
public:
    explicit BudgetShare(ChannelBudget& budget) : m_budget(budget) {}
    ~BudgetShare() { Set(0); }
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;

    void Set(size_t bytes) {
        if (bytes == m_bytes) return;
        m_budget.Change(m_bytes, bytes);
        m_bytes = bytes;
    }

private:
    ChannelBudget& m_budget;
    size_t m_bytes = 0;
};

}  // namespace tarnwix::relay
