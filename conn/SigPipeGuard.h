// Keeps SIGPIPE away from the calling thread while it lives. OpenSSL writes to
// its socket with write(), which raises SIGPIPE when the relay has gone; the
// process must not die of that, and the failed write already says so.
#pragma once

#include <signal.h>

namespace tarnwix {

class TSigPipeGuard {
public:
    TSigPipeGuard();
    // Drops a SIGPIPE raised meanwhile, then restores the thread's mask.
    ~TSigPipeGuard();
    TSigPipeGuard(const TSigPipeGuard&) = delete;
    TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

private:
    sigset_t m_old;
    bool m_wasBlocked = false;
};

}  // namespace tarnwix
