// The channel against our real relay: real sockets, real targets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "LocalClient.h"
#include "RelayProcess.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/SilentForwarder.h"
#include "ScriptedRelay.h"
#include "channel/ChannelNode.h"
#include "channel/ClientChannel.h"
#include "common/ECodeException.h"
#include "common/ErrorLog.h"
#include "common/Defaults.h"
#include "common/ProcessValues.h"
#include "conn/RelaySettings.h"
#include "conn/TIaTcpConn.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t BulkBytes = 8u << 20;
constexpr std::size_t StallBytes = 8u << 20;
#else
constexpr std::size_t BulkBytes = 100u << 20;
constexpr std::size_t StallBytes = 32u << 20;
#endif

namespace tarnwix {
namespace {

using namespace std::chrono_literals;
using test::PatternByte;
using test::TRelayProcess;
using test::TTargetServer;
using test::WaitUntil;

void UseRelay(const TRelayProcess& relay) {
    RelayHost.Set("127.0.0.1");
    RelayPort = relay.Port();
    RelayPath.Set("");
    ProxyAddress.Set(":");
}

using test::ReceivePattern;
using test::SendPattern;
using test::TLocalClient;

class ChannelRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TRelayProcess::Available()) GTEST_SKIP() << "tarnwix-relay is not built";
        InstallDefaults();
    }
    std::unique_ptr<TChannelNode> OpenTo(TClientChannel& channel, int port) {
        auto node = channel.NewNode(nodekind::Connect);
        std::string host = "127.0.0.1";
        int p = port;
        int code = node->Open(host, p, 10000);
        EXPECT_EQ(code, 0);
        return node;
    }
};

