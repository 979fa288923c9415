// A TCP connection whose bytes may go through a TLS session: once its owner
// has adopted a TLS stream (after the handshake), what is sent is sealed and
// what is received is opened on the callers' own threads; until then, or
// without TLS, it is the plain TIaTcpConn. The socket stays the TCP socket
// either way: the owner polls it, and reads and writes it through this class.
//
// With TLS, bytes that have arrived may wait inside the session rather than on
// the socket: a reader asks InputWaiting before it sleeps on the socket.
//
// Locks: m_sendLock (a writer, from sealing to the last byte on the socket),
// then the stream's own lock (the OpenSSL session), then the socket's use
// lock; m_streamLock is taken alone, only to read or set m_tls.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "conn/TIaTcpConn.h"
#include "conn/TlsStream.h"

namespace tarnwix {

class TTlsTcpConn : public TIaTcpConn {
public:
    using TIaTcpConn::TIaTcpConn;
    ~TTlsTcpConn() override;

    // Closes the connection and, with TLS, ends its session (with a TLS close
    // when the socket takes it at once).
    int Close() override;

    // Through the TLS session when there is one, else on the socket.
    int SendPieces(const std::string_view* pieces, std::size_t count, bool wait = true) override;
    int ReceiveWaiting(void* buffer, int count) override;
    int Receive(void* buffer, int count, int timeout) override;
    // With TLS the bytes that can be read now are opened bytes, and the wait
    // ends as soon as a whole record has arrived.
    int WaitData(int timeout) override;
    // With TLS the relay gets a TLS close after everything sent (and no FIN
    // yet, since a path between may take a FIN for the end of both ways);
    // reading goes on.
    bool EndSending() override;
    // Opened bytes or whole records wait inside the TLS session: a reader
    // reads them rather than wait for the socket.
    bool InputWaiting() const;
    // What the TLS handshake of the open connection found; nullopt for a
    // plain connection.
    std::optional<TTlsInfo> TlsInfo() const;

    // The open connection given away whole to an owner that carries its bytes
    // itself (the client's event loop, once the login has passed): the socket
    // and, with TLS, the session with whatever it has read already. This
    // object is closed afterwards, without touching either; socket is -1 when
    // nothing was open.
    struct THandOver {
        int socket = -1;
        std::shared_ptr<TTlsStream> tls;
    };
    THandOver HandOver();

protected:
    // From now on the bytes go through the stream; false (and nothing
    // changes) when the socket was closed meanwhile.
    bool AdoptTls(int socket, std::shared_ptr<TTlsStream> stream);
    // One try, without waiting, at the TLS close before the socket goes.
    void SendTlsClose();

private:
    std::shared_ptr<TTlsStream> CurrentTls() const;
    int SendSealed(TTlsStream& tls, const std::string_view* pieces, std::size_t count, bool wait);
    // With m_sendLock held: sends the stream's unsent records. False when
    // some are left (only without wait) or it failed (error set).
    bool FlushUnsent(TTlsStream& tls, bool wait, int& error);
    int ReceiveOpened(TTlsStream& tls, void* buffer, int count);
    // The TLS stream ended under a read: a failure is logged; the
    // connection is closed.
    void TlsEnded(TTlsStream& tls);

    mutable std::mutex m_streamLock;
    // Every use takes its own reference, so that a Close meanwhile never
    // frees the session under a reader or a writer.
    std::shared_ptr<TTlsStream> m_tls;
    // One writer at a time from sealing to the last byte on the socket, so
    // that records leave in the order they were sealed; guards each stream's
    // unsent records. A writer releases it before it closes the connection,
    // and Close only tries it.
    std::mutex m_sendLock;
};

}  // namespace tarnwix
