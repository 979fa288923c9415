/*
 * Moves bytes to and from one accepted client socket. Timed reads start with WaitData, which
 * reports how many bytes are ready, and ReceiveExactly then loops until the asked count is in. An
 * orderly end of the client's data seen by WaitData only sets m_readEnded and leaves sending
 * possible, whereas a failed transfer disconnects the connection.
 */
#include "proxy/TIdTcpConn.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "common/GatherCursor.h"
#include "proxy/TcpServer.h"

namespace tarnwix {

bool TIdTcpConn::Connected() const {
    if (!m_connection.IsConnected()) return false;
    // Data waiting counts as connected whether or not the peer has closed its
    // side since, so nothing it sent is lost.
    const TPeek seen = Peek();
    return seen == TPeek::Data || seen == TPeek::Nothing;
}

TIdTcpConn::TPeek TIdTcpConn::Peek() const {
    char c;
    const ssize_t n = ::recv(m_connection.Handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return TPeek::Data;
    if (n == 0) return TPeek::Ended;
    // An interrupted look says nothing about the socket's health, so EINTR counts as nothing yet.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? TPeek::Nothing : TPeek::Failed;
}

int TIdTcpConn::Handle() const { return m_connection.Handle(); }

int TIdTcpConn::SteadySocket() const { return m_connection.Handle(); }

int TIdTcpConn::Close() {
    // After a half-close Connected() is false, because Peek reports Ended, yet the socket still
    // has to be shut down; ReadEnded() covers that case.
    if (!Connected() && !ReadEnded()) return -1;
    m_connection.Disconnect();
    return 0;
}

int TIdTcpConn::SendText(const std::string& data) {
    if (data.empty()) return 0;
    return Send(data.data(), static_cast<int>(data.size()));
}

int TIdTcpConn::Send(const void* buffer, int count) {
    if (count <= 0 || buffer == nullptr) return 0;
    const char* p = static_cast<const char*>(buffer);
    int sent = 0;
    while (sent < count) {
        // MSG_NOSIGNAL turns a write to a vanished client into an error instead of a SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::send(m_connection.Handle(), p + sent, static_cast<std::size_t>(count - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_connection.Disconnect();
            return -1;
        }
        sent += static_cast<int>(n);
    }
    return sent;
}

int TIdTcpConn::SendGathered(const std::string_view* pieces, std::size_t count) {
    int total = 0;
    TGatherCursor cursor(pieces, count);
    for (;;) {
        iovec vector[TGatherCursor::MaxPieces];
        const std::size_t used = cursor.Fill(vector);
        if (used == 0) break;
        msghdr message{};
        message.msg_iov = vector;
        message.msg_iovlen = used;
        const ssize_t sent = ::sendmsg(m_connection.Handle(), &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            m_connection.Disconnect();
            // Unlike Send, the result is what went out before the failure, so the caller sees a
            // short total and not -1.
            break;
        }
        total += static_cast<int>(sent);
        // sendmsg may stop inside a piece: after 12 bytes of two 10-byte pieces, the next round
        // has to go on at the third byte of the second.
        cursor.Advance(static_cast<std::size_t>(sent));
    }
    return total;
}

int TIdTcpConn::Receive(void* buffer, int count, int timeout) {
    if (count <= 0 || buffer == nullptr) return 0;
    // The timeout bounds only the wait for the first bytes; ReceiveExactly has no time limit of
    // its own.
    const int ready = WaitData(timeout);
    if (ready <= 0) return ready;
    return ReceiveExactly(buffer, count);
}

int TIdTcpConn::ReceiveWaiting(void* buffer, int count) {
    if (count <= 0 || buffer == nullptr) return 0;
    // There is no WaitData here, hence no timeout and no look at m_readEnded; it suits a count
    // already reported as waiting.
    if (!m_connection.IsConnected()) return -1;
    return ReceiveExactly(buffer, count);
}

int TIdTcpConn::ReceiveText(std::string& data, int timeout) {
    // What WaitData reports is already readable: one wait, then one read.
    data.clear();
    const int ready = WaitData(timeout);
    // Timeout, end of data and failure all come back as 0 with empty text; the -1 of WaitData does
    // not reach the caller.
    if (ready <= 0) return 0;
    data.resize(static_cast<std::size_t>(ready));
    const int got = ReceiveExactly(data.data(), ready);
    data.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return got > 0 ? got : 0;
}

int TIdTcpConn::ReceiveExactly(void* buffer, int count) {
    char* p = static_cast<char*>(buffer);
    int got = 0;
    while (got < count) {
        const ssize_t n = ::recv(m_connection.Handle(), p + got, static_cast<std::size_t>(count - got), 0);
        if (n < 0 && errno == EINTR) continue;
        // An end of data in mid-count is treated like an error, since the count can no longer be
        // met.
        if (n <= 0) {
            m_connection.Disconnect();
            return -1;
        }
        got += static_cast<int>(n);
    }
    return got;
}

bool TIdTcpConn::ReadEnded() const { return m_readEnded && m_connection.IsConnected(); }

bool TIdTcpConn::EndSending() {
    // Only the write side is shut: the client sees the end of the data and may go on sending.
    return m_connection.IsConnected() && ::shutdown(m_connection.Handle(), SHUT_WR) == 0;
}

int TIdTcpConn::WaitData(int timeout) {
    if (!m_connection.IsConnected() || m_readEnded) return -1;
    // Bytes already waiting need no wait (one call on the busy path).
    int available = 0;
    if (::ioctl(m_connection.Handle(), FIONREAD, &available) == 0 && available > 0) return available;
    if (timeout == 0) {
        // Nothing waited a moment ago: one look tells whether something came
        // since, the peer's data has ended, or the socket failed.
        switch (Peek()) {
            case TPeek::Data:
                available = 0;
                ::ioctl(m_connection.Handle(), FIONREAD, &available);
                // Peek has just seen a byte, so at least 1 is reported even if the count cannot be
                // had.
                return available > 0 ? available : 1;
            case TPeek::Nothing: return 0;
            case TPeek::Ended: m_readEnded = true; return -1;
            case TPeek::Failed: m_connection.Disconnect(); return -1;
        }
        return -1;
    }
    pollfd p{m_connection.Handle(), POLLIN, 0};
    int r;
    // An interrupted poll starts again with the full timeout.
    do {
        r = ::poll(&p, 1, timeout);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return 0;
    if (r < 0 || ::ioctl(m_connection.Handle(), FIONREAD, &available) != 0 || available <= 0) {
        // Readable with nothing to read: the peer has ended its sending side
        // (it may still read: a half-close), or the socket failed.
        char c;
        if (r > 0 && ::recv(m_connection.Handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            // Remembered so that later calls return -1 at once instead of polling a socket that
            // stays readable at its end.
            m_readEnded = true;
        } else {
            m_connection.Disconnect();
        }
        return -1;
    }
    return available;
}

}  // namespace tarnwix