TEST_F(ChannelRelayTest, ANodeCarriesBulkDataBothWaysAndClosesFromEitherSide) {
    TRelayProcess relay;
    UseRelay(relay);
    TTargetServer echo(TTargetServer::Kind::Echo);
    TClientChannel channel;
    channel.SetAccount("bulk@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());

    {  // both ways at once through the echo target; the client ends first
        auto node = OpenTo(channel, echo.Port());
        TLocalClient client;
        auto pump = std::async(std::launch::async, [&] { channel.Pump(node.get(), *client.accepted); });
        auto received =
            std::async(std::launch::async, [&] { return ReceivePattern(client.test, BulkBytes); });
        ASSERT_TRUE(SendPattern(client.test, BulkBytes));
        EXPECT_EQ(received.get(), BulkBytes);
        ::shutdown(client.test, SHUT_WR);
        ASSERT_EQ(pump.wait_for(30s), std::future_status::ready);
    }
    {  // the target ends first: the client reads the end of the stream, and
       // once it ends too the relay closes the node and the pump ends
        TTargetServer source(TTargetServer::Kind::Source);
        auto node = OpenTo(channel, source.Port());
        TLocalClient client;
        auto pump = std::async(std::launch::async, [&] { channel.Pump(node.get(), *client.accepted); });
        std::uint64_t count = BulkBytes;
        ASSERT_EQ(::send(client.test, &count, sizeof count, MSG_NOSIGNAL), 8);
        EXPECT_EQ(ReceivePattern(client.test), BulkBytes);
        ::shutdown(client.test, SHUT_WR);
        ASSERT_EQ(pump.wait_for(30s), std::future_status::ready);
        EXPECT_FALSE(node->Connected());
    }
    EXPECT_EQ(channel.BacklogBytes(), 0u);
}

TEST_F(ChannelRelayTest, SixtyThreeNodesLiveAtOnce) {
    TRelayProcess relay;
    UseRelay(relay);
    TTargetServer echo(TTargetServer::Kind::Echo);
    TClientChannel channel;
    channel.SetAccount("nodes@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    std::vector<std::unique_ptr<TChannelNode>> nodes;
    for (int i = 0; i < 63; ++i) nodes.push_back(OpenTo(channel, echo.Port()));
    EXPECT_THROW(channel.NewNode(nodekind::Connect), ECodeException);
    for (int i = 0; i < 63; ++i) EXPECT_EQ(nodes[i]->SendText("ping " + std::to_string(i)), 6 + (i > 9));
    // Answers come back in any order; each node gets its own.
    for (int i = 62; i >= 0; --i) {
        std::string out;
        ASSERT_GT(nodes[i]->ReceiveText(out, 10000), 0) << i;
        EXPECT_EQ(out, "ping " + std::to_string(i));
    }
}

TEST_F(ChannelRelayTest, ThirtyTwoNodesTransferAtOnce) {
    TRelayProcess relay;
    UseRelay(relay);
    TTargetServer echo(TTargetServer::Kind::Echo);
    TClientChannel channel;
    channel.SetAccount("nodes@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    constexpr int Nodes = 32;
    const std::size_t each = BulkBytes / 64;
    std::vector<std::future<std::size_t>> results;
    for (int i = 0; i < Nodes; ++i) {
        results.push_back(std::async(std::launch::async, [&] {
            auto node = OpenTo(channel, echo.Port());
            TLocalClient client;
            std::thread pump([&] { channel.Pump(node.get(), *client.accepted); });
            auto received =
                std::async(std::launch::async, [&] { return ReceivePattern(client.test, each); });
            SendPattern(client.test, each);
            std::size_t got = received.get();
            ::shutdown(client.test, SHUT_RDWR);
            pump.join();
            return got;
        }));
    }
    for (auto& result : results) EXPECT_EQ(result.get(), each);
}

// One node fetching count bytes from a source target through its own pump;
// the bytes that arrived in pattern order.
std::size_t FetchThrough(TClientChannel& channel, int sourcePort, std::uint64_t count) {
    auto node = channel.NewNode(nodekind::Connect);
    std::string host = "127.0.0.1";
    int port = sourcePort;
    if (node->Open(host, port, 10000) != 0) return 0;
    TLocalClient client;
    std::thread pump([&] { channel.Pump(node.get(), *client.accepted); });
    std::size_t got = 0;
    if (::send(client.test, &count, sizeof count, MSG_NOSIGNAL) == 8) got = ReceivePattern(client.test, count);
    ::shutdown(client.test, SHUT_RDWR);
    pump.join();
    return got;
}

// A node whose local client reads nothing while its target sends a lot.
struct TStalledDownload {
    TStalledDownload(TClientChannel& channel, int sourcePort, std::uint64_t count) : bytes(count) {
        node = channel.NewNode(nodekind::Connect);
        std::string host = "127.0.0.1";
        int port = sourcePort;
        opened = node->Open(host, port, 10000) == 0;
        pump = std::async(std::launch::async, [&channel, this] { channel.Pump(node.get(), *client.accepted); });
        sent = ::send(client.test, &count, sizeof count, MSG_NOSIGNAL) == 8;
    }
    // Ends the pump, also when a check failed before the test read it all.
    ~TStalledDownload() { ::shutdown(client.test, SHUT_RDWR); }
    std::uint64_t bytes;
    std::unique_ptr<TChannelNode> node;
    TLocalClient client;
    bool opened = false, sent = false;
    std::future<void> pump;
};

TEST_F(ChannelRelayTest, AClientThatReadsNothingCostsOneWindowAndHoldsUpNoOtherNode) {
    TRelayProcess relay;
    UseRelay(relay);
    TTargetServer source(TTargetServer::Kind::Source);
    TClientChannel channel;
    channel.SetAccount("paused@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    ASSERT_GT(channel.PeerWindow(), 0u) << "the relay did not take up flow control";

    TStalledDownload stalled(channel, source.Port(), StallBytes);
    ASSERT_TRUE(stalled.opened && stalled.sent);
    // Meanwhile other nodes download, each to the last byte.
    constexpr int Others = 8;
    const std::size_t each = StallBytes / 8;
    std::vector<std::future<std::size_t>> others;
    for (int i = 0; i < Others; ++i)
        others.push_back(std::async(std::launch::async, [&] { return FetchThrough(channel, source.Port(), each); }));
    for (auto& other : others) EXPECT_EQ(other.get(), each);
    // Once the others are done, what waits in the client is the stalled
    // node's one window at most.
    EXPECT_LE(channel.BacklogBytes(), wire::DefaultWindow);
    EXPECT_TRUE(channel.IsActive());

    // The paused client reads again and gets every byte.
    EXPECT_EQ(ReceivePattern(stalled.client.test, StallBytes), StallBytes);
    ::shutdown(stalled.client.test, SHUT_RDWR);
    ASSERT_EQ(stalled.pump.wait_for(30s), std::future_status::ready);
}

TEST_F(ChannelRelayTest, ATargetThatStopsReadingAnUploadHoldsUpOnlyItsOwnNode) {
    TRelayProcess relay;
    UseRelay(relay);
    TTargetServer echo(TTargetServer::Kind::Echo);
    test::LoopbackListener deaf;
    TClientChannel channel;
    channel.SetAccount("upload@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());

    auto uploadNode = OpenTo(channel, deaf.Port());
    const int target = deaf.Accept();
    ASSERT_GE(target, 0);
    TLocalClient uploader;
    auto pump = std::async(std::launch::async, [&] { channel.Pump(uploadNode.get(), *uploader.accepted); });
    auto upload = std::async(std::launch::async, [&] { return SendPattern(uploader.test, StallBytes); });

    // The target reads nothing; other nodes' echoes go on meanwhile.
    const std::size_t each = StallBytes / 16;
    std::vector<std::future<std::size_t>> others;
    for (int i = 0; i < 8; ++i) {
        others.push_back(std::async(std::launch::async, [&] {
            auto node = OpenTo(channel, echo.Port());
            TLocalClient client;
            std::thread nodePump([&] { channel.Pump(node.get(), *client.accepted); });
            auto received = std::async(std::launch::async, [&] { return ReceivePattern(client.test, each); });
            SendPattern(client.test, each);
            std::size_t got = received.get();
            ::shutdown(client.test, SHUT_RDWR);
            nodePump.join();
            return got;
        }));
    }
    for (auto& other : others) EXPECT_EQ(other.get(), each);
    EXPECT_EQ(upload.wait_for(0s), std::future_status::timeout) << "the upload was not held back";

    // The target reads again: the whole upload arrives in order.
    EXPECT_EQ(ReceivePattern(target, StallBytes), StallBytes);
    EXPECT_TRUE(upload.get());
    ::close(target);
    ::shutdown(uploader.test, SHUT_RDWR);
    ASSERT_EQ(pump.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(channel.IsActive());
}

TEST_F(ChannelRelayTest, WithoutFlowControlAStalledClientPausesTheChannelButNothingIsLost) {
    TRelayProcess relay;
    UseRelay(relay);
    TTargetServer source(TTargetServer::Kind::Source);
    TChannelTimings timings;
    timings.flowWindow = 0;  // a client that does not offer it: the channel as before
    TClientChannel channel(timings);
    channel.SetAccount("before@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    ASSERT_EQ(channel.PeerWindow(), 0u);

    TStalledDownload stalled(channel, source.Port(), 2 * timings.backlogCap);
    ASSERT_TRUE(stalled.opened && stalled.sent);
    const std::size_t each = 1u << 20;
    std::vector<std::future<std::size_t>> others;
    for (int i = 0; i < 4; ++i)
        others.push_back(std::async(std::launch::async, [&] { return FetchThrough(channel, source.Port(), each); }));
    std::this_thread::sleep_for(300ms);
    // The backlog stops at its cap (and one read) instead of growing.
    EXPECT_LE(channel.BacklogBytes(), timings.backlogCap + (256u << 10));
    EXPECT_EQ(ReceivePattern(stalled.client.test, stalled.bytes), stalled.bytes);
    for (auto& other : others) EXPECT_EQ(other.get(), each);
    ::shutdown(stalled.client.test, SHUT_RDWR);
    ASSERT_EQ(stalled.pump.wait_for(30s), std::future_status::ready);
}

TEST_F(ChannelRelayTest, AKilledRelayEndsItsConnectionsAndTheChannelComesBackWithItsTicket) {
    auto relay = std::make_unique<TRelayProcess>();
    UseRelay(*relay);
    const int port = relay->Port();
    const std::string key = relay->KeyFile();
    TTargetServer source(TTargetServer::Kind::Source);
    TTargetServer echo(TTargetServer::Kind::Echo);
    TClientChannel channel;
    channel.SetAccount("again@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    std::string ticket = channel.LoginTicket();
    ASSERT_FALSE(ticket.empty());

    auto node = OpenTo(channel, source.Port());
    TLocalClient client;
    auto pump = std::async(std::launch::async, [&] { channel.Pump(node.get(), *client.accepted); });
    std::uint64_t count = std::uint64_t{1} << 40;  // far more than will flow
    ASSERT_EQ(::send(client.test, &count, sizeof count, MSG_NOSIGNAL), 8);
    std::vector<char> buffer(1 << 16);
    ASSERT_GT(::recv(client.test, buffer.data(), buffer.size(), 0), 0);  // in the middle

    relay->Kill();
    while (::recv(client.test, buffer.data(), buffer.size(), 0) > 0) {
    }  // the local connection has ended
    ASSERT_EQ(pump.wait_for(30s), std::future_status::ready);
    node.reset();

    // The relay comes back on its port with the same ticket key; the next
    // node reconnects the channel with a ticket login.
    relay = std::make_unique<TRelayProcess>(port, key);
    auto again = OpenTo(channel, echo.Port());
    EXPECT_TRUE(channel.IsActive());
    EXPECT_EQ(ServiceState.load(), ServiceRunning);
    EXPECT_EQ(again->SendText("hello"), 5);
    std::string out;
    EXPECT_EQ(again->ReceiveText(out, 10000), 5);
    EXPECT_EQ(out, "hello");
}

// A node of the connection that goes dead, and one opened afterwards: the
// first has ended, the second carries data.
void ExpectOldNodeEndedAndNewOneWorks(TClientChannel& channel, TChannelNode& old, int echoPort) {
    std::string out;
    old.WaitData(5000);  // fetches the close frame
    EXPECT_EQ(old.ReceiveText(out, 0), -1) << "the node of the dead connection is still open";
    auto node = channel.NewNode(nodekind::Connect);
    std::string host = "127.0.0.1";
    int port = echoPort;
    ASSERT_EQ(node->Open(host, port, 10000), 0);
    EXPECT_EQ(node->SendText("after"), 5);
    EXPECT_EQ(node->ReceiveText(out, 10000), 5);
    EXPECT_EQ(out, "after");
}

TEST_F(ChannelRelayTest, AConnectionTestFindsALiveConnectionAliveAndReplacesASilentOneAtOnce) {
    TRelayProcess relay;
    test::SilentForwarder forwarder(relay.Port());
    ASSERT_NE(forwarder.Port(), 0);
    UseRelay(relay);
    RelayPort = forwarder.Port();
    TTargetServer echo(TTargetServer::Kind::Echo);
    TChannelTimings timings;
    timings.echoTimeoutMs = 3000;
    TClientChannel channel(timings);
    channel.SetAccount("lid@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    ASSERT_TRUE(channel.EchoAgreed());
    EXPECT_EQ(channel.PeerAddress(), "127.0.0.1");

    auto old = OpenTo(channel, echo.Port());
    EXPECT_EQ(channel.TestConnection(), TConnectionTest::Alive);
    EXPECT_EQ(forwarder.Accepted(), 1);

    // The path dies without a FIN: nothing the socket would notice.
    forwarder.Silence();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel.TestConnection(), TConnectionTest::Reconnected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(forwarder.Accepted(), 2);
    EXPECT_NE(ReadLastError().find("did not answer"), std::string::npos) << ReadLastError();
    EXPECT_TRUE(channel.IsActive());
    EXPECT_EQ(ServiceState.load(), ServiceRunning);
    ExpectOldNodeEndedAndNewOneWorks(channel, *old, echo.Port());
}

TEST_F(ChannelRelayTest, WithoutEchoesAnIdleConnectionIsRenewedAndOneWithNodesOnlyChecked) {
    TRelayProcess relay;
    test::SilentForwarder forwarder(relay.Port());
    UseRelay(relay);
    RelayPort = forwarder.Port();
    TTargetServer echo(TTargetServer::Kind::Echo);
    TChannelTimings timings;
    timings.offerEcho = false;  // as with a relay that does not answer echoes
    TClientChannel channel(timings);
    channel.SetAccount("old@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    EXPECT_FALSE(channel.EchoAgreed());

    {
        auto node = OpenTo(channel, echo.Port());
        EXPECT_EQ(channel.TestConnection(), TConnectionTest::Untested);
        EXPECT_EQ(forwarder.Accepted(), 1);
    }
    forwarder.Silence();
    EXPECT_EQ(channel.TestConnection(), TConnectionTest::Reconnected);
    EXPECT_EQ(forwarder.Accepted(), 2);
    auto node = OpenTo(channel, echo.Port());
    std::string out;
    EXPECT_EQ(node->SendText("idle"), 4);
    EXPECT_EQ(node->ReceiveText(out, 10000), 4);
}

TEST_F(ChannelRelayTest, ARelayThatCameBackIsReachedAtOnceWhenTheReconnectIsHurried) {
    auto relay = std::make_unique<TRelayProcess>();
    UseRelay(*relay);
    const int port = relay->Port();
    const std::string key = relay->KeyFile();
    TChannelTimings timings;
    timings.reconnectStep = 30s;  // the second attempt would wait 30 s
    TClientChannel channel(timings);
    channel.SetAccount("hurry@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());

    relay->Kill();
    auto test = std::async(std::launch::async, [&] { return channel.TestConnection(); });
    // The first attempt finds nobody listening and the schedule waits.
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
