// The process's TLS client settings for relays: TLS 1.3, with TLS 1.2 as the
// floor and only forward-secret AEAD suites there; certificates checked
// against the system's trust store (OpenSSL's default paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR); and the last session of each relay kept,
// so that a reconnect resumes it instead of paying a full handshake.
#pragma once

#include <map>
#include <mutex>
#include <string>

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

namespace tarnwix {

class TTlsClientContext {
public:
    // The one context of the process, made on first use.
    static TTlsClientContext& Instance();

    ssl_ctx_st* Native() const { return m_context; }
    // Ties a new connection to a relay ("host:port" and what it is checked
    // for): it offers the session kept for that key, and sessions it receives
    // are kept for it.
    void Attach(ssl_st* connection, const std::string& relay);
    // Forgets what is kept for a relay (a failed resumption is not offered again).
    void Forget(const std::string& relay);
    // Whether a session is kept for a relay.
    bool HasSession(const std::string& relay);

    TTlsClientContext(const TTlsClientContext&) = delete;
    TTlsClientContext& operator=(const TTlsClientContext&) = delete;

private:
    TTlsClientContext();
    ~TTlsClientContext() = delete;
    static int KeepNewSession(ssl_st* connection, ssl_session_st* session);

    ssl_ctx_st* m_context = nullptr;
    // Guards m_sessions; held only to look up, replace or drop an entry.
    std::mutex m_sessionsLock;
    // One reference held per entry.
    std::map<std::string, ssl_session_st*> m_sessions;
};

}  // namespace tarnwix
