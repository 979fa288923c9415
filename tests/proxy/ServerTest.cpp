#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "TestSockets.h"
#include "common/ErrorLog.h"
#include "proxy/MessageReader.h"
#include "proxy/SocksMessages.h"
#include "proxy/TIdTcpConn.h"
#include "proxy/TcpServer.h"

namespace tarnwix {
namespace {

using namespace test;

// A server whose handler answers each SOCKS5 message it assembles with the
// message itself, so a test sees where the reader cut the stream.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = FreePort();
        server_.Bindings().push_back(port_);
        server_.SetHandler([this](TAcceptedConnection& c) {
            TIdTcpConn conn(c);
            TMessageReader reader(conn, std::chrono::milliseconds(300));
            const std::string greeting = reader.Next(MeasureSocksFirst, 8192);
            conn.SendText(greeting);
            const std::string request = reader.Next(MeasureSocks5Request, 8192);
            conn.SendText(request);
            conn.SendText(reader.TakeRest());
            ++handled_;
            while (conn.WaitData(-1) >= 0) {
                std::string data;
                conn.ReceiveText(data, 0);
            }
        });
        server_.SetActive(true);
    }
    void TearDown() override { server_.SetActive(false); }

    int port_ = 0;
    std::atomic<int> handled_{0};
    TTcpServer server_;
};

const std::string kGreeting = B({5, 1, 0});
const std::string kRequest = B({5, 1, 0, 3, 3, 'a', '.', 'b', 0, 80});

TEST_F(ServerTest, MessagesSentTogetherAreCutApartWithNothingLost) {
    const int fd = ConnectTo(port_);
    SendAll(fd, kGreeting + kRequest + "data");
    EXPECT_EQ(ReadN(fd, 3 + 10 + 4), kGreeting + kRequest + "data");
    ::close(fd);
}

TEST_F(ServerTest, MessageArrivingInPiecesIsCompleted) {
    const int fd = ConnectTo(port_);
    for (char c : kGreeting + kRequest) {
        SendAll(fd, std::string(1, c));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(ReadN(fd, 13), kGreeting + kRequest);
    ::close(fd);
}

TEST_F(ServerTest, UnfinishedMessageIsTakenAsItStandsAfterTheTimeLimit) {
    const int fd = ConnectTo(port_);
    SendAll(fd, B({5, 3, 0}));  // three methods announced, one sent
    EXPECT_EQ(ReadN(fd, 3), B({5, 3, 0}));
    ::close(fd);
}

int ThreadsOfThisProcess() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Connections that come and go one after another are served by threads that
// wait for the next one, and many at once each get a thread of their own.
TEST_F(ServerTest, ThreadsServeConnectionAfterConnectionAndManyAtOnce) {
    auto oneConnection = [&] {
        const int fd = ConnectTo(port_);
        SendAll(fd, kGreeting + kRequest);
        ReadN(fd, 13);
        ::close(fd);
        return WaitFor([&] { return server_.ActiveConnections() == 0; });
    };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(oneConnection());
    const int settled = ThreadsOfThisProcess();
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(oneConnection());
    EXPECT_LE(ThreadsOfThisProcess(), settled + 1) << "a thread per connection was left behind";

    // Forty clients that all stay: every one is served while the others wait.
    std::vector<int> fds;
    for (int i = 0; i < 40; ++i) {
        fds.push_back(ConnectTo(port_));
        SendAll(fds.back(), kGreeting + kRequest);
    }
    for (int fd : fds) EXPECT_EQ(ReadN(fd, 13), kGreeting + kRequest);
    EXPECT_EQ(server_.ActiveConnections(), 40);
    for (int fd : fds) ::close(fd);
    ASSERT_TRUE(WaitFor([&] { return server_.ActiveConnections() == 0; }));
    // Of the forty threads, no more stay waiting than the server keeps.
    EXPECT_TRUE(WaitFor([&] { return ThreadsOfThisProcess() <= settled + 16; }));
}

TEST_F(ServerTest, StopDisconnectsEveryAcceptedConnection) {
    int fds[3];
    for (int& fd : fds) {
        fd = ConnectTo(port_);
        SendAll(fd, kGreeting + kRequest);
    }
    ASSERT_TRUE(WaitFor([&] { return handled_ == 3; }));
    EXPECT_EQ(server_.ActiveConnections(), 3);
    server_.SetActive(false);
    EXPECT_EQ(server_.ActiveConnections(), 0);
    for (int fd : fds) {
        ReadN(fd, 13);
        EXPECT_TRUE(ClosedByPeer(fd));
        ::close(fd);
    }
    EXPECT_EQ(ConnectTo(port_), -1);
    // The endpoints stay and open again.
    server_.SetActive(true);
    const int again = ConnectTo(port_);
    EXPECT_GE(again, 0);
    ::close(again);
}

// Beyond the most connections served at once, a new one is closed at once
// with an error line; once one ends, the next is served again.
TEST_F(ServerTest, ConnectionsBeyondTheBoundAreRefusedWithAnErrorLine) {
    server_.SetMaxConnections(3);
    ClearErrorLog();
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(ConnectTo(port_));
        SendAll(held.back(), kGreeting + kRequest);
        EXPECT_EQ(ReadN(held.back(), 13), kGreeting + kRequest);
    }
    const int refused = ConnectTo(port_);
    EXPECT_TRUE(ClosedByPeer(refused));
    ::close(refused);
    EXPECT_NE(ReadErrorLog().find("[TTcpServer]Connection refused: 3 connections are open"), std::string::npos)
        << ReadErrorLog();
    ::close(held.back());
    held.pop_back();
    ASSERT_TRUE(WaitFor([&] { return server_.ActiveConnections() == 2; }));
    held.push_back(ConnectTo(port_));
    SendAll(held.back(), kGreeting + kRequest);
    EXPECT_EQ(ReadN(held.back(), 13), kGreeting + kRequest);
    for (int fd : held) ::close(fd);
}

