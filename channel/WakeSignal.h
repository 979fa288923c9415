// A level-triggered wake-up that a thread can wait for inside poll() together
// with sockets: Signal() makes the descriptor readable until Drain(). Safe from
// any thread. A signal that is already pending and a drain with nothing
// pending make no system call.
#pragma once

#include <mutex>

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
    int m_fd;
    // Guards m_pending, which always tells whether the descriptor is readable.
    std::mutex m_lock;
    bool m_pending = false;
};

}  // namespace tarnwix
