/*
 * Turns the service's state, seen tick by tick, into an icon, a tip and notifications. The watch
 * compares each observation with what it remembers and returns events for changes; the gate
 * decides by kind and time whether one may be shown, and the text functions word it in the
 * interface's language. The watch has no lock, so its calls must not overlap, whereas the gate
 * locks its switch and times.
 */
#include "app/ServiceEvents.h"

#include "app/TServiceControl.h"
#include "common/MessageTable.h"
#include "common/ProcessValues.h"

namespace tarnwix {

namespace {

constexpr int kConnected = 5;
constexpr int kSend = 6;
constexpr int kRecv = 7;
constexpr int kSystem = 47;
constexpr int kStarted = 48;
constexpr int kStarting = 49;
constexpr int kStopped = 51;

const std::string& M(int entry) { return MessageText(entry); }

}  // namespace

IconState NextIcon(std::uint8_t serviceState, IconState shown) {
    switch (serviceState) {
        // Feeding each result back in as the icon shown is what makes it alternate: Connecting
        // gives Stopped, anything else gives Connecting.
        case ServiceStarting: return shown == IconState::Connecting ? IconState::Stopped : IconState::Connecting;
        case ServiceStopped: return IconState::Stopped;
        default: return IconState::Running;
    }
}

// The channel branches exclude each other, so a call yields at most one channel event, which a
// refusal can join. Running, starting without an own start, then running again gives nothing,
// ChannelLost, ChannelBack. If a drop ends in stopped instead, the next stopped tick without a
// drop clears m_lost, so a later start is not reported as a return.
std::vector<ServiceEvent> TServiceEventWatch::Observe(const ServiceObservation& now) {
    std::vector<ServiceEvent> events;
    // Only our own starts set "starting" besides the channel's reconnect, and
    // they say so: starting without one is the channel reconnecting (even
    // when no tick saw it running in between).
    const bool reconnectBegan = now.state == ServiceStarting && !now.ownStart;
    if (!m_lost && (now.dropped || reconnectBegan)) {
        events.push_back(ServiceEvent::ChannelLost);
        m_lost = true;
    } else if (m_lost && now.state == ServiceRunning && !now.ownStart) {
        events.push_back(ServiceEvent::ChannelBack);
        m_lost = false;
    } else if (now.ownStart || (now.state == ServiceStopped && !now.dropped)) {
        // The user started or stopped the service: what was lost is now theirs.
        m_lost = false;
    }
    // A refusal repeated over many ticks is reported once; an empty one in between clears the
    // memory, so the same reason then counts as new.
    if (!now.refusal.empty() && now.refusal != m_refusal) events.push_back(ServiceEvent::LoginRefused);
    m_refusal = now.refusal;
    return events;
}

void TNotificationGate::SetEnabled(bool on) {
    std::lock_guard lock(m_lock);
    m_enabled = on;
}

bool TNotificationGate::Enabled() const {
    std::lock_guard lock(m_lock);
    return m_enabled;
}

bool TNotificationGate::Pass(ServiceEvent kind) {
    std::lock_guard lock(m_lock);
    if (!m_enabled) return false;
    // The enumerator's value is the index, so ServiceEventKinds must grow along with ServiceEvent.
    std::optional<Clock::time_point>& last = m_last[static_cast<std::size_t>(kind)];
    const Clock::time_point now = m_now();
    // A refused call leaves the stored time alone and does not extend the wait: after a pass at 0
    // s, 59 s is refused and 60 s passes.
    if (last && now - *last < kSpacing) return false;
    last = now;
    return true;
}

NotificationText EventText(ServiceEvent kind, const std::string& detail, bool stillTrying) {
    switch (kind) {
        case ServiceEvent::ChannelLost: {
            std::string body =
                OwnText("The service has stopped; Restart starts it again", "服务已停止；可用“重启”再次启动");
            if (stillTrying) {
                body = detail.empty() ? OwnText("Reconnecting...", "正在重新连接...")
                                      : OwnText("Reconnecting to ", "正在重新连接 ") + detail + "...";
            }
            return {OwnText("Connection to the relay lost", "与中转服务器的连接已断开"), body};
        }
        case ServiceEvent::ChannelBack:
            return {OwnText("Connected to the relay again", "已重新连接到中转服务器"), detail};
        case ServiceEvent::LoginRefused:
            return {OwnText("Login refused", "登录被拒绝"), TServiceControl::RefusalText(detail)};
        case ServiceEvent::PortNotListening:
            return {OwnText("A service port could not listen", "服务端口无法监听"), detail};
    }
    return {};
}

std::string StateText(std::uint8_t serviceState, bool reconnecting) {
    switch (serviceState) {
        case ServiceRunning: return M(kSystem) + " " + M(kStarted);
        case ServiceStopped: return M(kSystem) + " " + M(kStopped);
        default:
            return reconnecting ? OwnText("Reconnecting to the relay", "正在重新连接中转服务器")
                                : M(kSystem) + " " + M(kStarting);
    }
}

std::string TrayTipText(const TrayTipValues& values) {
    std::string tip = "Tarnlink(v1.5)\n" + StateText(values.state, values.reconnecting);
    if (values.state != ServiceStopped && !values.relayName.empty())
        tip += "\n" + OwnText("Relay: ", "中转服务器: ") + values.relayName;
    tip += "\n" + M(kConnected) + ": " + std::to_string(values.connections);
    tip += "\n" + M(kSend) + ": " + values.sendRate + "  " + M(kRecv) + ": " + values.receiveRate;
    return tip;
}

}  // namespace tarnwix
