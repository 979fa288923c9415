#include "channel/RelaySession.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include "channel/ChannelProtocol.h"
#include "channel/TrafficCounters.h"
#include "common/ErrorCodes.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"
#include "common/WithinTime.h"

namespace tarnwix {

namespace {
constexpr std::size_t kMaxPacketsPerWrite = 64;
// One write takes about this much of the nodes' data, so that a grant or a
// small request queued behind it waits little.
constexpr std::size_t kBatchBytes = 128 * 1024;
// One read of the relay connection takes up to this much.
constexpr std::size_t kReadChunk = 256 * 1024;

std::string PacketHeader(std::size_t payloadSize) {
    return {static_cast<char>(payloadSize & 0xFF), static_cast<char>((payloadSize >> 8) & 0xFF)};
}
}  // namespace

TRelaySession::TRelaySession(std::unique_ptr<TRelayStream> stream, TSessionTerms terms,
                             const TChannelTimings& timings, const TObject& reporter)
    : m_stream(std::move(stream)),
      m_terms(terms),
      m_timings(timings),
      m_reporter(reporter),
      m_maxId(terms.wideIds ? wire::MaxWideNodeId : wire::MaxNodeId),
      m_idFreed(m_stream->Executor()),
      m_queueReady(m_stream->Executor()),
      m_queueSpace(m_stream->Executor()),
      m_windows(timings.backlogCap / 4),
      m_backlogDrained(m_stream->Executor()),
      m_livenessTimer(m_stream->Executor()),
      m_echoCame(m_stream->Executor()),
      m_writerDone(m_stream->Executor()) {}

TRelaySession::~TRelaySession() = default;

// ---- running ----------------------------------------------------------------

asio::awaitable<void> TRelaySession::Run() {
    auto self = shared_from_this();
    asio::co_spawn(m_stream->Executor(), WriteLoop(), asio::detached);
    if (m_terms.idle.count() > 0) asio::co_spawn(m_stream->Executor(), WatchLiveness(), asio::detached);
    co_await ReadFrames();
    Shutdown();
    while (!m_writerEnded) co_await m_writerDone.Wait();
}

asio::awaitable<void> TRelaySession::ReadFrames() {
    // One buffer for the session's life: a read's room after a partial frame
    // at most, so no read waits for room and no byte is cleared before it.
    std::vector<char> buffer(wire::MaxPacket + kReadChunk);
    std::size_t start = 0;  // the next frame's first byte
    std::size_t end = 0;    // past the last byte read
    for (;;) {
        // A whole frame waits: handle it.
        const std::size_t have = end - start;
        if (have >= 2) {
            const std::size_t length = static_cast<std::uint8_t>(buffer[start]) |
                                       (static_cast<std::size_t>(static_cast<std::uint8_t>(buffer[start + 1])) << 8);
            if (have >= 2 + length) {
                const std::string_view payload(buffer.data() + start + 2, length);
                start += 2 + length;
                if (!HandlePayload(payload) || m_ended) co_return;
                continue;
            }
        }
        // Clients that do not take their data hold the reading back, so that
        // memory stays bounded however many nodes wait.
        m_readingPaused = true;  // this side's own pause is no silence of the relay
        while (m_heldBytes >= static_cast<std::int64_t>(m_timings.backlogCap) && !m_ended)
            co_await m_backlogDrained.Wait();
        m_readingPaused = false;
        if (m_ended) co_return;
        // The partial frame moves to the front; the read goes behind it.
        std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(start), buffer.begin() + static_cast<std::ptrdiff_t>(end),
                  buffer.begin());
        const std::size_t used = end - start;
        start = 0;
        auto [ec, n] = co_await m_stream->ReadSome(asio::buffer(buffer.data() + used, buffer.size() - used));
        end = used + n;
        if (n > 0) m_lastReceived = Clock::now();
        if (ec) {
            if (m_ended) co_return;
            if (ec != asio::error::eof) {
                const std::string failure = m_stream->TlsFailure();
                FormatErrorText(&m_reporter, code::ReceiveFailed, failure.empty() ? ec.message() : failure);
            } else if (used > 0) {
                // The relay ended inside a frame.
                FormatErrorText(&m_reporter, code::ReceiveFailed, "");
            }
            co_return;
        }
    }
}

