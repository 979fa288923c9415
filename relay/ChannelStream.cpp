#include "relay/ChannelStream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarnwix::relay {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";
// AES-128 first: the cheapest per byte where the processor has AES instructions.
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
// One socket read under the session takes up to this much.
constexpr size_t kReceiveChunk = 256 * 1024;
// Frames of a batch smaller than this are gathered for one SSL_write; larger
// ones are encrypted where they lie.
constexpr size_t kGatherBelow = 4096;

std::string OpenSslReason() {
    const unsigned long error = ERR_peek_last_error();
    std::string text;
    if (error != 0) {
        const char* reason = ERR_reason_error_string(error);
        text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(error));
    }
    ERR_clear_error();
    return text;
}

std::error_code TlsError() { return std::make_error_code(std::errc::protocol_error); }

long BioControl(BIO*, int command, long, void*) {
    // The session flushes after each handshake flight; nothing is held here.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}
}  // namespace

::bio_method_st* ChannelStream::SocketBioMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "channel socket");
        if (!m) throw std::runtime_error("no TLS socket BIO");
        BIO_meth_set_read(m, &ChannelStream::ReadSocket);
        BIO_meth_set_write(m, &ChannelStream::AppendProduced);
        BIO_meth_set_ctrl(m, &BioControl);
        return m;
    }();
    return method;
}

