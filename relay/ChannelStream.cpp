#include "relay/ChannelStream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <stdexcept>

namespace tarnwix::relay {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";
// AES-128 first: the cheapest per byte where the processor has AES instructions.
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
// One socket read takes up to this much.
constexpr size_t kReceiveChunk = 256 * 1024;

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
}  // namespace

ServerTlsContext::ServerTlsContext(const std::string& certFile, const std::string& keyFile)
    : m_context(SSL_CTX_new(TLS_server_method())) {
    if (!m_context) throw std::runtime_error("no TLS context");
    SSL_CTX_set_min_proto_version(m_context, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(m_context, kTls12Ciphers);
    SSL_CTX_set_ciphersuites(m_context, kTls13Suites);
    SSL_CTX_set_options(m_context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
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
    m_fromPeer = BIO_new(BIO_s_mem());
    m_toPeer = BIO_new(BIO_s_mem());
    if (!m_ssl || !m_fromPeer || !m_toPeer) throw std::runtime_error("no TLS session");
    // A memory BIO that runs dry asks for more rather than reporting an end.
    BIO_set_mem_eof_return(m_fromPeer, -1);
    SSL_set_bio(m_ssl, m_fromPeer, m_toPeer);
    SSL_set_accept_state(m_ssl);
    m_received.resize(kReceiveChunk);
}

ChannelStream::~ChannelStream() {
    if (m_ssl) SSL_free(m_ssl);
}

asio::awaitable<std::error_code> ChannelStream::ReceiveMore() {
    auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(m_received), kTuple);
    if (ec) co_return ec;
    BIO_write(m_fromPeer, m_received.data(), static_cast<int>(n));
    co_return std::error_code();
}

asio::awaitable<std::error_code> ChannelStream::SendProduced() {
    char* data = nullptr;
    const long length = BIO_get_mem_data(m_toPeer, &data);
    if (length <= 0) co_return std::error_code();
    // Taken out first: the reader may add to the BIO while this waits.
    m_sending.assign(data, static_cast<size_t>(length));
    (void)BIO_reset(m_toPeer);
    auto [ec, n] = co_await asio::async_write(m_socket, asio::buffer(m_sending), kTuple);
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

asio::awaitable<std::tuple<std::error_code, size_t>> ChannelStream::Write(
    const std::vector<asio::const_buffer>& buffers) {
    if (!m_ssl) co_return co_await asio::async_write(m_socket, buffers, kTuple);
    size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    m_staging.resize(total);
    size_t at = 0;
    for (const auto& b : buffers) {
        std::memcpy(m_staging.data() + at, b.data(), b.size());
        at += b.size();
    }
    if (total > 0 && SSL_write(m_ssl, m_staging.data(), static_cast<int>(total)) != static_cast<int>(total)) {
        ERR_clear_error();
        co_return std::tuple{TlsError(), size_t(0)};
    }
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
