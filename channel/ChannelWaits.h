// The waits that the channel's reading, sending and pumping share.
#pragma once

namespace tarnwix::channelwaits {

// The longest wait between looks of a sender waiting for the mailbox's
// room, a node waiting for its frames, and a connection test waiting for
// its echo.
inline constexpr int ReaderWaitMs = 100;
// The longest idle wait of a pump between looks at its client and node.
inline constexpr int PumpWaitMs = 200;
// The longest wait of an idle reader (logged in, or waiting for a login or
// for room). Whatever it waits for wakes it: data or the end on the socket,
// a login or any other hold, room, a stop. The limit is only a safety net,
// kept long so that an idle channel does not wake the process ten times a
// second for nothing.
inline constexpr int ReaderIdleWaitMs = 2000;

}  // namespace tarnwix::channelwaits
