#include "relay/FrameInput.h"

#include <algorithm>
#include <asio/buffer.hpp>
#include <cstring>

#include "relay/ChannelStream.h"
#include "relay/FrameCodec.h"

namespace tarnwix::relay {

namespace {
// One read takes up to this much: a few whole frames, or one large one.
constexpr size_t kReadSize = 64 * 1024;
// What a payload still lacks beyond this is read straight into it rather
// than through the buffer.
constexpr size_t kStraightRead = 8 * 1024;
}  // namespace

FrameInput::FrameInput(ChannelStream& stream) : m_stream(stream) {}

asio::awaitable<std::tuple<std::error_code, size_t>> FrameInput::Take(char* into, size_t n) {
    size_t copied = 0;
    while (copied < n) {
        if (m_begin < m_end) {
            const size_t part = std::min(n - copied, m_end - m_begin);
            std::memcpy(into + copied, m_buffer.get() + m_begin, part);
            m_begin += part;
            copied += part;
            continue;
        }
        m_begin = m_end = 0;
        if (n - copied >= kStraightRead) {
            auto [ec, got] = co_await m_stream.Read(asio::buffer(into + copied, n - copied));
            co_return std::tuple{ec, copied + got};
        }
        if (!m_stream.HasInput()) {
            // An idle channel waits without a buffer: thousands of them
            // would otherwise hold a read's worth of memory each.
            m_buffer.reset();
            if (const std::error_code ec = co_await m_stream.WaitReadable()) co_return std::tuple{ec, copied};
        }
        if (!m_buffer) m_buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
        auto [ec, got] = co_await m_stream.ReadSome(asio::buffer(m_buffer.get(), kReadSize));
        if (ec) co_return std::tuple{ec, copied};
        m_end = got;
    }
    co_return std::tuple{std::error_code(), copied};
}

asio::awaitable<std::error_code> FrameInput::ReadLength(size_t& length) {
    unsigned char header[2];
    auto [ec, got] = co_await Take(reinterpret_cast<char*>(header), sizeof header);
    length = size_t(header[0]) | (size_t(header[1]) << 8);
    co_return ec;
}

asio::awaitable<std::error_code> FrameInput::ReadPayload(size_t length, bool wideIds, FrameHead& head,
                                                         std::string& rest, size_t& received) {
    auto [ec, got] = co_await Take(head.bytes.data(), 1);
    received = got;
    if (ec) co_return ec;
    head.size = std::min(FrameHeadSize(head.First(), wideIds), length);
    std::tie(ec, got) = co_await Take(head.bytes.data() + 1, head.size - 1);
    received += got;
    if (ec) co_return ec;
    rest.resize(length - head.size);
    std::tie(ec, got) = co_await Take(rest.data(), rest.size());
    received += got;
    co_return ec;
}

}  // namespace tarnwix::relay
