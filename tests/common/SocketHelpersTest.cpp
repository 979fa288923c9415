/*
 * Checks the socket helpers on real sockets: a socket pair for WaitReadable, and loopback
 * connections for the address and port functions. A failure shows in the return value, such as -1,
 * NoAddress or false, and its reason is then read from LastSocketError as a Winsock code, before
 * another call can replace it.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "common/ErrorCodes.h"
#include "common/SocketHelpers.h"
#include "tests/support/LoopbackListener.h"

namespace tarnwix {
namespace {

using Listener = test::LoopbackListener;

TEST(WaitReadable, TimeoutZeroReturnsAtOnce) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::vector<int> set{pair[0]};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitReadable(set, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    // The list is both input and result: afterwards it holds only the readable sockets. The byte
    // written to pair[1] arrives at pair[0], and it has to be there first because -1 sets no time
    // limit.
    std::vector<int> both{pair[0], pair[1]};
    EXPECT_EQ(WaitReadable(both, -1), 1);
    EXPECT_EQ(both, std::vector<int>{pair[0]});
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST(WaitReadable, ClosedSocketInTheSetFails) {
    // An invalid descriptor must give -1, which callers can tell from the 0 of a timeout.
    std::vector<int> set{-1};
    EXPECT_EQ(WaitReadable(set, 0), -1);
    EXPECT_EQ(LastSocketError(), code::WsaNotSocket);
}

TEST(Addresses, LocalAndPeerOfAConnection) {
    Listener listener;
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(listener.Port()));
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(ntohs(PeerAddressOf(client).sin_port), listener.Port());
    EXPECT_EQ(DottedAddress(LocalAddressOf(client).sin_addr.s_addr), "127.0.0.1");
    EXPECT_NE(LocalAddressOf(client).sin_port, 0);
    ::close(client);

    // Without a connection the address and port come back as zero.
    const sockaddr_in none = PeerAddressOf(-1);
    EXPECT_EQ(none.sin_addr.s_addr, 0u);
    EXPECT_EQ(none.sin_port, 0);
}

TEST(LookupHostAddress, NamesAndFailures) {
    EXPECT_EQ(LookupHostAddress("127.0.0.1"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(DottedAddress(LookupHostAddress("localhost")).rfind("127.", 0), 0u);
    // The .invalid domain is reserved and never resolves. The reason can vary with the resolver
    // and network, hence a range of codes below.
    EXPECT_EQ(LookupHostAddress("no-such-host.invalid"), NoAddress);
    EXPECT_GE(LastSocketError(), 11001);
    EXPECT_LE(LastSocketError(), 11004);
    EXPECT_EQ(LookupHostAddress(""), NoAddress);
    // The length of 10 keeps the zero byte inside the name. Cut off there, as a C string would be,
    // the lookup would be for "local".
    EXPECT_EQ(LookupHostAddress(std::string("local\0host", 10)), NoAddress);
}

TEST(IsPortFree, ListenerMakesThePortTaken) {
    // Declared outside the block so that the same port can be tried again after the listener is
    // destroyed.
    int port;
    {
        Listener listener;
        port = listener.Port();
        EXPECT_FALSE(IsPortFree(port));
        EXPECT_EQ(LastSocketError(), code::WsaAddressInUse);
    }
    EXPECT_TRUE(IsPortFree(port));
}

// After real use the proxy's own closed connections linger in TIME_WAIT on
// its ports; a restart must still find those ports free, as the listener
// itself (SO_REUSEADDR) would.
TEST(IsPortFree, ConnectionsInTimeWaitLeaveThePortFree) {
    // Port 0 lets the system choose a free port, which getsockname then reports.
    const int listener = OpenListenSocket(0, 64);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    const int port = ntohs(a.sin_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 50; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Bounds the wait to five seconds, since accept4 alone would block the test if no
        // connection came.
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(server, 0);
        // The server's side closes first and so keeps the TIME_WAIT.
        ::close(server);
        char byte;
        // A result of 0 shows that the server's close has arrived, so the client is certain to
        // close second.
        EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
        ::close(client);
    }
    ::close(listener);
    EXPECT_TRUE(IsPortFree(port)) << LastSocketError();
}

}  // namespace
}  // namespace tarnwix
