// The TLS session on a connection to a relay: the handshake with the checked
// name sent, and the check of the certificate it shows, by the trust rule
// (conn/RelayTrust.h): against the pin when there is one (the key alone
// decides then), else against the system's trust store and the name fixed
// before any plain input (usually the relay's own host name or address).
// There is no way to skip the check. After the handshake the session carries
// the channel's bytes (TTlsStream).
#pragma once

#include <memory>
#include <string>

#include "common/RelayEntryTls.h"
#include "conn/RelayTrust.h"

struct ssl_st;

namespace tarnwix {

// What a handshake found, for the way-to-the-relay test and the error line.
struct TTlsInfo {
    std::string version;   // "TLSv1.3"
    std::string cipher;    // "TLS_AES_128_GCM_SHA256"
    std::string subject;   // the certificate's subject, one line
    std::string keyPin;    // the pin of the key it showed
    bool pinChecked = false;  // the entry has a pin, and the key matched it
    bool resumed = false;     // an earlier session was resumed
};

class TTlsSession {
public:
    // socket: a connected socket to the relay, now owned by the session
    // (closed with it). trust names the relay (its host, as its entry or a
    // redirect gives it), its pin and the name to check; relayPort is the
    // port it was reached on.
    TTlsSession(int socket, TRelayTrust trust, int relayPort);
    ~TTlsSession();
    TTlsSession(const TTlsSession&) = delete;
    TTlsSession& operator=(const TTlsSession&) = delete;

    // Runs the handshake and the certificate check, waiting at most limitMs
    // for the relay. 0, or one of the TLS codes (or a socket code), with
    // Failure() saying what went wrong. A readable stopFd (when >= 0) ends
    // the wait at once (10004).
    int Handshake(int limitMs, int stopFd = -1);
    const TTlsInfo& Info() const { return m_info; }
    const std::string& Failure() const { return m_failure; }
    // "host:port" of the relay, for error lines.
    std::string Relay() const;

    ssl_st* Native() const { return m_ssl; }
    int Socket() const { return m_socket; }
    // Closes the session's own descriptor of the socket, for an owner that
    // reads and writes the socket itself from now on.
    void CloseSocket();

private:
    int Fail(int code, std::string text);
    int ClassifyFailure(int sslError);

    // The key that a kept session is filed under: the relay and what it was
    // checked for, so a session never vouches for a check it did not pass.
    std::string SessionKey() const;

    int m_socket;
    TRelayTrust m_trust;
    int m_relayPort;
    ssl_st* m_ssl = nullptr;
    TTlsInfo m_info;
    std::string m_failure;
};

}  // namespace tarnwix
