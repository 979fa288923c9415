// The waits that the channel's reading, sending and pumping share.
#pragma once

namespace tarnwix::channelwaits {

// The longest wait between looks of a sender waiting for the mailbox's
// room, a node waiting for its frames, and a connection test waiting for
// its echo.
inline constexpr int ReaderWaitMs = 100;
// The longest idle wait of a pump between looks at its client and node.
inline constexpr int PumpWaitMs = 200;
// The same for a pump that watches its client's socket for data: the
// socket's data or end, a frame or grant for the node, a stop and a lost
// connection all wake it, so this limit is only a safety net, long enough
// that an idle kept-alive connection does not wake the process five times a
// second. A pump that does not watch the socket (its client has ended its
// data, or has no credit) looks at it every PumpWaitMs: a server that
// disconnects such a client is seen only so.
inline constexpr int PumpIdleWaitMs = 2000;
// The longest wait of an idle reader (logged in, or waiting for a login or
// for room). Whatever it waits for wakes it: data or the end on the socket,
// a login or any other hold, room, a stop. The limit is only a safety net,
// kept long so that an idle channel does not wake the process ten times a
// second for nothing.
inline constexpr int ReaderIdleWaitMs = 2000;

}  // namespace tarnwix::channelwaits
