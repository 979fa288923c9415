#pragma once
// A node whose target side is one TCP stream: kind 0 connects to the target,
// kind 2 listens and takes one peer, kind 4 connects and then reads the
// client's HTTP request to decide what to send (the reply to CONNECT, or the
// request rewritten for the origin server). After that, bytes pass both ways.
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "relay/Node.h"
#include "relay/Signal.h"

namespace tarnwix::relay {

class StreamNode : public Node {
public:
    StreamNode(std::shared_ptr<ChannelSession> session, uint8_t id, NodeKind kind);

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
    asio::awaitable<void> TargetToClient();
    asio::awaitable<void> ClientToTarget();
    // Closes the target socket (and a bind's listener) when the timer runs out.
    void ArmDeadline(std::chrono::milliseconds after);
    void CloseTarget();
    // Data sent to the client outside the target's stream (bind notice, HTTP
    // answers of the relay's own): it takes from the window like the rest.
    asio::awaitable<bool> SendOwnData(std::string_view data);
    // Client data no longer queued toward the target frees its window; once
    // enough is free the client is granted as much again.
    void ReleaseWindow();

    const NodeKind m_kind;
    asio::ip::tcp::socket m_socket;
    asio::ip::tcp::acceptor m_acceptor;
    asio::steady_timer m_deadline;    // connect, accept, each write, the closing grace
    asio::steady_timer m_stallTimer;  // the channel waits for room toward the target
    bool m_deadlinePassed = false;
    bool m_connected = false;   // the target stream is up
    bool m_readEnded = false;   // the target has nothing more to say
    bool m_writeEnded = false;  // everything for the target has been written
    std::string m_host;         // target as connected, for log lines and kind 4
    uint16_t m_port = 0;

    // Flow control (when the session agreed on it): what the node may still
    // send the client, client bytes received and still queued, client bytes
    // passed on and not yet granted, and whether the client's source ended.
    const bool m_windowed;
    int64_t m_credit = 0;
    Signal m_creditReady;
    size_t m_held = 0;
    size_t m_untold = 0;
    bool m_clientEnded = false;

    std::deque<std::string> m_toTarget;  // client data not yet written to the target
    size_t m_toTargetBytes = 0;
    Signal m_toTargetReady;
    Signal m_toTargetSpace;
};

}  // namespace tarnwix::relay
