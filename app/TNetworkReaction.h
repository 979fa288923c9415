// Keeps the channel to the relay usable across network changes and sleeps:
// while the service host is attached, a network watcher reports when the
// route to the relay changed or the machine slept, and the channel is tested
// at once (IRelayChannel::TestConnection), which replaces a dead connection
// with a ticket login before any request needs it. A change that took the
// route away tests nothing (TCP may yet carry the connection through); the
// route's return is the next change, and tests. Every report also starts a
// waiting reconnect's schedule over. The test runs on a thread
// of its own, so that the watcher keeps reading meanwhile; reports that come
// during a test make one more test afterwards, and cut the wait of a
// reconnect that is under way short (the network may just have come back).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "channel/RelayChannel.h"
#include "platform/NetworkWatcher.h"

namespace tarnwix {

class TNetworkReaction {
public:
    // report, when given, learns every test's outcome (on the test thread).
    using Report = std::function<void(TNetworkEvent, TConnectionTest)>;

    explicit TNetworkReaction(IRelayChannel& channel, TNetworkWatchTimings timings = {}, Report report = {});
    // Stops (see Stop) and waits for the test thread.
    ~TNetworkReaction();
    TNetworkReaction(const TNetworkReaction&) = delete;
    TNetworkReaction& operator=(const TNetworkReaction&) = delete;

    // What the watcher reports; public so that a caller may report an event
    // of its own.
    void Handle(TNetworkEvent event);
    // No more reports are taken and the watcher ends; a test that runs goes
    // on until the channel stops or it ends (the caller stops the channel,
    // then destroys this).
    void Stop();

private:
    void Run();

    IRelayChannel& m_channel;
    const Report m_report;
    // Guards m_pending, m_event and m_stopping between the watcher's thread
    // (and other reporters) and the test thread.
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_pending = false;
    TNetworkEvent m_event = TNetworkEvent::NetworkChanged;
    bool m_stopping = false;
    std::thread m_tester;
    TNetworkWatcher m_watcher;  // last: its thread reports into the members above
};

}  // namespace tarnwix
