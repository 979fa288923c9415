/*
 * Takes a connected socket through a TLS client handshake within a time limit and decides whether
 * the peer is the expected relay. Handshake sets the name or pin rules on a new SSL object, drives
 * SSL_connect on a non-blocking socket with poll, then records what was negotiated and compares
 * the pin. A failed SSL_connect goes through ClassifyFailure, which turns OpenSSL's state into one
 * of the program's codes, and Fail keeps the matching text for Failure(). Info() has its values
 * only once the handshake loop has ended in success.
 */
#include "conn/TlsSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/ErrorCodes.h"
#include "conn/SigPipeGuard.h"
#include "conn/TlsClientContext.h"

namespace tarnwix {

namespace {

using Clock = std::chrono::steady_clock;

bool IsAddressLiteral(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// With a pin the key alone is the relay's identity: whatever authority signed
// the certificate (usually none: it is self-signed), the handshake goes on
// and the pin is compared before a byte of the channel is sent.
int AcceptForPinCheck(int, X509_STORE_CTX*) { return 1; }

// "CN=relay.example.org,O=Provider": the usual one-line form of a name.
std::string OneLineName(const X509_NAME* name) {
    if (!name) return {};
    BIO* out = BIO_new(BIO_s_mem());
    if (!out) return {};
    // Clearing the MSB flag leaves bytes above 127 as they are, so a UTF-8 name stays readable
    // instead of turning into \xx escapes.
    X509_NAME_print_ex(out, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    // data points into the BIO's own memory and has no terminating zero, so it is copied by length
    // before the BIO is freed.
    std::string line(data ? data : "", length > 0 ? static_cast<std::size_t>(length) : 0);
    BIO_free(out);
    return line;
}

// The first queued OpenSSL error as text ("wrong version number"); empties the queue.
std::string TakeOpenSslError(unsigned long& reasonCode) {
    // The code handed back is the whole packed value, library and reason together; ClassifyFailure
    // needs both parts.
    reasonCode = ERR_peek_error();
    std::string text;
    if (reasonCode != 0) {
        const char* reason = ERR_reason_error_string(reasonCode);
        text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(reasonCode));
    }
    ERR_clear_error();
    return text;
}

}  // namespace

TTlsSession::TTlsSession(int socket, TRelayTrust trust, int relayPort)
    : m_socket(socket), m_trust(std::move(trust)), m_relayPort(relayPort) {}

TTlsSession::~TTlsSession() {
    // SSL_set_fd leaves ownership of the descriptor with the caller, so SSL_free does not close it
    // and the next line must.
    if (m_ssl) SSL_free(m_ssl);
    if (m_socket >= 0) ::close(m_socket);
}

void TTlsSession::CloseSocket() {
    if (m_socket >= 0) ::close(m_socket);
    // With -1 here the destructor does not close the number again, which the system may have given
    // to another file by then.
    m_socket = -1;
}

std::string TTlsSession::Relay() const { return m_trust.Host() + ":" + std::to_string(m_relayPort); }

std::string TTlsSession::SessionKey() const {
    // The pin or the checked name is part of the key: after a pin change the relay's sessions are
    // looked up under a different key, and those of the old pin are not found.
    return Relay() + (m_trust.Tls().pin.empty() ? " as " + m_trust.CheckedName() : " pinned " + m_trust.Tls().pin);
}

int TTlsSession::Fail(int code, std::string text) {
    m_failure = std::move(text);
    return code;
}

int TTlsSession::Handshake(int limitMs, int stopFd) {
    const TSigPipeGuard noSigPipe;
    // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work could
    // make a mere "want read" look like a failure.
    ERR_clear_error();
    TTlsClientContext& context = TTlsClientContext::Instance();
    m_ssl = SSL_new(context.Native());
    if (!m_ssl || SSL_set_fd(m_ssl, m_socket) != 1) return Fail(code::TlsHandshakeFailed, "no TLS session object");
    ::fcntl(m_socket, F_SETFL, ::fcntl(m_socket, F_GETFL) | O_NONBLOCK);

    const TRelayTls& tls = m_trust.Tls();
    const std::string& name = m_trust.CheckedName();
    const bool literal = IsAddressLiteral(name);
    // The name goes out so that a relay serving several names shows the right
    // certificate; an address is never sent as a name.
    if (!literal) SSL_set_tlsext_host_name(m_ssl, name.c_str());
    if (!tls.pin.empty()) {
        SSL_set_verify(m_ssl, SSL_VERIFY_PEER, AcceptForPinCheck);
    } else if (literal) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), name.c_str());
    } else {
        // A wildcard must fill its whole label: "*.example.org" can match, "re*.example.org"
        // cannot.
        SSL_set_hostflags(m_ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(m_ssl, name.c_str());
    }
    context.Attach(m_ssl, SessionKey());

    // One deadline covers all rounds: with a limit of 5000 ms and 1200 ms used, the next poll
    // waits at most 3800 ms.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        const int result = SSL_connect(m_ssl);
        if (result == 1) break;
        const int error = SSL_get_error(m_ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return ClassifyFailure(error);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Fail(code::TlsHandshakeFailed,
                        "no TLS handshake within " + std::to_string(limitMs) + " ms");
        // The session may need to write while connecting, so the event follows what SSL_connect
        // asked for; waiting for the wrong one could sleep until the deadline.
        pollfd fds[2] = {{m_socket, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0},
                         {stopFd, POLLIN, 0}};
        const int ready = ::poll(fds, stopFd >= 0 ? 2 : 1, static_cast<int>(left));
        // A timeout or an interrupting signal is no error here: the loop tries SSL_connect once
        // more and then checks the time left.
        if (ready < 0 && errno != EINTR) return Fail(SaveSocketErrno(), "TLS handshake: poll");
        if (ready > 0 && stopFd >= 0 && fds[1].revents != 0)
            return Fail(code::WsaInterrupted, "the TLS handshake was given up");
    }

    // A get0 call lends the certificate without adding a reference, so it must not be freed here.
    X509* certificate = SSL_get0_peer_certificate(m_ssl);
    m_info.version = SSL_get_version(m_ssl);
    m_info.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(m_ssl));
    m_info.subject = certificate ? OneLineName(X509_get_subject_name(certificate)) : std::string();
    m_info.keyPin = KeyPinOf(certificate);
    m_info.resumed = SSL_session_reused(m_ssl) == 1;
    // This comparison has to stay ahead of the return of 0, since with a pin the verify callback
    // has accepted whatever certificate was shown.
    if (!tls.pin.empty()) {
        if (!IsKeyPinText(tls.pin))
            return Fail(code::TlsPinMismatch, "the relay entry's pin \"" + tls.pin + "\" is not a key pin");
        if (m_info.keyPin != tls.pin) {
            // A resumed session proves the key of its first handshake; a
            // mismatch is never resumed again.
            context.Forget(SessionKey());
            return Fail(code::TlsPinMismatch, "the relay shows the key " + m_info.keyPin + ", not " + tls.pin);
        }
        m_info.pinChecked = true;
    }
    return 0;
}

