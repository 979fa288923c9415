#include "channel/NodeState.h"

namespace tarnwix {

TNodeStep NextNodeState(TNodeState state, TNodeEvent event) {
    using S = TNodeState;
    using E = TNodeEvent;
    if (event == E::ChannelStopped) return {S::Closed, false};
    switch (state) {
        case S::Opening:
        case S::Open:
            switch (event) {
                case E::OpenAccepted:
                case E::DataReceived: return {S::Open, false};
                // A refused open leaves no node at the relay; the release still
                // answers with a close, which the relay takes for a free id.
                case E::OpenRefused:
                case E::CloseReceived: return {S::CloseReceived, false};
                case E::LocalClose: return {S::CloseSent, true};
                case E::ChannelStopped: break;
            }
            break;
        case S::CloseSent:
            // Whatever the relay sent before it saw our close is late now.
            return {event == E::CloseReceived ? S::Closed : S::CloseSent, false};
        case S::CloseReceived:
            if (event == E::LocalClose) return {S::Closed, true};
            return {S::CloseReceived, false};
        case S::Closed: break;
    }
    return {S::Closed, false};
}

const char* NodeStateName(TNodeState state) {
    switch (state) {
        case TNodeState::Opening: return "opening";
        case TNodeState::Open: return "open";
        case TNodeState::CloseSent: return "close sent";
        case TNodeState::CloseReceived: return "close received";
        case TNodeState::Closed: return "closed";
    }
    return "?";
}

}  // namespace tarnwix
