#include "conn/TlsPump.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/ErrorCodes.h"
#include "common/ErrorLog.h"
#include "conn/SigPipeGuard.h"

namespace tarnwix {

namespace {

// One piece each way: a TLS record holds at most 16 KiB, so a piece gathers
// several, and each reaches the owner in one write.
constexpr std::size_t Chunk = 256 * 1024;
// The socket pair's buffers: enough that the channel's writer rarely waits.
constexpr int PairBuffer = 1 << 20;

}  // namespace

TTlsPump::TTlsPump(std::unique_ptr<TTlsSession> session, int& ownerEnd) : m_session(std::move(session)) {
    ownerEnd = -1;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    for (int fd : pair) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &PairBuffer, sizeof PairBuffer);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &PairBuffer, sizeof PairBuffer);
    }
    ownerEnd = pair[0];
    m_pumpEnd = pair[1];
    m_thread = std::thread([this] { Run(); });
}

TTlsPump::~TTlsPump() {
    if (m_thread.joinable()) m_thread.join();
}

void TTlsPump::Run() {
    const TSigPipeGuard noSigPipe;
    SSL* ssl = m_session->Native();
    const int net = m_session->Socket();
    const int plain = m_pumpEnd;
    std::vector<char> toRelay(Chunk), toOwner(Chunk);
    std::size_t toRelayLength = 0;              // read from the owner, not yet taken by TLS
    std::size_t toOwnerAt = 0, toOwnerEnd = 0;  // decrypted, not yet written to the owner
    bool ownerEnded = false, relayEnded = false;
    // The owner has ended only its sending side (its logout is the last thing
    // it sends): the relay gets a TLS close once everything is written, and
    // what it still sends goes on to the owner until it ends too.
    bool ownerSendEnded = false, closeSent = false;
    std::string failure;

    while (!ownerEnded && !(relayEnded && toOwnerAt == toOwnerEnd)) {
        bool moved = false;
        bool netRead = false, netWrite = false;

        if (toRelayLength == 0 && !ownerSendEnded) {
            const ssize_t got = ::recv(plain, toRelay.data(), Chunk, MSG_DONTWAIT);
            if (got > 0) {
                toRelayLength = static_cast<std::size_t>(got);
                moved = true;
            } else if (got == 0) {
                ownerSendEnded = true;
                moved = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                ownerEnded = true;
                break;
            }
        }
        if (ownerSendEnded && toRelayLength == 0 && !closeSent && !relayEnded) {
            const int done = SSL_shutdown(ssl);
            if (done >= 0) {
                closeSent = true;
                moved = true;
            } else {
                const int error = SSL_get_error(ssl, done);
                if (error == SSL_ERROR_WANT_READ) netRead = true;
                else if (error == SSL_ERROR_WANT_WRITE) netWrite = true;
                else closeSent = true;  // nothing more can go; reading goes on
            }
        }
        if (toRelayLength > 0 && !relayEnded) {
            const int written = SSL_write(ssl, toRelay.data(), static_cast<int>(toRelayLength));
            if (written > 0) {
                // Partial writes are on: the rest moves to the front.
                std::copy(toRelay.begin() + written, toRelay.begin() + static_cast<std::ptrdiff_t>(toRelayLength),
                          toRelay.begin());
                toRelayLength -= static_cast<std::size_t>(written);
                moved = true;
            } else {
                const int error = SSL_get_error(ssl, written);
                if (error == SSL_ERROR_WANT_READ) netRead = true;
                else if (error == SSL_ERROR_WANT_WRITE) netWrite = true;
                else {
                    relayEnded = true;
                    failure = "TLS write";
                }
            }
        }
        // Records that have arrived are gathered into one piece for the owner.
        while (toOwnerAt == 0 && toOwnerEnd < Chunk && !relayEnded) {
            const int got = SSL_read(ssl, toOwner.data() + toOwnerEnd, static_cast<int>(Chunk - toOwnerEnd));
            if (got > 0) {
                toOwnerEnd += static_cast<std::size_t>(got);
                moved = true;
            } else {
                const int error = SSL_get_error(ssl, got);
                if (error == SSL_ERROR_WANT_READ) netRead = true;
                else if (error == SSL_ERROR_WANT_WRITE) netWrite = true;
                else {
                    relayEnded = true;
                    // A TLS close, or a plain close of the socket, is the relay's
                    // way to end; anything else is worth a line.
                    const unsigned long reason = ERR_peek_error();
                    if (error == SSL_ERROR_SSL && reason != 0) {
                        const char* text = ERR_reason_error_string(reason);
                        failure = std::string("TLS read: ") + (text ? text : "error");
                    }
                }
                break;
            }
        }
        if (toOwnerAt < toOwnerEnd) {
            const ssize_t sent = ::send(plain, toOwner.data() + toOwnerAt, toOwnerEnd - toOwnerAt,
                                        MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent > 0) {
                toOwnerAt += static_cast<std::size_t>(sent);
                if (toOwnerAt == toOwnerEnd) toOwnerAt = toOwnerEnd = 0;
                moved = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                ownerEnded = true;
                break;
            }
        }
        ERR_clear_error();
        // A relay that has ended with nothing left for the owner ends the loop
        // now: the owner learns of the end only once its end is shut down.
        if (moved || (relayEnded && toOwnerAt == toOwnerEnd)) continue;

        pollfd fds[2];
        fds[0] = {plain,
                  static_cast<short>((toRelayLength == 0 && !ownerSendEnded ? POLLIN : 0) |
                                     (toOwnerAt < toOwnerEnd ? POLLOUT : 0)),
                  0};
        const short netEvents = static_cast<short>((netRead ? POLLIN : 0) | (netWrite ? POLLOUT : 0));
        fds[1] = {netEvents != 0 && !relayEnded ? net : -1, netEvents, 0};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        // The owner went away while this side waits for the relay.
        if ((fds[0].revents & (POLLHUP | POLLERR)) && (toRelayLength > 0 || ownerSendEnded)) ownerEnded = true;
    }

    if (!failure.empty()) FormatErrorText(this, code::None, "relay " + m_session->Relay() + ": " + failure);
    // The relay learns that the channel ended on purpose; one try, no wait.
    if (ownerEnded && !relayEnded && !closeSent) SSL_shutdown(ssl);
    ERR_clear_error();
    ::shutdown(net, SHUT_RDWR);
    ::shutdown(plain, SHUT_RDWR);
    ::close(plain);
}

}  // namespace tarnwix
