#pragma once
// One channel connection on the relay side: reads one login request and
// answers it, then carries frames both ways until either side closes. Owns the
// node table, the send queue toward the client and the budget of what its
// nodes hold toward their targets. Everything of a session runs on the one
// thread of its io_context, so it needs no locks.
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "relay/ChannelBudget.h"
#include "relay/ChannelStream.h"
#include "relay/FrameCodec.h"
#include "relay/FrameInput.h"
#include "relay/NodeTable.h"
#include "relay/RelayServices.h"
#include "common/ReceiveWindow.h"
#include "common/SendSchedule.h"
#include "common/Signal.h"
#include "common/WithinTime.h"

namespace tarnwix::relay {

class Node;

class ChannelSession : public std::enable_shared_from_this<ChannelSession> {
public:
    // tls: the listener's TLS context, or null for a plain listener.
    ChannelSession(asio::ip::tcp::socket socket, RelayServices& services,
                   std::shared_ptr<ServerTlsContext> tls = nullptr);
    ~ChannelSession();

    // The whole life of the connection; ends when it is closed.
    asio::awaitable<void> Run();
    // A coroutine of the session ended by an exception: the session ends
    // with one line that says why (or one more line, when it had ended).
    void EndByException(const std::string& why);

    // --- for nodes ---
    const RelayServices& Services() const { return m_services; }
    // The address the client reached this relay on: what bind and UDP nodes report.
    asio::ip::address_v4 LocalAddress() const { return m_localAddress; }
    // Queues a data frame of the node, first waiting while the send queue is
    // full. False when the node has been detached or the session has ended:
    // the caller stops reading its target.
    asio::awaitable<bool> SendData(Node& node, std::string_view data);
    // The same for data read straight into a frame: DataFrameHeaderSize bytes
    // left free for the length and the node id, which this fills in, then
    // the data.
    asio::awaitable<bool> SendFrame(Node& node, std::string frame);
    // A string to read the next frame into: a written frame's buffer when one
    // is spare (its old bytes left in place, so that growing it again to a
    // whole frame writes nothing), else an empty one.
    std::string TakeFrameBuffer();
    // Queues a small control frame at once, ahead of every node's data
    // (open results, grants, echoes).
    void SendControl(std::string packet);
    // Queues a control frame of one node behind the node's data (its end of
    // data, a reset status).
    void SendNodeControl(NodeId id, std::string packet);
    // The target side of the node has ended: the client gets its close frame
    // and the id becomes free (with wide ids: once the client's close comes).
    // Harmless for a detached node. sendClose is false after a failed open
    // result, which ends the node already.
    void EndNode(Node& node, const std::string& failure = {}, bool sendClose = true);
    asio::any_io_executor LocalExecutor() { return m_stream.Executor(); }
    // One log line about a node, prefixed with the session.
    void LogNode(NodeId id, const std::string& text) const;
    void CountToClient(size_t bytes) {
        m_bytesToClient += bytes;
        m_services.metrics.CountToClient(bytes);
    }
    void CountFromClient(size_t bytes) {
        m_bytesFromClient += bytes;
        m_services.metrics.CountFromClient(bytes);
    }
    bool Closed() const { return m_closed; }
    // Flow control, when the login agreed on it: the client's receive window
    // per node (what a node may send it unacknowledged) and the relay's own;
    // both 0 when off.
    uint32_t ClientWindow() const { return m_clientWindow; }
    // The login agreed on wide node ids (and what comes with them).
    bool WideIds() const { return m_wideIds; }
    uint32_t RelayWindow() const { return m_relayWindow; }
    // Growing windows agreed: the largest window per node the relay grants;
    // 0 keeps every window at RelayWindow.
    uint32_t RelayLargestWindow() const { return m_relayLargestWindow; }
    // What the nodes' receive windows grow within (common/ReceiveWindow.h).
    WindowBudget& Windows() { return m_windows; }
    // The connection's round trip, read from the kernel at most a few times
    // a second.
    std::chrono::microseconds RoundTrip();
    // What the nodes hold of the client's data toward their targets.
    ChannelBudget& Budget() { return m_budget; }

private:
    // The TLS handshake of a TLS listener's session, then the login.
    asio::awaitable<bool> HandshakeAndLogin();
    asio::awaitable<bool> Login();
    // The login guard's part of a password login: the wait after failures
    // (the relay's own, then the fleet's), then its turn in the queue for a
    // password-check slot (that wait does not
    // count against the login's time; the time starts again with the check).
    // `provenOwner`: the login showed the account's owner proof. False when
    // the session ended meanwhile.
    asio::awaitable<bool> AwaitPasswordCheckTurn(const std::string& account, bool provenOwner);
    // The turn in the guard's queue for a check slot; false when the session
    // ended meanwhile (the slot is then handed back).
    asio::awaitable<bool> AwaitCheckSlot(bool provenOwner);
    void LeaveLoginGuard();
    asio::awaitable<void> ReadFrames();
    asio::awaitable<void> WriteLoop();
    // Ends the session once a write to the client has waited the stall time.
    asio::awaitable<void> WatchWrites();
    // Probes a client that has been silent for the idle time, and ends the
    // session once it has been silent for the liveness limit.
    asio::awaitable<void> WatchLiveness();
    // A frame's payload as its head and the rest; false when the session
    // ends with it.
    asio::awaitable<bool> HandleFrame(const FrameHead& head, std::string rest);
    // A control frame's payload after its leading 0.
    bool HandleControl(const std::string& rest);
    void HandleOpen(const OpenRequest& request);
    // With wide ids an open beyond the limit gets the open result 10024.
    void RefuseBeyondLimit(NodeId id);
    void ClientClosed(NodeId id);
    // Frees the id; a live node of it stops (the client gave it up).
    void ReleaseId(NodeId id);
    void Queue(std::string packet);
    // A frame of one node, in the node's order; data may be dropped once
    // the client has given the node up.
    void QueueNode(NodeId id, std::string packet, bool data);
    // Whether a node may queue one more frame now: while the queue is below
    // its size, or, up to twice it, when the node has nothing queued (a
    // small reply does not wait for a bulk transfer to drain).
    bool RoomFor(NodeId id) const;
    void Shutdown(const std::string& reason);
    // The login reply: written within the stall time, else the write's error
    // is asio::error::timed_out.
    asio::awaitable<std::error_code> WriteWithinStall(const std::vector<asio::const_buffer>& buffers);

