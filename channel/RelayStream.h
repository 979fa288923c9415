// The bytes of one logged-in relay connection on the event loop: the TCP
// socket, or the TLS session on it that the connection's set-up negotiated.
// The session's reader and writer coroutines use it, one of each at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace tarnwix {

class TTlsStream;

class TRelayStream {
public:
    // socket: the connected socket, taken over; tls: its TLS session, with
    // whatever it has read already, or null for a plain connection.
    TRelayStream(const asio::any_io_executor& executor, int socket, std::shared_ptr<TTlsStream> tls);
    ~TRelayStream();
    TRelayStream(const TRelayStream&) = delete;
    TRelayStream& operator=(const TRelayStream&) = delete;

    // What has arrived, at least one byte: the count, or an error (eof for
    // the relay's end, or its TLS close).
    asio::awaitable<std::tuple<std::error_code, std::size_t>> ReadSome(asio::mutable_buffer buffer);
    // Writes all of the buffers, in order.
    asio::awaitable<std::error_code> Write(const std::vector<asio::const_buffer>& buffers);
    // Ends this side's sending after everything written: a TLS close, or the
    // socket's half-close for a plain connection. Reading goes on.
    asio::awaitable<void> EndSending();
    // Closes at once; a read or write under way ends with an error.
    void Close();
    bool IsOpen() const { return m_socket.is_open(); }
    asio::any_io_executor Executor() { return m_socket.get_executor(); }
    // The connection's smoothed round trip, as TCP measures it; 0 when unknown.
    std::chrono::microseconds RoundTrip();
    // The numeric address of the far end; empty when unknown.
    std::string PeerAddress() const;
    // Why the TLS stream failed, when it did ("relay host:port: ..."); empty
    // otherwise.
    std::string TlsFailure() const;

private:
    asio::ip::tcp::socket m_socket;
    std::shared_ptr<TTlsStream> m_tls;
    std::string m_records;  // sealed records for one write
};

}  // namespace tarnwix
