/*
 * Splits a client's byte stream into messages: Next appends pieces to one buffer until the
 * caller's measure finds a whole message, and whatever follows it stays there for the following
 * Next or for TakeRest.
 */
#include "proxy/MessageReader.h"

#include "conn/TCommConn.h"

namespace tarnwix {

std::optional<std::string> TakeMessage(std::string& buffer, MessageMeasure measure, std::size_t cap) {
    const std::size_t n = measure(buffer);
    if (n == 0 && buffer.size() < cap) return std::nullopt;
    // At the cap the whole buffer goes, which can be more than cap bytes because pieces are
    // appended whole.
    const std::size_t take = n > 0 ? n : buffer.size();
    std::string message = buffer.substr(0, take);
    buffer.erase(0, take);
    return message;
}

TMessageReader::TMessageReader(TCommConn& client, std::chrono::milliseconds pieceLimit)
    : m_client(client), m_pieceLimit(pieceLimit) {}

bool TMessageReader::ReadMore(int timeoutMs) {
    std::string data;
    if (m_client.ReceiveText(data, timeoutMs) <= 0) return false;
    m_buffer += data;
    return true;
}

std::string TMessageReader::Next(Measure measure, std::size_t cap) {
    // A client that connects and sends nothing is not kept for ever: its
    // first byte gets the same time as the rest of a message.
    if (m_buffer.empty() && !ReadMore(static_cast<int>(m_pieceLimit.count()))) return {};
    // Set once per message, so a client that sends byte by byte cannot extend its time.
    const auto deadline = std::chrono::steady_clock::now() + m_pieceLimit;
    for (;;) {
        if (std::optional<std::string> message = TakeMessage(m_buffer, measure, cap)) return *message;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ReadMore(static_cast<int>(left.count()))) {
            // A failed read alone does not end the wait: while the client is connected and time is
            // left, the loop reads again.
            if (!m_client.Connected() || std::chrono::steady_clock::now() >= deadline) return TakeRest();
        }
    }
}

std::string TMessageReader::TakeRest() {
    std::string rest;
    rest.swap(m_buffer);
    return rest;
}

}  // namespace tarnwix
