#include "app/daemon/StopSignals.h"

#include <pthread.h>

namespace tarnwix {

TStopSignals::TStopSignals() {
    sigemptyset(&m_signals);
    sigaddset(&m_signals, SIGINT);
    sigaddset(&m_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    m_watcher = std::thread([this] { Watch(); });
}

TStopSignals::~TStopSignals() {
    m_ending = true;
    // The watcher waits in sigwait: a SIGTERM aimed at it alone ends the wait.
    pthread_kill(m_watcher.native_handle(), SIGTERM);
    m_watcher.join();
}

void TStopSignals::Watch() {
    for (;;) {
        int signal = 0;
        if (sigwait(&m_signals, &signal) != 0) continue;
        if (m_ending) return;
        // The handler runs under the lock, so that OnStop(nullptr) returns only
        // once a handler that was running has finished.
        std::lock_guard lock(m_lock);
        if (m_stopped.exchange(true)) continue;  // a second signal: the stop is under way
        if (m_handler) m_handler();
        m_stopSeen.notify_all();
    }
}

void TStopSignals::OnStop(std::function<void()> handler) {
    std::lock_guard lock(m_lock);
    m_handler = std::move(handler);
}

bool TStopSignals::WaitForStop(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_lock);
    return m_stopSeen.wait_for(lock, limit, [this] { return m_stopped.load(); });
}

}  // namespace tarnwix
