#pragma once
// A node whose target side is one TCP stream: kind 0 connects to the target,
// kind 2 listens and takes one peer, kind 4 connects and then reads the
// client's HTTP requests to decide what to send (the reply to CONNECT, or each
// request rewritten for its origin server; a later request of a keep-alive
// connection for another host goes to a new connection to that host, once
// every response of the current one has reached the client, so pipelined
// requests are answered in order). After that, bytes pass both ways.
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "common/ReceiveWindow.h"
#include "common/Signal.h"
#include "common/WithinTime.h"
#include "relay/HttpRequestStream.h"
#include "relay/HttpResponseTracker.h"
#include "relay/Node.h"

namespace tarnwix::relay {

class StreamNode : public Node {
public:
    StreamNode(std::shared_ptr<ChannelSession> session, NodeId id, NodeKind kind);

    void Start(const OpenRequest& request) override;
    asio::awaitable<void> FromClient(std::string data) override;
    void Finish() override;
    void Grant(uint32_t bytes) override;
    void EndOfData() override;

private:
    std::shared_ptr<StreamNode> Self() { return std::static_pointer_cast<StreamNode>(shared_from_this()); }
    asio::awaitable<void> Serve(OpenRequest request);
    asio::awaitable<int32_t> Connect(const std::string& host, uint16_t port);
    asio::awaitable<bool> ListenAndAccept(const OpenRequest& request);
    asio::awaitable<bool> TakeHttpHead();
    // Kind 4 before a CONNECT: the queued client bytes become requests.
    bool ParsesRequests() const;
    bool ParseQueuedRequests();
    // Writes the parsed requests to their targets; false when the node ended.
    asio::awaitable<bool> WriteRequests();
    asio::awaitable<bool> WritePiece(const HttpRequestStream::Piece& piece);
    // The target of a later request differs from the one connected: the old
    // connection goes (its reader ends quietly) and the new one is opened.
    asio::awaitable<bool> SwitchTarget(const HttpRequestHead::Target& target);
    // Waits until every request written to the current target has its whole
    // response passed to the client, or the target has ended; false when the
    // node ended meanwhile.
    asio::awaitable<bool> WaitForAnswers();
    // The target ended while the client's next requests wait for it: they
    // open a new connection instead of ending the node.
    bool RequestsWaiting() const {
        return m_requests && (!m_pieces.empty() || !m_toTarget.empty() || m_awaitingAnswers);
    }
    asio::awaitable<bool> WriteToTarget(const std::vector<asio::const_buffer>& buffers);
    asio::awaitable<void> TargetToClient(uint64_t generation);
    asio::awaitable<void> ClientToTarget();
    // Ends the node once a write to the target has waited the stall time.
    asio::awaitable<void> WatchTargetWrites();
    // The one peer of a bind: the first connection from the expected host.
    asio::awaitable<std::error_code> AcceptPeer(std::optional<asio::ip::address_v4> expected,
                                                asio::ip::tcp::socket& peer);
    // Waits while more than `limit` bytes wait for the target.
    asio::awaitable<void> WaitForTargetSpace(size_t limit);
    // Once the node is detached and everything has gone to the target, the
    // target gets a grace time to end; then its socket closes.
    void StartGrace();
    asio::awaitable<void> CloseAfterGrace();
    asio::awaitable<void> WaitReaderEnd();
    void CloseTarget();
    void Abort() override;
    // Data sent to the client outside the target's stream (bind notice, HTTP
    // answers of the relay's own): it takes from the window like the rest.
    asio::awaitable<bool> SendOwnData(std::string_view data);
    // Client data no longer queued toward the target frees its window; once
    // enough is free the client is granted as much again.
    void ReleaseWindow();
    // What waits for the target, queued or parsed, is the node's part of
    // the channel's budget; called after each change.
    void CountHeld() { m_budgetShare.Set(m_toTargetBytes + m_pieceBytes); }

    const NodeKind m_kind;
    asio::ip::tcp::socket m_socket;
    asio::ip::tcp::acceptor m_acceptor;
    bool m_connected = false;   // the target stream is up
    bool m_readEnded = false;   // the target has nothing more to say
    bool m_writeEnded = false;  // everything for the target has been written
    bool m_lingering = false;   // the grace time before the target's close runs
    Signal m_readerEnded;
    StallWatch m_targetWrites;  // watched only without flow control
    std::string m_host;         // target as connected, for log lines and kind 4
    uint16_t m_port = 0;

    // Flow control (when the session agreed on it): what the node may still
    // send the client, client bytes received and still queued, client bytes
    // passed on and not yet granted, and whether the client's source ended.
    const bool m_windowed;
    int64_t m_credit = 0;
    Signal m_creditReady;
    size_t m_held = 0;
    std::optional<ReceiveWindow> m_receive;  // what the client may send, and the grants that say so
    bool m_clientEnded = false;

    // Kind 4: the client's requests, parsed; the parsed pieces not yet written;
    // which target connection the current reader belongs to.
    std::unique_ptr<HttpRequestStream> m_requests;
    std::deque<HttpRequestStream::Piece> m_pieces;
    size_t m_pieceBytes = 0;  // in m_pieces and the piece being written
    uint64_t m_targetGeneration = 0;
    // Kind 4 until a CONNECT: the responses of the current target connection;
    // how many of them the reader has completed but not yet passed to the
    // client; whether the writer waits for them to end.
    std::unique_ptr<HttpResponseTracker> m_responses;
    size_t m_undelivered = 0;
    bool m_awaitingAnswers = false;
    Signal m_answered;

    std::deque<std::string> m_toTarget;  // client data not yet written to the target
    size_t m_toTargetBytes = 0;
    Signal m_toTargetReady;
    Signal m_toTargetSpace;
};

}  // namespace tarnwix::relay
