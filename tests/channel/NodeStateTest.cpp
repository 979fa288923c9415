// The node's state table, walked along the ways a node's life can go. What a
// node does with it on the loop (its close frame exactly once, however its
// open and its life end) is checked against scripted relays in
// ClientChannelTest.
#include <gtest/gtest.h>

#include <vector>

#include "channel/NodeState.h"

namespace tarnwix {
namespace {

using E = TNodeEvent;
using S = TNodeState;

struct Walk {
    const char* name;
    std::vector<E> events;
    S last;
    int closeFrames;
};

TEST(NodeState, EveryWayThroughANodesLifeSendsTheCloseFrameAtMostOnce) {
    const std::vector<Walk> walks = {
        {"we close first, then release", {E::OpenAccepted, E::LocalClose, E::LocalClose}, S::CloseSent, 1},
        {"we close, the relay answers",
         {E::OpenAccepted, E::LocalClose, E::CloseReceived, E::LocalClose},
         S::Closed,
         1},
        {"the relay closes, we answer at release",
         {E::OpenAccepted, E::CloseReceived, E::LocalClose, E::LocalClose},
         S::Closed,
         1},
        {"the relay's close comes twice",
         {E::OpenAccepted, E::CloseReceived, E::CloseReceived, E::LocalClose},
         S::Closed,
         1},
        {"a refused open is answered at release", {E::OpenRefused, E::LocalClose}, S::Closed, 1},
        {"an open given up on is closed", {E::LocalClose}, S::CloseSent, 1},
        // Frames the relay sent before it saw our close do not open it again.
        {"late result and data after our close", {E::LocalClose, E::OpenAccepted, E::DataReceived}, S::CloseSent, 1},
        {"data after the relay's close", {E::OpenAccepted, E::CloseReceived, E::DataReceived}, S::CloseReceived, 0},
        {"a late open result opens", {E::OpenAccepted}, S::Open, 0},
        {"data means open", {E::DataReceived}, S::Open, 0},
        {"a bind's second result keeps it open", {E::OpenAccepted, E::OpenAccepted}, S::Open, 0},
        {"a bind's failed second result ends it", {E::OpenAccepted, E::OpenRefused, E::LocalClose}, S::Closed, 1},
        {"a stopped channel takes no close",
         {E::OpenAccepted, E::ChannelStopped, E::LocalClose, E::CloseReceived},
         S::Closed,
         0},
    };
    for (const Walk& walk : walks) {
        S state = S::Opening;
        int closeFrames = 0;
        for (E event : walk.events) {
            const TNodeStep step = NextNodeState(state, event);
            closeFrames += step.sendClose ? 1 : 0;
            state = step.next;
        }
        EXPECT_EQ(state, walk.last) << walk.name << ": " << NodeStateName(state);
        EXPECT_EQ(closeFrames, walk.closeFrames) << walk.name;
    }
}

}  // namespace
}  // namespace tarnwix
