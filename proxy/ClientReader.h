// Reads a local client's protocol messages from an asio socket on the event
// loop, into a small buffer that keeps whatever follows the message at hand:
// a message may arrive in pieces, and a client may send its greeting and
// request, or its request and first data, at once.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnwix {

// Gives the length of the complete message at the front of a buffer, or 0
// while more bytes are needed.
using MessageMeasure = std::size_t (*)(std::string_view buffer);

// Takes the message at the front of buffer out of it: the whole message once
// measure finds it complete, the buffer as it stands once it holds cap bytes;
// nothing while more bytes are needed.
std::optional<std::string> TakeMessage(std::string& buffer, MessageMeasure measure, std::size_t cap);

class TClientReader {
public:
    using Measure = MessageMeasure;

    // pieceLimit: how long the first byte of a message, and then the rest of
    // it, may take.
    TClientReader(asio::ip::tcp::socket& client, std::chrono::milliseconds pieceLimit);
    TClientReader(const TClientReader&) = delete;
    TClientReader& operator=(const TClientReader&) = delete;

    // The next message. The first byte is awaited within the piece limit, the
    // rest within another piece limit and up to cap bytes. Returns what
    // arrived: empty when the client closed or stayed silent before sending
    // anything; the bytes so far, as they stand, when the client closed, the
    // time ran out or the cap was reached first.
    asio::awaitable<std::string> Next(Measure measure, std::size_t cap);

    // Bytes received after the last message; the reader is left empty.
    std::string TakeRest();

    // Waits until the client has closed its side or its socket failed (true)
    // or the wait is cancelled (false). What the client sends meanwhile is
    // kept, up to cap bytes in all, for TakeRest; beyond that it stays in the
    // socket, and its close is no longer seen.
    asio::awaitable<bool> UntilClosed(std::size_t cap);

private:
    // Reads what the client has sent, up to `most` bytes, waiting up to
    // limit: false when it closed, failed or stayed silent.
    asio::awaitable<bool> ReadMore(std::size_t most, std::chrono::steady_clock::duration limit);
    // One read of up to `most` bytes: their count; 0 with the error when the
    // client closed, the socket failed or the read was cancelled.
    asio::awaitable<std::size_t> ReadSome(std::size_t most, std::error_code& error);

    asio::ip::tcp::socket& m_client;
    const std::chrono::milliseconds m_pieceLimit;
    std::string m_buffer;
};

}  // namespace tarnwix
