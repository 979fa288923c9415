// The channel connection while it is made: the relay connection (direct or
// tunnelled) with a lock around its reads and a flag for a completed login.
// The channel's set-up thread opens it (TSSLConn) and runs the login exchange
// on it; the channel may close it from the loop meanwhile (a stop), which
// ends the set-up thread's wait. Once logged in, its socket and TLS session
// are handed over to the loop (TTlsTcpConn::HandOver).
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

private:
    // Held around each Receive and WaitData, so that the socket cannot be
    // closed and its number reused under the waiting set-up thread.
    // Recursive: Receive with a timeout calls WaitData.
    std::recursive_mutex m_connLock;
    std::atomic<bool> m_loggedIn{false};
};

}  // namespace tarnwix
