#include "conn/TlsClientContext.h"

#include <openssl/ssl.h>

#include <stdexcept>

namespace tarnwix {

namespace {

// Where a connection keeps the relay it belongs to (a std::string it owns).
int RelayIndex() {
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void*, void* data, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(data); });
    return index;
}

// TLS 1.2 suites: ephemeral keys and authenticated encryption only. In TLS
// 1.3 every suite is of that kind; AES-128 first, the cheapest per byte where
// the processor has AES instructions.
constexpr const char* Tls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";
constexpr const char* Tls13Suites = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";

}  // namespace

TTlsClientContext& TTlsClientContext::Instance() {
    // Never destroyed: a connection that a static object still holds at exit
    // may yet hand it a session.
    static TTlsClientContext* const context = new TTlsClientContext;
    return *context;
}

TTlsClientContext::TTlsClientContext() : m_context(SSL_CTX_new(TLS_client_method())) {
    if (!m_context || SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(m_context, Tls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(m_context, Tls13Suites) != 1)
        throw std::runtime_error("TLS client context");
    // Without a trust store nothing but a pinned relay is accepted, which is
    // the safe way to fail.
    SSL_CTX_set_default_verify_paths(m_context);
    SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
    // Whole socket reads rather than a header and a body per record.
    SSL_CTX_set_read_ahead(m_context, 1);
    SSL_CTX_set_default_read_buffer_len(m_context, 256 * 1024);
    // A relay may close without a TLS close: the channel's own framing finds
    // a stream cut short, so this is an ordinary end, not an attack to report.
    SSL_CTX_set_options(m_context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(m_context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(m_context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(m_context, &TTlsClientContext::KeepNewSession);
    RelayIndex();
}

void TTlsClientContext::Attach(ssl_st* connection, const std::string& relay) {
    SSL_set_ex_data(connection, RelayIndex(), new std::string(relay));
    std::lock_guard lock(m_sessionsLock);
    auto it = m_sessions.find(relay);
    if (it != m_sessions.end()) SSL_set_session(connection, it->second);
}

void TTlsClientContext::Forget(const std::string& relay) {
    std::lock_guard lock(m_sessionsLock);
    auto it = m_sessions.find(relay);
    if (it == m_sessions.end()) return;
    SSL_SESSION_free(it->second);
    m_sessions.erase(it);
}

bool TTlsClientContext::HasSession(const std::string& relay) {
    std::lock_guard lock(m_sessionsLock);
    return m_sessions.count(relay) != 0;
}

int TTlsClientContext::KeepNewSession(ssl_st* connection, ssl_session_st* session) {
    const auto* relay = static_cast<const std::string*>(SSL_get_ex_data(connection, RelayIndex()));
    if (!relay) return 0;
    // A copy, not the connection's own session: OpenSSL marks that one as not
    // resumable when the connection is freed without a TLS close of ours, and
    // a relay that closes first (or a socket that fails) is no reason to pay
    // a full handshake on the reconnect.
    ssl_session_st* copy = SSL_SESSION_dup(session);
    if (!copy) return 0;
    TTlsClientContext& self = Instance();
    std::lock_guard lock(self.m_sessionsLock);
    ssl_session_st*& kept = self.m_sessions[*relay];
    if (kept) SSL_SESSION_free(kept);
    kept = copy;
    return 0;  // the reference passed in stays OpenSSL's to drop
}

}  // namespace tarnwix
