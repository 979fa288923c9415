/*
 * Checks the plain TCP connection against real loopback sockets: opening, sending, receiving,
 * waiting for data, closing, and ending a connect that hangs. Most data tests work on a connected
 * pair, writing or closing on the server's raw descriptor and watching what the client object
 * reports. Failures are expected as Winsock numbers even though the sockets are POSIX ones. The
 * last test covers the base class, whose unsupported operations raise an exception.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include "common/ECodeException.h"
#include "common/ErrorLog.h"
#include "common/SocketHelpers.h"
#include "conn/TIaTcpConn.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/SilentHost.h"

namespace tarnwix {
namespace {

using Listener = test::LoopbackListener;

// An open client connection and the server's side of it.
struct ConnectedPair {
    Listener listener;
    TIaTcpConn conn;
    // A value of -1 means that there is nothing to close. A test that closes the server's side
    // itself must set it, or the destructor would close the number again, which might by then
    // belong to another descriptor.
    int server = -1;
    ConnectedPair() {
        std::string host = "127.0.0.1";
        int port = listener.Port();
        // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor,
        // so a failed open is only recorded here.
        EXPECT_EQ(conn.Open(host, port, 1000), 0);
        server = listener.Accept();
    }
    ~ConnectedPair() {
        if (server >= 0) ::close(server);
    }
    void ServerWrite(const std::string& bytes) const {
        ASSERT_EQ(::write(server, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
};

TEST(TIaTcpConn, OpenReportsLocalEndAndRefusesASecondOpen) {
    Listener listener;
    TIaTcpConn conn;
    std::string host = "127.0.0.1";
    int port = listener.Port();
    ASSERT_EQ(conn.Open(host, port, 1000), 0);
    EXPECT_EQ(host, "127.0.0.1");
    // Open has replaced the port passed in with that of the local end. The socket address holds it
    // in network byte order, hence the conversion.
    EXPECT_EQ(port, ntohs(LocalAddressOf(conn.Handle()).sin_port));
    EXPECT_NE(port, listener.Port());

    const int socket = conn.Handle();
    std::string again = "127.0.0.1";
    int againPort = listener.Port();
    // The refused second open must leave the first connection and both arguments as they were.
    EXPECT_EQ(conn.Open(again, againPort, 1000), 10056);
    EXPECT_EQ(conn.Handle(), socket);
    EXPECT_EQ(again, "127.0.0.1");
    EXPECT_EQ(againPort, listener.Port());

    EXPECT_EQ(conn.Close(), 0);
    // Closing what is already closed does no harm and returns -1.
    EXPECT_EQ(conn.Close(), -1);
    EXPECT_FALSE(conn.Connected());
    EXPECT_EQ(conn.Handle(), -1);
}

TEST(TIaTcpConn, OpenFailuresReturnCodesAndStayClosed) {
    TIaTcpConn conn;
    // The .invalid domain is reserved and never resolves. Which lookup error comes back depends on
    // the machine's resolver, so the test accepts the range 11001 to 11004.
    std::string host = "no-such-host.invalid";
    int port = 80;
    const int lookup = conn.Open(host, port, 1000);
    EXPECT_GE(lookup, 11001);
    EXPECT_LE(lookup, 11004);
    EXPECT_FALSE(conn.Connected());
    EXPECT_EQ(host, "no-such-host.invalid");

    int freePort;
    {
        // The listener goes out of scope with the block, which leaves a port that refuses
        // connections.
        Listener gone;
        freePort = gone.Port();
    }
    std::string loopback = "127.0.0.1";
    EXPECT_EQ(conn.Open(loopback, freePort, 1000), 10061);
    EXPECT_FALSE(conn.Connected());
}

// A connect to a host that never answers waits for the system's time-out
// (minutes) unless it is ended: by a Close from another thread, or by
// abandoning opens, which also fails every later Open before it begins.
TEST(TIaTcpConn, AConnectThatHangsEndsOnCloseOrAbandon) {
    struct Case {
        const char* name;
        std::function<void(TIaTcpConn&)> end;
        int expected;
    };
    const Case cases[] = {
        {"Close", [](TIaTcpConn& conn) { conn.Close(); }, code::WsaInterrupted},
        {"AbandonOpens", [](TIaTcpConn& conn) { conn.AbandonOpens(); }, code::WsaInterrupted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::SilentHost silent;
        ASSERT_NE(silent.Port(), 0);
        TIaTcpConn conn;
        auto opened = std::async(std::launch::async, [&] {
            std::string host = "127.0.0.1";
            int port = silent.Port();
            return conn.Open(host, port, -1);
        });
        for (int i = 0; i < 500 && !silent.SomeoneWaits(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The connect must be pending before it is ended, otherwise the row would not test a
        // hanging connect. The loop above allows about 5 s for that (500 times 10 ms).
        ASSERT_TRUE(silent.SomeoneWaits());
        c.end(conn);
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(opened.get(), c.expected);
        EXPECT_FALSE(conn.Connected());
    }
}

TEST(TIaTcpConn, AbandonedOpensFailBeforeTheyBegin) {
    Listener listener;
    TIaTcpConn conn;
    conn.AbandonOpens();
    std::string host = "127.0.0.1";
    int port = listener.Port();
    EXPECT_EQ(conn.Open(host, port, -1), code::WsaInterrupted);
    EXPECT_FALSE(conn.Connected());
    // A listening socket becomes readable when a connection is waiting to be accepted. A poll with
    // no wait that returns 0 shows that none was made.
    pollfd nobody{listener.Fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&nobody, 1, 0), 0) << "no connection reached the listener";
}

TEST(TIaTcpConn, SendAndReceiveWithAndWithoutTimeout) {
    ConnectedPair pair;
    EXPECT_EQ(pair.conn.Send("x", 0), 0);
    EXPECT_EQ(pair.conn.SendText("hello"), 5);
    char got[5];
    ASSERT_EQ(::recv(pair.server, got, 5, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(got, 5), "hello");

    // With a timeout: gives up when a pass finds nothing, keeps the connection.
    pair.ServerWrite("ab");
    char buffer[4];
    EXPECT_EQ(pair.conn.Receive(buffer, 4, 50), 2);
    EXPECT_TRUE(pair.conn.Connected());

    // Without a timeout: blocks in the receive until everything arrived.
    std::thread writer([&] { pair.ServerWrite("wxyz"); });
    EXPECT_EQ(pair.conn.Receive(buffer, 4, -1), 4);
    EXPECT_EQ(std::string(buffer, 4), "wxyz");
    writer.join();
}

TEST(TIaTcpConn, ReceiveTextAndWaitData) {
    ConnectedPair pair;
    std::string data = "stale";
    // With nothing to read, a zero timeout returns at once, empties the old text and keeps the
    // connection.
    EXPECT_EQ(pair.conn.ReceiveText(data, 0), 0);
    EXPECT_EQ(data, "");
    EXPECT_TRUE(pair.conn.Connected());
    EXPECT_EQ(pair.conn.WaitData(0), 0);

    pair.ServerWrite("payload");
    EXPECT_EQ(pair.conn.ReceiveText(data, -1) > 0, true);
    // TCP may deliver the 7 bytes in several parts, so the rest is collected until all are there.
    while (data.size() < 7) {
        std::string more;
        pair.conn.ReceiveText(more, 1000);
        data += more;
    }
    EXPECT_EQ(data, "payload");
}

TEST(TIaTcpConn, PeerCloseIsSeenByWaitDataAndReceive) {
    {
        ConnectedPair pair;
        ::close(pair.server);
        pair.server = -1;
        // The tests in this file do not clear the log, so it is compared with its earlier content
        // and not with an empty string.
        const std::string before = ReadErrorLog();
        EXPECT_EQ(pair.conn.WaitData(-1), -1);
        EXPECT_FALSE(pair.conn.Connected());
        EXPECT_EQ(pair.conn.WaitData(0), -1);
        EXPECT_EQ(ReadErrorLog(), before) << "a peer close is not logged";
    }
    {
        ConnectedPair pair;
        pair.ServerWrite("ab");
        ::close(pair.server);
        pair.server = -1;
        char buffer[8];
        // The two bytes that arrived before the close are still delivered, although 8 were asked
        // for, and the connection is closed afterwards.
        EXPECT_EQ(pair.conn.Receive(buffer, 8, -1), 2);
        EXPECT_FALSE(pair.conn.Connected());
    }
}

TEST(TIaTcpConn, SendToAResetPeerLogsAndCloses) {
    ConnectedPair pair;
    // Lingering for zero seconds makes close send a reset instead of an orderly end.
    linger hard{1, 0};
    ::setsockopt(pair.server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(pair.server);
    pair.server = -1;
    const std::string chunk(65536, 'q');
    int sent = 0;
    // The first sends may still succeed, because the system accepts the bytes before the reset is
    // noticed. The loop therefore goes on until the connection has closed itself, with at most 100
    // chunks of 64 KiB.
    for (int i = 0; i < 100 && pair.conn.Connected(); ++i) sent = pair.conn.SendText(chunk);
    EXPECT_FALSE(pair.conn.Connected());
    EXPECT_LT(sent, static_cast<int>(chunk.size()));
    EXPECT_NE(ReadLastError().find("[TIaTcpConn]send("), std::string::npos) << ReadLastError();
}

TEST(TCommConn, UnsupportedOperationsRaise119) {
    // Overrides just these three methods, so the calls below reach the base class. The message is
    // expected to name this derived class.
    class TBareConn : public TCommConn {
    public:
        bool Connected() const override { return false; }
        int Handle() const override { return -1; }
        int Close() override { return -1; }
    } bare;
    std::string host;
    int port = 0;
    char buffer[1];
    auto expect119 = [](auto&& operation) {
        try {
            operation();
            ADD_FAILURE() << "no exception";
        } catch (const ECodeException& e) {
            EXPECT_EQ(e.Code(), 119);
            EXPECT_NE(std::string(e.what()).find("[TBareConn]"), std::string::npos) << e.what();
        }
    };
    expect119([&] { bare.Open(host, port, 0); });
    expect119([&] { bare.Send(buffer, 1); });
    expect119([&] { bare.Receive(buffer, 1, 0); });
    expect119([&] { bare.WaitData(0); });
    expect119([&] { bare.SendText("a"); });
}

}  // namespace
}  // namespace tarnwix
