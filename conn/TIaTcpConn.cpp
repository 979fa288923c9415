/*
 * Runs one IPv4 TCP stream whose descriptor lives in the atomic m_socket, where -1 means closed.
 * Sends, receives and waits load the descriptor while they hold m_useLock shared. Close first
 * swaps in -1, then shuts the socket down, and only then takes the lock exclusively to close it. A
 * call that fails therefore leaves its locked block before it calls Close, since the same thread
 * would otherwise wait for itself.
 */
#include "conn/TIaTcpConn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/ErrorLog.h"
#include "common/GatherCursor.h"
#include "common/SocketHelpers.h"

namespace tarnwix {

TIaTcpConn::TIaTcpConn(int socket) : m_socket(socket), m_abandonFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TIaTcpConn::~TIaTcpConn() {
    Close();
    if (m_abandonFd >= 0) ::close(m_abandonFd);
}

void TIaTcpConn::AbandonOpens() {
    // The flag goes first: a connect woken by the descriptor looks at the flag next and must find
    // it set.
    m_abandoned = true;
    if (m_abandonFd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_abandonFd, &one, sizeof one);
    }
}

bool TIaTcpConn::Connected() const { return m_socket.load() != -1; }

int TIaTcpConn::Handle() const { return m_socket.load(); }

int TIaTcpConn::Open(std::string& host, int& port, int /*timeout*/) {
    if (m_socket.load() != -1) return code::WsaAlreadyConnected;
    if (m_abandoned.load()) return code::WsaInterrupted;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) RaiseCodeError(this, SaveSocketErrno(), "Alloc socket");
    // Published before the lookup and the connect, so that a Close from another thread can find
    // it. From here on each failure has to go through Close.
    m_socket.store(s);

    const std::uint32_t address = LookupHostAddress(host);
    if (address == NoAddress) {
        // Read before Close, whose own system calls may change errno.
        const int error = LastSocketError();
        Close();
        return error;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = address;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    if (const int error = Connect(s, target); error != 0) {
        Close();
        return error;
    }
    // Frames are small and each is written whole: without this a frame that
    // follows an unacknowledged one waits for the peer's delayed ACK (40 ms).
    const int noDelay = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    const sockaddr_in local = LocalAddressOf(s);
    host = DottedAddress(local.sin_addr.s_addr);
    port = ntohs(local.sin_port);
    return 0;
}

int TIaTcpConn::Connect(int s, const sockaddr_in& target) {
    // Shared for the whole wait: a Close from another thread shuts the socket
    // down (which ends a connect in progress) and closes it only after this.
    std::shared_lock use(m_useLock);
    // A Close before the lock has taken the socket (and may have closed it).
    if (m_socket.load() != s) return code::WsaInterrupted;
    // Kept so that the socket blocks again after the connect; sends with wait and receives without
    // a timeout rely on that.
    const int flags = ::fcntl(s, F_GETFL);
    ::fcntl(s, F_SETFL, flags | O_NONBLOCK);
    int error = 0;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) error = errno;
    // An interrupted connect carries on in the background, so it is waited for like one in
    // progress and not started again.
    if (error == EINPROGRESS || error == EINTR) {
        error = 0;
        for (;;) {
            // Looked at after the connect began: a Close that took the socket
            // before it is seen here, one after it ends the connect.
            if (m_abandoned.load() || m_socket.load() != s) return code::WsaInterrupted;
            // No time limit here: the system's connect time-out, a shutdown or the abandon
            // descriptor ends the wait. poll skips a descriptor of -1, so a missing eventfd does
            // no harm.
            pollfd fds[2] = {{s, POLLOUT, 0}, {m_abandonFd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) {
                error = errno;
                break;
            }
            if (fds[0].revents == 0) continue;  // only the abandon: looked at above
            // Writable only means that the connect has finished; SO_ERROR tells whether it
            // succeeded.
            socklen_t length = sizeof error;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            // A connect that a shutdown ended may leave no error behind.
            if (error == 0 && (fds[0].revents & (POLLHUP | POLLERR))) error = ECONNABORTED;
            break;
        }
    }
    ::fcntl(s, F_SETFL, flags);
    if (error == 0) return 0;
    // Looked at before the error is reported, so that a connect ended by our own Close or abandon
    // gives WsaInterrupted and not the error which the shutdown caused.
    if (m_abandoned.load() || m_socket.load() != s) return code::WsaInterrupted;
    errno = error;
    return SaveSocketErrno();
}

int TIaTcpConn::Close() {
    // The exchange lets only one of several closing threads get the descriptor, so it is closed
    // once; the others return -1.
    const int s = m_socket.exchange(-1);
    if (s == -1) return -1;
    // shutdown first wakes any thread still blocked on the socket; the close
    // then waits until no system call uses the descriptor any more.
    ::shutdown(s, SHUT_RDWR);
    std::unique_lock use(m_useLock);
    return ::close(s) == 0 ? 0 : SaveSocketErrno();
}

