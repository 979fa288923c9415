#include "channel/ChannelNode.h"

#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <span>
#include <vector>

#include "channel/RelaySession.h"
#include "common/ErrorCodes.h"
#include "common/ErrorLog.h"
#include "common/MessageTable.h"
#include "common/SocketHelpers.h"
#include "common/WithinTime.h"

namespace tarnwix {

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxPiecesPerWrite = 16;
using Clock = std::chrono::steady_clock;
}  // namespace

TChannelNode::TChannelNode(std::shared_ptr<TRelaySession> session, wire::NodeId id, std::uint8_t kind, TNodeTerms terms)
    : m_session(std::move(session)),
      m_id(id),
      m_kind(kind),
      m_terms(terms),
      m_credit(terms.peerWindow),
      m_changed(m_session->Executor()) {
    if (terms.windowed)
        m_receive.emplace(terms.ownWindow, terms.ownLargest, terms.ownLargest > 0 ? &m_session->Windows() : nullptr,
                          Clock::now());
}

TChannelNode::~TChannelNode() {
    Close();
    if (m_inboxBytes > 0) m_session->Held(-static_cast<std::int64_t>(m_inboxBytes));
}

void TChannelNode::Step(TNodeEvent event) {
    const TNodeStep step = NextNodeState(m_state, event);
    m_state = step.next;
    if (step.sendClose) m_session->NodeClosed(*this, true);
}

void TChannelNode::Close() {
    if (m_lost) return;
    if (m_state == TNodeState::CloseSent || m_state == TNodeState::Closed) return;
    Step(TNodeEvent::LocalClose);
    Wake();
}

// ---- from the session ---------------------------------------------------------

void TChannelNode::OnOpenResult(std::int32_t code, std::string host, std::uint16_t port) {
    if (m_answered) {
        // A status of an open node: the target reset its connection, and the
        // client's is reset in turn once what came before has gone to it.
        if (code != 0) {
            m_targetReset = true;
            Wake();
        }
        return;
    }
    m_answered = true;
    m_openCode = code;
    if (code == 0) {
        m_boundHost = std::move(host);
        m_boundPort = port;
        Step(TNodeEvent::OpenAccepted);
    } else {
        Step(TNodeEvent::OpenRefused);
    }
    Wake();
}

void TChannelNode::OnData(std::string_view data) {
    // Data behind the relay's close is late: nothing passes the close.
    if (m_relayClosed) return;
    if (!m_answered) {
        // Data where the open result belongs: the open fails.
        m_answered = true;
        m_answeredByFrame = true;
        m_openCode = code::InvalidData;
    }
    Step(TNodeEvent::DataReceived);
    if (m_client && !m_writing && m_inbox.empty() && !m_lost) {
        // Whatever the socket takes now goes without a copy or a wake-up;
        // a failure is left for the pump's write to find.
        const ssize_t sent = ::send(m_client->native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            m_bytesReceived += static_cast<std::size_t>(sent);
            Taken(static_cast<std::size_t>(sent));
        }
        if (data.empty()) return;
    }
    m_inboxBytes += data.size();
    m_session->Held(static_cast<std::int64_t>(data.size()));
    m_inbox.emplace_back(data);
    Wake();
}

void TChannelNode::OnGrant(std::uint32_t bytes) {
    m_credit += bytes;
    Wake();
}

void TChannelNode::OnEndOfData() {
    m_relayEnded = true;
    Wake();
}

void TChannelNode::OnClose() {
    if (!m_answered) {
        m_answered = true;
        m_answeredByFrame = true;
        m_openCode = code::ConnectionClosed;
    }
    m_relayClosed = true;
    // The relay takes no more data of the node.
    m_session->DropQueuedData(*this);
    Step(TNodeEvent::CloseReceived);
    Wake();
}

void TChannelNode::OnConnectionLost() {
    m_lost = true;
    m_state = TNodeState::Closed;
    Wake();
}

// ---- for the local service ------------------------------------------------------

asio::awaitable<int> TChannelNode::AwaitOpen(std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    const auto deadline = Clock::now() + limit;
    while (!m_answered && !m_lost && Clock::now() < deadline)
        co_await WithinTime(m_changed.Wait(), deadline - Clock::now());
    if (!m_answered) co_return m_lost ? code::ConnectionClosed : code::ConnectTimeout;
    if (m_answeredByFrame) {
        // The relay broke the open's rules: the node's own failure, raised
        // past the service's handshake as it always was.
        m_answeredByFrame = false;
        if (m_openCode == code::ConnectionClosed) ErrorCount.fetch_add(1);
        RaiseCodeError(this, m_openCode, MessageText(entry::ConnectFailure));
    }
    co_return m_openCode;
}

asio::awaitable<bool> TChannelNode::Send(std::string_view data) {
    auto self = shared_from_this();
    while (!data.empty()) {
        if (m_terms.windowed) {
            while (m_credit <= 0 && m_state == TNodeState::Open && !m_lost) co_await m_changed.Wait();
        }
        if (m_state != TNodeState::Open || m_lost) co_return false;
        std::size_t piece = data.size();
        if (m_terms.windowed) piece = std::min<std::size_t>(piece, static_cast<std::size_t>(m_credit));
        m_credit -= static_cast<std::int64_t>(piece);
        if (!co_await m_session->SendData(*this, data.substr(0, piece))) co_return false;
        m_bytesSent += piece;
        data.remove_prefix(piece);
    }
    co_return true;
}