bool TRelaySession::HandlePayload(std::string_view payload) {
    if (payload.empty()) return true;  // an empty frame says nothing
    if (payload[0] == 0) return HandleControl(payload);
    const std::optional<wire::NodeFrame> frame = wire::ParseNodeFrame(payload, m_terms.wideIds);
    if (!frame) {
        FormatErrorText(&m_reporter, code::InvalidData, "frame of no node");
        Shutdown();
        return false;
    }
    HandleNodeFrame(frame->node, frame->data);
    return true;
}

void TRelaySession::HandleNodeFrame(wire::NodeId id, std::string_view data) {
    BytesReceived.fetch_add(static_cast<std::uint32_t>(data.size()));
    if (auto it = m_nodes.find(id); it != m_nodes.end()) {
        TChannelNode* node = it->second;
        if (data.empty()) {
            node->OnClose();
        } else {
            node->OnData(data);
        }
        return;
    }
    if (auto closing = m_closing.find(id); closing != m_closing.end()) {
        // Our close is out; the relay's answer frees the id, and what it sent
        // before it is late.
        if (data.empty()) {
            m_closing.erase(closing);
            m_idFreed.NotifyAll();
        }
        return;
    }
    // No node: the relay learns that the id is free, unless it closed it.
    // With wide ids nothing is answered: the relay answers closes itself, and
    // an answer could reach a later node of the id (the late frames of a
    // failed open).
    if (!data.empty()) AnswerStray(id);
}

void TRelaySession::AnswerStray(wire::NodeId id) {
    // Once per id until it is given again: a node's late data comes in many
    // frames, and one close tells the relay all it needs.
    if (!m_terms.wideIds && m_answeredStrays.insert(id).second) QueueNode(id, NodePacket(id, {}), false);
}

bool TRelaySession::HandleControl(std::string_view payload) {
    const std::string type = FindField(payload, wire::tag::MessageType, ControlFieldsStart);
    const std::uint8_t messageType = type.empty() ? 0xFF : static_cast<std::uint8_t>(type[0]);
    const bool liveness = m_terms.idle.count() > 0;
    if (liveness && messageType == wire::msg::Probe) {
        // The relay asks whether this side is still there.
        if (const auto token = wire::ParseProbe(payload, wire::msg::Probe))
            SendControl(wire::EncodeProbe(wire::msg::ProbeAnswer, *token));
        return true;
    }
    if ((m_terms.echo || liveness) && messageType == wire::msg::Echo) {
        if (const auto token = wire::ParseEcho(payload)) {
            m_echoAnswered = *token;
            m_echoCame.NotifyAll();
        }
        return true;
    }
    if (m_terms.peerWindow > 0 && (messageType == wire::msg::Grant || messageType == wire::msg::EndOfData)) {
        const auto flow = wire::ParseFlowMessage(payload, m_terms.wideIds);
        if (!flow) return true;
        auto it = m_nodes.find(flow->node);
        if (it == m_nodes.end()) return true;  // a node already gone
        if (flow->type == wire::msg::Grant) {
            it->second->OnGrant(flow->bytes);
        } else {
            it->second->OnEndOfData();
        }
        return true;
    }
    const wire::NodeId id =
        wire::ParseNodeIdField(FindField(payload, wire::tag::NodeId, ControlFieldsStart), m_terms.wideIds);
    auto it = m_nodes.find(id);
    if (id == 0) {
        // No node can take it, and answering would name no node.
        FormatErrorText(&m_reporter, 0, "Frame without a node id dropped");
        return true;
    }
    if (it == m_nodes.end()) {
        // A node status for an id that has no node: the relay learns that it
        // is free (unless this side has closed it already).
        if (m_closing.find(id) == m_closing.end()) AnswerStray(id);
        return true;
    }
    if (messageType != wire::msg::OpenResult) return true;  // nothing else is meant for a node
    const OpenResult result = ParseOpenResult(payload);
    TChannelNode* node = it->second;
    if (m_terms.wideIds && result.code != 0 && !node->Answered()) {
        // A refused open ends the node on both sides: no close goes, and the
        // id is free at once. (A status of an open node, a target's reset,
        // is followed by the relay's close as usual.)
        m_nodes.erase(it);
        m_idFreed.NotifyAll();
    }
    node->OnOpenResult(result.code, result.host, result.port);
    return true;
}

