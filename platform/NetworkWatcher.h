// Watches the machine's network and sleep on a thread of its own and reports,
// through a callback on that thread, when the route to an address (the
// relay's) has changed or the machine has slept: the moments when a long-lived
// connection may have died without a word. The route and address messages
// come from a routing netlink socket; the sleep from comparing the boot-time
// and monotonic clocks. The decisions are TNetworkChangeJudge's.
//
// Where routing netlink is not available (a sandbox without it) the watcher
// still reports sleeps (NetlinkWatched tells); the user's error log is not
// troubled with it, since nothing fails that the user could mend.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform/NetworkChangeJudge.h"

namespace tarnwix {

class TNetworkWatcher {
public:
    // Runs on the watcher's thread; it should hand longer work elsewhere, so
    // that the thread keeps reading.
    using Callback = std::function<void(TNetworkEvent)>;
    // The numeric address to watch the route to, asked when a burst is
    // judged; empty: none (every change then counts). Called on the
    // watcher's thread.
    using WatchedAddress = std::function<std::string()>;

    TNetworkWatcher(Callback callback, WatchedAddress watched, TNetworkWatchTimings timings = {});
    ~TNetworkWatcher();
    TNetworkWatcher(const TNetworkWatcher&) = delete;
    TNetworkWatcher& operator=(const TNetworkWatcher&) = delete;

    // Starts the thread (once). Stop ends it and waits for it, also while its
    // callback runs; harmless twice.
    void Start();
    void Stop();

    // Whether route and address changes are watched (after Start).
    bool NetlinkWatched() const { return m_netlink >= 0; }
    // The time the machine has spent suspended since boot.
    static std::chrono::nanoseconds SuspendedTime();

private:
    void Run();
    // Opens the netlink socket subscribed to route and address changes; -1
    // when it cannot.
    static int OpenNetlink();
    // Reads every waiting message; true when one of them (or a lost one)
    // was about routes or addresses.
    bool DrainNetlink();

    const Callback m_callback;
    const WatchedAddress m_watched;
    const TNetworkWatchTimings m_timings;
    int m_netlink = -1;
    int m_stopFd = -1;  // eventfd: readable once Stop is called
    std::thread m_thread;
};

}  // namespace tarnwix