ServerTlsContext::ServerTlsContext(const std::string& certFile, const std::string& keyFile)
    : m_context(SSL_CTX_new(TLS_server_method())) {
    if (!m_context) throw std::runtime_error("no TLS context");
    SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(m_context, kTls12Ciphers);
    SSL_CTX_set_ciphersuites(m_context, kTls13Suites);
    SSL_CTX_set_options(m_context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    // OpenSSL's own record buffers are freed while a connection is idle.
    SSL_CTX_set_mode(m_context, SSL_MODE_RELEASE_BUFFERS);
    // Tickets carry the resumable state; the server keeps no cache to grow.
    SSL_CTX_set_session_cache_mode(m_context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(m_context, 1);
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(m_context, certFile.c_str()) != 1) {
        const std::string why = OpenSslReason();
        SSL_CTX_free(m_context);
        throw std::runtime_error(certFile + ": cannot use the certificate: " + why);
    }
    if (SSL_CTX_use_PrivateKey_file(m_context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        const std::string why = OpenSslReason();
        SSL_CTX_free(m_context);
        throw std::runtime_error(keyFile + ": cannot use the key: " + why);
    }
    if (SSL_CTX_check_private_key(m_context) != 1) {
        ERR_clear_error();
        SSL_CTX_free(m_context);
        throw std::runtime_error(keyFile + ": the key does not belong to the certificate in " + certFile);
    }
}

ServerTlsContext::~ServerTlsContext() { SSL_CTX_free(m_context); }

ChannelStream::ChannelStream(asio::ip::tcp::socket socket, std::shared_ptr<ServerTlsContext> tls)
    : m_socket(std::move(socket)), m_context(std::move(tls)) {
    if (!m_context) return;
    m_ssl = SSL_new(m_context->Native());
    BIO* bio = BIO_new(SocketBioMethod());
    if (!m_ssl || !bio) {
        BIO_free(bio);
        throw std::runtime_error("no TLS session");
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(m_ssl, bio, bio);  // one reference, owned by m_ssl
    // No reading ahead: OpenSSL would move what it read beyond each record
    // to the front of its buffer before the next one. It asks for a header
    // and a body per record instead, and ReadSocket serves both out of one
    // large socket read.
    SSL_set_accept_state(m_ssl);
    // The session's reads of the socket must never block the thread.
    std::error_code ignored;
    m_socket.native_non_blocking(true, ignored);
}

ChannelStream::~ChannelStream() {
    if (m_ssl) SSL_free(m_ssl);
}

int ChannelStream::ReadSocket(BIO* bio, char* into, int length) {
    auto* self = static_cast<ChannelStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (self->m_wireBegin == self->m_wireEnd) {
        self->m_wireBegin = self->m_wireEnd = 0;
        if (!self->m_wire) self->m_wire = std::make_unique_for_overwrite<char[]>(kReceiveChunk);
        const ssize_t got = ::recv(self->m_socket.native_handle(), self->m_wire.get(), kReceiveChunk, 0);
        if (got <= 0) {
            // Nothing has come: the connection is idle, and an idle one
            // keeps no receive buffer.
            self->m_wire.reset();
            // The session is told to try again later; ReceiveMore then tells
            // the end or the error, or waits for the socket.
            if (got == 0) {
                self->m_readEnd = asio::error::eof;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                self->m_readEnd = std::error_code(errno, asio::error::get_system_category());
            }
            BIO_set_retry_read(bio);
            return -1;
        }
        self->m_wireEnd = static_cast<size_t>(got);
    }
    const size_t part = std::min(static_cast<size_t>(length), self->m_wireEnd - self->m_wireBegin);
    std::memcpy(into, self->m_wire.get() + self->m_wireBegin, part);
    self->m_wireBegin += part;
    return static_cast<int>(part);
}

int ChannelStream::AppendProduced(BIO* bio, const char* data, int length) {
    auto* self = static_cast<ChannelStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    self->m_produced.append(data, static_cast<size_t>(length));
    return length;
}

asio::awaitable<std::error_code> ChannelStream::ReceiveMore() {
    if (m_readEnd) co_return m_readEnd;
    auto [ec] = co_await m_socket.async_wait(asio::socket_base::wait_read, kTuple);
    co_return ec;
}

bool ChannelStream::HasInput() {
    if (m_ssl && (SSL_pending(m_ssl) > 0 || m_wireBegin < m_wireEnd)) return true;
    std::error_code ec;
    // An error or the peer's end is news for the reader too.
    return m_socket.available(ec) > 0 || ec;
}

asio::awaitable<std::error_code> ChannelStream::WaitReadable() {
    if (m_readEnd) co_return m_readEnd;
    auto [ec] = co_await m_socket.async_wait(asio::socket_base::wait_read, kTuple);
    co_return ec;
}

asio::awaitable<std::error_code> ChannelStream::SendProduced() {
    if (m_produced.empty()) co_return std::error_code();
    // Taken out first: the reader may produce more while this waits.
    m_sending.swap(m_produced);
    auto [ec, n] = co_await asio::async_write(m_socket, asio::buffer(m_sending), kTuple);
    m_sending.clear();
    co_return ec;
}

asio::awaitable<std::error_code> ChannelStream::Handshake(std::string& failure) {
    if (!m_ssl) co_return std::error_code();
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(m_ssl);
        const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, result);
        // Whatever the handshake produced goes out, a failure's alert included.
        const std::error_code sent = co_await SendProduced();
        if (result == 1) co_return sent;
        if (error != SSL_ERROR_WANT_READ) {
            const std::string reason = OpenSslReason();
            failure = reason.empty() ? "the client ended the handshake" : reason;
            co_return TlsError();
        }
        if (sent) {
            failure = sent.message();
            co_return sent;
        }
        if (const std::error_code ec = co_await ReceiveMore()) {
            failure = ec == asio::error::eof ? "the client closed the connection" : ec.message();
            co_return ec;
        }
    }
}

asio::awaitable<std::tuple<std::error_code, size_t>> ChannelStream::Read(asio::mutable_buffer buffer) {
    if (!m_ssl) co_return co_await asio::async_read(m_socket, buffer, kTuple);
    char* into = static_cast<char*>(buffer.data());
    size_t filled = 0;
    while (filled < buffer.size()) {
        const int got = SSL_read(m_ssl, into + filled, static_cast<int>(buffer.size() - filled));
        if (got > 0) {
            filled += static_cast<size_t>(got);
            continue;
        }
        const int error = SSL_get_error(m_ssl, got);
        if (error == SSL_ERROR_ZERO_RETURN) co_return std::tuple{asio::error::make_error_code(asio::error::eof), filled};
        if (error != SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            co_return std::tuple{TlsError(), filled};
        }
        if (const std::error_code ec = co_await ReceiveMore()) co_return std::tuple{ec, filled};
    }
    co_return std::tuple{std::error_code(), filled};
}

asio::awaitable<std::tuple<std::error_code, size_t>> ChannelStream::ReadSome(asio::mutable_buffer buffer) {
    if (!m_ssl) co_return co_await m_socket.async_read_some(buffer, kTuple);
    for (;;) {
        const int got = SSL_read(m_ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (got > 0) co_return std::tuple{std::error_code(), static_cast<size_t>(got)};
        const int error = SSL_get_error(m_ssl, got);
        if (error == SSL_ERROR_ZERO_RETURN) co_return std::tuple{asio::error::make_error_code(asio::error::eof), size_t(0)};
        if (error != SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            co_return std::tuple{TlsError(), size_t(0)};
        }
        if (const std::error_code ec = co_await ReceiveMore()) co_return std::tuple{ec, size_t(0)};
    }
}

bool ChannelStream::Encrypt(const char* data, size_t length) {
    if (length == 0) return true;
    if (SSL_write(m_ssl, data, static_cast<int>(length)) == static_cast<int>(length)) return true;
    ERR_clear_error();
    return false;
}

asio::awaitable<std::tuple<std::error_code, size_t>> ChannelStream::Write(
    const std::vector<asio::const_buffer>& buffers) {
    if (!m_ssl) co_return co_await asio::async_write(m_socket, buffers, kTuple);
    // Small frames are gathered into records of several; a large one is
    // encrypted where it lies, after what was gathered before it.
    size_t total = 0;
    m_staging.clear();
    bool encrypted = true;
    for (const auto& b : buffers) {
        const char* data = static_cast<const char*>(b.data());
        total += b.size();
        if (b.size() < kGatherBelow) {
            m_staging.insert(m_staging.end(), data, data + b.size());
            continue;
        }
        encrypted = encrypted && Encrypt(m_staging.data(), m_staging.size()) && Encrypt(data, b.size());
        m_staging.clear();
    }
    encrypted = encrypted && Encrypt(m_staging.data(), m_staging.size());
    if (!encrypted) co_return std::tuple{TlsError(), size_t(0)};
    const std::error_code ec = co_await SendProduced();
    co_return std::tuple{ec, ec ? size_t(0) : total};
}

std::string ChannelStream::Description() const {
    if (!m_ssl) return {};
    std::string text = std::string(SSL_get_version(m_ssl)) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(m_ssl));
    if (SSL_session_reused(m_ssl)) text += ", resumed";
    return text;
}

void ChannelStream::Close() {
    std::error_code ignored;
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

}  // namespace tarnwix::relay