// ---- nodes ------------------------------------------------------------------

void TRelaySession::ExpireClosings() {
    const auto now = Clock::now();
    for (auto it = m_closing.begin(); it != m_closing.end();) {
        if (now - it->second >= m_timings.closeAnswerLimit) {
            // Never given again on this connection: a late answer must not
            // close a new node.
            m_retired.insert(it->first);
            it = m_closing.erase(it);
        } else {
            ++it;
        }
    }
}

wire::NodeId TRelaySession::FreeId() {
    if (!m_closing.empty()) ExpireClosings();
    if (HeldIds() >= m_terms.maxNodes) return 0;
    wire::NodeId id = m_lastId;
    for (std::uint32_t step = 0; step < m_maxId; ++step) {
        id = static_cast<wire::NodeId>(id % m_maxId + 1);
        if (m_nodes.count(id) || m_closing.count(id) || m_retired.count(id)) continue;
        return id;
    }
    return 0;
}

std::shared_ptr<TChannelNode> TRelaySession::OpenNode(std::uint8_t kind, const std::string& host, int port) {
    if (m_ended || m_sendingEnded) return nullptr;
    const wire::NodeId id = FreeId();
    if (id == 0) return nullptr;
    m_lastId = id;
    m_answeredStrays.erase(id);
    TNodeTerms terms;
    terms.windowed = m_terms.peerWindow > 0 && kind != wire::kind::UdpAssociation;
    if (terms.windowed) {
        terms.peerWindow = m_terms.peerWindow;
        terms.ownWindow = m_terms.ownWindow;
        terms.ownLargest = m_terms.ownLargest;
    }
    auto node = std::make_shared<TChannelNode>(shared_from_this(), id, kind, terms);
    m_nodes.emplace(id, node.get());
    std::string payload(1, '\0');
    payload += BuildOpenRequest(id, kind, host, static_cast<std::uint16_t>(port));
    SendControl(payload);
    return node;
}

void TRelaySession::NodeClosed(TChannelNode& node, bool sendClose) {
    auto it = m_nodes.find(node.Id());
    if (it == m_nodes.end() || it->second != &node) return;
    m_nodes.erase(it);
    if (m_ended) return;
    if (sendClose) QueueNode(node.Id(), NodePacket(node.Id(), {}), false);
    // With wide ids the relay answers our close; until then the id is held.
    // One whose close the relay has sent is free once ours has gone.
    if (m_terms.wideIds && sendClose && node.State() != TNodeState::Closed) {
        m_closing.emplace(node.Id(), Clock::now());
        return;
    }
    m_idFreed.NotifyAll();
}

asio::awaitable<bool> TRelaySession::SendData(TChannelNode& node, std::string_view data) {
    while (!data.empty()) {
        const std::size_t piece = std::min(data.size(), wire::MaxNodeFrameData(node.Id()));
        if (!co_await SendPacket(node, NodePacket(node.Id(), data.substr(0, piece)), piece)) co_return false;
        data.remove_prefix(piece);
    }
    co_return true;
}