int TIaTcpConn::ReleaseSocket() {
    // Taken before the exchange, unlike in Close: nothing is shut down here, so a call blocked on
    // the socket has to end by itself first.
    std::unique_lock use(m_useLock);
    return m_socket.exchange(-1);
}

int TIaTcpConn::Send(const void* buffer, int count) {
    if (count <= 0 || !buffer) return 0;
    const std::string_view whole(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
    return SendPieces(&whole, 1);
}

int TIaTcpConn::SendPieces(const std::string_view* pieces, std::size_t count, bool wait) {
    int error = 0;
    const int total = SendPiecesQuietly(pieces, count, wait, error);
    // An error of 0 with a short total is a send without wait that met a full socket; the
    // connection stays open.
    if (error != 0) {
        FormatErrorText(this, error, "send");
        Close();
    }
    return total;
}

int TIaTcpConn::SendPiecesQuietly(const std::string_view* pieces, std::size_t count, bool wait, int& error) {
    error = 0;
    int total = 0;
    TGatherCursor cursor(pieces, count);
    for (;;) {
        // Refilled on each pass from where the cursor stands. With pieces of 10 and 20 bytes and a
        // sendmsg that takes 15, the next pass starts 5 bytes into the second piece.
        iovec vector[TGatherCursor::MaxPieces];
        const std::size_t used = cursor.Fill(vector);
        if (used == 0) break;
        msghdr message{};
        message.msg_iov = vector;
        message.msg_iovlen = used;
        ssize_t sent = -1;
        // Stands when the socket was already closed, so that no stale errno is reported.
        int failure = code::WsaNotSocket;
        {
            std::shared_lock use(m_useLock);
            const int s = m_socket.load();
            if (s != -1) {
                sent = ::sendmsg(s, &message, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
                // Leaving the block drops the lock, so a waiting Close can get in, and the retry
                // loads the socket afresh.
                if (sent < 0 && errno == EINTR) continue;
                if (sent < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (sent < 0) failure = SaveSocketErrno();
            }
        }
        if (sent <= 0) {
            error = sent < 0 ? failure : code::WsaShutdown;
            break;
        }
        total += static_cast<int>(sent);
        cursor.Advance(static_cast<std::size_t>(sent));
    }
    return total;
}

bool TIaTcpConn::ShutdownSending() {
    std::shared_lock use(m_useLock);
    const int s = m_socket.load();
    return s != -1 && ::shutdown(s, SHUT_WR) == 0;
}

int TIaTcpConn::ReceiveWaiting(void* buffer, int count) {
    if (count <= 0 || !buffer) return 0;
    for (;;) {
        ssize_t got = -1;
        int error = code::WsaNotSocket;
        {
            std::shared_lock use(m_useLock);
            const int s = m_socket.load();
            if (s != -1) {
                got = ::recv(s, buffer, static_cast<std::size_t>(count), MSG_DONTWAIT);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
                if (got < 0) error = SaveSocketErrno();
            }
        }
        if (got > 0) return static_cast<int>(got);
        // With m_socket at -1 the failure comes from a Close on this side, which is no error to
        // log.
        if (got < 0 && m_socket.load() != -1) FormatErrorText(this, error, "recv");
        Close();
        return -1;
    }
}

int TIaTcpConn::Receive(void* buffer, int count, int timeout) {
    if (count <= 0 || !buffer) return 0;
    char* bytes = static_cast<char*>(buffer);
    int total = 0;
    while (total < count) {
        // The timeout counts anew for each pass. With count 100 and timeout 500, if 40 bytes
        // arrive and then nothing for 500 ms, the result is 40 and the connection stays open.
        if (timeout != -1 && WaitData(timeout) <= 0) break;
        // Stays 0 when the socket is already gone, which then ends the loop like a close by the
        // peer, without a log line.
        ssize_t got = 0;
        int error = 0;
        {
            std::shared_lock use(m_useLock);
            const int s = m_socket.load();
            if (s != -1) {
                got = ::recv(s, bytes + total, static_cast<std::size_t>(count - total), 0);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) error = SaveSocketErrno();
            }
        }
        if (got <= 0) {
            if (got < 0 && m_socket.load() != -1) FormatErrorText(this, error, "recv");
            Close();
            break;
        }
        total += static_cast<int>(got);
        if (total > count) RaiseCodeError(this, code::OperationFailed, "read beyond count!");
    }
    return total;
}

int TIaTcpConn::WaitData(int timeout) {
    int result = 0;
    {
        std::shared_lock use(m_useLock);
        std::vector<int> set{m_socket.load()};
        const int ready = WaitReadable(set, timeout);
        if (ready > 0) {
            int available = 0;
            // A socket that is readable with no bytes to read has reached the end of the stream,
            // so 0 available becomes -1; a result of 0 is left to mean that the time ran out.
            result = ::ioctl(set.front(), FIONREAD, &available) != 0 || available <= 0 ? -1 : available;
        } else if (ready < 0) {
            result = -1;
        }
    }
    if (result == -1) Close();
    return result;
}

}  // namespace tarnwix