    ChannelStream m_stream;
    RelayServices& m_services;
    std::string m_peer;       // "address:port" of the client, for log lines
    std::string m_address;    // the client's address alone, for the login guard
    bool m_admitted = false;  // counted by the login guard as not logged in yet
    StallWatch* m_loginWatch = nullptr;  // bounds the login while it runs (Run's)
    asio::ip::address_v4 m_localAddress;
    std::string m_account;

    NodeTable m_nodes;
    ChannelBudget m_budget;
    SendSchedule m_schedule;                 // whole packets toward the client
    std::vector<std::string> m_spareFrames;  // written frames' buffers, for reuse
    size_t m_queuedBytes = 0;                // queued and being written
    Signal m_queueReady;  // wakes the writer
    Signal m_queueSpace;  // wakes nodes waiting for room in the queue
    StallWatch m_writeWatch;
    asio::steady_timer m_livenessTimer;
    std::chrono::steady_clock::time_point m_lastReceived = std::chrono::steady_clock::now();
    // Liveness agreed: the idle time; 0 when off.
    std::chrono::seconds m_idle{0};
    bool m_readingPaused = false;  // the frame reader waits for room, not for the client
    // Growing windows agreed: the relay's largest window per node; 0 when off.
    uint32_t m_relayLargestWindow = 0;
    WindowBudget m_windows;
    std::chrono::microseconds m_roundTrip{0};
    std::chrono::steady_clock::time_point m_roundTripRead{};

    uint32_t m_clientWindow = 0;
    uint32_t m_relayWindow = 0;
    bool m_echo = false;  // the login agreed that the relay answers echoes
    // The login agreed on wide node ids: ids beyond 63, closes answered,
    // at most m_maxNodes ids held.
    bool m_wideIds = false;
    size_t m_maxNodes = kMaxNodeId;
    uint64_t m_refusedBeyondLimit = 0;
    bool m_budgetPauseLogged = false;  // one line per channel, not per pause
    bool m_closed = false;
    bool m_quietEnd = false;  // closed without sending a byte: not worth a log line
    std::string m_endReason;
    uint64_t m_bytesToClient = 0;
    uint64_t m_bytesFromClient = 0;
    uint64_t m_nodesOpened = 0;
    std::chrono::steady_clock::time_point m_started;
};

}  // namespace tarnwix::relay
