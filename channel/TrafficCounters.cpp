/*
 * Defines the two atomic traffic counters, both starting at zero.
 */
#include "channel/TrafficCounters.h"

namespace tarnwix {

std::atomic<std::uint32_t> BytesSent{0};
std::atomic<std::uint32_t> BytesReceived{0};

}  // namespace tarnwix
