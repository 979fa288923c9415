// The channel connection: the relay connection (direct or tunnelled) with a lock
// around its reads, a flag for a completed login, and Connect = open + login.
// Only the client channel uses it; it is created with the channel and reused
// for every connection of the process.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "conn/SSLConn.h"

namespace tarnwix {

class TClientChannel;

class TChannelConn : public TSSLConn {
public:
    // channel: the channel whose login runs on every Connect.
    explicit TChannelConn(TClientChannel& channel);
    ~TChannelConn() override;

    // Opens (an empty host and port 0 mean the configured relay) and runs the
    // channel's login exchange on the new connection. Returns the open's code;
    // a refused login raises through it and leaves LoggedIn as it was.
    int Connect(std::string& host, int& port, int timeout);
    // Connected and logged in: the only state in which frames may be written.
    bool IsReady() const;
    bool LoggedIn() const { return m_loggedIn; }

    // Wakes whatever thread waits in a read or a poll on the connection (the
    // socket is shut down, not yet closed), then closes under the read lock.
    int Close() override;
    // Ends the sending side only: the relay reads what was sent up to its
    // end, and what it sends can still be read. False when not connected.
    bool EndSending();
    int Receive(void* buffer, int count, int timeout) override;
    int WaitData(int timeout) override;

    // Held around each Receive and WaitData, and by the channel's reader while
    // it polls the socket, so that the socket cannot be closed and its number
    // reused under a waiting reader. Recursive: Receive with a timeout calls
    // WaitData. Taken inside the channel's receive lock, never around it.
    std::recursive_mutex& ConnLock() { return m_connLock; }

private:
    TClientChannel& m_channel;
    std::recursive_mutex m_connLock;
    std::atomic<bool> m_loggedIn{false};
};

}  // namespace tarnwix
