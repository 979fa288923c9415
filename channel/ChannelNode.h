// One node of the channel on the event loop: a logical connection to a target
// that the relay opened for one local client. It lives on the loop's one
// thread, like everything of the channel, and needs no locks.
//
// Its life, as the local service drives it:
//
//     std::shared_ptr<TChannelNode> node = co_await channel.OpenNode(kind, host, port, limit);
//     int code = co_await node->AwaitOpen(limit);     // 0: open; BoundHost/BoundPort
//     co_await node->Send(surplus);                   // bytes read with the handshake
//     co_await node->Pump(client);                    // both ways until both ends are done
//
// The session (RelaySession.h) hands the node what the relay sends for it
// (its open result, data, grants, the end of the relay's data, its close);
// the node writes its own frames through the session's queue.
//
// The node's state (NodeState.h) changes only by named events, so that its
// close frame goes exactly once.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "channel/NodeState.h"
#include "common/ChannelWire.h"
#include "common/ReceiveWindow.h"
#include "common/Signal.h"
#include "common/TObject.h"

namespace tarnwix {

class TRelaySession;

// The terms a node works under, fixed when its open request goes.
struct TNodeTerms {
    bool windowed = false;        // flow control: the relay's window and grants
    std::uint32_t peerWindow = 0;  // what the node may send unacknowledged
    std::uint32_t ownWindow = 0;   // what the relay may send it, at first
    std::uint32_t ownLargest = 0;  // what that may grow to; 0: it stays
};

class TChannelNode : public TObject, public std::enable_shared_from_this<TChannelNode> {
public:
    TChannelNode(std::shared_ptr<TRelaySession> session, wire::NodeId id, std::uint8_t kind, TNodeTerms terms);
    ~TChannelNode() override;
    TChannelNode(const TChannelNode&) = delete;
    TChannelNode& operator=(const TChannelNode&) = delete;

    wire::NodeId Id() const { return m_id; }
    std::uint8_t Kind() const { return m_kind; }
    TNodeState State() const { return m_state; }
    bool IsOpen() const { return m_state == TNodeState::Open; }
    // The relay has answered the open request (with its result, or a frame).
    bool Answered() const { return m_answered; }

    // ---- what the local service uses ----

    // Waits up to limit for the relay's open result: 0 when the node is open
    // (BoundHost and BoundPort then hold the relay's address for it), the
    // relay's code when it refused, code::ConnectTimeout when the time ran
    // out while the channel runs (a later call takes a late answer), -998
    // when the connection that carried the request is gone. A close frame as
    // the answer raises -998 "Connect failure" (counted), a data frame -996
    // "Connect failure" (not counted).
    asio::awaitable<int> AwaitOpen(std::chrono::milliseconds limit);
    const std::string& BoundHost() const { return m_boundHost; }
    int BoundPort() const { return m_boundPort; }

    // Sends data to the relay as the node's data frames, within its window.
    // False when the node can send no more (closed, or the connection gone).
    asio::awaitable<bool> Send(std::string_view data);
    // The next piece of data from the relay, waiting up to limit: nullopt when
    // none came in time or the relay ended the node. For what a node reads
    // before its pump (the peer notice of a bind) and for the datagrams of a
    // UDP association.
    asio::awaitable<std::optional<std::string>> Receive(std::chrono::milliseconds limit);

    // Carries bytes both ways between the node and a local stream client
    // until both are done, then closes the client: with its normal end when
    // the relay ended the node, with a reset when the connection to the relay
    // was lost (so that a cut download does not look complete).
    asio::awaitable<void> Pump(asio::ip::tcp::socket& client);

    // This side is done with the node: its close frame goes (once).
    void Close();

    // ---- what the session uses ----
    void OnOpenResult(std::int32_t code, std::string host, std::uint16_t port);
    // What the node cannot pass straight to its client is copied.
    void OnData(std::string_view data);
    void OnGrant(std::uint32_t bytes);
    void OnEndOfData();
    void OnClose();
    // The connection that carried the node is gone.
    void OnConnectionLost();
    // Bytes the relay sent that wait for the client.
    std::size_t HeldBytes() const { return m_inboxBytes; }
    // Data bytes the node has sent to the relay, and passed on from it.
    std::uint64_t BytesSent() const { return m_bytesSent; }
    std::uint64_t BytesReceived() const { return m_bytesReceived; }

private:
    void Step(TNodeEvent event);
    asio::awaitable<void> ClientToRelay(asio::ip::tcp::socket& client);
    asio::awaitable<void> RelayToClient(asio::ip::tcp::socket& client);
    // The client took bytes: grant the relay once enough are taken.
    void Taken(std::size_t bytes);
    void Wake() { m_changed.NotifyAll(); }

    std::shared_ptr<TRelaySession> m_session;
    const wire::NodeId m_id;
    const std::uint8_t m_kind;
    const TNodeTerms m_terms;
    TNodeState m_state = TNodeState::Opening;

    // The open result.
    bool m_answered = false;
    std::int32_t m_openCode = 0;
    bool m_answeredByFrame = false;  // a close or data frame came in its place
    std::string m_boundHost;
    int m_boundPort = 0;

    // From the relay, waiting for the client.
    // The client's socket while the pump runs, and whether the pump's own
    // write to it is under way: data for a client with nothing queued and no
    // write under way goes to its socket at once, without a copy.
    asio::ip::tcp::socket* m_client = nullptr;
    bool m_writing = false;
    std::deque<std::string> m_inbox;
    std::size_t m_inboxBytes = 0;
    bool m_relayEnded = false;   // the relay's end of data came
    bool m_relayClosed = false;  // the relay's close came
    bool m_lost = false;         // the connection is gone
    bool m_targetReset = false;  // the relay's target reset its connection
    // Windowed: what the relay may send, and the grants that say so.
    std::optional<ReceiveWindow> m_receive;

    // Toward the relay.
    std::int64_t m_credit = 0;  // windowed: what the node may still send
    std::uint64_t m_bytesSent = 0;
    std::uint64_t m_bytesReceived = 0;

    // Wakes whatever of the node waits: the open, the pump's two directions.
    Signal m_changed;
};

}  // namespace tarnwix
