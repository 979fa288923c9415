// The most recent target a client asked for, published as one (host, port)
// pair that every connection thread writes and the status display reads.
#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace tarnwix {

struct LastTarget {
    std::string host;
    int port = 0;
};

class TTargetPublisher {
public:
    void Publish(const std::string& host, int port) {
        std::lock_guard lock(m_lock);
        m_last = LastTarget{host, port};
    }
    LastTarget Read() const {
        std::lock_guard lock(m_lock);
        return m_last;
    }

private:
    // Guards m_last only: the pair is written and read as a whole.
    mutable std::mutex m_lock;
    LastTarget m_last;
};

}  // namespace tarnwix
