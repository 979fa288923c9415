// When the channel makes its next attempt to connect to the relay again, and
// when it gives up.
//
// Attempt i first waits i * i steps (0, 2, 8, 18 s with the 2-second step),
// never more than the cap: through a long outage the relay is tried every cap,
// so that service returns within the cap of the network's return even when
// no network event tells of it. A network event starts the schedule over: the
// next attempt goes at once and the waits grow again from the first.
//
// The limit counts only attempts that reached the relay and failed there (a
// refused or reset connection, a login that broke off). An attempt that found
// no network on the way (no route, host unreachable, connect timed out, name
// not resolved) does not count: an outage of any length never makes the
// channel give up, while a relay that is gone for good still ends it.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarnwix {

// Whether an attempt's failure code says that no network reached the relay.
bool IsLackOfNetwork(std::int32_t code);

class TReconnectSchedule {
public:
    TReconnectSchedule(std::chrono::milliseconds step, std::chrono::milliseconds cap, int limit);

    // How long to wait before the next attempt.
    std::chrono::milliseconds NextWait() const;
    // An attempt failed with code (0: the relay answered and it failed).
    void Failed(std::int32_t code);
    // A network event: the next attempt waits none, those after it grow anew.
    void StartOver() { m_next = 0; }
    // As many attempts as the limit reached the relay and failed.
    bool GivenUp() const { return m_counted >= m_limit; }
    // The last attempt failed for lack of a network.
    bool LastFoundNoNetwork() const { return m_lastOffline; }

private:
    const std::chrono::milliseconds m_step;
    const std::chrono::milliseconds m_cap;
    const int m_limit;
    int m_next = 0;     // place of the next attempt on the schedule
    int m_counted = 0;  // failures that count toward the limit
    bool m_lastOffline = false;
};

}  // namespace tarnwix
