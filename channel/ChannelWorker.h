// The channel's worker thread: the only writer of frames. It sleeps until the
// channel signals that a frame waits in its mailbox, then runs its job (the
// channel's FlushMailbox), which resets the signal. A job that throws does not
// end the worker; the next signal runs it again.
//
// (The main window has a worker of its own; this one belongs to the channel.)
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnwix {

class TChannelWorker {
public:
    // Starts the thread at once, waiting without a job.
    TChannelWorker();
    // Requests the stop, signals, and joins: the thread never outlives this.
    ~TChannelWorker();
    TChannelWorker(const TChannelWorker&) = delete;
    TChannelWorker& operator=(const TChannelWorker&) = delete;

    void SetJob(std::function<void()> job);
    // The mailbox event: Signal wakes the worker; the job calls Reset.
    void Signal();
    void Reset();
    // Asks the thread to end; it ends once it is signalled afterwards.
    void RequestStop();

private:
    void Run();

    // Guards m_signalled, m_stop and m_job.
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_signalled = false;
    bool m_stop = false;
    std::function<void()> m_job;
    std::thread m_thread;
};

}  // namespace tarnwix
