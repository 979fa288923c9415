// The channel against our real relay: real sockets, real targets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "RelayProcess.h"
#include "ScriptedRelay.h"
#include "channel/ChannelNode.h"
#include "channel/ClientChannel.h"
#include "common/ECodeException.h"
#include "common/Defaults.h"
#include "common/ProcessValues.h"
#include "conn/RelaySettings.h"
#include "conn/TIaTcpConn.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t BulkBytes = 8u << 20;
#else
constexpr std::size_t BulkBytes = 100u << 20;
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

// A local client of the proxy service: one end of a socket pair is the
// accepted connection the pump serves, the other is the test's.
struct TLocalClient {
    TLocalClient() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        accepted = std::make_unique<TIaTcpConn>(pair[0]);
        test = pair[1];
    }
    ~TLocalClient() { ::close(test); }
    std::unique_ptr<TIaTcpConn> accepted;
    int test;
};

bool SendPattern(int socket, std::size_t total) {
    std::vector<char> buffer(1 << 16);
    for (std::size_t at = 0; at < total;) {
        std::size_t piece = std::min(buffer.size(), total - at);
        for (std::size_t i = 0; i < piece; ++i) buffer[i] = PatternByte(at + i);
        ssize_t n = ::send(socket, buffer.data(), piece, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until limit bytes or the end of the stream; the count of bytes that
// matched the pattern before the first that did not.
std::size_t ReceivePattern(int socket, std::size_t limit = SIZE_MAX) {
    std::vector<char> buffer(1 << 16);
    std::size_t at = 0;
    while (at < limit) {
        ssize_t n = ::recv(socket, buffer.data(), std::min(buffer.size(), limit - at), 0);
        if (n <= 0) return at;
        for (ssize_t i = 0; i < n; ++i, ++at)
            if (buffer[static_cast<std::size_t>(i)] != PatternByte(at)) return at;
    }
    return at;
}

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
    {  // the target ends: the relay closes the node and the pump ends the client
        TTargetServer source(TTargetServer::Kind::Source);
        auto node = OpenTo(channel, source.Port());
        TLocalClient client;
        auto pump = std::async(std::launch::async, [&] { channel.Pump(node.get(), *client.accepted); });
        std::uint64_t count = BulkBytes;
        ASSERT_EQ(::send(client.test, &count, sizeof count, MSG_NOSIGNAL), 8);
        EXPECT_EQ(ReceivePattern(client.test), BulkBytes);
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

}  // namespace
}  // namespace tarnwix
