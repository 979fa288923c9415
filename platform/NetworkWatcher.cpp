/*
 * Runs one thread that waits for route and address messages from the kernel and for the next clock
 * check, and lets a TNetworkChangeJudge turn them into events. Start opens the stop eventfd and
 * the netlink socket before the thread begins; Stop wakes the thread through the eventfd, joins it
 * and only then closes both. The judge lives on that thread and needs no lock. The callback and
 * the watched-address function run there too, so neither may call Stop, which would make the
 * thread join itself.
 */
#include "platform/NetworkWatcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/RouteLookup.h"

namespace tarnwix {

namespace {

std::chrono::nanoseconds ClockNow(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

bool IsRouteOrAddress(std::uint16_t type) {
    return type == RTM_NEWROUTE || type == RTM_DELROUTE || type == RTM_NEWADDR || type == RTM_DELADDR;
}

}  // namespace

TNetworkWatcher::TNetworkWatcher(Callback callback, WatchedAddress watched, TNetworkWatchTimings timings)
    : m_callback(std::move(callback)), m_watched(std::move(watched)), m_timings(timings) {}

TNetworkWatcher::~TNetworkWatcher() { Stop(); }

std::chrono::nanoseconds TNetworkWatcher::SuspendedTime() {
    return ClockNow(CLOCK_BOOTTIME) - ClockNow(CLOCK_MONOTONIC);
}

int TNetworkWatcher::OpenNetlink() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void TNetworkWatcher::Start() {
    if (m_thread.joinable() || m_stopFd >= 0) return;
    m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Subscribed before the thread reads its starting route, so a change in between waits in the
    // socket and is not missed.
    m_netlink = OpenNetlink();
    m_thread = std::thread([this] { Run(); });
}

void TNetworkWatcher::Stop() {
    if (m_stopFd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_stopFd, &one, sizeof one);
    // The thread still polls and reads both descriptors until it ends, so they are closed only
    // after the join.
    if (m_thread.joinable()) m_thread.join();
    if (m_netlink >= 0) ::close(m_netlink);
    ::close(m_stopFd);
    m_netlink = -1;
    m_stopFd = -1;
}

// Reads until the non-blocking socket is empty, since anything left would wake the poll again at
// once. True when a route or address message came or some were lost.
bool TNetworkWatcher::DrainNetlink() {
    bool relevant = false;
    alignas(nlmsghdr) std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t got = ::recv(m_netlink, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        // Messages were lost: the socket's buffer overflowed in a big burst.
        if (got < 0 && errno == ENOBUFS) {
            // What was lost is unknown, so it counts as relevant; the judge compares the routes
            // anyway.
            relevant = true;
            continue;
        }
        if (got <= 0) return relevant;
        int length = static_cast<int>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (IsRouteOrAddress(message->nlmsg_type)) relevant = true;
        }
    }
}

void TNetworkWatcher::Run() {
    using Clock = TNetworkChangeJudge::Clock;
    TNetworkChangeJudge judge(m_timings, [this]() -> std::optional<std::string> {
        const std::string address = m_watched ? m_watched() : std::string();
        // Without an address the judge has nothing to compare and reports every settled burst.
        if (address.empty()) return std::nullopt;
        return RouteFingerprint(address);
    });
    judge.Start(SuspendedTime());
    auto report = [this](std::optional<TNetworkEvent> event) {
        if (event && m_callback) m_callback(*event);
    };
    for (;;) {
        // The clocks are compared at least every clockCheck; a pending burst
        // is judged when it has settled. The poll's time-out runs on the
        // monotonic clock, so after a sleep it ends no later than clockCheck
        // after the wake.
        auto wake = Clock::now() + m_timings.clockCheck;
        if (auto deadline = judge.Deadline()) wake = std::min(wake, *deadline);
        // Rounded up, because poll counts whole milliseconds: with 0.4 ms left, rounding down
        // would give 0 and spin until the deadline.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
        std::array<pollfd, 2> fds{{{m_stopFd, POLLIN, 0}, {m_netlink, POLLIN, 0}}};
        // A negative time-out would wait forever, hence the floor of 0. Without a netlink socket
        // only the stop descriptor is polled, and sleep is still noticed by the clock check.
        const int ready = ::poll(fds.data(), m_netlink >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(wait, 0)));
        if (ready < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;
        // Messages are noted before the burst is judged, so one that arrives just at the deadline
        // still prolongs the burst, up to settleLimit. After an interrupted poll revents is still
        // 0 and only the clocks are checked.
        if (m_netlink >= 0 && fds[1].revents != 0 && DrainNetlink()) judge.NoteMessage(Clock::now());
        report(judge.NoteSuspended(SuspendedTime()));
        report(judge.NoteTime(Clock::now()));
    }
}

}  // namespace tarnwix
