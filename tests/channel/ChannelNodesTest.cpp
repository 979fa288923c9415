// The channel on the event loop against our real relay: real sockets, real
// targets, a local client on a loopback TCP connection whose far end the
// node pumps.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "LocalClient.h"
#include "ChannelHarness.h"
#include "RelayProcess.h"
#include "ScriptedRelay.h"
#include "channel/ClientChannel.h"
#include "channel/ChannelNode.h"
#include "channel/ChannelProtocol.h"
#include "common/Defaults.h"
#include "common/ErrorCodes.h"
#include "common/ErrorLog.h"
#include "common/ProcessValues.h"
#include "common/FieldList.h"
#include "conn/RelaySettings.h"
#include "common/SocketHelpers.h"
#include "tests/support/LoopbackListener.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Drives the client channel over real loopback sockets and checks what a local program sees at its
// end of the connection. The tests share one path: a relay is started and the process-wide relay
// settings are pointed at it, the channel is activated on a loop thread, and Pump joins a local
// client to a node. The opened future must be read before traffic is sent, and ended tells that
// the pump has finished. Blocking socket calls stay on the test thread or a helper thread, so the
// loop stays free to move the bytes.
constexpr std::size_t BulkBytes = 8u << 20;
// Must stay above 63, or the test with many nodes no longer goes past the narrow id range. The
// smaller values here keep the slower sanitizer builds within the tests' time limits.
constexpr int ManyNodes = 150;
#else
// 64u << 20 is 67108864 bytes, far more than socket buffers hold, so the transfer finishes only
// while both directions keep moving.
constexpr std::size_t BulkBytes = 64u << 20;
constexpr int ManyNodes = 600;
#endif

namespace tarnwix {
namespace {

using namespace std::chrono_literals;
using test::PatternByte;
using test::ReceivePattern;
using test::SendPattern;
using test::TRelayProcess;
using test::TTargetServer;
using test::UseRelay;
using test::TLoopThread;
using test::TPumpedClient;
using test::Pump;

// Reconnect attempts a tenth of a second apart, and more for later ones.
TChannelTimings FastReconnect() {
    TChannelTimings timings;
    timings.reconnectStep = 100ms;
    return timings;
}

class ChannelNodesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once and the test body is not run, so a build without
        // the relay reports skips, not failures.
        if (!TRelayProcess::Available()) GTEST_SKIP() << "tarnwix-relay is not built";
        InstallDefaults();
    }
};

