#include "channel/ChannelWorker.h"

namespace tarnwix {

TChannelWorker::TChannelWorker() : m_thread([this] { Run(); }) {}

TChannelWorker::~TChannelWorker() {
    RequestStop();
    Signal();
    if (m_thread.joinable()) m_thread.join();
}

void TChannelWorker::SetJob(std::function<void()> job) {
    std::lock_guard lock(m_lock);
    m_job = std::move(job);
}

void TChannelWorker::Signal() {
    {
        std::lock_guard lock(m_lock);
        m_signalled = true;
    }
    m_wake.notify_one();
}

void TChannelWorker::Reset() {
    std::lock_guard lock(m_lock);
    m_signalled = false;
}

void TChannelWorker::RequestStop() {
    std::lock_guard lock(m_lock);
    m_stop = true;
}

void TChannelWorker::Run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_lock);
            m_wake.wait(lock, [this] { return m_signalled || m_stop; });
            if (m_stop) return;
            job = m_job;
            // Without a job nothing would reset the event; do it here so that
            // the thread sleeps until the next signal.
            if (!job) {
                m_signalled = false;
                continue;
            }
        }
        try {
            job();
        } catch (...) {
            // A failing job is dropped; its own error line is in the log.
        }
    }
}

}  // namespace tarnwix