asio::awaitable<bool> TRelaySession::SendPacket(TChannelNode& node, std::string packet, std::size_t dataBytes) {
    while (!RoomFor(node.Id()) && !m_ended && !m_sendingEnded) co_await m_queueSpace.Wait();
    if (m_ended || m_sendingEnded || m_nodes.find(node.Id()) == m_nodes.end()) co_return false;
    QueueNode(node.Id(), std::move(packet), true);
    BytesSent.fetch_add(static_cast<std::uint32_t>(dataBytes));
    co_return true;
}

std::span<char> TRelaySession::ReadScratch(std::size_t most) {
    if (m_readScratch.size() < most) m_readScratch.resize(most);
    return std::span<char>(m_readScratch.data(), most);
}

bool TRelaySession::RoomFor(wire::NodeId id) const {
    const std::size_t size = m_timings.sendQueueBytes;
    return m_queuedBytes < size || (m_queuedBytes < 2 * size && !m_schedule.HasQueued(id));
}

void TRelaySession::SendControl(std::string_view payload) {
    std::string packet = PacketHeader(payload.size());
    packet.append(payload);
    Queue(std::move(packet));
}

void TRelaySession::SendNodeControl(TChannelNode& node, std::string_view payload) {
    std::string packet = PacketHeader(payload.size());
    packet.append(payload);
    QueueNode(node.Id(), std::move(packet), false);
}

void TRelaySession::DropQueuedData(TChannelNode& node) {
    auto it = m_nodes.find(node.Id());
    if (it == m_nodes.end() || it->second != &node) return;
    m_queuedBytes -= m_schedule.DropData(node.Id());
    m_queueSpace.NotifyAll();
}

std::string TRelaySession::NodePacket(wire::NodeId id, std::string_view data) {
    const std::size_t header = wire::NodeHeaderSize(id);
    std::string packet = PacketHeader(header + data.size());
    packet.resize(2 + header);
    wire::WriteNodeHeader(packet.data() + 2, id);
    packet.append(data);
    return packet;
}

std::chrono::microseconds TRelaySession::RoundTrip() {
    const auto now = Clock::now();
    if (now - m_roundTripRead >= std::chrono::milliseconds(200)) {
        m_roundTrip = m_stream->RoundTrip();
        m_roundTripRead = now;
    }
    return m_roundTrip;
}

void TRelaySession::Held(std::int64_t delta) {
    m_heldBytes += delta;
    if (delta < 0 && m_heldBytes < static_cast<std::int64_t>(m_timings.backlogCap)) m_backlogDrained.NotifyAll();
}

// ---- writing ----------------------------------------------------------------

void TRelaySession::Queue(std::string packet) {
    if (m_ended || m_sendingEnded) return;
    m_queuedBytes += packet.size();
    m_schedule.PushControl(std::move(packet));
    m_queueReady.NotifyAll();
}

void TRelaySession::QueueNode(wire::NodeId id, std::string packet, bool data) {
    if (m_ended || m_sendingEnded) return;
    m_queuedBytes += packet.size();
    m_schedule.PushNode(id, std::move(packet), data);
    m_queueReady.NotifyAll();
}

asio::awaitable<void> TRelaySession::WriteLoop() {
    auto self = shared_from_this();
    std::vector<asio::const_buffer> buffers;
    std::vector<std::string> batch;  // the writer's own while it is written
    for (;;) {
        while (m_schedule.Empty() && !m_ended) co_await m_queueReady.Wait();
        if (m_ended) break;
        m_schedule.TakeBatch(batch, kBatchBytes, kMaxPacketsPerWrite);
        buffers.clear();
        for (const std::string& packet : batch) buffers.push_back(asio::buffer(packet));
        const std::error_code ec = co_await m_stream->Write(buffers);
        // A shutdown while the write was under way (or its completion was
        // queued) has reset the count already.
        if (m_ended) break;
        if (ec) {
            FormatErrorText(&m_reporter, code::SendFailed, "send");
            Shutdown();
            break;
        }
        for (const std::string& packet : batch) m_queuedBytes -= packet.size();
        m_queueSpace.NotifyAll();
    }
    m_writerEnded = true;
    m_writerDone.NotifyAll();
}

