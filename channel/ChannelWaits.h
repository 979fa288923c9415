// The waits that the channel's reading, sending and pumping share.
#pragma once

namespace tarnwix::channelwaits {

// The longest wait for channel data in one pass of a reader (a sender waiting
// for room reads meanwhile, and looks again at least this often).
inline constexpr int ReaderWaitMs = 100;
// The longest idle wait of a pump between looks at its client and node.
inline constexpr int PumpWaitMs = 200;

}  // namespace tarnwix::channelwaits
