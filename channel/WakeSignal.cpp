#include "channel/WakeSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <cerrno>

namespace tarnwix {

TWakeSignal::TWakeSignal() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (m_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

TWakeSignal::~TWakeSignal() { ::close(m_fd); }

void TWakeSignal::Signal() {
    std::lock_guard lock(m_lock);
    if (m_pending) return;
    m_pending = true;
    std::uint64_t one = 1;
    // A full counter (never reached) or EAGAIN still leaves the descriptor readable.
    [[maybe_unused]] auto n = ::write(m_fd, &one, sizeof one);
}

void TWakeSignal::Drain() {
    std::lock_guard lock(m_lock);
    if (!m_pending) return;
    m_pending = false;
    std::uint64_t value = 0;
    [[maybe_unused]] auto n = ::read(m_fd, &value, sizeof value);
}

}  // namespace tarnwix
