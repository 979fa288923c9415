// The channel on the event loop against our real relay, where many nodes
// share it: transfers at once, clients and targets that stop taking bytes,
// the channel without flow control, and the tests of a connection that went
// silent. (Bulk data, hundreds of nodes and a lost relay: ChannelNodesTest.)
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "LocalClient.h"
#include "ChannelHarness.h"
#include "RelayProcess.h"
#include "ScriptedRelay.h"
#include "channel/ClientChannel.h"
#include "common/Defaults.h"
#include "common/ErrorLog.h"
#include "common/MessageTable.h"
#include "common/ProcessValues.h"
#include "conn/RelaySettings.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/SilentForwarder.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t BulkBytes = 8u << 20;
#else
constexpr std::size_t BulkBytes = 100u << 20;
#endif
// A stall must be larger than what the sockets on its way hold by themselves
// (loopback buffers grow to several MiB), in every build.
constexpr std::size_t StallBytes = 32u << 20;

namespace tarnwix {
namespace {

using namespace std::chrono_literals;
using test::EchoThrough;
using test::Pump;
using test::ReceivePattern;
using test::SendPattern;
using test::TLoopThread;
using test::TPumpedClient;
using test::TRelayProcess;
using test::TTargetServer;
using test::UseRelay;
using test::WaitUntil;

class ChannelRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TRelayProcess::Available()) GTEST_SKIP() << "tarnwix-relay is not built";
        InstallDefaults();
    }
    std::size_t Backlog(TClientChannel& channel) { return m_loop.Call([&] { return channel.BacklogBytes(); }); }
    // Declared first: the channels and clients of a test end before the loop.
    TLoopThread m_loop;
};

