// The loopback listener of the relay connection: deactivation ends every
// handler, however it is blocked, and leaves nothing listening.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "conn/TunnelListener.h"

namespace tarnwix {
namespace {

int ConnectTo(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

TEST(TunnelListener, DeactivationEndsBlockedHandlersAndStopsListening) {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    TTunnelListener listener([&](TTunnelClient& client) {
        ++started;
        // Blocks until its client goes away: only deactivation ends it here.
        char byte;
        while (::recv(client.Socket(), &byte, 1, 0) > 0) {
        }
        ++finished;
    });
    ASSERT_EQ(listener.Activate(), 0);
    const int port = listener.Port();
    ASSERT_GT(port, 0);
    int clients[2] = {ConnectTo(port), ConnectTo(port)};
    ASSERT_NE(clients[0], -1);
    ASSERT_NE(clients[1], -1);
    for (int i = 0; i < 500 && started.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(started.load(), 2);

    listener.Deactivate();
    EXPECT_EQ(finished.load(), 2);
    EXPECT_EQ(listener.Port(), 0);
    EXPECT_EQ(ConnectTo(port), -1) << "nothing listens after deactivation";
    // The clients see their connection ended.
    for (int c : clients) {
        pollfd p{c, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        char byte;
        EXPECT_EQ(::recv(c, &byte, 1, 0), 0);
        ::close(c);
    }
    listener.Deactivate();  // harmless when inactive

    // It can be activated again, on a new port of the system's choice.
    ASSERT_EQ(listener.Activate(), 0);
    int again = ConnectTo(listener.Port());
    EXPECT_NE(again, -1);
    for (int i = 0; i < 500 && started.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    listener.Deactivate();
    EXPECT_EQ(finished.load(), 3);
    ::close(again);
}

}  // namespace
}  // namespace tarnwix
