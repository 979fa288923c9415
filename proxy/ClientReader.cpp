#include "proxy/ClientReader.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/WithinTime.h"

namespace tarnwix {

std::optional<std::string> TakeMessage(std::string& buffer, MessageMeasure measure, std::size_t cap) {
    const std::size_t n = measure(buffer);
    if (n == 0 && buffer.size() < cap) return std::nullopt;
    const std::size_t take = n > 0 ? n : buffer.size();
    std::string message = buffer.substr(0, take);
    buffer.erase(0, take);
    return message;
}

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// One read takes at most this much: handshake messages are small, and what
// follows them is the pump's to read.
constexpr std::size_t kReadChunk = 4096;
}  // namespace

TClientReader::TClientReader(asio::ip::tcp::socket& client, std::chrono::milliseconds pieceLimit)
    : m_client(client), m_pieceLimit(pieceLimit) {}

asio::awaitable<std::size_t> TClientReader::ReadSome(std::size_t most, std::error_code& error) {
    const std::size_t had = m_buffer.size();
    m_buffer.resize(had + std::min(most, kReadChunk));
    auto [readError, n] =
        co_await m_client.async_read_some(asio::buffer(m_buffer.data() + had, m_buffer.size() - had), kTuple);
    error = readError;
    if (error) n = 0;
    m_buffer.resize(had + n);
    co_return n;
}

asio::awaitable<bool> TClientReader::ReadMore(std::size_t most, std::chrono::steady_clock::duration limit) {
    if (limit <= std::chrono::steady_clock::duration::zero()) co_return false;
    std::error_code error;
    const std::optional<std::size_t> n = co_await WithinTime(ReadSome(most, error), limit);
    co_return n&&* n > 0;
}

asio::awaitable<std::string> TClientReader::Next(Measure measure, std::size_t cap) {
    // A client that connects and sends nothing is not kept for ever: its
    // first byte gets the same time as the rest of a message.
    if (m_buffer.empty() && !co_await ReadMore(cap, m_pieceLimit)) co_return std::string();
    const auto deadline = std::chrono::steady_clock::now() + m_pieceLimit;
    for (;;) {
        if (std::optional<std::string> message = TakeMessage(m_buffer, measure, cap)) co_return std::move(*message);
        if (!co_await ReadMore(cap - m_buffer.size(), deadline - std::chrono::steady_clock::now()))
            co_return TakeRest();
    }
}

std::string TClientReader::TakeRest() {
    std::string rest;
    rest.swap(m_buffer);
    return rest;
}

asio::awaitable<bool> TClientReader::UntilClosed(std::size_t cap) {
    while (m_buffer.size() < cap) {
        std::error_code error;
        if (co_await ReadSome(cap - m_buffer.size(), error) == 0) co_return error != asio::error::operation_aborted;
    }
    // Full: its end cannot be seen without taking more of its bytes, so the
    // wait goes on until it is cancelled.
    asio::steady_timer never(m_client.get_executor(), asio::steady_timer::time_point::max());
    co_await never.async_wait(kTuple);
    co_return false;
}

}  // namespace tarnwix
