// The local service on the event loop against our real relay, with real
// clients: raw SOCKS sockets for exact replies and pipelined bytes, curl for
// the HTTP proxy, python3 with PySocks for a UDP association.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/UdpEchoScript.h"
#include "tests/app/Process.h"
#include "TestSockets.h"
#include "channel/CommSettings.h"
#include "channel/ClientChannel.h"
#include "common/ErrorLog.h"
#include "conn/RelaySettings.h"
#include "proxy/LocalService.h"
#include "proxy/SocksMessages.h"
#include "tests/channel/RelayProcess.h"
#include "common/SocketHelpers.h"
#include "tests/support/FreePort.h"
#include "tests/support/SilentHost.h"

namespace tarnwix {
namespace {

using namespace test;

// Output of a command line, and whether it ended well.
std::pair<bool, std::string> RunCommand(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return {false, out};
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    return {::pclose(p) == 0, out};
}

// One relay, one loop with its channel logged in, one service on ports the
// system picked.
class LocalServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TRelayProcess::Available()) GTEST_SKIP() << "the relay is not built";
        relay_ = std::make_unique<TRelayProcess>();
        RelayHost.Set("127.0.0.1");
        RelayPort = relay_->Port();
        RelayPath.Set("");
        ProxyAddress.Set(":");
        loopThread_ = std::thread([this] { loop_.run(); });
        channel_ = std::make_unique<TClientChannel>(loop_);
        channel_->SetAccount("service@example.org", "");
        channel_->Activate(true);
        ASSERT_TRUE(channel_->IsActive()) << ReadErrorLog();
        service_ = std::make_unique<TLocalService>(loop_, *channel_);
        socksPort_ = FreePort();
        httpPort_ = FreePort();
        service_->SetSocksPort(socksPort_);
        service_->SetHttpPort(httpPort_);
        HandshakeTimes times;
        times.messagePieces = 500;
        times.bindIncoming = 2000;
        service_->SetHandshakeTimes(times);
        service_->Start();
    }
    void TearDown() override {
        if (service_) service_->Stop();
        if (channel_) channel_->Activate(false);
        service_.reset();
        channel_.reset();
        work_.reset();
        if (loopThread_.joinable()) loopThread_.join();
    }

    asio::io_context loop_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
    std::thread loopThread_;
    std::unique_ptr<TRelayProcess> relay_;
    std::unique_ptr<TClientChannel> channel_;
    std::unique_ptr<TLocalService> service_;
    int socksPort_ = 0;
    int httpPort_ = 0;
};

std::string PortBytes(int port) { return B({(port >> 8) & 0xFF, port & 0xFF}); }

TEST_F(LocalServiceTest, Socks5GreetingRequestAndDataInOneWriteReachTheTarget) {
    TTargetServer echo(TTargetServer::Kind::Echo);
    const int fd = ConnectTo(socksPort_);
    // Greeting, request by name and the first data at once: the data after
    // the request is sent on once the node is open.
    SendAll(fd, B({5, 1, 0}) + B({5, 1, 0, 3, 9}) + "localhost" + PortBytes(echo.Port()) + "hello");
    EXPECT_EQ(ReadN(fd, 2), B({5, 0}));
    const std::string reply = ReadN(fd, 10);
    ASSERT_EQ(reply.substr(0, 4), B({5, 0, 0, 1}));
    EXPECT_EQ(ReadN(fd, 5), "hello");
    EXPECT_EQ(service_->ReadLastTarget().host, "localhost");
    ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return service_->ConnectionCount() == 0; }));
}

