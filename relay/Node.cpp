/*
 * Ties a node to its session's budget and turns a failed coroutine into the end of that node
 * alone.
 */
#include "relay/Node.h"

#include "relay/ChannelSession.h"
#include "relay/CoroutineEnd.h"

namespace tarnwix::relay {

Node::Node(std::shared_ptr<ChannelSession> session, NodeId id)
    : m_session(std::move(session)), m_id(id), m_budgetShare(m_session->Budget()) {}

std::function<void(std::exception_ptr)> Node::FailureHandler() {
    // Capturing self keeps the node alive for as long as the handler exists.
    return OnException([self = shared_from_this()](const std::string& why) {
        self->m_session->LogNode(self->m_id, "ended by an exception: " + why);
        self->m_session->EndNode(*self);
        self->Abort();
    });
}

}  // namespace tarnwix::relay
