// Reads a local client's protocol messages from a buffer that keeps whatever
// follows the message at hand: a message may arrive in pieces, and a client
// may send its greeting and request, or its request and first data, at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwix {

class TCommConn;

// Gives the length of the complete message at the front of a buffer, or 0
// while more bytes are needed.
using MessageMeasure = std::size_t (*)(std::string_view buffer);

// Takes the message at the front of buffer out of it: the whole message once
// measure finds it complete, the buffer as it stands once it holds cap bytes;
// nothing while more bytes are needed.
std::optional<std::string> TakeMessage(std::string& buffer, MessageMeasure measure, std::size_t cap);

class TMessageReader {
public:
    using Measure = MessageMeasure;

    // pieceLimit: how long the rest of a message that has begun may take.
    TMessageReader(TCommConn& client, std::chrono::milliseconds pieceLimit);

    // The next message. The first byte is awaited within the piece limit, the
    // rest within another piece limit and up to cap bytes. Returns what
    // arrived: empty when the client closed or stayed silent before sending
    // anything; the bytes so far,
    // as they stand, when the client closed, the time ran out or the cap was
    // reached first.
    std::string Next(Measure measure, std::size_t cap);

    // Bytes received after the last message; the reader is left empty.
    std::string TakeRest();

private:
    bool ReadMore(int timeoutMs);

    TCommConn& m_client;
    std::chrono::milliseconds m_pieceLimit;
    std::string m_buffer;
};

}  // namespace tarnwix