TEST_F(ChannelNodesTest, ANodeCarriesBulkDataBothWaysAndClosesFromEitherSide) {
    TRelayProcess relay;
    UseRelay(relay);
    TTargetServer echo(TTargetServer::Kind::Echo);
    // Declared before the channel, which is built on its io_context: locals go in reverse order,
    // so the loop outlives the channel.
    TLoopThread loop;
    TClientChannel channel(loop.Loop());
    channel.SetAccount("bulk@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());

    {  // both ways at once through the echo target; the client ends first
        auto client = Pump(channel, loop.Loop(), echo.Port());
        ASSERT_EQ(client->opened.get(), 0);
        // The reader needs a thread of its own. If the test sent all of BulkBytes before reading,
        // the echoed bytes would fill the buffers on the way back and both directions would stall.
        auto received = std::async(std::launch::async, [&] { return ReceivePattern(client->test, BulkBytes); });
        ASSERT_TRUE(SendPattern(client->test, BulkBytes));
        EXPECT_EQ(received.get(), BulkBytes);
        ::shutdown(client->test, SHUT_WR);
        // A timed wait turns a pump that does not end into a failure after 30 seconds, where get()
        // would hang the test run.
        ASSERT_EQ(client->ended.wait_for(30s), std::future_status::ready);
    }
    {  // the target ends first: the client reads the end of the stream
        TTargetServer source(TTargetServer::Kind::Source);
        auto client = Pump(channel, loop.Loop(), source.Port());
        ASSERT_EQ(client->opened.get(), 0);
        // The source target is told how much to send by these eight raw bytes, in the host's own
        // byte order; the type must stay 64 bits wide to match the 8 expected from send.
        std::uint64_t count = BulkBytes;
        ASSERT_EQ(::send(client->test, &count, sizeof count, MSG_NOSIGNAL), 8);
        EXPECT_EQ(ReceivePattern(client->test), BulkBytes);
        ::shutdown(client->test, SHUT_WR);
        ASSERT_EQ(client->ended.wait_for(30s), std::future_status::ready);
    }
    channel.Activate(false);
    EXPECT_FALSE(channel.IsActive());
}

TEST_F(ChannelNodesTest, HundredsOfNodesBeyondSixtyThreeCarryTheirOwnBytes) {
    // Each pumped client holds an acceptor, the accepted socket and the test's socket until its
    // pump ends, so 600 clients need about 1800 descriptors in this process, above the common soft
    // limit of 1024.
    RaiseDescriptorLimit();
    TRelayProcess relay;
    UseRelay(relay);
    TTargetServer echo(TTargetServer::Kind::Echo);
    TLoopThread loop;
    TClientChannel channel(loop.Loop());
    channel.SetAccount("many@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());

    std::vector<std::unique_ptr<TPumpedClient>> clients;
    // Pump returns once the local connection stands, without waiting for its node, so the opens
    // overlap.
    for (int i = 0; i < ManyNodes; ++i) clients.push_back(Pump(channel, loop.Loop(), echo.Port()));
    // All open at once: each sends its own bytes and gets them back.
    for (auto& c : clients) ASSERT_EQ(c->opened.get(), 0);
    // All clients send before the first one reads, so the bytes of every node are under way
    // together. The number in the text makes a mix-up between nodes visible.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string mine = "client " + std::to_string(i) + " of many";
        ASSERT_EQ(::send(clients[i]->test, mine.data(), mine.size(), MSG_NOSIGNAL), static_cast<ssize_t>(mine.size()));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string mine = "client " + std::to_string(i) + " of many";
        std::string got(mine.size(), '\0');
        std::size_t at = 0;
        // TCP may deliver the text in pieces: "client 7 of many" is 16 bytes and could come as 10
        // and then 6. A return of 0 or -1 fails the assertion, so the loop can't spin on a closed
        // connection.
        while (at < got.size()) {
            const ssize_t n = ::recv(clients[i]->test, got.data() + at, got.size() - at, 0);
            ASSERT_GT(n, 0);
            at += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(got, mine);
    }
    // Every client ends its sending side before any pump is awaited, so the closes overlap too.
    for (auto& c : clients) ::shutdown(c->test, SHUT_WR);
    for (auto& c : clients) ASSERT_EQ(c->ended.wait_for(30s), std::future_status::ready);
}

TEST_F(ChannelNodesTest, WithSixtyThreeIdsTheNextConnectionWaitsForOneAndIsRefusedWhenNoneComes) {
    TRelayProcess relay;
    UseRelay(relay);
    TTargetServer echo(TTargetServer::Kind::Echo);
    TLoopThread loop;
    TChannelTimings timings;
    timings.offerWideIds = false;  // as with a relay that knows no wide ids
    TClientChannel channel(loop.Loop(), timings);
    channel.SetAccount("few@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());

    std::vector<std::unique_ptr<TPumpedClient>> clients;
    for (int i = 0; i < 63; ++i) clients.push_back(Pump(channel, loop.Loop(), echo.Port()));
    for (auto& c : clients) ASSERT_EQ(c->opened.get(), 0);

    // The 64th waits, and is served once another connection ends.
    auto waiting = Pump(channel, loop.Loop(), echo.Port(), 10s);
    // A timeout is the wanted result: the open has neither succeeded nor been refused while all 63
    // ids are taken.
    EXPECT_EQ(waiting->opened.wait_for(300ms), std::future_status::timeout);
    ::close(clients[5]->test);
    // Marks the descriptor as closed, or the client's destructor would close the same number
    // again, by then perhaps another socket's.
    clients[5]->test = -1;
    ASSERT_EQ(waiting->opened.get(), 0);
    ASSERT_EQ(::send(waiting->test, "ping", 4, MSG_NOSIGNAL), 4);
    char back[4] = {};
    ASSERT_EQ(::recv(waiting->test, back, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(back, 4), "ping");

    // With none ending, the next one is refused when its time runs out.
    ClearErrorLog();
    // 62 of the first clients and the one that waited hold all 63 ids again. OpenNode gives no
    // node after 1.5 seconds, and Pump then reports its preset OperationFailed.
    auto refused = Pump(channel, loop.Loop(), echo.Port(), 1500ms);
    EXPECT_EQ(refused->opened.wait_for(500ms), std::future_status::timeout);
    EXPECT_EQ(refused->opened.get(), code::OperationFailed);
    // The log was cleared just before this attempt, so the text can't stem from an earlier
    // connection.
    EXPECT_NE(ReadErrorLog().find("Too many connections"), std::string::npos);
}

TEST_F(ChannelNodesTest, ALostRelayResetsItsConnectionsAndTheChannelComesBackWithItsTicket) {
    auto relay = std::make_unique<TRelayProcess>();
    // Port and key file are noted while the first relay lives. The second one must listen where
    // RelayPort still points, and needs the same key to honour the ticket issued by the first.
    const int port = relay->Port();
    const std::string key = relay->KeyFile();
    UseRelay(*relay);
    TTargetServer echo(TTargetServer::Kind::Echo);
    TLoopThread loop;
    TClientChannel channel(loop.Loop(), FastReconnect());
    channel.SetAccount("again@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    ASSERT_FALSE(channel.LoginTicket().empty());

    auto client = Pump(channel, loop.Loop(), echo.Port());
    ASSERT_EQ(client->opened.get(), 0);
    relay->Kill();
    // The local program sees an error, not an end that looks complete.
    char byte = 0;
    // An orderly end would give 0 here; -1 with ECONNRESET is what tells the program that its data
    // was cut short.
    EXPECT_EQ(::recv(client->test, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);

    auto again = std::make_unique<TRelayProcess>(port, key);
    // The open is asked for while the channel may still be reconnecting, so its limit leaves room
    // for several attempts.
    auto next = Pump(channel, loop.Loop(), echo.Port(), 20s);
    ASSERT_EQ(next->opened.get(), 0);
    ASSERT_EQ(::send(next->test, "ok", 2, MSG_NOSIGNAL), 2);
    char back[2] = {};
    ASSERT_EQ(::recv(next->test, back, 2, MSG_WAITALL), 2);
    EXPECT_TRUE(channel.IsActive());
}

// A login refused during a reconnect ends its attempts but not the channel:
// it stays on, reconnecting, and the next connection that needs it tries
// again.
TEST_F(ChannelNodesTest, ALoginRefusedDuringAReconnectLeavesTheChannelOnForTheNextConnection) {
    auto relay = std::make_unique<TRelayProcess>();
    const int port = relay->Port();
    UseRelay(*relay);
    TTargetServer echo(TTargetServer::Kind::Echo);
    TLoopThread loop;
    TClientChannel channel(loop.Loop(), FastReconnect());
    channel.SetAccount("refused@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());

    // A relay that knows neither the ticket nor the account.
    relay->Kill();
    // The process id keeps test runs that go on side by side from sharing one accounts file.
    const std::string accounts = testing::TempDir() + "/no-accounts-" + std::to_string(::getpid()) + ".db";
    // The new relay is constructed before the assignment destroys the old object, so the Kill
    // above is what frees the port in time. The empty key argument makes the old ticket worthless.
    relay = std::make_unique<TRelayProcess>(port, std::string(), std::vector<std::string>{"--accounts", accounts});
    auto refused = Pump(channel, loop.Loop(), echo.Port(), 20s);
    // Only failure matters here: Pump turns an exception from the open into OperationFailed as
    // well.
    EXPECT_NE(refused->opened.get(), 0);
    EXPECT_TRUE(channel.IsActive());
    EXPECT_EQ(ServiceState.load(), ServiceStarting);

    relay->Kill();
    // Started without the accounts option, as the first relay was, so the account is accepted
    // again.
    relay = std::make_unique<TRelayProcess>(port);
    auto next = Pump(channel, loop.Loop(), echo.Port(), 20s);
    ASSERT_EQ(next->opened.get(), 0);
    EXPECT_EQ(ServiceState.load(), ServiceRunning);
    channel.Activate(false);
    std::remove(accounts.c_str());
}

// A target that takes one byte, answers "abc" and then resets its connection.
class TResettingTarget {
public:
    // Binds to port 0, so the system picks a free port, which getsockname then reads back. The
    // socket listens before the thread starts, so a client may connect before accept is reached.
    TResettingTarget() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_fd, 4);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            const int c = ::accept(m_fd, nullptr, nullptr);
            if (c < 0) return;
            char byte = 0;
            if (::recv(c, &byte, 1, 0) == 1) ::send(c, "abc", 3, MSG_NOSIGNAL);
            // Lingering switched on with a time of zero makes close send a reset in place of the
            // normal end of stream.
            const linger reset{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(c);
        });
    }
    // The shutdown wakes an accept that no client ever reached, so the join can't hang. The
    // descriptor is closed only after the join, as the thread still uses it until then.
    ~TResettingTarget() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

TEST_F(ChannelNodesTest, ATargetThatResetsItsConnectionResetsTheLocalOneAfterItsData) {
    TRelayProcess relay;
    UseRelay(relay);
    TResettingTarget target;
    TLoopThread loop;
    TClientChannel channel(loop.Loop());
    channel.SetAccount("reset@example.org", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    auto client = Pump(channel, loop.Loop(), target.Port());
    ASSERT_EQ(client->opened.get(), 0);
    ASSERT_EQ(::send(client->test, "x", 1, MSG_NOSIGNAL), 1);
    char got[3] = {};
    // MSG_WAITALL blocks until all three bytes are there, so the next recv meets only what follows
    // the data.
    ASSERT_EQ(::recv(client->test, got, 3, MSG_WAITALL), 3);
    EXPECT_EQ(std::string(got, 3), "abc");
    char byte = 0;
    EXPECT_EQ(::recv(client->test, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    ASSERT_EQ(client->ended.wait_for(10s), std::future_status::ready);
}

// The owner proof that a login brings is shown at the account's next full
// login, after the channel stopped (and dropped its ticket) too; another
// account starts without one. A scripted relay tells what each login carried.
TEST_F(ChannelNodesTest, TheOwnerProofOfALoginIsShownAtTheAccountsNextFullLogin) {
    // The relay's handler fills logins while the test runs, so both sides take this lock. Both
    // variables are declared before the relay because its handler refers to them.
    std::mutex lock;
    std::vector<std::string> logins;
    test::TScriptedRelay relay([&](test::TRelayPeer& peer, int index) {
        const std::string login = peer.ReadLogin();
        {
            std::lock_guard guard(lock);
            logins.push_back(login);
        }
        std::string reply = test::SuccessReply();
        // The proof handed out carries the login's index, so the first login gets "proof 0" and
        // the second "proof 1".
        AppendField(reply, wire::replytag::Capabilities,
                    wire::EncodeCapabilityAnswer({.ownerProof = true, .proof = "proof " + std::to_string(index)}));
        peer.SendReply(reply);
        peer.WaitClosed(10000);
    });
    RelayHost.Set("127.0.0.1");
    RelayPort = relay.Port();
    RelayPath.Set("");
    ProxyAddress.Set(":");
    TLoopThread loop;
    TChannelTimings timings;
    // The scripted relay sends nothing after its login reply, so the wait at logout is kept short
    // for the three stops.
    timings.logoutWaitMs = 100;
    TClientChannel channel(loop.Loop(), timings);
    // Stops the channel after each login, so the next call has to make a full login without a
    // ticket.
    const auto logIn = [&](const std::string& account) {
        channel.SetAccount(account, "pw");
        channel.Activate(true);
        EXPECT_TRUE(channel.IsActive());
        channel.Activate(false);
    };
    logIn("owner@example.org");
    logIn("owner@example.org");
    logIn("other@example.org");
    EXPECT_EQ(relay.Failure(), "");

    std::lock_guard guard(lock);
    ASSERT_EQ(logins.size(), 3u);
    std::vector<std::string> shown;
    for (const std::string& login : logins) {
        EXPECT_EQ(FindField(login, wire::logintag::Ticket), "") << "a full login";
        const auto offer = wire::ParseCapabilityOffer(FindField(login, wire::logintag::Capabilities));
        // The offer must announce ownerProof even when the proof itself is still empty; the
        // assertion also guards the dereference below.
        ASSERT_TRUE(offer && offer->ownerProof);
        shown.push_back(offer->proof);
    }
    // The first login has no proof yet, the second shows what the first was given, and the other
    // account gets nothing of the owner's "proof 1".
    EXPECT_EQ(shown, (std::vector<std::string>{"", "proof 0", ""}));
}

}  // namespace
}  // namespace tarnwix
