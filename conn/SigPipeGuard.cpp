#include "conn/SigPipeGuard.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace tarnwix {

TSigPipeGuard::TSigPipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &m_old);
    m_wasBlocked = sigismember(&m_old, SIGPIPE) == 1;
}

TSigPipeGuard::~TSigPipeGuard() {
    if (m_wasBlocked) return;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec none{0, 0};
    // Only a SIGPIPE directed at this thread is taken; one for the whole
    // process (none is sent here) would stay for its other threads.
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

}  // namespace tarnwix
