#include "channel/ReconnectSchedule.h"

#include <algorithm>

#include "common/ErrorCodes.h"

namespace tarnwix {

namespace {
constexpr std::int32_t kNetworkDown = 10050;  // the socket number for a network that is down
constexpr int kLastPlace = 1 << 16;           // far past any cap; keeps the square in range
}  // namespace

bool IsLackOfNetwork(std::int32_t failure) {
    switch (failure) {
    case code::WsaNetworkUnreachable:
    case code::WsaHostUnreachable:
    case code::WsaTimedOut:
    case code::WsaAddressNotAvailable:  // no address of this machine leads there
    case code::WsaHostNotFound:
    case code::WsaTryAgain:
    case code::WsaNoData:
    case code::HttpTimeout:
    case code::HttpNameNotResolved: return true;
    case kNetworkDown: return true;
    default: return false;
    }
}

TReconnectSchedule::TReconnectSchedule(std::chrono::milliseconds step, std::chrono::milliseconds cap, int limit)
    : m_step(step), m_cap(cap), m_limit(limit) {}

std::chrono::milliseconds TReconnectSchedule::NextWait() const {
    const std::int64_t steps = std::int64_t{m_next} * m_next;
    return std::min(m_step * steps, m_cap);
}

void TReconnectSchedule::Failed(std::int32_t failure) {
    m_lastOffline = IsLackOfNetwork(failure);
    if (!m_lastOffline) ++m_counted;
    // Held once the cap is reached: the place cannot overflow.
    if (NextWait() < m_cap && m_next < kLastPlace) ++m_next;
}

}  // namespace tarnwix
