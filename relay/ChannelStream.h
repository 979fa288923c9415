#pragma once
// The byte stream of one channel connection on the relay side: the accepted
// TCP socket, or a TLS session on it for a listener with a certificate. The
// session reads and writes through this one interface either way.
//
// The TLS session reads the socket through a small BIO of ours, which serves
// its records out of one large socket read; what it produces for the peer is
// appended to one string that leaves in one write per batch of frames,
// whatever the size of TLS records. No buffer is cleared or moved per record.
#include <openssl/types.h>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

struct bio_method_st;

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
    // Whether something waits to be read at once (for TLS: in a record, in
    // the receive buffer or on the socket).
    bool HasInput();
    // Waits, holding no buffer, until the peer has sent something or the
    // reading has ended: an idle connection costs no read buffer.
    asio::awaitable<std::error_code> WaitReadable();
    // Writes every buffer, in order. One writer at a time (beside the reader).
    asio::awaitable<std::tuple<std::error_code, size_t>> Write(const std::vector<asio::const_buffer>& buffers);
    // A short TLS version and suite ("TLSv1.3 TLS_AES_128_GCM_SHA256, resumed"),
    // for the session's log line; empty for a plain stream.
    std::string Description() const;
    void Close();

private:
    // Waits until the socket has something for the session to read, or
    // returns how the socket's reading ended.
    asio::awaitable<std::error_code> ReceiveMore();
    // Sends what the session has produced for the peer.
    asio::awaitable<std::error_code> SendProduced();
    // Encrypts one piece of a batch (SSL_write); false when it failed.
    bool Encrypt(const char* data, size_t length);
    // The BIO's two callbacks: the session reads the socket without waiting,
    // and appends its records to m_produced.
    static int ReadSocket(BIO* bio, char* into, int length);
    // The BIO between the session and the socket: made once, never freed.
    static ::bio_method_st* SocketBioMethod();
    static int AppendProduced(BIO* bio, const char* data, int length);

    asio::ip::tcp::socket m_socket;
    std::shared_ptr<ServerTlsContext> m_context;
    SSL* m_ssl = nullptr;
    // How the socket's reading ended under the session (an end or an error);
    // clear while it goes on.
    std::error_code m_readEnd;
    // One large socket read that the session takes its records out of; held
    // only while the peer's bytes keep coming.
    std::unique_ptr<char[]> m_wire;
    size_t m_wireBegin = 0;
    size_t m_wireEnd = 0;
    std::vector<char> m_staging;  // small frames of a batch, for one SSL_write
    std::string m_produced;       // TLS records the session has produced
    std::string m_sending;        // TLS records on their way to the socket
};

}  // namespace tarnwix::relay
