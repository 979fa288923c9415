// The order in which one side of the channel writes its queued frames, the
// same on the client and on the relay. Frames that steer the channel (open
// requests and results, grants, echoes) go ahead of every node's data; the
// data of the nodes goes round robin, one frame per node per turn, so that a
// small reply never waits behind a bulk transfer's queue. A node's own frames
// (its data, its end of data, its status and its close) keep their order.
//
// What is queued for a node that its peer has given up is dropped at once
// (DropData): a download abandoned by its program costs the channel nothing
// more than what was already on its way.
//
// Single-threaded: it belongs to one session's loop.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ChannelWire.h"

namespace tarnwix {

class SendSchedule {
public:
    // A frame that steers the channel: ahead of all node data.
    void PushControl(std::string packet);
    // A frame of one node, behind that node's earlier ones. `data` marks what
    // DropData may drop (data frames); a close, an end of data or a status
    // always goes.
    void PushNode(wire::NodeId node, std::string packet, bool data);
    // Drops the node's queued data frames; the bytes dropped.
    std::size_t DropData(wire::NodeId node);
    // The next write: every control frame, then node frames round robin until
    // maxBytes is reached (at least one frame) or maxPackets frames are taken.
    // The batch is cleared first; its strings are moved out of the schedule.
    void TakeBatch(std::vector<std::string>& batch, std::size_t maxBytes, std::size_t maxPackets);
    bool Empty() const { return m_bytes == 0 && m_control.empty() && m_frames == 0; }
    // Bytes of the frames queued (not those taken into a batch).
    std::size_t Bytes() const { return m_bytes; }
    // Whether the node has a frame queued.
    bool HasQueued(wire::NodeId node) const;
    void Clear();

private:
    struct Frame {
        std::string packet;
        bool data = false;
    };
    struct NodeFrames {
        std::deque<Frame> frames;
        bool inTurn = false;  // its id is in m_turns
    };

    std::deque<std::string> m_control;
    std::unordered_map<wire::NodeId, NodeFrames> m_nodes;
    // The nodes with frames, in the order of their next turn. An id whose
    // frames were dropped stays until its turn comes and is skipped then.
    std::deque<wire::NodeId> m_turns;
    std::size_t m_bytes = 0;
    std::size_t m_frames = 0;
};

}  // namespace tarnwix
