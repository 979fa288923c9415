// The plain TCP connection on a socket. The tunnelled connection to the relay
// builds on it. Owners that share one connection between threads (the channel:
// a writer and readers) serialise reading and writing themselves; what this
// class guards is the socket's life: Close from one thread may meet a send or
// receive on another, and the descriptor must not be closed (and perhaps
// reused by a new socket) while a system call still uses it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "conn/TCommConn.h"

namespace tarnwix {

class TIaTcpConn : public TCommConn {
public:
    // socket: an already connected socket to take over, or -1 (closed).
    explicit TIaTcpConn(int socket = -1);
    ~TIaTcpConn() override;
    TIaTcpConn(const TIaTcpConn&) = delete;
    TIaTcpConn& operator=(const TIaTcpConn&) = delete;

    bool Connected() const override;
    int Handle() const override;
    // Connects to the first IPv4 address of host. On success host and port hold
    // the local address and port; on failure the socket error number is
    // returned and the connection stays closed. 10056 when already open. The
    // timeout is not used: the system's own connect time-out applies, unless
    // opens are abandoned (10004). A Close from another thread also ends the
    // connect.
    int Open(std::string& host, int& port, int timeout) override;
    // From any thread, for an owner that is quitting: an Open in progress
    // gives up at once, wherever it waits, and every later Open fails before
    // it begins (10004). There is no way back.
    void AbandonOpens();
    bool OpensAbandoned() const { return m_abandoned.load(); }
    int Close() override;
    // Sends everything; a failure is logged ("send"), closes the connection and
    // gives a short count.
    int Send(const void* buffer, int count) override;
    // Receives count bytes. Unless timeout is -1, each pass first waits up to
    // timeout for data and gives up when none comes. A peer close or failure
    // closes the connection and gives a short count (failures logged, "recv").
    int Receive(void* buffer, int count, int timeout) override;
    int WaitData(int timeout) override;

    // Sends every byte of the pieces in order, as one scatter write where the
    // socket takes it all; failures as Send. The count of bytes sent. Without
    // wait it stops, without an error, where the socket would block. A short
    // count without a failure means that the rest must be given again, first,
    // by the next call.
    virtual int SendPieces(const std::string_view* pieces, std::size_t count, bool wait = true);
    // One receive of what has already arrived, at most count bytes, without
    // waiting: the count read, 0 when nothing waits, -1 when the peer has
    // closed or the connection failed (the connection is then closed; a
    // failure is logged, "recv").
    virtual int ReceiveWaiting(void* buffer, int count);

protected:
    // SendPieces on the socket without its handling of a failure: the bytes
    // sent, and in error the failure's code (0 when none), which the caller
    // logs ("send") before it closes the connection.
    int SendPiecesQuietly(const std::string_view* pieces, std::size_t count, bool wait, int& error);
    // Ends this side's sending on the socket (a half-close); false when not
    // connected.
    bool ShutdownSending();
    // The socket, given away open: this object is closed afterwards without
    // closing it. Waits until no system call of another thread uses it; -1
    // when nothing was open.
    int ReleaseSocket();

    // Readable once opens are abandoned: a wait of a derived Open's own step
    // watches it too. -1 when there is none.
    int AbandonFd() const { return m_abandonFd; }

    std::atomic<int> m_socket;
    // Set once by AbandonOpens; a request of the HTTP client made for an Open
    // watches it as its cancel flag.
    std::atomic<bool> m_abandoned{false};

private:
    // Connects s, the published socket, without blocking the thread where an
    // abandon or a Close could not reach it. Returns 0 or an error number.
    int Connect(int s, const sockaddr_in& target);

    // Readable once opens are abandoned (never drained), so that a connect's
    // wait wakes at once; -1 when it could not be made (the flag still holds).
    int m_abandonFd = -1;
    // Held shared by every system call on the socket and exclusively by Close
    // for the close itself; Close first shuts the socket down, which wakes a
    // call blocked on it. Taken last: an owner's locks (TTlsTcpConn's send lock
    // around a send) may be held when it is taken, none is taken under it;
    // never held while calling Close.
    mutable std::shared_mutex m_useLock;
};

}  // namespace tarnwix
