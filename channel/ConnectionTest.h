// What a test of the relay connection found: after the network changed or
// the machine slept, the channel is asked whether its connection still
// carries anything.
#pragma once

namespace tarnwix {

// What a connection test found (TClientChannel::TestConnection).
enum class TConnectionTest {
    NotRunning,       // the channel is stopped: nothing to test
    Alive,            // the relay answered
    Untested,         // a relay without echoes, nodes open and the socket fine: left alone
    NoRoute,          // no route to the relay now: left alone until the route returns
    Reconnected,      // the connection was dead (or silent) and is new now
    ReconnectFailed,  // it was dead, and the reconnect did not succeed
};

}  // namespace tarnwix
