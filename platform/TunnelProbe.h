// One CONNECT tunnel through an HTTP proxy, opened by the HTTP client (libcurl)
// straight to the proxy, for the way-to-the-relay test: unlike the relay
// connection's own tunnel it reports what the proxy said on the way (every
// answer to the CONNECT, the authentication schemes the proxy offered, the one
// the client answered with). The client answers the proxy with any scheme it
// knows (Basic, Digest, NTLM, Negotiate) and never asks the user. Neither the
// password nor the client's credentials header is kept or reported: only the
// scheme's name is taken from the header.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarnwix {

struct TTunnelProbeResult {
    // 0 when the proxy answered; else an HTTP client number (12002 time-out,
    // 12007 proxy name not resolved, 12029 cannot connect, ...) or 1223 when
    // the probe was cancelled.
    int error = 0;
    // The proxy's last answer to the CONNECT (200 when the tunnel is up), 0
    // when none came, and its status text.
    int status = 0;
    std::string statusText;
    // The schemes that the proxy's 407 answers offered (their first words,
    // "Basic", "NTLM", ...), each once, in the order first offered.
    std::vector<std::string> offeredSchemes;
    // The scheme of the last credentials the client sent; empty when none.
    std::string usedScheme;
};

class TTunnelProbe {
public:
    TTunnelProbe();
    ~TTunnelProbe();  // closes the tunnel
    TTunnelProbe(const TTunnelProbe&) = delete;
    TTunnelProbe& operator=(const TTunnelProbe&) = delete;

    // Asks the proxy ("host:port") for a tunnel to host:port. The user and
    // password are offered only when the user is not empty. limit bounds the
    // connect and each silence of the exchange; cancel ends it early.
    TTunnelProbeResult Open(const std::string& proxy, const std::string& user, const std::string& password,
                            const std::string& host, int port, std::chrono::milliseconds limit,
                            const std::atomic<bool>& cancel);
    // The tunnel's socket after an Open that got 200 (owned by the probe);
    // -1 otherwise.
    int Socket() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The scheme names of a Proxy-Authenticate header's value: its first word
// ("Digest realm=..." gives "Digest").
std::string AuthSchemeOf(const std::string& headerValue);

}  // namespace tarnwix
