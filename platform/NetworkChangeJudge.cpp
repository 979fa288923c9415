/*
 * Keeps the last judged route, the last suspended time and the pending burst. NoteMessage opens or
 * prolongs a burst, Deadline says when it is due, and NoteTime closes it and compares routes.
 * Start has to come first, as it sets what later readings are compared with.
 */
#include "platform/NetworkChangeJudge.h"

#include <algorithm>

namespace tarnwix {

TNetworkChangeJudge::TNetworkChangeJudge(TNetworkWatchTimings timings, RouteNow routeNow)
    : m_timings(timings), m_routeNow(std::move(routeNow)) {}

void TNetworkChangeJudge::Start(std::chrono::nanoseconds suspended) {
    m_route = m_routeNow();
    m_suspended = suspended;
    m_burst = false;
}

void TNetworkChangeJudge::NoteMessage(Clock::time_point now) {
    if (!m_burst) {
        m_burst = true;
        m_burstStart = now;
    }
    m_lastMessage = now;
}

std::optional<TNetworkEvent> TNetworkChangeJudge::NoteSuspended(std::chrono::nanoseconds suspended) {
    const auto grown = suspended - m_suspended;
    // Stored even below the threshold, so several short suspensions seen in separate readings do
    // not add up to a sleep.
    m_suspended = suspended;
    if (grown >= m_timings.sleepThreshold) return TNetworkEvent::MachineSlept;
    return std::nullopt;
}

std::optional<TNetworkChangeJudge::Clock::time_point> TNetworkChangeJudge::Deadline() const {
    if (!m_burst) return std::nullopt;
    // With 400 ms and 2000 ms, messages at 0 and 300 are due at 700; if they keep coming until
    // 1800, the limit makes it 2000, not 2200.
    return std::min(m_lastMessage + m_timings.settle, m_burstStart + m_timings.settleLimit);
}

std::optional<TNetworkEvent> TNetworkChangeJudge::NoteTime(Clock::time_point now) {
    if (!m_burst || now < *Deadline()) return std::nullopt;
    m_burst = false;
    std::optional<std::string> route = m_routeNow();
    // Without an address to compare, or with a new one, any change may matter.
    const bool changed = !route || !m_route || *route != *m_route;
    m_route = std::move(route);
    if (changed) return TNetworkEvent::NetworkChanged;
    return std::nullopt;
}

}  // namespace tarnwix