asio::awaitable<std::optional<std::string>> TChannelNode::Receive(std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    const auto deadline = Clock::now() + limit;
    while (m_inbox.empty() && !m_relayClosed && !m_lost && Clock::now() < deadline)
        co_await WithinTime(m_changed.Wait(), deadline - Clock::now());
    if (m_inbox.empty()) co_return std::nullopt;
    std::string data = std::move(m_inbox.front());
    m_inbox.pop_front();
    m_inboxBytes -= data.size();
    m_session->Held(-static_cast<std::int64_t>(data.size()));
    m_bytesReceived += data.size();
    Taken(data.size());
    co_return data;
}

void TChannelNode::Taken(std::size_t bytes) {
    if (!m_receive || m_state != TNodeState::Open || m_lost) return;
    // A client that leaves data waiting (here, or unsent in its socket once
    // its own receive buffer is full) does not need a larger window.
    std::size_t waiting = m_inboxBytes;
    if (m_client) waiting += UnsentBytes(m_client->native_handle());
    const bool backlogged = waiting >= m_receive->Size() / 4;
    const std::uint32_t grant = m_receive->Taken(bytes, Clock::now(), m_session->RoundTrip(), backlogged);
    if (grant > 0) m_session->SendControl(wire::EncodeGrant(m_id, grant));
}

// ---- the pump ---------------------------------------------------------------------

asio::awaitable<void> TChannelNode::Pump(asio::ip::tcp::socket& client) {
    auto self = shared_from_this();
    std::error_code ec;
    // Reads of the client return at once when it has sent nothing.
    client.non_blocking(true, ec);
    m_client = &client;
    try {
        co_await UntilEitherEnds(RelayToClient(client), ClientToRelay(client));
    } catch (const std::system_error&) {
        // A socket failure ends the node like its client's end.
    }
    m_client = nullptr;
    m_writing = false;
    if (m_lost || m_targetReset) {
        // A reset, so that the client sees an error rather than an end.
        client.set_option(asio::socket_base::linger(true, 0), ec);
    }
    client.close(ec);
    Close();
}

asio::awaitable<void> TChannelNode::RelayToClient(asio::ip::tcp::socket& client) {
    std::vector<asio::const_buffer> pieces;
    bool sendingEnded = false;
    for (;;) {
        while (m_inbox.empty() && !m_relayClosed && !m_lost && !(m_relayEnded && !sendingEnded))
            co_await m_changed.Wait();
        if (m_lost) co_return;
        if (m_inbox.empty()) {
            if (m_relayClosed) co_return;
            // The target has ended its sending: so does the client's
            // connection toward it; the client's data still goes on.
            std::error_code ec;
            client.shutdown(asio::socket_base::shutdown_send, ec);
            sendingEnded = true;
            continue;
        }
        pieces.clear();
        const std::size_t count = std::min(m_inbox.size(), kMaxPiecesPerWrite);
        for (std::size_t i = 0; i < count; ++i) pieces.push_back(asio::buffer(m_inbox[i]));
        m_writing = true;
        auto [ec, n] = co_await asio::async_write(client, pieces, kTuple);
        m_writing = false;
        if (ec) co_return;  // the client is gone: the node ends
        std::size_t written = 0;
        for (std::size_t i = 0; i < count; ++i) {
            written += m_inbox.front().size();
            m_inbox.pop_front();
        }
        m_inboxBytes -= written;
        m_bytesReceived += written;
        m_session->Held(-static_cast<std::int64_t>(written));
        Taken(written);
    }
}

asio::awaitable<void> TChannelNode::ClientToRelay(asio::ip::tcp::socket& client) {
    for (;;) {
        if (m_terms.windowed) {
            while (m_credit <= 0 && m_state == TNodeState::Open && !m_lost) co_await m_changed.Wait();
        }
        if (m_state != TNodeState::Open || m_lost) break;
        // One frame's worth at most, read into the session's scratch space
        // (an idle node holds no buffer) and made into the frame at once.
        std::size_t most = wire::MaxNodeFrameData(m_id);
        if (m_terms.windowed) most = std::min<std::size_t>(most, static_cast<std::size_t>(m_credit));
        std::span<char> scratch = m_session->ReadScratch(most);
        std::error_code ec;
        const std::size_t n = client.read_some(asio::buffer(scratch.data(), scratch.size()), ec);
        if (ec == asio::error::would_block) {
            // Nothing yet: wait until the client has something.
            auto [waitError] = co_await client.async_wait(asio::socket_base::wait_read, kTuple);
            if (waitError) co_return;
            continue;
        }
        if (ec == asio::error::eof) {
            // With flow control the relay learns of the half-close; without
            // it the reply is simply passed on until the relay closes.
            if (m_terms.windowed && m_state == TNodeState::Open && !m_lost)
                m_session->SendNodeControl(*this, wire::EncodeEndOfData(m_id));
            break;
        }
        if (ec) {
            // A reset: the node ends, and what it had queued is not sent.
            m_session->DropQueuedData(*this);
            co_return;
        }
        std::string packet = m_session->NodePacket(m_id, std::string_view(scratch.data(), n));
        if (m_terms.windowed) m_credit -= static_cast<std::int64_t>(n);
        if (!co_await m_session->SendPacket(*this, std::move(packet), n)) break;
        m_bytesSent += n;
    }
    // Nothing more to read: the relay's side decides the end from here.
    for (;;) co_await m_changed.Wait();
}

}  // namespace tarnwix
