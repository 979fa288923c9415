// A relay connection's TLS session once its handshake has passed: it seals
// what the connection's writer sends into records, and opens the records
// that its reader received, on those threads themselves. The socket is not
// touched here: the connection (TTlsTcpConn) receives into ReceiveSpace and
// sends the sealed records, outside this object's lock.
//
// m_lock has one purpose: an OpenSSL session (and the buffers it reads and
// writes through) is never used by two threads at once. It is held only for
// the session's own work on bytes in memory, never across a system call; the
// only lock taken under it is the TLS context's (a session ticket that
// arrives is kept there).
//
// One reader at a time (Open, Peek, ReceiveSpace and Received), as on a
// socket; the connection's writers keep their records in order themselves.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/TlsWireBuffers.h"
#include "conn/TlsSession.h"

namespace tarnwix {

class TTlsStream {
public:
    // Takes a session whose handshake has passed; its own descriptor of the
    // socket is closed, since the connection reads and writes the socket.
    explicit TTlsStream(std::unique_ptr<TTlsSession> session);
    ~TTlsStream();
    TTlsStream(const TTlsStream&) = delete;
    TTlsStream& operator=(const TTlsStream&) = delete;

    // "host:port" of the relay, for error lines.
    std::string Relay() const { return m_session->Relay(); }
    // What the handshake found.
    const TTlsInfo& Info() const { return m_session->Info(); }

    // ---- the writer's side ----
    // Seals the pieces' bytes into records and appends them to `records`,
    // behind any the session made meanwhile on its own (while reading: an
    // answer to a key update, an alert). False when nothing
    // can be sent any more (after the TLS close, or a failure).
    bool Seal(const iovec* pieces, std::size_t count, std::string& records);
    // Appends the TLS close (once) behind what was sealed. False when it was
    // sent already or cannot be.
    bool SealClose(std::string& records);

    // Records sealed but not yet on the socket, and how many bytes the last
    // short count of the writer kept back though they were sealed (the
    // writer gives them again first, and they are skipped then). The
    // writer's own: guarded by the connection's send lock, not by m_lock.
    struct TOutbox {
        std::string unsent;
        std::size_t ahead = 0;
    };
    TOutbox& Outbox() { return m_outbox; }

    // ---- the reader's side ----
    // Opened bytes, up to count: > 0; 0 when no whole record waits; -1 when
    // the relay has closed its TLS stream or a record failed (Failure says
    // which).
    int Open(char* into, std::size_t count);
    // The opened bytes that wait (opening a record when a whole one waits):
    // > 0, 0 or -1, as Open.
    int Peek();
    // Where the next socket read goes, and how much of it was filled.
    std::span<char> ReceiveSpace();
    void Received(std::size_t count);
    // Opened bytes, or whole records, wait: the reader must not sleep on the
    // socket now.
    bool InputWaiting();
    // Why the last -1 of Open or Peek was a failure; empty for the relay's
    // own close.
    std::string Failure();

private:
    // With m_lock held: the result of an SSL_read or SSL_peek that gave
    // nothing (0 or -1), noting a failure.
    int NoBytes(int result);

    std::unique_ptr<TTlsSession> m_session;
    std::mutex m_lock;
    TTlsWireBuffers m_wire;
    // Bytes came, or the last open stopped before the session asked for
    // more: whole records may wait inside it.
    bool m_mayHold = false;
    bool m_closeSealed = false;
    bool m_ended = false;   // the relay's TLS close came, or a record failed
    bool m_failed = false;  // the latter
    std::string m_staging;  // small pieces gathered into one record
    TOutbox m_outbox;
    std::string m_failure;
};

}  // namespace tarnwix