TEST_F(ChannelRelayTest, ThirtyTwoNodesTransferAtOnce) {
    TRelayProcess relay;
    UseRelay(relay);
    TTargetServer echo(TTargetServer::Kind::Echo);
    TClientChannel channel(m_loop.Loop());
    channel.SetAccount("nodes@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    constexpr int Nodes = 32;
    const std::size_t each = BulkBytes / 64;
    std::vector<std::future<std::size_t>> results;
    for (int i = 0; i < Nodes; ++i)
        results.push_back(
            std::async(std::launch::async, [&] { return EchoThrough(channel, m_loop.Loop(), echo.Port(), each); }));
    for (auto& result : results) EXPECT_EQ(result.get(), each);
    EXPECT_EQ(Backlog(channel), 0u);
}

// One node fetching count bytes from a source target; the bytes that arrived
// in pattern order.
std::size_t FetchThrough(TClientChannel& channel, asio::io_context& loop, int sourcePort, std::uint64_t count) {
    auto client = Pump(channel, loop, sourcePort);
    if (client->opened.get() != 0) return 0;
    std::size_t got = 0;
    if (::send(client->test, &count, sizeof count, MSG_NOSIGNAL) == 8) got = ReceivePattern(client->test, count);
    ::shutdown(client->test, SHUT_RDWR);
    client->ended.wait_for(30s);
    return got;
}

// A node whose local client reads nothing while its target sends a lot.
struct TStalledDownload {
    TStalledDownload(TClientChannel& channel, asio::io_context& loop, int sourcePort, std::uint64_t count)
        : bytes(count), client(Pump(channel, loop, sourcePort)) {
        opened = client->opened.get() == 0;
        sent = ::send(client->test, &count, sizeof count, MSG_NOSIGNAL) == 8;
    }
    // Ends the pump, also when a check failed before the test read it all.
    ~TStalledDownload() { ::shutdown(client->test, SHUT_RDWR); }
    std::uint64_t bytes;
    std::unique_ptr<TPumpedClient> client;
    bool opened = false, sent = false;
};

TEST_F(ChannelRelayTest, AClientThatReadsNothingCostsOneWindowAndHoldsUpNoOtherNode) {
    TRelayProcess relay;
    UseRelay(relay);
    TTargetServer source(TTargetServer::Kind::Source);
    // Windows of one size: a window that grew while the client still read
    // is bounded by the channel's budget instead (ReceiveWindowTest).
    TChannelTimings timings;
    timings.largestWindow = 0;
    TClientChannel channel(m_loop.Loop(), timings);
    channel.SetAccount("paused@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    ASSERT_GT(channel.PeerWindow(), 0u) << "the relay did not take up flow control";

    TStalledDownload stalled(channel, m_loop.Loop(), source.Port(), StallBytes);
    ASSERT_TRUE(stalled.opened && stalled.sent);
    // Meanwhile other nodes download, each to the last byte.
    constexpr int Others = 8;
    const std::size_t each = StallBytes / 8;
    std::vector<std::future<std::size_t>> others;
    for (int i = 0; i < Others; ++i)
        others.push_back(std::async(std::launch::async,
                                    [&] { return FetchThrough(channel, m_loop.Loop(), source.Port(), each); }));
    for (auto& other : others) EXPECT_EQ(other.get(), each);
    // Once the others are done, what waits for the client is the stalled
    // node's one window at most.
    EXPECT_LE(Backlog(channel), wire::DefaultWindow);
    EXPECT_TRUE(channel.IsActive());

    // The paused client reads again and gets every byte.
    EXPECT_EQ(ReceivePattern(stalled.client->test, StallBytes), StallBytes);
    ::shutdown(stalled.client->test, SHUT_RDWR);
    ASSERT_EQ(stalled.client->ended.wait_for(30s), std::future_status::ready);
}

TEST_F(ChannelRelayTest, ATargetThatStopsReadingAnUploadHoldsUpOnlyItsOwnNode) {
    TRelayProcess relay;
    UseRelay(relay);
    TTargetServer echo(TTargetServer::Kind::Echo);
    test::LoopbackListener deaf;
    TClientChannel channel(m_loop.Loop());
    channel.SetAccount("upload@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());

    auto uploader = Pump(channel, m_loop.Loop(), deaf.Port());
    ASSERT_EQ(uploader->opened.get(), 0);
    const int target = deaf.Accept();
    ASSERT_GE(target, 0);
    auto upload = std::async(std::launch::async, [&] { return SendPattern(uploader->test, StallBytes); });

    // The target reads nothing; other nodes' echoes go on meanwhile.
    const std::size_t each = StallBytes / 16;
    std::vector<std::future<std::size_t>> others;
    for (int i = 0; i < 8; ++i)
        others.push_back(
            std::async(std::launch::async, [&] { return EchoThrough(channel, m_loop.Loop(), echo.Port(), each); }));
    for (auto& other : others) EXPECT_EQ(other.get(), each);
    EXPECT_EQ(upload.wait_for(0s), std::future_status::timeout) << "the upload was not held back";

    // The target reads again: the whole upload arrives in order.
    EXPECT_EQ(ReceivePattern(target, StallBytes), StallBytes);
    EXPECT_TRUE(upload.get());
    ::close(target);
    ::shutdown(uploader->test, SHUT_RDWR);
    ASSERT_EQ(uploader->ended.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(channel.IsActive());
}

TEST_F(ChannelRelayTest, WithoutFlowControlAStalledClientPausesTheChannelButNothingIsLost) {
    TRelayProcess relay;
    UseRelay(relay);
    TTargetServer source(TTargetServer::Kind::Source);
    TChannelTimings timings;
    timings.flowWindow = 0;  // a client that does not offer it: the channel as before
    timings.backlogCap = 4u << 20;
    TClientChannel channel(m_loop.Loop(), timings);
    channel.SetAccount("before@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    ASSERT_EQ(channel.PeerWindow(), 0u);

    TStalledDownload stalled(channel, m_loop.Loop(), source.Port(), StallBytes);
    ASSERT_TRUE(stalled.opened && stalled.sent);
    const std::size_t each = 1u << 20;
    std::vector<std::future<std::size_t>> others;
    for (int i = 0; i < 4; ++i)
        others.push_back(std::async(std::launch::async,
                                    [&] { return FetchThrough(channel, m_loop.Loop(), source.Port(), each); }));
    // The backlog reaches its cap and stops there (with at most one read
    // beyond it) instead of growing.
    ASSERT_TRUE(WaitUntil([&] { return Backlog(channel) >= timings.backlogCap; }));
    for (int i = 0; i < 10; ++i) {
        EXPECT_LE(Backlog(channel), timings.backlogCap + (256u << 10) + wire::MaxPacket);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(ReceivePattern(stalled.client->test, stalled.bytes), stalled.bytes);
    for (auto& other : others) EXPECT_EQ(other.get(), each);
    ::shutdown(stalled.client->test, SHUT_RDWR);
    ASSERT_EQ(stalled.client->ended.wait_for(30s), std::future_status::ready);
}

// A local client of the connection that went dead, and one that comes
// afterwards: the first was reset, the second carries data.
void ExpectOldClientResetAndNewOneWorks(TClientChannel& channel, asio::io_context& loop, TPumpedClient& old,
                                        int echoPort) {
    char byte = 0;
    EXPECT_EQ(::recv(old.test, &byte, 1, 0), -1) << "the client of the dead connection is still open";
    EXPECT_EQ(old.ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(EchoThrough(channel, loop, echoPort, 5), 5u);
}

// Our relay behind a path that a test can silence or hold, and an echo
// target; the channel's settings point at the path.
struct TRelayBehindPath {
    TRelayProcess relay;
    test::SilentForwarder forwarder{relay.Port()};
    TTargetServer echo{TTargetServer::Kind::Echo};
    TRelayBehindPath() {
        UseRelay(relay);
        RelayPort = forwarder.Port();
    }
    // With a test echo's limit.
    static TChannelTimings Timings(int echoTimeoutMs) {
        TChannelTimings timings;
        timings.echoTimeoutMs = echoTimeoutMs;
        // The forwarder ends a link at the logout's half-close without
        // passing the relay's close back: the stop need not wait long for it.
        timings.logoutWaitMs = 500;
        return timings;
    }
};

void StartWithEchoes(TClientChannel& channel) {
    channel.SetAccount("lid@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    ASSERT_TRUE(channel.EchoAgreed());
    EXPECT_EQ(channel.PeerAddress(), "127.0.0.1");
}

TEST_F(ChannelRelayTest, AConnectionTestFindsALiveConnectionAliveAndReplacesASilentOneAtOnce) {
    TRelayBehindPath path;
    ASSERT_NE(path.forwarder.Port(), 0);
    test::SilentForwarder& forwarder = path.forwarder;
    TTargetServer& echo = path.echo;
    TClientChannel channel(m_loop.Loop(), TRelayBehindPath::Timings(3000));
    StartWithEchoes(channel);
    if (HasFatalFailure()) return;

    auto old = Pump(channel, m_loop.Loop(), echo.Port());
    ASSERT_EQ(old->opened.get(), 0);
    EXPECT_EQ(channel.TestConnection(), TConnectionTest::Alive);
    EXPECT_EQ(forwarder.Accepted(), 1);

    // The path dies without a FIN: nothing the socket would notice.
    forwarder.Silence();
    ClearErrorLog();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.TestConnection(), TConnectionTest::Reconnected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(forwarder.Accepted(), 2);
    EXPECT_NE(ReadErrorLog().find("did not answer"), std::string::npos) << ReadErrorLog();
    EXPECT_TRUE(channel.IsActive());
    EXPECT_EQ(ServiceState.load(), ServiceRunning);
    ExpectOldClientResetAndNewOneWorks(channel, m_loop.Loop(), *old, echo.Port());
}

// An outage that TCP carries through (the path passes nothing for a while,
// then everything) ends nothing: while the kernel has no route the test asks
// nothing at all; once the route is back the echo waits for the path, and
// the node's bytes sent meanwhile arrive whole.
TEST_F(ChannelRelayTest, AnOutageThatTcpCarriesThroughLeavesTheConnectionAndItsNodes) {
    TRelayBehindPath path;
    ASSERT_NE(path.forwarder.Port(), 0);
    test::SilentForwarder& forwarder = path.forwarder;
    std::atomic<TWayToRelay> way{TWayToRelay::Unchanged};
    TClientChannel channel(m_loop.Loop(), TRelayBehindPath::Timings(10000),
                           [&](const std::string&, const std::string&) { return way.load(); });
    StartWithEchoes(channel);
    if (HasFatalFailure()) return;
    auto client = Pump(channel, m_loop.Loop(), path.echo.Port());
    ASSERT_EQ(client->opened.get(), 0);

    constexpr std::size_t bytes = 64 * 1024;
    auto received = std::async(std::launch::async, [&] { return ReceivePattern(client->test, bytes); });
    forwarder.Hold();
    ASSERT_TRUE(SendPattern(client->test, bytes));
    way = TWayToRelay::NoRoute;
    EXPECT_EQ(channel.TestConnection(), TConnectionTest::NoRoute);
    way = TWayToRelay::Unchanged;
    auto test = std::async(std::launch::async, [&] { return channel.TestConnection(); });
    // The outage goes on for a while after the route's return.
    EXPECT_EQ(test.wait_for(500ms), std::future_status::timeout);
    forwarder.Release();
    EXPECT_EQ(test.get(), TConnectionTest::Alive);
    EXPECT_EQ(received.get(), bytes);
    EXPECT_EQ(forwarder.Accepted(), 1);
    EXPECT_TRUE(channel.IsActive());
    ::shutdown(client->test, SHUT_WR);
    EXPECT_EQ(client->ended.wait_for(10s), std::future_status::ready);
    channel.Activate(false);
}

TEST_F(ChannelRelayTest, WithoutEchoesAnIdleConnectionIsRenewedAndOneWithNodesOnlyChecked) {
    TRelayProcess relay;
    test::SilentForwarder forwarder(relay.Port());
    UseRelay(relay);
    RelayPort = forwarder.Port();
    TTargetServer echo(TTargetServer::Kind::Echo);
    TChannelTimings timings;
    timings.offerEcho = false;  // as with a relay that does not answer echoes
    timings.logoutWaitMs = 500;  // the forwarder passes no close back after the logout
    TClientChannel channel(m_loop.Loop(), timings);
    channel.SetAccount("old@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    EXPECT_FALSE(channel.EchoAgreed());

    {
        auto client = Pump(channel, m_loop.Loop(), echo.Port());
        ASSERT_EQ(client->opened.get(), 0);
        EXPECT_EQ(channel.TestConnection(), TConnectionTest::Untested);
        EXPECT_EQ(forwarder.Accepted(), 1);
        ::shutdown(client->test, SHUT_WR);
        ASSERT_EQ(client->ended.wait_for(10s), std::future_status::ready);
    }
    forwarder.Silence();
    EXPECT_EQ(channel.TestConnection(), TConnectionTest::Reconnected);
    EXPECT_EQ(forwarder.Accepted(), 2);
    EXPECT_EQ(EchoThrough(channel, m_loop.Loop(), echo.Port(), 4), 4u);
}

TEST_F(ChannelRelayTest, ARelayThatCameBackIsReachedAtOnceWhenTheReconnectIsHurried) {
    auto relay = std::make_unique<TRelayProcess>();
    UseRelay(*relay);
    const int port = relay->Port();
    const std::string key = relay->KeyFile();
    TChannelTimings timings;
    timings.reconnectStep = 30s;  // the second attempt would wait 30 s
    TClientChannel channel(m_loop.Loop(), timings);
    channel.SetAccount("hurry@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());

    ClearErrorLog();
    relay->Kill();
    auto test = std::async(std::launch::async, [&] { return channel.TestConnection(); });
    // The first attempts find nobody listening and the schedule waits.
    ASSERT_TRUE(WaitUntil([&] { return ReadLastError().find(CodeMessage(10061)) != std::string::npos; }, 10000))
        << ReadErrorLog();
    relay = std::make_unique<TRelayProcess>(port, key);
    const auto start = std::chrono::steady_clock::now();
    channel.HurryReconnect();
    ASSERT_EQ(test.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(test.get(), TConnectionTest::Reconnected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(channel.IsActive());
    channel.Activate(false);
}

}  // namespace
}  // namespace tarnwix
