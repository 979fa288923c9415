/*
 * Queues outgoing packets and hands them out in batches: control packets first, then one frame per
 * node in turn, so a node with a long queue does not hold up the others. PushNode and TakeBatch
 * share the turn list, and m_bytes counts everything queued, while m_frames counts node frames
 * only.
 */
#include "common/SendSchedule.h"

namespace tarnwix {

void SendSchedule::PushControl(std::string packet) {
    m_bytes += packet.size();
    m_control.push_back(std::move(packet));
}

void SendSchedule::PushNode(wire::NodeId node, std::string packet, bool data) {
    NodeFrames& queue = m_nodes[node];
    m_bytes += packet.size();
    ++m_frames;
    queue.frames.push_back({std::move(packet), data});
    // inTurn keeps a node in m_turns just once, however many frames it queues.
    if (!queue.inTurn) {
        queue.inTurn = true;
        m_turns.push_back(node);
    }
}

// Frames not marked as data stay in order. A queue emptied here keeps its entry and its turn;
// TakeBatch removes both when the turn comes.
std::size_t SendSchedule::DropData(wire::NodeId node) {
    auto it = m_nodes.find(node);
    if (it == m_nodes.end()) return 0;
    std::size_t dropped = 0;
    std::deque<Frame>& frames = it->second.frames;
    for (auto frame = frames.begin(); frame != frames.end();) {
        if (frame->data) {
            dropped += frame->packet.size();
            --m_frames;
            frame = frames.erase(frame);
        } else {
            ++frame;
        }
    }
    m_bytes -= dropped;
    return dropped;
}

bool SendSchedule::HasQueued(wire::NodeId node) const {
    auto it = m_nodes.find(node);
    return it != m_nodes.end() && !it->second.frames.empty();
}

void SendSchedule::TakeBatch(std::vector<std::string>& batch, std::size_t maxBytes, std::size_t maxPackets) {
    batch.clear();
    std::size_t taken = 0;
    const auto take = [&](std::string packet) {
        m_bytes -= packet.size();
        taken += packet.size();
        batch.push_back(std::move(packet));
    };
    // Control packets ignore maxBytes, but their bytes count against it for the node frames below.
    while (!m_control.empty() && batch.size() < maxPackets) {
        take(std::move(m_control.front()));
        m_control.pop_front();
    }
    // An empty batch takes one frame whatever its size: with maxBytes 1000, a 1500-byte frame goes
    // out alone instead of blocking the queue.
    while (!m_turns.empty() && batch.size() < maxPackets && (taken < maxBytes || batch.empty())) {
        const wire::NodeId node = m_turns.front();
        m_turns.pop_front();
        auto it = m_nodes.find(node);
        if (it == m_nodes.end()) continue;
        NodeFrames& queue = it->second;
        if (queue.frames.empty()) {
            m_nodes.erase(it);
            continue;
        }
        take(std::move(queue.frames.front().packet));
        queue.frames.pop_front();
        --m_frames;
        if (queue.frames.empty()) {
            m_nodes.erase(it);
        } else {
            m_turns.push_back(node);
        }
    }
}

void SendSchedule::Clear() {
    m_control.clear();
    m_nodes.clear();
    m_turns.clear();
    m_bytes = 0;
    m_frames = 0;
}

}  // namespace tarnwix
