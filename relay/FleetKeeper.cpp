/*
 * Runs the added tasks on one thread, with a turn right at Start and another a period after each
 * turn ends, until Stop. Stop joins that thread before its own final turn, so the failure state
 * needs no lock.
 */
#include "relay/FleetKeeper.h"

#include "relay/Log.h"

namespace tarnwix::relay {

FleetKeeper::FleetKeeper(std::chrono::milliseconds period) : m_period(period) {}

FleetKeeper::~FleetKeeper() { Stop(); }

void FleetKeeper::Add(std::function<void()> task) { m_tasks.push_back(std::move(task)); }

void FleetKeeper::Start() { m_thread = std::thread([this] { Run(); }); }

void FleetKeeper::Stop(const std::vector<std::function<void()>>& final) {
    {
        // Setting the flag under the lock keeps Run from missing the wake-up between its check and
        // its wait.
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
    if (!final.empty()) Turn(final);
}

void FleetKeeper::Run() {
    std::unique_lock lock(m_lock);
    while (!m_stopping) {
        lock.unlock();
        Turn(m_tasks);
        lock.lock();
        m_wake.wait_for(lock, m_period, [this] { return m_stopping; });
    }
}

void FleetKeeper::Turn(const std::vector<std::function<void()>>& tasks) {
    std::string failure;
    for (const auto& task : tasks) {
        try {
            task();
        } catch (const std::exception& e) {
            // The first message stands for the turn; later tasks still run.
            if (failure.empty()) failure = e.what();
        }
    }
    // Turns failing with A, A, B and then a clean one log A, B and the return.
    if (!failure.empty() && (!m_failing || failure != m_lastFailure)) {
        LogLine("fleet: " + failure + " (trying again every " + std::to_string(m_period.count()) + " ms)");
    } else if (failure.empty() && m_failing) {
        LogLine("fleet: database reachable again");
    }
    m_failing = !failure.empty();
    m_lastFailure = failure;
}

}  // namespace tarnwix::relay
