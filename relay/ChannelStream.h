#pragma once
// The byte stream of one channel connection on the relay side: the accepted
// TCP socket, or a TLS session on it for a listener with a certificate. The
// session reads and writes through this one interface either way.
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace tarnwix::relay {

class ChannelStream {
public:
    // tls: the listener's TLS context, or null for a plain listener.
    ChannelStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls);

    bool Secure() const { return m_tls != nullptr; }
    // The TCP socket below: addresses, options, the executor, closing.
    asio::ip::tcp::socket& Socket() { return m_tls ? m_tls->next_layer() : m_plain; }
    asio::any_io_executor Executor() { return Socket().get_executor(); }

    // The server side of the TLS handshake; no-op for a plain stream. On
    // failure the error and, in failure, the reason in words.
    asio::awaitable<std::error_code> Handshake(std::string& failure);
    // Reads exactly the buffer's size.
    asio::awaitable<std::tuple<std::error_code, size_t>> Read(asio::mutable_buffer buffer);
    // Writes every buffer, in order.
    asio::awaitable<std::tuple<std::error_code, size_t>> Write(const std::vector<asio::const_buffer>& buffers);
    // A short TLS version and suite ("TLSv1.3 TLS_AES_128_GCM_SHA256, resumed"),
    // for the session's log line; empty for a plain stream.
    std::string Description() const;
    void Close();

private:
    asio::ip::tcp::socket m_plain;
    std::shared_ptr<asio::ssl::context> m_context;
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> m_tls;
    // TLS writes go out from one buffer: one record per 16 KiB rather than
    // one per frame.
    std::vector<char> m_staging;
};

// The TLS context of a relay listener: the certificate chain and key from PEM
// files, TLS 1.2 as the floor (forward-secret AEAD suites only), session
// tickets so that a reconnecting client resumes. Throws std::runtime_error
// with a line that names the file when they cannot be used.
std::shared_ptr<asio::ssl::context> MakeServerTlsContext(const std::string& certFile, const std::string& keyFile);

}  // namespace tarnwix::relay
