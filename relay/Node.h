#pragma once
// One logical connection of a channel session, opened by the client's open
// request and ended by a close frame from either side. A node and its session
// live on one strand, so nodes need no locks.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "relay/ChannelBudget.h"
#include "relay/FrameCodec.h"
#include "relay/RelayMetrics.h"

namespace tarnwix::relay {

class ChannelSession;

class Node : public std::enable_shared_from_this<Node> {
public:
    Node(std::shared_ptr<ChannelSession> session, NodeId id);
    virtual ~Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    NodeId Id() const { return m_id; }
    // Counts this node in the gauge of its kind for as long as it lives.
    void CountIn(std::atomic<int64_t>* gauge) { m_counted.emplace(gauge); }
    // True while the session's node table holds this node: only then may it
    // send frames under its id.
    bool Attached() const { return m_attached; }
    void Detach() { m_attached = false; }

    // Starts opening the target; the node sends the open result itself.
    virtual void Start(const OpenRequest& request) = 0;
    // A data frame of the client for this node. May wait while the node's
    // buffer toward its target is full, which pauses the channel's reading.
    virtual asio::awaitable<void> FromClient(std::string data) = 0;
    // The node has been detached (client close, reopen of the id, session end):
    // stop sending, deliver what the client sent, then close the target side.
    virtual void Finish() = 0;
    // Flow control (stream nodes only): the client grants bytes; the client's
    // local source has ended its sending side.
    virtual void Grant(uint32_t /*bytes*/) {}
    virtual void EndOfData() {}

protected:
    // The completion handler for the node's own coroutines: an exception
    // ends the node (one line that says why, its close frame, its sockets
    // closed) and nothing else of the session.
    std::function<void(std::exception_ptr)> FailureHandler();
    // Closes every socket of the node at once.
    virtual void Abort() = 0;

    std::shared_ptr<ChannelSession> m_session;
    const NodeId m_id;
    // The client data the node holds toward its target, as part of the
    // channel's budget; each kind keeps it current.
    BudgetShare m_budgetShare;

private:
    bool m_attached = true;
    std::optional<RelayMetrics::NodeHold> m_counted;
};

}  // namespace tarnwix::relay
