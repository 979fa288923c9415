// What the program does when the network changes or the machine wakes: the
// channel's waiting reconnect is hurried at once, and its connection tested
// on a thread of its own, once more for everything that came during a test.
#include "app/TNetworkReaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace tarnwix {
namespace {

using namespace std::chrono_literals;

// A channel whose tests wait until the test lets each go with an outcome.
class HeldChannel : public IRelayChannel {
public:
    void Activate(bool) override {}
    bool IsActive() const override { return true; }
    void AbandonOpens() override {}
    void SetAccount(std::string, std::string) override {}
    std::string Account() const override { return {}; }
    std::string Password() const override { return {}; }
    std::string LoginTicket() const override { return {}; }
    int MemberLevel() const override { return 0; }
    void SetRelayListHandler(std::function<void()>) override {}
    // The watcher counts only changes of the way to this address, which
    // other tests' loopback addresses leave alone.
    std::string PeerAddress() const override { return "127.0.0.1"; }
    bool EchoAgreed() const override { return true; }
    void HurryReconnect() override {
        std::lock_guard lock(m_lock);
        ++m_hurries;
    }
    TConnectionTest TestConnection() override {
        std::unique_lock lock(m_lock);
        ++m_tests;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_outcomes.empty(); });
        const TConnectionTest outcome = m_outcomes.front();
        m_outcomes.erase(m_outcomes.begin());
        return outcome;
    }

    // Waits until count tests have begun; false after 5 s.
    bool WaitForTests(int count) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, 5s, [&] { return m_tests >= count; });
    }
    void Let(TConnectionTest outcome) {
        std::lock_guard lock(m_lock);
        m_outcomes.push_back(outcome);
        m_changed.notify_all();
    }
    int Tests() {
        std::lock_guard lock(m_lock);
        return m_tests;
    }
    int Hurries() {
        std::lock_guard lock(m_lock);
        return m_hurries;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<TConnectionTest> m_outcomes;
    int m_tests = 0;
    int m_hurries = 0;
};

TEST(NetworkReaction, EveryReportHurriesAtOnceAndReportsDuringATestMakeOneMoreTest) {
    HeldChannel channel;
    std::mutex lock;
    std::condition_variable reported;
    std::vector<std::pair<TNetworkEvent, TConnectionTest>> outcomes;
    TNetworkReaction reaction(channel, {}, [&](TNetworkEvent event, TConnectionTest outcome) {
        std::lock_guard guard(lock);
        outcomes.emplace_back(event, outcome);
        reported.notify_all();
    });
    // The route went away: the channel tests nothing then, and says so.
    reaction.Handle(TNetworkEvent::NetworkChanged);
    ASSERT_TRUE(channel.WaitForTests(1));
    EXPECT_EQ(channel.Hurries(), 1);
    // More changes and a sleep while the test runs: each hurries at once,
    // together they make one more test, which names the sleep.
    reaction.Handle(TNetworkEvent::NetworkChanged);
    reaction.Handle(TNetworkEvent::MachineSlept);
    reaction.Handle(TNetworkEvent::NetworkChanged);
    EXPECT_EQ(channel.Hurries(), 4);
    channel.Let(TConnectionTest::NoRoute);
    ASSERT_TRUE(channel.WaitForTests(2));
    channel.Let(TConnectionTest::Alive);
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(reported.wait_for(guard, 5s, [&] { return outcomes.size() == 2; }));
        EXPECT_EQ(outcomes[0], std::make_pair(TNetworkEvent::NetworkChanged, TConnectionTest::NoRoute));
        EXPECT_EQ(outcomes[1], std::make_pair(TNetworkEvent::MachineSlept, TConnectionTest::Alive));
    }
    // The route's return is the next change, and tests again.
    reaction.Handle(TNetworkEvent::NetworkChanged);
    ASSERT_TRUE(channel.WaitForTests(3));
    channel.Let(TConnectionTest::Alive);
    reaction.Stop();
    EXPECT_EQ(channel.Tests(), 3);
}

}  // namespace
}  // namespace tarnwix