asio::awaitable<void> TRelaySession::WatchLiveness() {
    auto self = shared_from_this();
    const auto idle = m_terms.idle;
    const auto limit = idle * wire::LivenessLimit;
    while (!m_ended) {
        // While this side does not read, the relay's frames wait in the
        // socket: no silence, though it still hears an echo each idle time.
        if (m_readingPaused) m_lastReceived = Clock::now() - idle;
        const auto silent = Clock::now() - m_lastReceived;
        if (silent >= limit) {
            Shutdown("The relay has sent nothing for " + std::to_string(limit.count()) +
                     " s: the connection is given up");
            co_return;
        }
        // At each further idle time of silence, one echo: its answer, or
        // anything else the relay sends, ends the silence.
        const auto periods = silent / idle;
        if (periods > 0) SendControl(wire::EncodeEcho(++m_echoToken));
        m_livenessTimer.expires_at(m_lastReceived + idle * (periods + 1));
        std::error_code ignored;
        co_await m_livenessTimer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

// ---- the channel's requests -------------------------------------------------

asio::awaitable<bool> TRelaySession::Echo(std::chrono::milliseconds limit) {
    if (!m_terms.echo || m_ended) co_return false;
    const std::uint32_t token = ++m_echoToken;
    SendControl(wire::EncodeEcho(token));
    const auto deadline = Clock::now() + limit;
    while (m_echoAnswered != token && !m_ended && Clock::now() < deadline) {
        co_await WithinTime(m_echoCame.Wait(), deadline - Clock::now());
    }
    co_return m_echoAnswered == token && !m_ended;
}

asio::awaitable<void> TRelaySession::LogOut(std::chrono::milliseconds limit) {
    if (m_ended) co_return;
    LoseNodes();
    const auto deadline = Clock::now() + limit;
    // Behind whatever the nodes queued before (their closes among it): the
    // schedule would send a control frame first.
    co_await DrainQueue(deadline);
    SendControl(std::string(1, '\0'));
    m_sendingEnded = true;
    co_await DrainQueue(deadline);
    if (!m_ended) co_await m_stream->EndSending();
    // The reader drops what the relay still sends until it closes: closing
    // over unread data would reset the connection and lose the logout.
    while (!m_ended && Clock::now() < deadline) co_await WithinTime(m_writerDone.Wait(), deadline - Clock::now());
    Shutdown();
}

asio::awaitable<void> TRelaySession::DrainQueue(Clock::time_point deadline) {
    while (m_queuedBytes > 0 && !m_ended && Clock::now() < deadline)
        co_await WithinTime(m_queueSpace.Wait(), deadline - Clock::now());
}

void TRelaySession::LoseNodes() {
    // Each node is told once; it ends its client and leaves the table.
    std::vector<TChannelNode*> nodes;
    nodes.reserve(m_nodes.size());
    for (auto& [id, node] : m_nodes) nodes.push_back(node);
    m_nodes.clear();
    m_closing.clear();
    for (TChannelNode* node : nodes) node->OnConnectionLost();
    m_idFreed.NotifyAll();
}

void TRelaySession::Shutdown(const std::string& why) {
    if (m_ended) return;
    m_ended = true;
    if (!why.empty()) FormatErrorText(&m_reporter, code::ConnectionClosed, why);
    m_stream->Close();
    LoseNodes();
    m_schedule.Clear();
    m_queuedBytes = 0;
    m_queueReady.NotifyAll();
    m_queueSpace.NotifyAll();
    m_backlogDrained.NotifyAll();
    m_echoCame.NotifyAll();
    m_livenessTimer.cancel();
}

}  // namespace tarnwix
