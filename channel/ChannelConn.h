// The channel connection: the relay connection (direct or tunnelled) with a lock
// around its reads and a flag for a completed login. Open (TSSLConn) makes the
// connection; the channel then runs the login exchange on it and marks it
// logged in. Only the client channel uses it; it is created with the channel
// and reused for every connection of the process.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "conn/SSLConn.h"

namespace tarnwix {

class TChannelConn : public TSSLConn {
public:
    TChannelConn() = default;
    ~TChannelConn() override;

    // Connected and logged in: the only state in which frames may be written.
    bool IsReady() const;
    bool LoggedIn() const { return m_loggedIn; }
    // The login exchange on the open connection succeeded (until Close).
    void MarkLoggedIn() { m_loggedIn = Connected(); }

    // Wakes whatever thread waits in a read or a poll on the connection (the
    // socket is shut down, not yet closed), then closes under the read lock.
    int Close() override;
    // Ends the sending side only: the relay reads what was sent up to its
    // end (with TLS, then a TLS close), and what it sends can still be read.
    // False when not connected.
    bool EndSending() override;
    int Receive(void* buffer, int count, int timeout) override;
    int WaitData(int timeout) override;

    // Held around each Receive and WaitData, and by the channel's reader while
    // it polls the socket, so that the socket cannot be closed and its number
    // reused under a waiting reader. Recursive: Receive with a timeout calls
    // WaitData. Its place among the channel's locks: ClientChannel.h.
    std::recursive_mutex& ConnLock() { return m_connLock; }

private:
    std::recursive_mutex m_connLock;
    std::atomic<bool> m_loggedIn{false};
};

}  // namespace tarnwix
