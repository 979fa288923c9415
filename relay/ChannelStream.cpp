#include "relay/ChannelStream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <stdexcept>

namespace tarnwix::relay {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20";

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
}  // namespace

ChannelStream::ChannelStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls)
    : m_plain(socket.get_executor()), m_context(std::move(tls)) {
    if (m_context)
        m_tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), *m_context);
    else
        m_plain = std::move(socket);
}

asio::awaitable<std::error_code> ChannelStream::Handshake(std::string& failure) {
    if (!m_tls) co_return std::error_code();
    auto [ec] = co_await m_tls->async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) {
        // A client that speaks no TLS at all shows as a bad record here.
        failure = ec.message().empty() ? "handshake failed" : ec.message();
    }
    co_return ec;
}

asio::awaitable<std::tuple<std::error_code, size_t>> ChannelStream::Read(asio::mutable_buffer buffer) {
    if (m_tls) co_return co_await asio::async_read(*m_tls, buffer, kTuple);
    co_return co_await asio::async_read(m_plain, buffer, kTuple);
}

asio::awaitable<std::tuple<std::error_code, size_t>> ChannelStream::Write(
    const std::vector<asio::const_buffer>& buffers) {
    if (!m_tls) co_return co_await asio::async_write(m_plain, buffers, kTuple);
    size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    m_staging.resize(total);
    size_t at = 0;
    for (const auto& b : buffers) {
        std::memcpy(m_staging.data() + at, b.data(), b.size());
        at += b.size();
    }
    co_return co_await asio::async_write(*m_tls, asio::buffer(m_staging), kTuple);
}

std::string ChannelStream::Description() const {
    if (!m_tls) return {};
    SSL* ssl = const_cast<asio::ssl::stream<asio::ip::tcp::socket>&>(*m_tls).native_handle();
    std::string text = std::string(SSL_get_version(ssl)) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    if (SSL_session_reused(ssl)) text += ", resumed";
    return text;
}

void ChannelStream::Close() {
    std::error_code ignored;
    Socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
}

std::shared_ptr<asio::ssl::context> MakeServerTlsContext(const std::string& certFile, const std::string& keyFile) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(native, kTls12Ciphers);
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    // Tickets carry the resumable state; the server keeps no cache to grow.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(native, 1);
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(native, certFile.c_str()) != 1)
        throw std::runtime_error(certFile + ": cannot use the certificate: " + OpenSslReason());
    if (SSL_CTX_use_PrivateKey_file(native, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error(keyFile + ": cannot use the key: " + OpenSslReason());
    if (SSL_CTX_check_private_key(native) != 1)
        throw std::runtime_error(keyFile + ": the key does not belong to the certificate in " + certFile);
    return context;
}

}  // namespace tarnwix::relay
