// SIGINT and SIGTERM for tarnwixd, taken by a thread of their own so that a
// stop is heard at any moment, the first start included: the signals are
// blocked in every thread (construct this before any other thread starts) and
// a watcher thread waits for them and calls the stop handler once.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnwix {

class TStopSignals {
public:
    TStopSignals();
    // Ends the watcher (a stop that never came is no longer awaited).
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

    // Called on the watcher thread when the first stop signal arrives; it
    // must be short. OnStop(nullptr) before what the handler uses is gone.
    void OnStop(std::function<void()> handler);
    // True once a stop signal arrived; waits up to `limit` for one.
    bool WaitForStop(std::chrono::milliseconds limit);
    bool StopRequested() const { return m_stopped.load(); }

private:
    void Watch();

    sigset_t m_signals{};
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_ending{false};
    // m_lock guards m_handler and a running handler, and orders the stop
    // against WaitForStop's look.
    std::mutex m_lock;
    std::condition_variable m_stopSeen;
    std::function<void()> m_handler;
    std::thread m_watcher;
};

}  // namespace tarnwix