TEST_F(LocalServiceTest, Socks4aAndUserPasswordClientsAreServed) {
    TTargetServer echo(TTargetServer::Kind::Echo);
    {
        const int fd = ConnectTo(socksPort_);
        SendAll(fd, B({4, 1}) + PortBytes(echo.Port()) + B({0, 0, 0, 1, 'u', 0}) + "localhost" + B({0}) + "four");
        EXPECT_EQ(ReadN(fd, 2), B({0, 0x5A}));
        ReadN(fd, 6);
        EXPECT_EQ(ReadN(fd, 4), "four");
        ::close(fd);
    }
    {
        const int fd = ConnectTo(socksPort_);
        SendAll(fd, B({5, 1, 2}));
        EXPECT_EQ(ReadN(fd, 2), B({5, 2}));
        SendAll(fd, B({1, 1, 'a', 1, 'b'}));
        EXPECT_EQ(ReadN(fd, 2), B({1, 0}));
        SendAll(fd, B({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(echo.Port()) + "five");
        EXPECT_EQ(ReadN(fd, 4), B({5, 0, 0, 1}));
        ReadN(fd, 6);
        EXPECT_EQ(ReadN(fd, 4), "five");
        ::close(fd);
    }
}

// Failures answer as the handshake always has, count once and end only
// their own connection.
TEST_F(LocalServiceTest, RefusalsReplyCountAndLog) {
    struct Case {
        std::string request;
        std::string reply;
        const char* line;
    };
    const int closedPort = FreePort();
    const std::vector<Case> cases = {
        {B({5, 1, 0, 5, 9, 0, 1, 127, 0, 0, 1, 0, 80}), B({5, 0}) + kSocks5NotSupported, "[Socks]"},
        {B({5, 1, 0, 5, 1, 0, 4}) + std::string(18, '\0'), B({5, 0}) + kSocks5NotSupported, "[Socks]"},
        {B({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(closedPort), B({5, 0}) + kSocks5GeneralFailure,
         "Connect failure"},
        {B({4, 1}) + PortBytes(closedPort) + B({127, 0, 0, 1, 0}), kSocks4Rejected, "Connect failure"},
        {B({6, 1, 2, 3, 4, 5, 6, 7, 8}), "", "shake hands"},
        // A request of another version, and a name that no host holds, are
        // unreadable requests.
        {B({5, 1, 0, 4, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(closedPort), B({5, 0}) + kSocks5NotSupported, "[Socks]"},
        {B({5, 1, 0, 5, 1, 0, 3, 14}) + std::string("127.0.0.1\0evil", 14) + PortBytes(closedPort),
         B({5, 0}) + kSocks5NotSupported, "[Socks]"},
    };
    for (const Case& c : cases) {
        const std::uint32_t before = ErrorCount.load();
        const int fd = ConnectTo(socksPort_);
        SendAll(fd, c.request);
        EXPECT_EQ(ReadN(fd, c.reply.size()), c.reply);
        EXPECT_TRUE(ClosedByPeer(fd));
        EXPECT_EQ(ErrorCount.load(), before + 1);
        EXPECT_NE(ReadLastError().find(c.line), std::string::npos) << ReadLastError();
        ::close(fd);
    }
    EXPECT_TRUE(WaitFor([&] { return service_->ConnectionCount() == 0; }));
}

TEST_F(LocalServiceTest, CurlThroughTheHttpPortAndSocks5) {
    const auto [ok, out] = RunCommand("python3 -c 'import http.server,sys' && echo present");
    if (!ok) GTEST_SKIP() << "no python3";
    // A small web server of python3's own, on a port the system picks.
    test::Process web({"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                       "/usr/share"},
                      {}, "/dev/null");
    std::string line;
    ASSERT_TRUE(web.ReadLine(line, 10000));
    int webPort = 0;
    ASSERT_EQ(std::sscanf(std::strstr(line.c_str(), "port ") ? std::strstr(line.c_str(), "port ") : "", "port %d", &webPort), 1);
    const std::string url = "http://localhost:" + std::to_string(webPort) + "/";
    for (const std::string& via :
         {"-x http://127.0.0.1:" + std::to_string(httpPort_), "-p -x http://127.0.0.1:" + std::to_string(httpPort_),
          "--socks5-hostname 127.0.0.1:" + std::to_string(socksPort_),
          "--socks4a 127.0.0.1:" + std::to_string(socksPort_)}) {
        const auto [fetched, page] = RunCommand("curl -s -S --max-time 20 " + via + " " + url);
        EXPECT_TRUE(fetched && page.find("Directory listing") != std::string::npos) << via << ": " << page;
    }
}

TEST_F(LocalServiceTest, UdpAssociationCarriesDatagramsBothWays) {
    const std::string script = kUdpEchoScript;
    const auto [ok, out] = RunCommand("/usr/bin/python3 -c 'import socks' 2>/dev/null && /usr/bin/python3 - " +
                                      std::to_string(socksPort_) + " <<'EOF'\n" + script + "EOF\n");
    EXPECT_TRUE(ok && out.find("udp ok") != std::string::npos) << out;
    EXPECT_TRUE(WaitFor([&] { return service_->ConnectionCount() == 0; }));
}

TEST_F(LocalServiceTest, BindRepliesTwiceAndCarriesThePeer) {
    const int fd = ConnectTo(socksPort_);
    SendAll(fd, B({5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 0}));
    const std::string first = ReadN(fd, 12);
    ASSERT_EQ(first.substr(0, 4), B({5, 0, 5, 0}));
    const int listenPort = static_cast<unsigned char>(first[10]) << 8 | static_cast<unsigned char>(first[11]);
    const int peer = ConnectTo(listenPort);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(ReadN(fd, 10).substr(0, 8), B({5, 0, 0, 1, 127, 0, 0, 1}));
    SendAll(peer, "from the peer");
    EXPECT_EQ(ReadN(fd, 13), "from the peer");
    ::close(peer);
    ::close(fd);
}

TEST_F(LocalServiceTest, StopEndsOpenConnectionsAndStartOpensThePortsAgain) {
    TTargetServer echo(TTargetServer::Kind::Echo);
    const int fd = ConnectTo(socksPort_);
    SendAll(fd, B({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(echo.Port()));
    ReadN(fd, 12);
    ASSERT_EQ(service_->ConnectionCount(), 1);
    service_->Stop();
    EXPECT_EQ(service_->ConnectionCount(), 0);
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
    EXPECT_LT(ConnectTo(socksPort_), 0);
    service_->Start();
    const int again = ConnectTo(socksPort_);
    EXPECT_GE(again, 0);
    ::close(again);
}

}  // namespace
}  // namespace tarnwix

namespace tarnwix {
namespace {

// The descriptors this process holds.
std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kManyConnections = 200;
#else
constexpr int kManyConnections = 2000;
#endif

// Thousands of local connections at once, of every kind, each open before
// any sends: every one is served (none refused, none waits for an id), and
// each carries its own bytes both ways.
TEST_F(LocalServiceTest, ThousandsOfConnectionsOfEveryKindAtOnceCarryTheirOwnBytes) {
    RaiseDescriptorLimit();
    const std::size_t descriptorsBefore = OpenDescriptors();
    // The echo target keeps its sockets until it goes: it goes before the count.
    auto echoTarget = std::make_unique<TTargetServer>(TTargetServer::Kind::Echo);
    TTargetServer& echo = *echoTarget;
    const std::string port = PortBytes(echo.Port());
    std::vector<int> fds(kManyConnections, -1);
    auto handshake = [&](int i) {
        switch (i % 3) {
            case 0: {  // SOCKS5 by address
                const int fd = ConnectTo(socksPort_);
                SendAll(fd, B({5, 1, 0}) + B({5, 1, 0, 1, 127, 0, 0, 1}) + port);
                if (ReadN(fd, 2) != B({5, 0}) || ReadN(fd, 10).substr(0, 2) != B({5, 0})) return -1;
                return fd;
            }
            case 1: {  // SOCKS4a by name
                const int fd = ConnectTo(socksPort_);
                SendAll(fd, B({4, 1}) + port + B({0, 0, 0, 1}) + "user" + B({0}) + "localhost" + B({0}));
                if (ReadN(fd, 8).substr(0, 2) != B({0, 0x5A})) return -1;
                return fd;
            }
            default: {  // a tunnel through the HTTP proxy
                const int fd = ConnectTo(httpPort_);
                const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
                SendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
                std::string head;
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const std::string byte = ReadN(fd, 1);
                    if (byte.empty()) return -1;
                    head += byte;
                }
                if (head.find(" 200 ") == std::string::npos) return -1;
                return fd;
            }
        }
    };
    // Opened from a few threads, as several programs would.
    std::vector<std::thread> openers;
    constexpr int kOpeners = 8;
    for (int t = 0; t < kOpeners; ++t)
        openers.emplace_back([&, t] {
            for (int i = t; i < kManyConnections; i += kOpeners) fds[i] = handshake(i);
        });
    for (auto& t : openers) t.join();
    const int opened = static_cast<int>(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));
    ASSERT_EQ(opened, kManyConnections) << ReadErrorLog();
    EXPECT_EQ(service_->ConnectionCount(), kManyConnections);

    // Each sends its own bytes and reads them back.
    std::atomic<int> exact{0};
    std::vector<std::thread> movers;
    for (int t = 0; t < kOpeners; ++t)
        movers.emplace_back([&, t] {
            for (int i = t; i < kManyConnections; i += kOpeners) {
                std::string mine(3000 + i, '\0');
                for (std::size_t k = 0; k < mine.size(); ++k) mine[k] = PatternByte(k * 7 + i);
                SendAll(fds[i], mine);
                if (ReadN(fds[i], mine.size()) == mine) ++exact;
            }
        });
    for (auto& t : movers) t.join();
    EXPECT_EQ(exact.load(), kManyConnections);
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return service_->ConnectionCount() == 0; }, 30000));
    // Each connection's socket went with it, not at some later accept.
    echoTarget.reset();
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= descriptorsBefore + 8; }, 10000))
        << OpenDescriptors() << " descriptors open, " << descriptorsBefore << " before";
}

}  // namespace
}  // namespace tarnwix

