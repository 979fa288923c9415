/*
 * Passes network events from the watcher to a test thread through a single pending slot, so that
 * several events during one test lead to one further test. Handle fills the slot and wakes Run,
 * which empties it before testing.
 */
#include "app/TNetworkReaction.h"

namespace tarnwix {

TNetworkReaction::TNetworkReaction(IRelayChannel& channel, TNetworkWatchTimings timings, Report report)
    : m_channel(channel),
      m_report(std::move(report)),
      m_tester([this] { Run(); }),
      m_watcher([this](TNetworkEvent event) { Handle(event); }, [&channel] { return channel.PeerAddress(); },
                timings) {
    m_watcher.Start();
}

TNetworkReaction::~TNetworkReaction() {
    Stop();
    // The join lasts as long as a test that is still running.
    m_tester.join();
}

void TNetworkReaction::Stop() {
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_watcher.Stop();
}

void TNetworkReaction::Handle(TNetworkEvent event) {
    {
        std::lock_guard lock(m_lock);
        if (m_stopping) return;
        // A sleep outweighs a route change that waits with it.
        if (!m_pending || event == TNetworkEvent::MachineSlept) m_event = event;
        m_pending = true;
    }
    m_wake.notify_all();
    // A reconnect that waits for its next attempt makes it now.
    m_channel.HurryReconnect();
}

void TNetworkReaction::Run() {
    for (;;) {
        TNetworkEvent event;
        {
            std::unique_lock lock(m_lock);
            m_wake.wait(lock, [this] { return m_pending || m_stopping; });
            // Stopping is looked at first, so an event still pending at that moment is dropped
            // without a test.
            if (m_stopping) return;
            m_pending = false;
            event = m_event;
        }
        const TConnectionTest outcome = m_channel.TestConnection();
        if (m_report) m_report(event, outcome);
    }
}

}  // namespace tarnwix
