// What the desktop tells the user of the service besides its window: the
// state the notification icon shows with its tip, and the events that are
// worth a desktop notification (the channel lost, back again, a login
// refused, a service port that could not listen), seen tick by tick by the
// status timer and let through at most once a minute per kind.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/IServiceView.h"

namespace tarnwix {

// The icon for the service state at this tick, given the icon shown now:
// running (and not yet started) shows the running icon, stopped the stopped
// one, and while starting or reconnecting the icon changes on every tick
// between the connecting icon and the stopped one.
IconState NextIcon(std::uint8_t serviceState, IconState shown);

// What the status timer sees of the service at one tick.
// ownStart is read before state: the flag is set on the main thread (which
// observes) before a start sets "starting", and cleared by the start once it
// has set "running", so starting without the flag is never our own.
struct ServiceObservation {
    std::uint8_t state = 0;  // ServiceState
    bool ownStart = false;   // a start or restart of the service control is under way
    bool dropped = false;    // this tick found the channel gone while running
    std::string refusal;     // the channel's refusal of the last login, "" when none
};

// Turns successive observations into events: the channel lost (a reconnect
// began by itself, or the channel was found gone), back again (the reconnect
// after a loss logged in), a login refused (a new refusal). A start or stop
// of the user's own is no loss and no return.
class TServiceEventWatch {
public:
    std::vector<ServiceEvent> Observe(const ServiceObservation& now);
    // True between a loss and the return or the next start or stop.
    bool Lost() const { return m_lost; }

private:
    bool m_lost = false;
    std::string m_refusal;
};

// At most one notification of each kind a minute, and none while the user
// has them switched off. The clock is a seam for tests. Thread-safe (a port
// that cannot listen is reported from the start's worker thread).
class TNotificationGate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSpacing{60};

    explicit TNotificationGate(std::function<Clock::time_point()> now = Clock::now) : m_now(std::move(now)) {}
    void SetEnabled(bool on);
    bool Enabled() const;
    // True when a notification of this kind may go now; it then counts as gone.
    bool Pass(ServiceEvent kind);

private:
    std::function<Clock::time_point()> m_now;
    mutable std::mutex m_lock;  // m_enabled, m_last
    bool m_enabled = true;
    std::array<std::optional<Clock::time_point>, ServiceEventKinds> m_last;
};

// A notification's summary and body in the language in force. detail: the
// relay's reason (refused), the failure's text (port), the relay's name
// (lost, back). stillTrying: a lost channel is being reconnected (else the
// service has stopped).
struct NotificationText {
    std::string summary;
    std::string body;
};
NotificationText EventText(ServiceEvent kind, const std::string& detail, bool stillTrying = true);

// The notification icon's tip: the state, the relay in use, the open
// connections and the current rates both ways, one per line.
struct TrayTipValues {
    std::uint8_t state = 0;  // ServiceState
    bool reconnecting = false;
    std::string relayName;  // shown while starting or running; "" for none
    int connections = 0;
    std::string sendRate;  // FormatRate texts
    std::string receiveRate;
};
std::string TrayTipText(const TrayTipValues& values);

// The state as a word for the tip and the icon's accessible text.
std::string StateText(std::uint8_t serviceState, bool reconnecting);

}  // namespace tarnwix
