/*
 * Blocks a thread until its condition holds or the limit passes, testing it again only after a
 * counted wake, so that a spurious wake-up costs no test.
 */
#include "app/IMainThreadWait.h"

namespace tarnwix {

void TBlockingWait::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(m_lock);
    while (!done()) {
        const std::uint64_t seen = m_wakes;
        if (!m_woken.wait_until(lock, deadline, [&] { return m_wakes != seen; })) return;
    }
}

void TBlockingWait::Wake() {
    std::lock_guard lock(m_lock);
    ++m_wakes;
    m_woken.notify_all();
}

}  // namespace tarnwix
