#pragma once
// The relay's reading side of a channel connection once the login is done:
// frames taken out of large reads. Headers and small frames come out of one
// buffer that each read fills with whatever has arrived, so a burst of small
// frames (an open request and the first request bytes behind it) costs one
// read instead of two per frame; what a large payload still lacks is read
// straight into the payload's own string, so bulk data is copied only once.
// A payload's head (its first byte: 0 for control, else the node id; with
// wide ids a wide frame's mark and id) is kept apart from the rest, so a
// node's data goes on to its target without being moved.
#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

namespace tarnwix::relay {

class ChannelStream;

// The head of a payload, as FrameHeadSize (relay/FrameCodec.h) says, or as
// much of it as the payload has.
struct FrameHead {
    std::array<char, 3> bytes{};
    size_t size = 0;
    uint8_t First() const { return uint8_t(bytes[0]); }
    std::string_view View() const { return {bytes.data(), size}; }
};

class FrameInput {
public:
    explicit FrameInput(ChannelStream& stream);
    FrameInput(const FrameInput&) = delete;
    FrameInput& operator=(const FrameInput&) = delete;

    // The next frame's payload length. An error here ends the connection
    // between frames (eof: the client closed it).
    asio::awaitable<std::error_code> ReadLength(size_t& length);
    // The payload of a frame of that length (at least 1): its head and the
    // rest. On error, received says how many payload bytes came.
    asio::awaitable<std::error_code> ReadPayload(size_t length, bool wideIds, FrameHead& head, std::string& rest,
                                                 size_t& received);

private:
    // Copies n bytes out of what has arrived, reading more as needed; returns
    // the error that cut it short and how many bytes it copied.
    asio::awaitable<std::tuple<std::error_code, size_t>> Take(char* into, size_t n);

    ChannelStream& m_stream;
    // The read buffer, held only while the client's bytes keep coming.
    std::unique_ptr<char[]> m_buffer;
    size_t m_begin = 0;  // the first byte not yet taken
    size_t m_end = 0;    // one past the last byte read
};

}  // namespace tarnwix::relay
