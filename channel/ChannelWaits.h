// The waits that the channel's reading, sending and pumping share.
#pragma once

namespace tarnwix::channelwaits {

// The longest wait of the reader for channel data in one pass, and of a
// sender between looks at the mailbox's room.
inline constexpr int ReaderWaitMs = 100;
// The longest idle wait of a pump between looks at its client and node.
inline constexpr int PumpWaitMs = 200;

}  // namespace tarnwix::channelwaits
