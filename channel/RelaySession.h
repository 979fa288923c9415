// One logged-in relay connection on the event loop: its reader and writer
// coroutines, and the node ids that it carries. Nodes belong to the local
// connections that opened them; the session knows each by id only while the
// id is held, and hands it what the relay sends for it. A node that goes
// away sends its close frame through the session (TChannelNode's destructor).
//
// Node ids: 1..63 round robin, or 1..65535 when the login agreed on wide ids
// (common/ChannelWire.h), with at most the relay's limit held at once. With
// wide ids the relay answers every close, so an id is held until both closes
// have crossed and a late frame of an old node never reaches a new one; a
// close the relay leaves unanswered frees nothing for closeAnswerLimit, and
// its id is then never given again on this connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "channel/ClientChannel.h"
#include "channel/ChannelNode.h"
#include "channel/RelayStream.h"
#include "common/ChannelWire.h"
#include "common/ReceiveWindow.h"
#include "common/SendSchedule.h"
#include "common/Signal.h"

namespace tarnwix {

// What the login of this connection agreed on.
struct TSessionTerms {
    std::uint32_t peerWindow = 0;  // the relay's receive window per node; 0: no flow control
    std::uint32_t ownWindow = 0;   // ours, as offered
    // Growing windows agreed: our largest window per node; 0 keeps ours fixed.
    std::uint32_t ownLargest = 0;
    bool echo = false;
    bool wideIds = false;
    std::uint16_t maxNodes = wire::MaxNodeId;
    // Liveness: after this much silence the session asks the relay for a
    // sign of life (an echo), and answers the relay's probes; after
    // wire::LivenessLimit times it the connection is given up. 0: off.
    std::chrono::seconds idle{0};
};

class TRelaySession : public std::enable_shared_from_this<TRelaySession> {
public:
    using Clock = std::chrono::steady_clock;

    TRelaySession(std::unique_ptr<TRelayStream> stream, TSessionTerms terms, const TChannelTimings& timings,
                  const TObject& reporter);
    ~TRelaySession();
    TRelaySession(const TRelaySession&) = delete;
    TRelaySession& operator=(const TRelaySession&) = delete;

    // Reads the relay until the connection ends (the writer runs beside it);
    // every node still held is then told that the connection is lost.
    asio::awaitable<void> Run();
    bool Ended() const { return m_ended; }
    const TSessionTerms& Terms() const { return m_terms; }
    std::string PeerAddress() const { return m_stream->PeerAddress(); }
    asio::any_io_executor Executor() { return m_stream->Executor(); }

    // A node with a free id whose open request is queued; nullptr when no id
    // is free now (IdFreed() then says when to look again).
    std::shared_ptr<TChannelNode> OpenNode(std::uint8_t kind, const std::string& host, int port);
    Signal& IdFreed() { return m_idFreed; }
    std::size_t HeldIds() const { return m_nodes.size() + m_closing.size(); }

    // ---- for nodes ----
    // Queues data of the node as data frames, waiting while the queue toward
    // the relay is full. False when the node may send no more.
    asio::awaitable<bool> SendData(TChannelNode& node, std::string_view data);
    // Queues one data frame of the node (NodePacket) that carries dataBytes,
    // waiting while the queue toward the relay is full.
    asio::awaitable<bool> SendPacket(TChannelNode& node, std::string packet, std::size_t dataBytes);
    std::string NodePacket(wire::NodeId id, std::string_view data);
    // Room for one read of a client, at most `most` bytes: shared by every
    // node, so it holds only until the next suspension.
    std::span<char> ReadScratch(std::size_t most);
    // Queues a small control payload (its leading 0 included) at once, ahead
    // of every node's data (open requests, grants, echoes).
    void SendControl(std::string_view payload);
    // Queues a control payload of the node behind its data (its end of data).
    void SendNodeControl(TChannelNode& node, std::string_view payload);
    // What is queued of the node's data is not sent: the relay has closed
    // the node, or its local client has given it up.
    void DropQueuedData(TChannelNode& node);
    // The node sent its close (or is gone): the id is freed as the close rules say.
    void NodeClosed(TChannelNode& node, bool sendClose);
    // What the nodes' receive windows grow within (common/ReceiveWindow.h).
    WindowBudget& Windows() { return m_windows; }
    // The connection's round trip, read from the kernel at most a few times
    // a second.
    std::chrono::microseconds RoundTrip();
    // Bytes waiting in nodes for their clients (the backlog), up or down.
    void Held(std::int64_t delta);
    std::size_t BacklogBytes() const { return static_cast<std::size_t>(m_heldBytes); }

