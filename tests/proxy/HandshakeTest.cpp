// The handshakes byte for byte, against a relay that answers as each test
// tells it (late results, refusals, bind notices).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "FakeRelay.h"
#include "TestSockets.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"
#include "conn/RelaySettings.h"
#include "proxy/DataPlane.h"

namespace tarnwix {
namespace {

using namespace test;

const std::string kBound = B({10, 0, 0, 2});  // the relay's bound address, port 4000

// Waits up to 5 s for one datagram. A timeout, an error and an empty datagram all come back as an
// empty string, and bytes beyond 512 are cut off.
std::string ReceiveDatagram(int udp) {
    pollfd p{udp, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return {};
    char buf[512];
    const ssize_t n = ::recv(udp, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

class HandshakeTest : public ::testing::Test {
protected:
    // The callback is in place before the channel connects, as the relay's thread may call it from
    // then on. The service is configured but not started, so that a test can still change ports,
    // limits or the callback before Start.
    void SetUp() override {
        relay_.onOpen = [this](const OpenRequest& r) {
            {
                std::lock_guard lock(lock_);
                opens_.push_back(r);
            }
            // Answered with lock_ released, after the request is recorded: a test that has read a
            // reply built from this answer finds the request in LastOpen without waiting.
            if (answerOpens_) relay_.SendOpenResult(r.node, openCode_);
        };
        RelayHost.Set("127.0.0.1");
        RelayPort = relay_.Port();
        ProxyAddress.Set(":");
        channel_.SetAccount("u1", "");
        channel_.Activate(true);
        ASSERT_TRUE(channel_.IsActive());
        socksPort_ = FreePort();
        httpPort_ = FreePort();
        server_.SetSocksPort(socksPort_);
        server_.SetHttpPort(httpPort_);
        // The wait for an open result, the wait for a BIND peer and the time a message may take;
        // the tests of late answers, absent peers and silent clients let these run out.
        HandshakeTimes times;
        times.socksOpen = 300;
        times.bindIncoming = 1500;
        times.messagePieces = 1000;
        server_.SetHandshakeTimes(times);
    }
    void TearDown() override {
        // The service goes first, while the channel its connections use is still up.
        server_.SetActive(false);
        channel_.Activate(false);
    }
    void Start() { server_.SetActive(true); }

    OpenRequest LastOpen() {
        std::lock_guard lock(lock_);
        return opens_.empty() ? OpenRequest{} : opens_.back();
    }
    std::size_t OpenCount() {
        std::lock_guard lock(lock_);
        return opens_.size();
    }
    // For tests whose client gets no reply, or gets one before the relay has answered, and so
    // cannot tell from it that the open has arrived.
    bool WaitForOpen() {
        return WaitFor([this] { return OpenCount() > 0; });
    }

    // Declared first and so destroyed last: the data plane is gone before the relay it connects
    // to.
    FakeRelay relay_;
    std::atomic<bool> answerOpens_{true};
    std::atomic<int> openCode_{0};
    std::mutex lock_;  // guards opens_
    std::vector<OpenRequest> opens_;
    TDataPlane plane_;
    // Both references are taken from plane_, which must therefore be declared above them.
    IRelayChannel& channel_ = plane_.Channel();
    TLocalService& server_ = plane_.Service();
    int socksPort_ = 0;
    int httpPort_ = 0;
};

// A client that connects and never sends a byte is closed after the time a
// message may take, on the SOCKS port and the HTTP port alike.
TEST_F(HandshakeTest, ASilentClientIsClosedAfterTheMessageTime) {
    Start();
    for (const int port : {socksPort_, httpPort_}) {
        const int fd = ConnectTo(port);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(ClosedByPeer(fd, 10000)) << port;
        ::close(fd);
    }
    EXPECT_TRUE(WaitFor([&] { return server_.ConnectionCount() == 0; }));
    EXPECT_EQ(OpenCount(), 0u);
}

TEST_F(HandshakeTest, Socks4ConnectCarriesDataBothWays) {
    Start();
    const int fd = ConnectTo(socksPort_);
    // Version 4, command 1, port 0x0050 = 80, the address, then the user id ended by a zero.
    SendAll(fd, B({4, 1, 0, 0x50, 10, 0, 0, 1, 'u', 0}));
    // 0x5A grants the request; the port the relay bound follows high byte first, 0x0FA0 = 15 * 256
    // + 160 = 4000, and then its address.
    EXPECT_EQ(ReadN(fd, 8), B({0, 0x5A, 0x0F, 0xA0}) + kBound);
    const OpenRequest open = LastOpen();
    EXPECT_EQ(open.kind, 0);
    EXPECT_EQ(open.address, B({10, 0, 0, 1}));
    EXPECT_EQ(open.port, 80);
    EXPECT_EQ(server_.ReadLastTarget().host, "10.0.0.1");

    SendAll(fd, "hello");
    EXPECT_TRUE(WaitFor([&] { return relay_.Received(open.node) == "hello"; }));
    relay_.SendData(open.node, "world");
    EXPECT_EQ(ReadN(fd, 5), "world");
    relay_.SendClose(open.node);
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return server_.ConnectionCount() == 0; }));
}

TEST_F(HandshakeTest, Socks4aNamesTheTargetAndRejectsUnknownCommands) {
    Start();
    int fd = ConnectTo(socksPort_);
    // An address of 0.0.0.x with x not zero marks SOCKS4a: the host name follows the user id and
    // ends with a zero of its own.
    SendAll(fd, B({4, 1, 0, 0x50, 0, 0, 0, 1, 'u', 0}) + "example.org" + B({0}));
    EXPECT_EQ(ReadN(fd, 8), B({0, 0x5A, 0x0F, 0xA0}) + kBound);
    EXPECT_EQ(LastOpen().address, "example.org");
    ::close(fd);

    const auto errors = ErrorCount.load();
    fd = ConnectTo(socksPort_);
    // Command 9 does not exist in SOCKS4. The answer is 0x5B with port and address zero, then the
    // close, and one more on the error count.
    SendAll(fd, B({4, 9, 0, 0x50, 10, 0, 0, 1, 'u', 0}));
    EXPECT_EQ(ReadN(fd, 8), B({0, 0x5B, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
    EXPECT_EQ(ErrorCount.load(), errors + 1);
    EXPECT_NE(ReadLastError().find("[Socks]"), std::string::npos);
}

TEST_F(HandshakeTest, Socks5GreetingMatrix) {
    Start();
    const std::string request = B({5, 1, 0, 1, 10, 0, 0, 1, 0, 80});
    const std::string success = B({5, 0, 0, 1}) + kBound + B({0x0F, 0xA0});
    // Method 0 wins wherever it is offered; 2 is taken when it stands alone, and a list with
    // neither still gets 0. The name and password, each behind its length byte, are set nowhere in
    // this fixture and are accepted all the same.
    struct Case {
        std::string greeting;
        std::string methodReply;
        std::string subNegotiation;  // sent after the method reply, if any
        std::string subReply;
    } cases[] = {
        {B({5, 1, 0}), B({5, 0}), "", ""},
        {B({5, 2, 0, 2}), B({5, 0}), "", ""},
        {B({5, 1, 2}), B({5, 2}), B({1, 4, 'u', 's', 'e', 'r', 2, 'p', 'w'}), B({1, 0})},
        {B({5, 1, 1}), B({5, 0}), "", ""},
        // A client that skips the sub-negotiation and sends its request at once.
        {B({5, 1, 2}), B({5, 2}), "", ""},
    };
    for (const Case& c : cases) {
        const int fd = ConnectTo(socksPort_);
        SendAll(fd, c.greeting);
        EXPECT_EQ(ReadN(fd, 2), c.methodReply);
        if (!c.subNegotiation.empty()) {
            SendAll(fd, c.subNegotiation);
            EXPECT_EQ(ReadN(fd, 2), c.subReply);
        }
        SendAll(fd, request);
        EXPECT_EQ(ReadN(fd, 10), success);
        ::close(fd);
    }
}

TEST_F(HandshakeTest, GreetingRequestAndDataInOneWriteLoseNothing) {
    Start();
    const int fd = ConnectTo(socksPort_);
    // A greeting of 3 bytes, a request of 18 and 18 bytes of data. The service has to keep what it
    // reads beyond each message, or the request would be lost or the relay would miss the start of
    // the data.
    SendAll(fd, B({5, 1, 0}) + B({5, 1, 0, 3, 11}) + "example.org" + B({0, 80}) + "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ReadN(fd, 2 + 10), B({5, 0}) + B({5, 0, 0, 1}) + kBound + B({0x0F, 0xA0}));
    const OpenRequest open = LastOpen();
    EXPECT_EQ(open.address, "example.org");
    EXPECT_TRUE(WaitFor([&] { return relay_.Received(open.node) == "GET / HTTP/1.0\r\n\r\n"; }));
    ::close(fd);
}

// A client that writes its messages a byte at a time is served as one that
// writes them whole.
TEST_F(HandshakeTest, MessagesArrivingInPiecesAreCompleted) {
    Start();
    const int fd = ConnectTo(socksPort_);
    for (char c : B({5, 1, 0}) + B({5, 1, 0, 3, 11}) + "example.org" + B({0, 80})) {
        // The pause gives the service time to read each byte alone, so it meets a cut greeting as
        // well as a name shorter than its length byte.
        SendAll(fd, std::string(1, c));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_EQ(ReadN(fd, 2 + 10), B({5, 0}) + B({5, 0, 0, 1}) + kBound + B({0x0F, 0xA0}));
    EXPECT_EQ(LastOpen().address, "example.org");
    ::close(fd);
}

// Beyond the most connections served at once, a new one is closed at once
// with an error line; once one ends, the next is served again.
TEST_F(HandshakeTest, ConnectionsBeyondTheBoundAreRefusedWithAnErrorLine) {
    server_.SetMaxConnections(3);
    Start();
    ClearErrorLog();
    const std::string request = B({5, 1, 0}) + B({5, 1, 0, 1, 10, 0, 0, 1, 0, 80});
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(ConnectTo(socksPort_));
        SendAll(held.back(), request);
        // Twelve bytes, 2 for the method and 10 for the request's answer, mean that the connection
        // is being served before the next one comes.
        EXPECT_EQ(ReadN(held.back(), 12).size(), 12u);
    }
    const int refused = ConnectTo(socksPort_);
    EXPECT_TRUE(ClosedByPeer(refused));
    ::close(refused);
    EXPECT_NE(ReadErrorLog().find("[Socks]Connection refused: 3 connections are open"), std::string::npos)
        << ReadErrorLog();
    // The client ends, then the target: the node closes.
    ::close(held.back());
    held.pop_back();
    // The opens came one after another and the refused client sent no request, so the last open
    // belongs to the connection just closed.
    relay_.SendClose(LastOpen().node);
    // A connection made before the count drops would be refused as well.
    ASSERT_TRUE(WaitFor([&] { return server_.ConnectionCount() == 2; }));
    held.push_back(ConnectTo(socksPort_));
    SendAll(held.back(), request);
    EXPECT_EQ(ReadN(held.back(), 12).size(), 12u);
    for (int fd : held) ::close(fd);
}

TEST_F(HandshakeTest, UnreadableRequestsAndCommandsAreAnsweredNotSupported) {
    Start();
    for (const std::string& request : {B({5, 1, 0, 4}) + std::string(16, '\0') + B({0, 80}),  // IPv6
                                       B({5, 9, 0, 1, 10, 0, 0, 1, 0, 80})}) {                // no such command
        const auto errors = ErrorCount.load();
        const int fd = ConnectTo(socksPort_);
        SendAll(fd, B({5, 1, 0}) + request);
        // 5, 0 answers the greeting; the 7 in the second reply says command not supported, here
        // also for an address type the service does not read.
        EXPECT_EQ(ReadN(fd, 12), B({5, 0}) + B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
        EXPECT_TRUE(ClosedByPeer(fd));
        ::close(fd);
        EXPECT_EQ(ErrorCount.load(), errors + 1);
    }
    EXPECT_EQ(OpenCount(), 0u);
    EXPECT_TRUE(WaitFor([&] { return server_.ConnectionCount() == 0; }));
}

TEST_F(HandshakeTest, ShortRequestTakenAsItStandsWhenTheClientStops) {
    Start();
    const int fd = ConnectTo(socksPort_);
    // A host name whose length byte points past what the client sends.
    SendAll(fd, B({5, 1, 0}) + B({5, 1, 0, 3, 200, 'a', 'b', 'c', 0, 80}));
    // The client stays connected and sends no more, so the wait for the missing bytes ends by
    // time. The request is then judged by what has come, and a name of 200 bytes cannot be read
    // from 5.
    EXPECT_EQ(ReadN(fd, 12), B({5, 0}) + B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
    ::close(fd);
}

TEST_F(HandshakeTest, ForeignProtocolOnTheSocksPortFailsAndIsCounted) {
    Start();
    const auto errors = ErrorCount.load();
    const int fd = ConnectTo(socksPort_);
    // 'G' is neither version 4 nor version 5. The fixture keeps the SOCKS and HTTP ports apart;
    // the equal-ports test below has them shared, and there HTTP is served.
    SendAll(fd, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return server_.ConnectionCount() == 0; }));
    EXPECT_EQ(ErrorCount.load(), errors + 1);
    EXPECT_NE(ReadLastError().find("shake hands"), std::string::npos);
}

TEST_F(HandshakeTest, RefusedConnectGetsGeneralFailure) {
    // With a code other than 0 the relay's result has no bound address, so the reply has zeros
    // there; its second byte, 1, is the general failure.
    openCode_ = 10061;
    Start();
    const auto errors = ErrorCount.load();
    const int fd = ConnectTo(socksPort_);
    SendAll(fd, B({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 80}));
    EXPECT_EQ(ReadN(fd, 12), B({5, 0}) + B({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
    EXPECT_EQ(ErrorCount.load(), errors + 1);
    EXPECT_NE(ReadLastError().find("Connect failure"), std::string::npos);
}

TEST_F(HandshakeTest, LateAnswerSucceedsAfterTheEarlySuccessReply) {
    // The relay records the open and stays silent, so the wait set as socksOpen runs out.
    answerOpens_ = false;
    Start();
    const int fd = ConnectTo(socksPort_);
    // The port, 0x01BB = 256 + 187 = 443, comes back in the early reply, as no bound port is known
    // yet.
    SendAll(fd, B({5, 1, 0, 5, 1, 0, 3, 11}) + "example.org" + B({1, 0xBB}));
    // The success reply goes out when the wait runs out; a named target is
    // reported as 0.0.0.0.
    EXPECT_EQ(ReadN(fd, 12), B({5, 0}) + B({5, 0, 0, 1, 0, 0, 0, 0, 1, 0xBB}));
    ASSERT_TRUE(WaitForOpen());
    // The result arrives after the reply; the connection carries on, and what the client sends now
    // still reaches the node.
    relay_.SendOpenResult(LastOpen().node, 0);
    SendAll(fd, "ping");
    EXPECT_TRUE(WaitFor([&] { return relay_.Received(LastOpen().node) == "ping"; }));
    ::close(fd);
}

// A refusal after the success reply cannot be answered in the protocol any
// more: a second reply would read as the target's first bytes. The client
// gets a reset instead.
TEST_F(HandshakeTest, LateRefusalAfterTheSuccessReplyResetsTheClient) {
    answerOpens_ = false;
    Start();
    const int fd = ConnectTo(socksPort_);
    SendAll(fd, B({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 80}));
    // No bound address is known, so the reply repeats the address and port asked for.
    EXPECT_EQ(ReadN(fd, 12), B({5, 0}) + B({5, 0, 0, 1, 10, 0, 0, 1, 0, 80}));
    relay_.SendOpenResult(LastOpen().node, 10060);
    char byte = 0;
    // A plain close would make recv return 0; the reset makes it fail. errno is read next, before
    // another call can change it.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    ::close(fd);
}

TEST_F(HandshakeTest, BindRepliesTwice) {
    // Takes the place of the fixture's callback, which is possible because the service has not
    // started and no open can come yet. The notice follows the result as data of the node itself:
    // a zero byte, then field 1 with the peer's address and field 2 with its port.
    relay_.onOpen = [this](const OpenRequest& r) {
        {
            std::lock_guard lock(lock_);
            opens_.push_back(r);
        }
        relay_.SendOpenResult(r.node, 0);
        std::string notice(1, '\0');
        AppendField(notice, 1, B({10, 0, 0, 9}));
        AppendField(notice, 2, EncodeInt16(5555));
        relay_.SendData(r.node, notice);
    };
    Start();
    for (bool socks5 : {false, true}) {
        const int fd = ConnectTo(socksPort_);
        if (socks5) {
            SendAll(fd, B({5, 1, 0, 5, 2, 0, 1, 10, 0, 0, 7, 0, 0}));
            // The method reply, the bound address, then the peer: 2 + 10 + 10 bytes. Port 5555 is
            // 0x15B3, 21 * 256 + 179.
            EXPECT_EQ(ReadN(fd, 22), B({5, 0}) + B({5, 0, 0, 1}) + kBound + B({0x0F, 0xA0}) +
                                         B({5, 0, 0, 1, 10, 0, 0, 9}) + B({0x15, 0xB3}));
        } else {
            SendAll(fd, B({4, 2, 0, 0, 10, 0, 0, 7, 'u', 0}));
            EXPECT_EQ(ReadN(fd, 16), B({0, 0x5A, 0x0F, 0xA0}) + kBound + B({0, 0x5A, 0x15, 0xB3, 10, 0, 0, 9}));
        }
        EXPECT_EQ(LastOpen().kind, 2);
        ::close(fd);
    }
}

// A relay that names the BIND peer by host name: the SOCKS5 second reply
// passes the name on (as a domain name); a SOCKS4 reply has room for an
// address only.
TEST_F(HandshakeTest, BindPeerNamedByHostName) {
    relay_.onOpen = [this](const OpenRequest& r) {
        relay_.SendOpenResult(r.node, 0);
        std::string notice(1, '\0');
        AppendField(notice, 1, EncodeAddress("peer.example"));
        AppendField(notice, 2, EncodeInt16(5555));
        relay_.SendData(r.node, notice);
    };
    Start();
    int fd = ConnectTo(socksPort_);
    SendAll(fd, B({5, 1, 0, 5, 2, 0, 1, 10, 0, 0, 7, 0, 0}));
    EXPECT_EQ(ReadN(fd, 12 + 19), B({5, 0}) + B({5, 0, 0, 1}) + kBound + B({0x0F, 0xA0}) + B({5, 0, 0, 3, 12}) +
                                      "peer.example" + B({0x15, 0xB3}));
    ::close(fd);
    fd = ConnectTo(socksPort_);
    SendAll(fd, B({4, 2, 0, 0, 10, 0, 0, 7, 'u', 0}));
    EXPECT_EQ(ReadN(fd, 16), B({0, 0x5A, 0x0F, 0xA0}) + kBound + B({0, 0x5A, 0x15, 0xB3, 0, 0, 0, 0}));
    ::close(fd);
}

// A node status during the wait for the BIND peer is no notice: the wait goes
// on, and the peer that connects then is announced.
TEST_F(HandshakeTest, ANodeStatusDuringTheBindWaitDoesNotEndIt) {
    relay_.onOpen = [this](const OpenRequest& r) {
        relay_.SendOpenResult(r.node, 0);
        // A second result for a node that is already open is the status in question. The pause
        // keeps it apart from the notice, so the wait has time to meet it before the peer is
        // announced.
        relay_.SendOpenResult(r.node, 10061);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::string notice(1, '\0');
        AppendField(notice, 1, B({10, 0, 0, 9}));
        AppendField(notice, 2, EncodeInt16(5555));
        relay_.SendData(r.node, notice);
    };
    Start();
    const int fd = ConnectTo(socksPort_);
    SendAll(fd, B({5, 1, 0, 5, 2, 0, 1, 10, 0, 0, 7, 0, 0}));
    EXPECT_EQ(ReadN(fd, 22), B({5, 0}) + B({5, 0, 0, 1}) + kBound + B({0x0F, 0xA0}) + B({5, 0, 0, 1, 10, 0, 0, 9}) +
                                 B({0x15, 0xB3}));
    ::close(fd);
}

// A SOCKS5 client that leaves after its greeting, or after the method reply,
// sent a request too short to read: not supported, counted and logged.
TEST_F(HandshakeTest, AClientThatLeavesBeforeItsRequestIsCountedAndLogged) {
    Start();
    for (const std::string& greeting : {B({5, 1, 0}), B({5, 1, 2})}) {
        const std::uint32_t errors = ErrorCount.load();
        ClearErrorLog();
        const int fd = ConnectTo(socksPort_);
        SendAll(fd, greeting);
        ReadN(fd, 2);  // the method reply
        ::shutdown(fd, SHUT_WR);
        // Only the sending side is shut, so the service sees the end of the stream while the
        // descriptor stays open here. Counting and logging happen on the service's side, hence two
        // polls: the log line may come after the count.
        EXPECT_TRUE(WaitFor([&] { return ErrorCount.load() == errors + 1; })) << static_cast<int>(greeting[2]);
        EXPECT_TRUE(WaitFor([] { return ReadLastError().find("[Socks]") != std::string::npos; })) << ReadErrorLog();
        ::close(fd);
    }
    EXPECT_EQ(OpenCount(), 0u);
}

TEST_F(HandshakeTest, BindWithoutPeerFailsAfterTheWait) {
    relay_.onOpen = [this](const OpenRequest& r) { relay_.SendOpenResult(r.node, 0); };
    Start();
    const int fd = ConnectTo(socksPort_);
    SendAll(fd, B({4, 2, 0, 0, 10, 0, 0, 7, 'u', 0}));
    EXPECT_EQ(ReadN(fd, 8), B({0, 0x5A, 0x0F, 0xA0}) + kBound);
    // The first reply granted the BIND; the second, 0x5B with zeros, says that no peer came within
    // bindIncoming.
    EXPECT_EQ(ReadN(fd, 8), B({0, 0x5B, 0, 0, 0, 0, 0, 0}));
    ::close(fd);
    EXPECT_TRUE(WaitFor([] { return ReadLastError().find("Operation timeout") != std::string::npos; }));
}

TEST_F(HandshakeTest, UdpAssociationTranslatesDatagramsBothWays) {
    Start();
    const int fd = ConnectTo(socksPort_);
    SendAll(fd, B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    const std::string reply = ReadN(fd, 12);
    ASSERT_EQ(reply.substr(0, 10), B({5, 0}) + B({5, 0, 0, 1, 127, 0, 0, 1}));
    // High byte first; without the casts a byte above 127 would turn negative where char is
    // signed.
    const int udpPort = static_cast<unsigned char>(reply[10]) << 8 | static_cast<unsigned char>(reply[11]);
    const OpenRequest open = LastOpen();
    EXPECT_EQ(open.kind, 1);
    EXPECT_EQ(open.address, "");  // 0.0.0.0 travels as an empty host

    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(udpPort));
    const std::string datagram = B({0, 0, 0, 1, 10, 0, 0, 5, 0, 0x35}) + "query";
    ::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    EXPECT_TRUE(WaitFor([&] {
        return relay_.Received(open.node) == B({10, 1, 4, 10, 0, 0, 5, 2, 2, 0x35, 0}) + "query";
    }));

    // The way back: the relay's datagram names its sender in the same fields, and the client gets
    // them as a SOCKS header.
    relay_.SendData(open.node, B({10, 1, 4, 10, 0, 0, 5, 2, 2, 0x35, 0}) + "answer");
    EXPECT_EQ(ReceiveDatagram(udp), B({0, 0, 0, 1, 10, 0, 0, 5, 0, 0x35}) + "answer");

    // Datagrams from another address than the client's are dropped, and so
    // is one whose target would not fit the relay's header.
    const int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    // Another loopback address, as the service tells its client by address; the port may change,
    // as the third socket shows.
    ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ::sendto(stranger, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    const std::string oversize = B({0, 0, 0, 3, 250}) + std::string(250, 'n') + B({0, 53}) + "big";
    ::sendto(udp, oversize.data(), oversize.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Replies go to where the client's latest datagram came from.
    const int moved = ::socket(AF_INET, SOCK_DGRAM, 0);
    const std::string second = B({0, 0, 0, 1, 10, 0, 0, 5, 0, 0x35}) + "again";
    ::sendto(moved, second.data(), second.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // This also shows the two drops: those datagrams were sent before "again", and the comparison
    // takes in everything the node received, so a forwarded one would stand between the two texts.
    EXPECT_TRUE(WaitFor([&] {
        return relay_.Received(open.node) == B({10, 1, 4, 10, 0, 0, 5, 2, 2, 0x35, 0}) + "query" +
                                                 B({10, 1, 4, 10, 0, 0, 5, 2, 2, 0x35, 0}) + "again";
    })) << relay_.Received(open.node).size();
    relay_.SendData(open.node, B({10, 1, 4, 10, 0, 0, 5, 2, 2, 0x35, 0}) + "later");
    EXPECT_EQ(ReceiveDatagram(moved), B({0, 0, 0, 1, 10, 0, 0, 5, 0, 0x35}) + "later");
    ::close(stranger);
    ::close(moved);

    // A fragment ends the association, and with it the control connection.
    const std::string fragment = B({0, 0, 1, 1, 10, 0, 0, 5, 0, 53, 'x'});
    ::sendto(udp, fragment.data(), fragment.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    EXPECT_TRUE(ClosedByPeer(fd));

    ::close(fd);
    EXPECT_TRUE(WaitFor([&] { return server_.ConnectionCount() == 0; }));
    ::close(udp);
}

// The association lasts as long as the control connection.
TEST_F(HandshakeTest, AUdpAssociationEndsWithItsControlConnection) {
    Start();
    const int fd = ConnectTo(socksPort_);
    SendAll(fd, B({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(ReadN(fd, 12).size(), 12u);
    ASSERT_TRUE(WaitForOpen());
    ::close(fd);
    // No fragment and no close from the relay here: the client's close alone ends the association.
    EXPECT_TRUE(WaitFor([&] { return server_.ConnectionCount() == 0; }));
}

TEST_F(HandshakeTest, HttpRequestIsForwardedUnchangedWithoutAReplyOfOurOwn) {
    Start();
    const int fd = ConnectTo(httpPort_);
    const std::string request = "GET /a HTTP/1.1\r\nHost: example.org:8081\r\nUser-Agent: t\r\n\r\n";
    // The header block in two pieces: the target is looked for once it is whole.
    SendAll(fd, request.substr(0, 20));
    // The first 20 bytes end after "Hos", so the target's name is not there yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SendAll(fd, request.substr(20));
    ASSERT_TRUE(WaitForOpen());
    const OpenRequest open = LastOpen();
    EXPECT_EQ(open.kind, 4);
    EXPECT_EQ(open.address, "example.org");
    EXPECT_EQ(open.port, 8081);
    EXPECT_TRUE(WaitFor([&] { return relay_.Received(open.node) == request; }));
    relay_.SendData(open.node, "HTTP/1.1 200 OK\r\n\r\n");
    // Whatever the service added of its own would come before these 19 bytes and spoil the match.
    EXPECT_EQ(ReadN(fd, 19), "HTTP/1.1 200 OK\r\n\r\n");
    ::close(fd);
}

TEST_F(HandshakeTest, EqualPortsServeHttpAndMappingsNeverShadowServicePorts) {
    server_.SetHttpPort(socksPort_);
    const int mapped = FreePort();
    server_.SetMappings({{std::to_string(mapped), TAgentInfo("10.1.2.3", 110)},
                         {std::to_string(socksPort_), TAgentInfo("10.9.9.9", 1)}});
    server_.AddBinding(mapped);
    Start();
    int fd = ConnectTo(socksPort_);
    SendAll(fd, "CONNECT example.org:8443 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(WaitForOpen());
    EXPECT_EQ(LastOpen().kind, 4);
    EXPECT_EQ(LastOpen().port, 8443);
    ::close(fd);

    fd = ConnectTo(mapped);
    // A mapped port needs no handshake: the connection itself brings the open, before the client
    // has sent a byte.
    ASSERT_TRUE(WaitFor([&] { return OpenCount() == 2; }));
    EXPECT_EQ(LastOpen().kind, 0);
    EXPECT_EQ(LastOpen().address, B({10, 1, 2, 3}));
    EXPECT_EQ(LastOpen().port, 110);
    SendAll(fd, "USER x\r\n");
    EXPECT_TRUE(WaitFor([&] { return relay_.Received(LastOpen().node) == "USER x\r\n"; }));
    ::close(fd);
}

TEST_F(HandshakeTest, LocalOnlyRefusesOtherAddressesSilently) {
    Start();
    int fd = ConnectTo(socksPort_, "127.0.0.2");
    // The connect itself succeeds; the refusal is a close after it.
    ASSERT_GE(fd, 0);
    SendAll(fd, B({5, 1, 0}));
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
    EXPECT_EQ(OpenCount(), 0u);

    server_.SetActive(false);
    server_.SetLocalConnectOnly(false);
    Start();
    fd = ConnectTo(socksPort_, "127.0.0.2");
    SendAll(fd, B({5, 1, 0}));
    EXPECT_EQ(ReadN(fd, 2), B({5, 0}));
    ::close(fd);
}

TEST_F(HandshakeTest, StopEndsPumpingConnections) {
    Start();
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) {
        const int fd = ConnectTo(socksPort_);
        SendAll(fd, B({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 80}));
        // Reading both replies makes sure that each connection is past its handshake when the stop
        // comes.
        EXPECT_EQ(ReadN(fd, 12).size(), 12u);
        fds.push_back(fd);
    }
    EXPECT_EQ(server_.ConnectionCount(), 4);
    server_.SetActive(false);
    // Checked without polling: SetActive(false) must have ended the connections by the time it
    // returns.
    EXPECT_EQ(server_.ConnectionCount(), 0);
    for (int fd : fds) {
        EXPECT_TRUE(ClosedByPeer(fd));
        ::close(fd);
    }
}

// A service port that another program holds makes the start fail, and
// nothing of the service stays open.
TEST(LocalServiceStart, ABusyServicePortMakesTheStartFailAndStayStopped) {
    TDataPlane first, second;
    const int port = FreePort();
    first.Service().SetSocksPort(port);
    first.Service().SetHttpPort(FreePort());
    first.Service().Start();
    const int socks = FreePort();
    second.Service().SetSocksPort(socks);
    // The HTTP port is the taken one while the SOCKS port is free, so the start can get half way
    // before it fails.
    second.Service().SetHttpPort(port);
    EXPECT_THROW(second.Service().Start(), std::system_error);
    EXPECT_FALSE(second.Service().Active());
    // The SOCKS port, free before the start, must be closed again: nobody listens there.
    EXPECT_EQ(ConnectTo(socks), -1);
}

// Out of descriptors, the listener neither spins nor logs on every wake-up:
// it logs once and backs off. Runs in a child process, whose descriptor
// limit the test lowers.
TEST(LocalServiceStart, OutOfDescriptorsTheListenerBacksOffAndLogsOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The child below runs with a handful of descriptors, which the
    // sanitizers' own runtime needs as well (it then reports nonsense).
    GTEST_SKIP() << "needs a build without sanitizers: the test's descriptor limit starves their runtime";
#endif
    const int port = FreePort();
    // The first pipe tells the parent that the child is out of descriptors, the second tells the
    // child that the clients are connected.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Made after the fork, because a fork copies only the calling thread and a service started
        // earlier would have no threads in the child.
        TDataPlane plane;
        plane.Service().SetSocksPort(port);
        plane.Service().SetHttpPort(FreePort());
        plane.Service().Start();
        // The limit becomes one above the highest number in use: with 11 the highest it is 12, and
        // only gaps below stay free. The directory's own descriptor is listed too and leaves such
        // a gap once closed; the loop of opens fills them all.
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
        const rlimit limit{static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // Every free number below the limit taken.
        std::vector<int> fillers;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
        ClearErrorLog();
        char byte = 0;
        [[maybe_unused]] ssize_t n = ::write(ready[1], &byte, 1);
        // Blocks until the parent has connected its clients, so the measured span has accepts that
        // fail for want of a descriptor.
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
        // A loop that spins uses the whole 1.5 s.
        ::_exit(lines != 1 ? 1 : cpuMs(after) - cpuMs(before) > 750 ? 2 : 0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    std::vector<int> clients;
    // The kernel completes these connections from the listen queue, so connecting does not depend
    // on an accept in the child.
    for (int i = 0; i < 6; ++i) clients.push_back(ConnectTo(port));
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    // The child's verdict travels as its exit status, since a failed expectation there would not
    // reach this process. Its CPU bound of 750 ms is half the time it sleeps.
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal has no exit status, so this is checked first.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not one error line; 2: the listener spun";
    for (int fd : clients) ::close(fd);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace tarnwix
