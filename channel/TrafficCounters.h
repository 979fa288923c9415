// The traffic counters that the main window shows: node data bytes sent to and
// received from the relay (control and close frames do not count). 32-bit,
// wrapping, only increased; read by the status timer.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarnwix {

extern std::atomic<std::uint32_t> BytesSent;
extern std::atomic<std::uint32_t> BytesReceived;

}  // namespace tarnwix