    // ---- for the channel ----
    // The stop's goodbye: the nodes end, the logout frame goes behind what
    // is queued, the sending side ends, and what the relay still sends is
    // read and dropped until it closes or the limit passes.
    asio::awaitable<void> LogOut(std::chrono::milliseconds limit);
    // An echo, answered within limit: true when the relay answered.
    asio::awaitable<bool> Echo(std::chrono::milliseconds limit);
    // Ends the connection at once; the nodes are told it is lost.
    void Shutdown(const std::string& why = {});

private:
    asio::awaitable<void> ReadFrames();
    asio::awaitable<void> WriteLoop();
    // Asks for a sign of life whenever the relay has been silent for the idle
    // time, and gives the connection up after the liveness limit.
    asio::awaitable<void> WatchLiveness();
    // One payload from the relay; false when the session ends with it.
    bool HandlePayload(std::string_view payload);
    bool HandleControl(std::string_view payload);
    void HandleNodeFrame(wire::NodeId id, std::string_view data);
    // Data or a status for an id without a node: its close goes back.
    void AnswerStray(wire::NodeId id);
    void Queue(std::string packet);
    void QueueNode(wire::NodeId id, std::string packet, bool data);
    // Whether the node may queue one more frame now (as on the relay: below
    // the queue's size, or up to twice it for a node with nothing queued).
    bool RoomFor(wire::NodeId id) const;
    // The next id to give, or 0 when none is free.
    wire::NodeId FreeId();
    void ExpireClosings();
    // Waits until everything queued is written, up to deadline.
    asio::awaitable<void> DrainQueue(Clock::time_point deadline);
    void LoseNodes();

    std::unique_ptr<TRelayStream> m_stream;
    const TSessionTerms m_terms;
    const TChannelTimings& m_timings;
    const TObject& m_reporter;
    const wire::NodeId m_maxId;

    std::unordered_map<wire::NodeId, TChannelNode*> m_nodes;        // ids held by a node
    std::unordered_map<wire::NodeId, Clock::time_point> m_closing;  // our close sent, the relay's awaited
    std::unordered_set<wire::NodeId> m_retired;                  // closes never answered
    std::unordered_set<wire::NodeId> m_answeredStrays;           // since last given (ids up to 63)
    wire::NodeId m_lastId = 0;
    Signal m_idFreed;

    SendSchedule m_schedule;          // whole packets toward the relay
    std::vector<char> m_readScratch;  // ReadScratch
    std::size_t m_queuedBytes = 0;    // queued and being written
    Signal m_queueReady;
    Signal m_queueSpace;
    bool m_sendingEnded = false;  // the logout went: nothing more is queued

    WindowBudget m_windows;
    std::chrono::microseconds m_roundTrip{0};
    Clock::time_point m_roundTripRead{};
    std::int64_t m_heldBytes = 0;
    Signal m_backlogDrained;

    Clock::time_point m_lastReceived = Clock::now();  // the relay's last bytes
    bool m_readingPaused = false;  // the reader waits for clients to take their data
    asio::steady_timer m_livenessTimer;
    std::uint32_t m_echoToken = 0;
    std::uint32_t m_echoAnswered = 0;
    Signal m_echoCame;

    bool m_ended = false;
    bool m_writerEnded = false;
    Signal m_writerDone;
};

}  // namespace tarnwix