// Out of descriptors, the listener neither spins nor logs on every wake-up:
// it logs once and backs off; the waiting clients are served once
// descriptors are free again. Runs in a child process, whose descriptor limit
// the test lowers.
TEST(TcpServer, AGatheredSendArrivesWholeAndInOrderThroughAFullSocket) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // A small send buffer: the pieces go in many partial sends.
    const int small = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    TAcceptedConnection accepted(pair[0]);
    TIdTcpConn conn(accepted);

    std::vector<std::string> pieces;
    std::string expected;
    for (std::size_t size : {70000u, 0u, 1u, 65518u, 300u, 200000u}) {
        std::string piece(size, '\0');
        for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((i * 31 + size) % 251);
        expected += piece;
        pieces.push_back(std::move(piece));
    }
    std::vector<std::string_view> views(pieces.begin(), pieces.end());
    std::string got;
    std::thread reader([&] {
        char buffer[1000];
        while (got.size() < expected.size()) {
            const ssize_t n = ::recv(pair[1], buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    });
    EXPECT_EQ(conn.SendGathered(views.data(), views.size()), static_cast<int>(expected.size()));
    reader.join();
    EXPECT_TRUE(got == expected);

    // A peer that has gone: the send comes back short and the connection ends.
    ::close(pair[1]);
    EXPECT_LT(conn.SendGathered(views.data(), views.size()), static_cast<int>(expected.size()));
    EXPECT_FALSE(accepted.IsConnected());
}

TEST(TcpServer, OutOfDescriptorsTheListenerBacksOffAndLogsOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The child below runs with a handful of descriptors, which the
    // sanitizers' own runtime needs as well (it then reports nonsense).
    GTEST_SKIP() << "needs a build without sanitizers: the test's descriptor limit starves their runtime";
#endif
    const int port = FreePort();
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        TTcpServer server;
        server.Bindings().push_back(port);
        server.SetHandler([](TAcceptedConnection& c) {
            TIdTcpConn conn(c);
            while (conn.WaitData(-1) >= 0) {
                std::string data;
                if (conn.ReceiveText(data, 0) <= 0) break;
            }
        });
        server.SetActive(true);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
        const rlimit limit{static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // Every free number below the limit taken, then two given back.
        std::vector<int> fillers;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
        for (int i = 0; i < 2 && !fillers.empty(); ++i) {
            ::close(fillers.back());
            fillers.pop_back();
        }
        ClearErrorLog();
        char byte = 0;
        [[maybe_unused]] ssize_t n = ::write(ready[1], &byte, 1);
        n = ::read(go[0], &byte, 1);
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::getrusage(RUSAGE_SELF, &after);
        const auto cpuMs = [](const rusage& r) {
            return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000;
        };
        const std::string log = ReadErrorLog();
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = log.find("Out of descriptors", at)) != std::string::npos; ++at) ++lines;
        // A thread that spins uses the whole 1.5 s.
        ::_exit(lines != 1 ? 1 : cpuMs(after) - cpuMs(before) > 750 ? 2 : 0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    std::vector<int> clients;
    for (int i = 0; i < 6; ++i) clients.push_back(ConnectTo(port));
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not one error line; 2: the listener spun";
    for (int fd : clients) ::close(fd);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST(TcpServer, BusyPortMakesTheStartFailAndStayStopped) {
    TTcpServer first, second;
    const int port = FreePort();
    first.Bindings().push_back(port);
    first.SetActive(true);
    second.Bindings() = {FreePort(), port};
    EXPECT_THROW(second.SetActive(true), std::system_error);
    EXPECT_FALSE(second.Active());
}

}  // namespace
}  // namespace tarnwix
