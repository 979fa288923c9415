#include "conn/TlsStream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace tarnwix {

namespace {

// TLS's largest record. Smaller pieces (control frames, short data frames)
// are gathered up to it, so that each does not cost a record of its own.
constexpr std::size_t RecordSize = 16 * 1024;
// One socket read takes up to this much.
constexpr std::size_t ReceiveChunk = 256 * 1024;

int ClampToInt(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

TTlsStream::TTlsStream(std::unique_ptr<TTlsSession> session) : m_session(std::move(session)) {
    BIO* bio = m_wire.NewBio();
    if (!bio) throw std::runtime_error("no buffers for the TLS session");
    // Replaces the socket BIO of the handshake. What the session read ahead
    // of the handshake's end stays inside it and is opened first.
    SSL_set_bio(m_session->Native(), bio, bio);
    // Reading ahead saves system calls on a socket, but from memory it only
    // costs: before each record the session moves every byte it holds
    // beyond it to the front of its buffer. Each record is taken whole from
    // the buffers instead.
    SSL_set_read_ahead(m_session->Native(), 0);
    m_session->CloseSocket();
}

TTlsStream::~TTlsStream() = default;

bool TTlsStream::Seal(const iovec* pieces, std::size_t count, std::string& records) {
    std::lock_guard lock(m_lock);
    SSL* ssl = m_session->Native();
    auto write = [ssl](const char* data, std::size_t size) {
        while (size > 0) {
            // The buffers take every record: a write is whole or failed.
            const int written = SSL_write(ssl, data, ClampToInt(size));
            if (written <= 0) {
                ERR_clear_error();
                return false;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    };
    bool sealed = !m_closeSealed;
    for (std::size_t i = 0; i < count && sealed; ++i) {
        const char* data = static_cast<const char*>(pieces[i].iov_base);
        const std::size_t size = pieces[i].iov_len;
        if (m_staging.empty() && size >= RecordSize) {
            sealed = write(data, size);
            continue;
        }
        m_staging.append(data, size);
        if (m_staging.size() >= RecordSize) {
            sealed = write(m_staging.data(), m_staging.size());
            m_staging.clear();
        }
    }
    if (sealed && !m_staging.empty()) sealed = write(m_staging.data(), m_staging.size());
    m_staging.clear();
    m_wire.TakeOutgoing(records);
    return sealed;
}

bool TTlsStream::SealClose(std::string& records) {
    std::lock_guard lock(m_lock);
    if (m_closeSealed || m_failed) return false;
    m_closeSealed = true;
    // The first call only sends the close; the relay's own close, if any,
    // is read by the reader.
    const int result = SSL_shutdown(m_session->Native());
    ERR_clear_error();
    m_wire.TakeOutgoing(records);
    return result >= 0;
}

int TTlsStream::Open(char* into, std::size_t count) {
    std::lock_guard lock(m_lock);
    if (m_ended) return -1;
    SSL* ssl = m_session->Native();
    std::size_t total = 0;
    m_mayHold = false;
    while (total < count) {
        const int got = SSL_read(ssl, into + total, ClampToInt(count - total));
        if (got > 0) {
            total += static_cast<std::size_t>(got);
            continue;
        }
        // An end or a failure behind the bytes opened first is kept for the
        // next call.
        const int none = NoBytes(got);
        return total > 0 ? static_cast<int>(total) : none;
    }
    m_mayHold = true;
    return static_cast<int>(total);
}

int TTlsStream::Peek() {
    std::lock_guard lock(m_lock);
    if (m_ended) return -1;
    SSL* ssl = m_session->Native();
    char byte;
    const int got = SSL_peek(ssl, &byte, 1);
    if (got > 0) return std::max(SSL_pending(ssl), 1);
    return NoBytes(got);
}

std::span<char> TTlsStream::ReceiveSpace() {
    std::lock_guard lock(m_lock);
    return m_wire.ReceiveSpace(ReceiveChunk);
}

void TTlsStream::Received(std::size_t count) {
    std::lock_guard lock(m_lock);
    m_wire.Received(count);
    if (count > 0) m_mayHold = true;
}

bool TTlsStream::InputWaiting() {
    std::lock_guard lock(m_lock);
    return m_ended || m_mayHold || SSL_pending(m_session->Native()) > 0;
}

std::string TTlsStream::Failure() {
    std::lock_guard lock(m_lock);
    return m_failure;
}

int TTlsStream::NoBytes(int result) {
    const int error = SSL_get_error(m_session->Native(), result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return 0;
    }
    m_ended = true;
    // A TLS close is the relay's way to end; anything else is worth a line.
    if (error != SSL_ERROR_ZERO_RETURN) {
        m_failed = true;
        const unsigned long reason = ERR_peek_error();
        const char* text = reason != 0 ? ERR_reason_error_string(reason) : nullptr;
        m_failure = std::string("TLS read: ") + (text ? text : "error " + std::to_string(error));
    }
    ERR_clear_error();
    return -1;
}

}  // namespace tarnwix
