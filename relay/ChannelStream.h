#pragma once
// The byte stream of one channel connection on the relay side: the accepted
// TCP socket, or a TLS session on it for a listener with a certificate. The
// session reads and writes through this one interface either way.
//
// The TLS session works on memory buffers between it and the socket, so that
// the socket is read in large pieces and a batch of frames leaves in one
// write, whatever the size of TLS records.
#include <openssl/types.h>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace tarnwix::relay {

// The TLS settings of a relay listener: its certificate chain and key.
class ServerTlsContext {
public:
    // From PEM files: TLS 1.2 as the floor (forward-secret AEAD suites only),
    // session tickets so that a reconnecting client resumes. Throws
    // std::runtime_error with a line that names the file when they cannot be used.
    ServerTlsContext(const std::string& certFile, const std::string& keyFile);
    ~ServerTlsContext();
    ServerTlsContext(const ServerTlsContext&) = delete;
    ServerTlsContext& operator=(const ServerTlsContext&) = delete;
    SSL_CTX* Native() const { return m_context; }

private:
    SSL_CTX* m_context = nullptr;
};

class ChannelStream {
public:
    // tls: the listener's TLS settings, or null for a plain listener.
    ChannelStream(asio::ip::tcp::socket socket, std::shared_ptr<ServerTlsContext> tls);
    ~ChannelStream();
    ChannelStream(const ChannelStream&) = delete;
    ChannelStream& operator=(const ChannelStream&) = delete;

    bool Secure() const { return m_ssl != nullptr; }
    // The TCP socket below: addresses, options, the executor, closing.
    asio::ip::tcp::socket& Socket() { return m_socket; }
    asio::any_io_executor Executor() { return m_socket.get_executor(); }

    // The server side of the TLS handshake; no-op for a plain stream. On
    // failure the error, and in failure the reason in words.
    asio::awaitable<std::error_code> Handshake(std::string& failure);
    // Reads exactly the buffer's size. One reader at a time.
    asio::awaitable<std::tuple<std::error_code, size_t>> Read(asio::mutable_buffer buffer);
    // Reads what has arrived, at least one byte and at most the buffer's size.
    asio::awaitable<std::tuple<std::error_code, size_t>> ReadSome(asio::mutable_buffer buffer);
    // Writes every buffer, in order. One writer at a time (beside the reader).
    asio::awaitable<std::tuple<std::error_code, size_t>> Write(const std::vector<asio::const_buffer>& buffers);
    // A short TLS version and suite ("TLSv1.3 TLS_AES_128_GCM_SHA256, resumed"),
    // for the session's log line; empty for a plain stream.
    std::string Description() const;
    void Close();

private:
    // Feeds what the socket has (at least one byte) to the session.
    asio::awaitable<std::error_code> ReceiveMore();
    // Sends what the session has produced for the peer.
    asio::awaitable<std::error_code> SendProduced();

    asio::ip::tcp::socket m_socket;
    std::shared_ptr<ServerTlsContext> m_context;
    SSL* m_ssl = nullptr;
    BIO* m_fromPeer = nullptr;  // owned by m_ssl
    BIO* m_toPeer = nullptr;    // owned by m_ssl
    std::vector<char> m_received;  // one socket read
    std::vector<char> m_staging;   // a batch of frames, for one SSL_write
    std::string m_sending;         // TLS records on their way to the socket
};

}  // namespace tarnwix::relay
