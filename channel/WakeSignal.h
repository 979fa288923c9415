// A level-triggered wake-up that a thread can wait for inside poll() together
// with sockets: Signal() makes the descriptor readable until Drain(). Safe from
// any thread.
#pragma once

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
};

}  // namespace tarnwix
