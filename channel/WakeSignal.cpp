#include "channel/WakeSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tarnwix {

// Blocking on purpose: a drain that took the flag waits for the one write
// that belongs to it, which the signalling thread is about to make.
TWakeSignal::TWakeSignal() : m_fd(::eventfd(0, EFD_SEMAPHORE | EFD_CLOEXEC)) {
    if (m_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

TWakeSignal::~TWakeSignal() { ::close(m_fd); }

void TWakeSignal::Signal() {
    if (m_pending.exchange(true)) return;
    const std::uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(m_fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void TWakeSignal::Drain() {
    if (!m_pending.load() || !m_pending.exchange(false)) return;
    std::uint64_t value = 0;
    ssize_t n;
    do {
        n = ::read(m_fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
}

}  // namespace tarnwix