int TTlsSession::ClassifyFailure(int sslError) {
    unsigned long reasonCode = 0;
    const std::string reason = TakeOpenSslError(reasonCode);
    const long verify = SSL_get_verify_result(m_ssl);
    // With a pin the verify result can still hold an error that the callback passed over, such as
    // a self-signed certificate; it did not cause this failure and is ignored.
    if (verify != X509_V_OK && m_trust.Tls().pin.empty()) {
        const std::string why = m_trust.Explanation();
        const std::string text = std::string("certificate check: ") + X509_verify_cert_error_string(verify) +
                                 (why.empty() ? "" : " (" + why + ")");
        switch (verify) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: return Fail(code::TlsNameMismatch, text);
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID: return Fail(code::TlsExpired, text);
        default: return Fail(code::TlsNotTrusted, text);
        }
    }
    // Reason numbers are unique only within one OpenSSL library, so the library is compared before
    // the reason.
    if (ERR_GET_LIB(reasonCode) == ERR_LIB_SSL) {
        const int why = ERR_GET_REASON(reasonCode);
        if (why == SSL_R_UNSUPPORTED_PROTOCOL || why == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION ||
            why == SSL_R_NO_PROTOCOLS_AVAILABLE)
            return Fail(code::TlsNoCommonVersion, "TLS handshake: " + reason);
        if (why == SSL_R_WRONG_VERSION_NUMBER || why == SSL_R_PACKET_LENGTH_TOO_LONG ||
            why == SSL_R_RECORD_LENGTH_MISMATCH)
            return Fail(code::TlsHandshakeFailed, "the relay does not answer in TLS (" + reason + ")");
    }
    if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN || reason.empty())
        return Fail(code::TlsHandshakeFailed, "the relay closed the connection during the TLS handshake");
    return Fail(code::TlsHandshakeFailed, "TLS handshake: " + reason);
}

}  // namespace tarnwix