namespace tarnwix {
namespace {

TEST_F(LocalServiceTest, TheOpenConnectionsAreListedAndOneCanBeClosedByItsId) {
    TTargetServer echo(TTargetServer::Kind::Echo);
    const int fd = ConnectTo(socksPort_);
    SendAll(fd, B({5, 1, 0}) + B({5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(echo.Port()));
    ASSERT_EQ(ReadN(fd, 12).substr(0, 4), B({5, 0, 5, 0}));
    SendAll(fd, "twelve bytes");
    ASSERT_EQ(ReadN(fd, 12), "twelve bytes");

    // The node counts what it passed on once its write has completed, which
    // the client may see a moment before.
    std::vector<TConnectionInfo> open;
    EXPECT_TRUE(WaitFor([&] {
        open = service_->Connections();
        return open.size() == 1 && open[0].bytesReceived == 12;
    }));
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].service, "SOCKS");
    EXPECT_EQ(open[0].localPort, socksPort_);
    EXPECT_EQ(open[0].target, "127.0.0.1:" + std::to_string(echo.Port()));
    EXPECT_EQ(open[0].client.rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(open[0].bytesSent, 12u);
    EXPECT_EQ(open[0].bytesReceived, 12u);

    EXPECT_FALSE(service_->CloseConnection(open[0].id + 1));
    EXPECT_TRUE(service_->CloseConnection(open[0].id));
    EXPECT_TRUE(ClosedByPeer(fd));
    EXPECT_TRUE(WaitFor([&] { return service_->ConnectionCount() == 0; }));
    EXPECT_TRUE(service_->Connections().empty());
    ::close(fd);
}

}  // namespace
}  // namespace tarnwix

namespace tarnwix {
namespace {

// A target that never answers gets the early success reply; when the relay's
// refusal (or the end of the wait) comes after it, the client's connection is
// reset rather than sent failure bytes that would read as the target's data.
TEST_F(LocalServiceTest, ARefusalAfterTheEarlySuccessReplyResetsTheClient) {
    SilentHost silent;
    ASSERT_NE(silent.Port(), 0);
    service_->Stop();
    HandshakeTimes times;
    times.socksOpen = 200;
    times.socks5LateAnswer = 500;
    service_->SetHandshakeTimes(times);
    service_->Start();
    const std::uint32_t before = ErrorCount.load();
    const int fd = ConnectTo(socksPort_);
    SendAll(fd, B({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}) + PortBytes(silent.Port()));
    EXPECT_EQ(ReadN(fd, 2), B({5, 0}));
    EXPECT_EQ(ReadN(fd, 4), B({5, 0, 0, 1}));
    ReadN(fd, 6);
    char byte = 0;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_TRUE(WaitFor([&] { return ErrorCount.load() == before + 1; }));
    ::close(fd);
}

// Only this machine's programs are served: the ports listen on loopback alone.
TEST_F(LocalServiceTest, TheServicePortsListenOnLoopbackWhenOnlyLocalClientsAreServed) {
    auto listensOnLoopbackOnly = [](int port) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2: taken only by a wildcard listener
        const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return free;
    };
    EXPECT_TRUE(listensOnLoopbackOnly(socksPort_));
    EXPECT_TRUE(listensOnLoopbackOnly(httpPort_));
    service_->Stop();
    service_->SetLocalConnectOnly(false);
    service_->Start();
    EXPECT_FALSE(listensOnLoopbackOnly(socksPort_));
}

}  // namespace
}  // namespace tarnwix
