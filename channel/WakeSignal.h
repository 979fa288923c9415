// A level-triggered wake-up that a thread can wait for inside poll() together
// with sockets: Signal() makes the descriptor readable until Drain(). Safe from
// any thread. A signal that is already pending and a drain with nothing
// pending make no system call, and neither side takes a lock, so that a woken
// thread never waits for the signalling one to leave a lock.
#pragma once

#include <atomic>

namespace tarnwix {

class TWakeSignal {
public:
    TWakeSignal();
    ~TWakeSignal();
    TWakeSignal(const TWakeSignal&) = delete;
    TWakeSignal& operator=(const TWakeSignal&) = delete;

    void Signal();
    void Drain();
    // The descriptor to put into a poll set (POLLIN).
    int Fd() const { return m_fd; }

private:
    // A counting eventfd: each write adds one, each read takes one.
    int m_fd;
    // Whether a signal is pending. Its change to true is made by exactly one
    // Signal, which then writes once; its change back to false by exactly one
    // Drain, which then reads once (waiting for that write if it has not
    // happened yet). So the descriptor is readable whenever a signal is
    // pending, and its count never runs ahead of the flag.
    std::atomic<bool> m_pending{false};
};

}  // namespace tarnwix
