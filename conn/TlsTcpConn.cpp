#include "conn/TlsTcpConn.h"

#include <algorithm>
#include <chrono>

#include "common/ErrorLog.h"
#include "common/GatherCursor.h"

namespace tarnwix {

TTlsTcpConn::~TTlsTcpConn() { TTlsTcpConn::Close(); }

int TTlsTcpConn::Close() {
    SendTlsClose();
    const int result = TIaTcpConn::Close();
    std::shared_ptr<TTlsStream> stream;
    {
        std::lock_guard lock(m_streamLock);
        stream.swap(m_tls);
    }
    // Freed here unless a reader or writer still holds it (then by that one).
    stream.reset();
    return result;
}

TTlsTcpConn::THandOver TTlsTcpConn::HandOver() {
    THandOver handOver;
    // No writer is left: a writer holds the send lock until its last byte.
    std::lock_guard sending(m_sendLock);
    std::lock_guard lock(m_streamLock);
    handOver.socket = ReleaseSocket();
    if (handOver.socket >= 0) handOver.tls = std::move(m_tls);
    m_tls.reset();
    return handOver;
}

bool TTlsTcpConn::AdoptTls(int socket, std::shared_ptr<TTlsStream> stream) {
    std::lock_guard lock(m_streamLock);
    if (m_socket.load() != socket) return false;
    m_tls = std::move(stream);
    return true;
}

std::shared_ptr<TTlsStream> TTlsTcpConn::CurrentTls() const {
    std::lock_guard lock(m_streamLock);
    return m_tls;
}

std::optional<TTlsInfo> TTlsTcpConn::TlsInfo() const {
    const std::shared_ptr<TTlsStream> tls = CurrentTls();
    if (!tls) return std::nullopt;
    return tls->Info();
}

bool TTlsTcpConn::InputWaiting() const {
    const std::shared_ptr<TTlsStream> tls = CurrentTls();
    return tls && tls->InputWaiting();
}

void TTlsTcpConn::SendTlsClose() {
    const std::shared_ptr<TTlsStream> tls = CurrentTls();
    if (!tls) return;
    // A writer that holds the lock may wait on a full socket: then the relay
    // sees the connection end without a TLS close, as after a cut path.
    std::unique_lock sending(m_sendLock, std::try_to_lock);
    if (!sending.owns_lock()) return;
    TTlsStream::TOutbox& out = tls->Outbox();
    if (!tls->SealClose(out.unsent)) return;
    int error = 0;
    FlushUnsent(*tls, false, error);
}

int TTlsTcpConn::SendPieces(const std::string_view* pieces, std::size_t count, bool wait) {
    const std::shared_ptr<TTlsStream> tls = CurrentTls();
    if (!tls) return TIaTcpConn::SendPieces(pieces, count, wait);
    return SendSealed(*tls, pieces, count, wait);
}

bool TTlsTcpConn::FlushUnsent(TTlsStream& tls, bool wait, int& error) {
    std::string& unsent = tls.Outbox().unsent;
    if (unsent.empty()) return true;
    const std::string_view whole = unsent;
    const std::size_t sent = static_cast<std::size_t>(SendPiecesQuietly(&whole, 1, wait, error));
    if (sent == unsent.size()) {
        unsent.clear();
        return true;
    }
    unsent.erase(0, sent);
    return false;
}

// Once sealed, bytes cannot be taken back. Without wait the records that the
// socket does not take at once stay unsent, and the count kept back is one
// byte short of what was sealed: the caller gives that byte again first (its
// rest of a packet, by the channel's worker, which waits), and the call that
// gets it sends the records left before anything else.
int TTlsTcpConn::SendSealed(TTlsStream& tls, const std::string_view* pieces, std::size_t count, bool wait) {
    int error = 0;
    bool failed = false;
    std::size_t reported = 0;
    {
        std::lock_guard sending(m_sendLock);
        TTlsStream::TOutbox& out = tls.Outbox();
        std::size_t total = 0;
        for (std::size_t i = 0; i < count; ++i) total += pieces[i].size();
        TGatherCursor cursor(pieces, count);
        const std::size_t skip = std::min(out.ahead, total);
        cursor.Advance(skip);
        out.ahead -= skip;
        reported = skip;
        if (!FlushUnsent(tls, wait, error)) {
            if (error == 0) {
                if (reported > 0) {
                    --reported;
                    ++out.ahead;
                }
                return static_cast<int>(reported);
            }
        } else {
            bool sealed = true;
            std::size_t fresh = 0;
            iovec vector[TGatherCursor::MaxPieces];
            while (sealed) {
                const std::size_t used = cursor.Fill(vector);
                if (used == 0) break;
                std::size_t bytes = 0;
                for (std::size_t i = 0; i < used; ++i) bytes += vector[i].iov_len;
                sealed = tls.Seal(vector, used, out.unsent);
                cursor.Advance(bytes);
                fresh += bytes;
            }
            if (!sealed) {
                failed = true;
            } else if (FlushUnsent(tls, wait, error)) {
                reported += fresh;
            } else if (error == 0 && fresh > 0) {
                reported += fresh - 1;
                out.ahead = 1;
            }
        }
    }
    if (failed) {
        FormatErrorText(this, code::None, "relay " + tls.Relay() + ": TLS write");
        Close();
    } else if (error != 0) {
        FormatErrorText(this, error, "send");
        Close();
    }
    return static_cast<int>(reported);
}

int TTlsTcpConn::ReceiveWaiting(void* buffer, int count) {
    const std::shared_ptr<TTlsStream> tls = CurrentTls();
    if (!tls) return TIaTcpConn::ReceiveWaiting(buffer, count);
    return ReceiveOpened(*tls, buffer, count);
}

int TTlsTcpConn::ReceiveOpened(TTlsStream& tls, void* buffer, int count) {
    if (count <= 0 || !buffer) return 0;
    char* into = static_cast<char*>(buffer);
    int opened = tls.Open(into, static_cast<std::size_t>(count));
    if (opened == 0) {
        const std::span<char> space = tls.ReceiveSpace();
        const int received = TIaTcpConn::ReceiveWaiting(space.data(), static_cast<int>(space.size()));
        if (received <= 0) return received;  // -1: closed (and logged when it failed)
        tls.Received(static_cast<std::size_t>(received));
        opened = tls.Open(into, static_cast<std::size_t>(count));
    }
    if (opened < 0) TlsEnded(tls);
    return opened;
}

void TTlsTcpConn::TlsEnded(TTlsStream& tls) {
    const std::string failure = tls.Failure();
    if (!failure.empty()) FormatErrorText(this, code::None, "relay " + tls.Relay() + ": " + failure);
    Close();
}

int TTlsTcpConn::Receive(void* buffer, int count, int timeout) {
    const std::shared_ptr<TTlsStream> tls = CurrentTls();
    if (!tls) return TIaTcpConn::Receive(buffer, count, timeout);
    if (count <= 0 || !buffer) return 0;
    char* bytes = static_cast<char*>(buffer);
    int total = 0;
    while (total < count) {
        const int got = ReceiveOpened(*tls, bytes + total, count - total);
        if (got < 0) break;
        total += got;
        // Nothing whole has arrived: wait for the socket (a close or failure
        // closes the connection).
        if (got == 0 && TIaTcpConn::WaitData(timeout) <= 0) break;
    }
    return total;
}

int TTlsTcpConn::WaitData(int timeout) {
    const std::shared_ptr<TTlsStream> tls = CurrentTls();
    if (!tls) return TIaTcpConn::WaitData(timeout);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout, 0));
    for (;;) {
        const int waiting = tls->Peek();
        if (waiting < 0) {
            TlsEnded(*tls);
            return -1;
        }
        if (waiting > 0) return waiting;
        const std::span<char> space = tls->ReceiveSpace();
        const int received = TIaTcpConn::ReceiveWaiting(space.data(), static_cast<int>(space.size()));
        if (received < 0) return -1;
        if (received > 0) {
            tls->Received(static_cast<std::size_t>(received));
            continue;
        }
        int left = -1;
        if (timeout >= 0) {
            left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (left <= 0) return 0;
        }
        const int ready = TIaTcpConn::WaitData(left);
        if (ready <= 0) return ready;
    }
}

bool TTlsTcpConn::EndSending() {
    const std::shared_ptr<TTlsStream> tls = CurrentTls();
    if (!tls) return ShutdownSending();
    // The TLS close is the half-close: the socket's own sending side stays
    // open until the connection closes, since a path between may take a FIN
    // for the end of both ways.
    int error = 0;
    {
        std::lock_guard sending(m_sendLock);
        if (FlushUnsent(*tls, true, error)) {
            tls->SealClose(tls->Outbox().unsent);
            FlushUnsent(*tls, true, error);
        }
    }
    if (error != 0) {
        FormatErrorText(this, error, "send");
        Close();
        return false;
    }
    return Connected();
}

}  // namespace tarnwix
