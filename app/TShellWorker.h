// The shell's worker thread: one job slot. The main thread stores a job and
// wakes it; the worker runs the job (an escaping exception is dropped) and
// waits for the next. Halt stops it taking further jobs.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnwix {

class TShellWorker {
public:
    TShellWorker();
    ~TShellWorker();
    TShellWorker(const TShellWorker&) = delete;
    TShellWorker& operator=(const TShellWorker&) = delete;

    // Stores the job and wakes the worker; false after Halt or while a job runs.
    bool Run(std::function<void()> job);
    // Takes no further job; a job that runs is left to finish.
    void Halt();

private:
    void Loop();

    // m_lock guards m_job, m_busy and m_halted; never held while a job runs.
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::function<void()> m_job;
    bool m_busy = false;
    bool m_halted = false;
    std::thread m_thread;
};

}  // namespace tarnwix
