/*
 * Run hands one job to the loop thread through a slot guarded by m_lock, and m_busy refuses
 * another from then until that job has ended.
 */
#include "app/TShellWorker.h"

namespace tarnwix {

TShellWorker::TShellWorker() : m_thread([this] { Loop(); }) {}

TShellWorker::~TShellWorker() {
    Halt();
    m_thread.join();
}

bool TShellWorker::Run(std::function<void()> job) {
    std::lock_guard lock(m_lock);
    if (m_halted || m_busy) return false;
    m_job = std::move(job);
    m_busy = true;
    m_wake.notify_one();
    return true;
}

void TShellWorker::Halt() {
    std::lock_guard lock(m_lock);
    m_halted = true;
    m_wake.notify_one();
}

void TShellWorker::Loop() {
    std::unique_lock lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return m_halted || m_job; });
        // Halt wins over a job that is stored but not yet taken: that job is dropped without
        // running.
        if (m_halted) return;
        std::function<void()> job = std::move(m_job);
        // A moved-from std::function may still test true, which would end the next wait at once.
        m_job = nullptr;
        lock.unlock();
        try {
            job();
        } catch (...) {
            // The job reports its own failures; nothing escapes the worker.
        }
        lock.lock();
        m_busy = false;
    }
}

}  // namespace tarnwix
