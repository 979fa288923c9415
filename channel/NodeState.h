// A node's life as its owner sees it, from the open request to the release.
// The state changes only through the named events below, by one table, so that
// the close frame goes exactly once: when this side closes first, or when it
// answers the relay's close (or refusal) at the release; never again after.
#pragma once

#include <cstdint>

namespace tarnwix {

enum class TNodeState : std::uint8_t {
    Opening,        // the open request is out, no answer yet
    Open,           // the relay opened the node
    CloseSent,      // this side sent its close; the relay's may still come
    CloseReceived,  // the relay closed (or refused) the node; ours is still to go
    Closed,         // both closes are done, or the connection that carried it is gone
};

enum class TNodeEvent : std::uint8_t {
    OpenAccepted,    // an open result with code 0
    OpenRefused,     // an open result with any other code
    DataReceived,    // a data frame of the node
    CloseReceived,   // the relay's close frame (also when the connection was lost)
    LocalClose,      // the owner closes or releases the node
    ChannelStopped,  // the close could not be posted: the channel does not run
};

struct TNodeStep {
    TNodeState next;
    bool sendClose;  // the event sends the node's close frame
};

TNodeStep NextNodeState(TNodeState state, TNodeEvent event);

const char* NodeStateName(TNodeState state);

}  // namespace tarnwix
