/*
 * Carries a signal out of its handler over a socket pair: the handler writes a byte to one end,
 * and a notifier on the other end drains it and emits StopRequested from the event loop.
 */
#include "app/gui/TStopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

namespace tarnwix::gui {

namespace {

// The handler may only write a byte: the pair's reading end wakes the GUI thread.
int g_pair[2] = {-1, -1};

void OnStopSignal(int) {
    // The interrupted code may be about to read errno, which the write can change.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_pair[0], &byte, 1);
    errno = saved;
}

}  // namespace

TStopSignals::TStopSignals(QObject* parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pair) != 0) return;
    m_notifier = new QSocketNotifier(g_pair[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        // The pair does not block, so the loop ends once it is empty; signals close together merge
        // into one StopRequested.
        while (::read(g_pair[1], bytes, sizeof bytes) > 0) {
        }
        emit StopRequested();
    });
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signal, &action, nullptr);
}

TStopSignals::~TStopSignals() {
    // The default actions come back before the descriptors close, so a later signal does not reach
    // a closed pair.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signal, &action, nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    for (int& fd : g_pair) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace tarnwix::gui
