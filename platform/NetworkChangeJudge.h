// The decisions of the network watcher, apart from its sockets and clocks so
// that tests feed it events: when a burst of route and address messages has
// settled, and whether it changed the way to the watched address; and when
// the clocks say that the machine slept.
//
// The kernel sends many messages for one change (an address, its routes, the
// routes of other tables), and sends them for changes that do not matter to
// us (a container's bridge, a second interface). A burst is judged once, when
// no message has come for the settle time (or settleLimit after its first
// message, for bursts that never quiet down); it counts when the route to the
// watched address differs from the one seen at the last judgement. Without
// an address to watch every burst counts.
//
// Sleep: CLOCK_MONOTONIC stands still while the machine is suspended and
// CLOCK_BOOTTIME does not, so their difference is the time spent suspended
// since boot; it grows only by a sleep.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tarnwix {

enum class TNetworkEvent {
    NetworkChanged,  // the route to the watched address changed
    MachineSlept,    // the machine was suspended and has woken
};

struct TNetworkWatchTimings {
    std::chrono::milliseconds settle{400};
    std::chrono::milliseconds settleLimit{2000};
    // How often the clocks are compared while nothing else happens.
    std::chrono::milliseconds clockCheck{2000};
    // Suspended time below this is no sleep worth a test.
    std::chrono::milliseconds sleepThreshold{1000};
};

class TNetworkChangeJudge {
public:
    using Clock = std::chrono::steady_clock;
    // The route to the watched address now, as a text that differs when the
    // route does; nullopt when no address is watched.
    using RouteNow = std::function<std::optional<std::string>()>;

    TNetworkChangeJudge(TNetworkWatchTimings timings, RouteNow routeNow);

    // The starting point: the route now, and the time suspended so far.
    void Start(std::chrono::nanoseconds suspended);
    // A message about routes or addresses came (or some were lost).
    void NoteMessage(Clock::time_point now);
    // The time suspended since boot, read now: MachineSlept when it has grown
    // by the threshold since the last reading.
    std::optional<TNetworkEvent> NoteSuspended(std::chrono::nanoseconds suspended);
    // NetworkChanged once a burst has settled and changed the route.
    std::optional<TNetworkEvent> NoteTime(Clock::time_point now);
    // When NoteTime must be called for the pending burst; nullopt: none.
    std::optional<Clock::time_point> Deadline() const;

private:
    const TNetworkWatchTimings m_timings;
    const RouteNow m_routeNow;
    std::optional<std::string> m_route;
    std::chrono::nanoseconds m_suspended{0};
    bool m_burst = false;
    Clock::time_point m_burstStart{};
    Clock::time_point m_lastMessage{};
};

}  // namespace tarnwix
