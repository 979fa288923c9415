#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "TestSockets.h"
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
