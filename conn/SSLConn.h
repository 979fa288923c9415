// The TCP connection to the relay server. Open reaches the relay directly or
// through a CONNECT tunnel of an HTTP proxy; for an entry on port 80 it first
// asks the entry server's page where the relay is (a 301/302 answer names its
// host and port). The tunnel is built by the system's HTTP client, which is
// told to use a listener of this object on the loopback address as its proxy:
// the listener relays the client's CONNECT and any authentication round to the
// real proxy, and when the proxy answers 200 it keeps the proxy connection as
// this object's socket and drops the HTTP client. So every proxy
// authentication scheme of the HTTP client, and its log-in prompt, serve the
// tunnel. For a relay that speaks TLS (RelayTls), the connection, direct or
// tunnelled, is then wrapped in a TLS session before anything is sent on it
// (the handshake and its check: TTlsSession, by the trust rule of
// conn/RelayTrust.h, which the entry server's redirect and a login's redirect
// cannot bend), and from then on its bytes go through that session
// (TTlsTcpConn). Once open, the object is used as a
// TIaTcpConn either way.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "conn/RelaySettings.h"
#include "conn/RelayTrust.h"
#include "conn/TlsTcpConn.h"
#include "conn/TunnelListener.h"

namespace tarnwix {

class THttpRequest;

class TSSLConn : public TTlsTcpConn {
public:
    // How long the proxy exchange may stay silent, and the HTTP client's
    // connect, send and receive limits.
    static constexpr int kSilenceLimitMs = 60000;
    // Tunnel attempts per Open.
    static constexpr int kTunnelAttempts = 3;
    // How long a relay may take over its TLS handshake (or the silence limit
    // when that is shorter).
    static constexpr int kTlsHandshakeLimitMs = 20000;

    // silenceLimitMs replaces kSilenceLimitMs (tests shorten it).
    explicit TSSLConn(int silenceLimitMs = kSilenceLimitMs);
    ~TSSLConn() override;

    // Empty host and port 0 mean the configured relay (RelayHost, RelayPort,
    // with the entry-server step first when RelayPort is 80). Returns 0 when
    // open, else an error code. After a direct success host and port hold the
    // local address and port; after a tunnelled one the relay's host and port.
    // The timeout is not used. Failures of the entry-server step and of
    // starting the listener are raised (ECodeException). A failed TLS step
    // closes the connection and returns its code (OpenFailureText says why).
    int Open(std::string& host, int& port, int timeout) override;
    // The next Open that names its host (a login's redirect to another
    // relay) speaks TLS when the redirect's scheme is https or the present
    // connection speaks TLS, with the present connection's pin; without a
    // pin the name it checks is the redirect's only when the redirect came
    // over TLS (TRelayTrust::Redirected).
    void PrepareRedirect(bool https);
    // What went wrong in the last Open beyond its code (the relay's address
    // and the TLS step's finding), for the error line; empty when nothing did.
    std::string OpenFailureText() const;
    // The error recorded by the last tunnel attempt; 0 when none.
    int TunnelError() const { return m_tunnelError.load(); }

private:
    int OpenRoute(std::string& host, int& port);
    int StartTls(const TRelayTrust& trust);
    int DirectoryRequest();
    void TunnelAttempt(const std::string& host, int port);
    int CheckInternetCall(bool failed, int code, int expected);
    int CheckHttpResponse(THttpRequest& request, int expected);
    void AcceptTunnelClient(TTunnelClient& client);
    enum class TunnelOutcome { Up, ClientLeft, Failed };
    TunnelOutcome RelayToProxy(TTunnelClient& client, int proxy);
    bool AdoptTunnel(int proxy);

    const int m_silenceLimitMs;
    // Written by the listener's handlers and by Open's thread.
    std::atomic<int> m_tunnelError{0};
    // A handler of this attempt ended because its HTTP client went away.
    std::atomic<bool> m_clientLeft{false};
    // Makes a handler's "already open?" test and its taking over of the
    // proxy socket one step. Taken only by handlers; no other lock is held
    // with it.
    std::mutex m_tunnelLock;
    // Where the last OpenRoute went (the relay as named, before the local
    // address replaced host and port), the trust of the open connection, and
    // the scheme of the login redirect that the next Open follows. Written by
    // Open's thread only.
    std::string m_routeHost;
    int m_routePort = 0;
    TRelayTrust m_currentTrust;
    std::optional<bool> m_redirectHttps;
    // Guards m_failureText, which a thread that shows the error line reads.
    mutable std::mutex m_failureLock;
    std::string m_failureText;
    // Last member: destroyed (deactivated, handlers joined) before the rest.
    TTunnelListener m_listener;
};

}  // namespace tarnwix
