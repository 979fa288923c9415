/*
 * Carries the relay session's bytes over one TCP socket, either as they are or through a TLS
 * session when one is passed in. Reads and writes are coroutines that hand errors back as values,
 * so the session's reader and writer loops decide what ends the connection. With TLS, received
 * bytes go into the TLS object and opened data comes out of it, while outgoing packets are sealed
 * into one record buffer before they are written.
 */
#include "channel/RelayStream.h"

#include <sys/uio.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/SocketHelpers.h"
#include "conn/TlsStream.h"

namespace tarnwix {

namespace {
// Completions yield the error code in a tuple instead of throwing it through the awaiting
// coroutine.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

TRelayStream::TRelayStream(const asio::any_io_executor& executor, int socket, std::shared_ptr<TTlsStream> tls)
    : m_socket(executor), m_tls(std::move(tls)) {
    std::error_code ec;
    m_socket.assign(asio::ip::tcp::v4(), socket, ec);
    // After a failed assign the socket object does not own the descriptor, so it is closed here;
    // the stream then stays unopened.
    if (ec) {
        ::close(socket);
        return;
    }
    m_socket.non_blocking(true, ec);
    m_socket.set_option(asio::ip::tcp::no_delay(true), ec);
    KeepUnsentShallow(socket);
}

TRelayStream::~TRelayStream() { Close(); }

void TRelayStream::Close() {
    std::error_code ec;
    if (m_socket.is_open()) m_socket.close(ec);
}

std::chrono::microseconds TRelayStream::RoundTrip() {
    return m_socket.is_open() ? SmoothedRoundTrip(m_socket.native_handle()) : std::chrono::microseconds(0);
}

std::string TRelayStream::PeerAddress() const {
    std::error_code ec;
    const auto peer = m_socket.remote_endpoint(ec);
    return ec ? std::string() : peer.address().to_string();
}

std::string TRelayStream::TlsFailure() const {
    const std::string failure = m_tls ? m_tls->Failure() : std::string();
    // The line names the relay, as every line of its TLS stream does.
    return failure.empty() ? failure : "relay " + m_tls->Relay() + ": " + failure;
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> TRelayStream::ReadSome(asio::mutable_buffer buffer) {
    if (!m_tls) co_return co_await m_socket.async_read_some(buffer, kTuple);
    for (;;) {
        // Opened bytes, or whole records, may wait inside the session already.
        const int opened = m_tls->Open(static_cast<char*>(buffer.data()), buffer.size());
        if (opened > 0) co_return std::make_tuple(std::error_code(), static_cast<std::size_t>(opened));
        // An end without a recorded failure becomes eof, which the session's reader does not
        // report unless it cuts a frame; a failure becomes protocol_error, whose text TlsFailure
        // supplies.
        if (opened < 0) {
            const bool failed = !m_tls->Failure().empty();
            co_return std::make_tuple(failed ? std::make_error_code(std::errc::protocol_error)
                                             : std::error_code(asio::error::eof),
                                      std::size_t{0});
        }
        const std::span<char> space = m_tls->ReceiveSpace();
        auto [ec, n] = co_await m_socket.async_read_some(asio::buffer(space.data(), space.size()), kTuple);
        if (ec) co_return std::make_tuple(ec, std::size_t{0});
        m_tls->Received(n);
    }
}

asio::awaitable<std::error_code> TRelayStream::Write(const std::vector<asio::const_buffer>& buffers) {
    if (!m_tls) {
        auto [ec, n] = co_await asio::async_write(m_socket, buffers, kTuple);
        co_return ec;
    }
    std::vector<iovec> pieces;
    pieces.reserve(buffers.size());
    for (const asio::const_buffer& b : buffers) pieces.push_back({const_cast<void*>(b.data()), b.size()});
    // async_write only refers to these bytes, so they must stay unchanged until it completes: one
    // write at a time.
    m_records.clear();
    if (!m_tls->Seal(pieces.data(), pieces.size(), m_records)) co_return std::make_error_code(std::errc::protocol_error);
    auto [ec, n] = co_await asio::async_write(m_socket, asio::buffer(m_records), kTuple);
    co_return ec;
}

asio::awaitable<void> TRelayStream::EndSending() {
    std::error_code ec;
    if (!m_tls) {
        // Without TLS, closing the sending half is the only end mark; receiving still works, so
        // the session can read until the relay closes.
        m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
        co_return;
    }
    // No FIN yet: a path between may take a FIN for the end of both ways.
    m_records.clear();
    if (m_tls->SealClose(m_records)) co_await asio::async_write(m_socket, asio::buffer(m_records), kTuple);
}

}  // namespace tarnwix
