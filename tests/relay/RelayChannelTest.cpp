// The real tarnwix-relay driven over loopback by a hand-written channel
// client: logins, every node kind against local targets, unknown ids and the
// bad input that must end only its own connection.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/ChannelWire.h"
#include "common/FieldList.h"
#include "tests/relay/ChannelTestClient.h"
#include "tests/relay/RelayProcess.h"
#include "tests/relay/TempDir.h"
#include "tests/support/LoopbackServer.h"

namespace tarnwix::test {
namespace {

// A TCP target that sends back what it receives.
void Echo(int fd) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        if (!LoopbackServer::SendAll(fd, std::string(buffer, size_t(n)))) return;
    }
}
LoopbackServer EchoServer() { return LoopbackServer(Echo); }

// Runs a function when the scope ends, however it ends: an ASSERT that
// returns early still unblocks the threads a test started.
class AtScopeEnd {
public:
    explicit AtScopeEnd(std::function<void()> run) : m_run(std::move(run)) {}
    ~AtScopeEnd() { m_run(); }
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;

private:
    std::function<void()> m_run;
};

// Reads frames until `count` open results have come; each node's code. Any
// other frame in between fails the test.
std::map<wire::NodeId, uint32_t> ReadOpenResults(ChannelTestClient& client, size_t count) {
    std::map<wire::NodeId, uint32_t> codes;
    while (codes.size() < count) {
        const auto frame = client.ReadFrame();
        if (!frame || frame->empty() || (*frame)[0] != 0) {
            ADD_FAILURE() << "an open result expected";
            break;
        }
        const wire::NodeId node = wire::ParseNodeIdField(FindField(frame->substr(1), wire::tag::NodeId), true);
        codes[node] = ChannelTestClient::ResultOf(*frame).code;
    }
    return codes;
}

// The login reply's answer to an offer of wide node ids.
std::optional<wire::Capabilities> LoginOfferingWideIds(ChannelTestClient& client) {
    client.SendLogin(ChannelTestClient::WideLoginBody());
    const std::string reply = client.ReadLoginReply().value_or("");
    return wire::ParseCapabilityAnswer(FindField(reply, wire::replytag::Capabilities));
}

// Logs in offering flow control with the smallest window; whether the relay
// accepted.
bool LoginWithFlowControl(ChannelTestClient& client) {
    std::string body = ChannelTestClient::FullLoginBody("abc", "");
    AppendField(body, wire::logintag::FlowWindow, wire::EncodeWindow(wire::MinWindow));
    client.SendLogin(body);
    return !FindField(client.ReadLoginReply().value_or(""), wire::replytag::FlowWindow).empty();
}

class RelayChannelTest : public ::testing::Test {
protected:
    std::vector<std::string> Args(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "--listen", "127.0.0.1:0", "--no-entry", "--key-file", m_dir.Path("ticket.key"), "--threads", "2"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // A relay on loopback that may reach loopback targets, with these
    // [limits] lines.
    std::vector<std::string> ArgsWithLimits(const std::string& limits) {
        const std::string config =
            m_dir.Write("limits.toml",
                        "[relay]\nlisten = [\"127.0.0.1:0\"]\nallow_targets = [\"127.0.0.0/8\"]\nticket_key_file = \"" +
                            m_dir.Path("ticket.key") + "\"\n[limits]\n" + limits);
        return {"--config", config};
    }
    TempDir m_dir;
};

TEST_F(RelayChannelTest, OpenModeLoginAndTcpNodeBothWays) {
    RelayProcess relay(Args(), m_dir.Path("relay.log"));
    std::atomic<bool> targetSawClose{false};
    LoopbackServer target([&](int fd) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            LoopbackServer::SendAll(fd, std::string(buffer, size_t(n)));
        }
        targetSawClose = true;
    });
    ChannelTestClient client(relay.RelayPort());
    const std::string reply = client.Login("abc");
    EXPECT_EQ(DecodeInt16(FindField(reply, 7)), 200);
    EXPECT_FALSE(FindField(reply, 12).empty()) << "a login ticket";
    EXPECT_EQ(FindField(reply, 5), std::string(1, '\0')) << "level 0 in open mode";
    EXPECT_EQ(FindField(reply, 1), "") << "no list for a client whose list is current";

    client.SendOpen(5, 0, "127.0.0.1", uint16_t(target.Port()));
    const auto result = client.ReadOpenResult(5);
    EXPECT_EQ(result.code, 0u);
    EXPECT_EQ(result.host, "127.0.0.1");
    EXPECT_NE(result.port, 0);

    client.SendFrame("\x05GET");
    EXPECT_EQ(client.ReadNodeData(5, 3), "GET");
    // Bulk data in the largest frames a client sends, and back.
    std::string bulk;
    for (int i = 0; i < 300000; ++i) bulk += char('a' + i % 26);
    for (size_t at = 0; at < bulk.size(); at += 65518) client.SendFrame("\x05" + bulk.substr(at, 65518));
    EXPECT_EQ(client.ReadNodeData(5, bulk.size()), bulk);

    client.SendFrame("\x05");  // the client closes the node
    for (int i = 0; i < 200 && !targetSawClose; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(targetSawClose);
    EXPECT_NE(relay.Log().find("logged in"), std::string::npos);
}

TEST_F(RelayChannelTest, TargetCloseReachesTheClientAsACloseFrame) {
    RelayProcess relay(Args(), m_dir.Path("relay.log"));
    LoopbackServer target([](int fd) { LoopbackServer::SendAll(fd, "bye"); });
    ChannelTestClient client(relay.RelayPort());
    client.Login();
    client.SendOpen(1, 0, "127.0.0.1", uint16_t(target.Port()));
    EXPECT_EQ(client.ReadOpenResult(1).code, 0u);
    EXPECT_EQ(client.ReadFrame(),
              "\x01"
              "bye");
    EXPECT_EQ(client.ReadFrame(), "\x01");
}

TEST_F(RelayChannelTest, UnknownIdsEmptyFramesAndLogout) {
    RelayProcess relay(Args(), m_dir.Path("relay.log"));
    ChannelTestClient client(relay.RelayPort());
    client.Login();
    client.SendFrame("");
    client.SendFrame("\x08");  // a close for a free id: no answer
    client.SendFrame("");
    client.SendFrame("\x09xyz");  // data for a free id: its close frame
    EXPECT_EQ(client.ReadFrame(), "\x09");
    client.SendFrame(std::string(1, '\0'));  // logout
    EXPECT_TRUE(client.ClosedByRelay());
    EXPECT_NE(relay.Log().find("session end: logout"), std::string::npos);
}

// The relay takes frames out of whatever each read brings: many in one
// piece, one spread over many pieces, a large one whose rest is read straight
// into its data. A frame the client cuts short ends the session with a line
// that counts what came.
TEST_F(RelayChannelTest, FramesArriveWholeHoweverTheBytesAreCut) {
    RelayProcess relay(Args(), m_dir.Path("relay.log"));
    LoopbackServer target = EchoServer();
    ChannelTestClient client(relay.RelayPort());
    client.Login();
    client.SendOpen(3, 0, "127.0.0.1", uint16_t(target.Port()));
    ASSERT_EQ(client.ReadOpenResult(3).code, 0u);

    std::string large(30000, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = char('a' + i % 26);
    const std::string expected = "one" + large + "two" + "three";
    const std::string stream = EncodeInt16(4) + "\x03one" + EncodeInt16(0) + EncodeInt16(30001) + "\x03" + large +
                               EncodeInt16(4) + "\x03two" + EncodeInt16(6) + "\x03three";
    // Cuts inside a length, right after one, inside the large frame's first
    // part and its rest, and a last piece holding two frames at once.
    size_t at = 0;
    for (const size_t cut : {size_t(1), size_t(6), size_t(9), size_t(4000), size_t(30008)}) {
        client.SendRaw(stream.substr(at, cut - at));
        at = cut;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    client.SendRaw(stream.substr(at));
    EXPECT_EQ(client.ReadNodeData(3, expected.size()), expected);

    client.SendRaw(EncodeInt16(5000) + "\x03" + std::string(9, 'x'));
    client.EndSending();
    EXPECT_TRUE(client.ClosedByRelay());
    EXPECT_NE(relay.Log().find("frame cut short after 10 of 5000 bytes"), std::string::npos) << relay.Log();
}

TEST_F(RelayChannelTest, EchoesAreAnsweredOnlyWhenTheLoginAgreedOnThem) {
    RelayProcess relay(Args(), m_dir.Path("relay.log"));
    std::string offer = ChannelTestClient::FullLoginBody("abc", "");
    AppendField(offer, wire::logintag::Echo, std::string(1, wire::EchoOffer));
    ChannelTestClient agreed(relay.RelayPort());
    agreed.SendLogin(offer);
    const std::string reply = agreed.ReadLoginReply().value_or("");
    EXPECT_TRUE(wire::IsEchoOffer(FindField(reply, wire::replytag::Echo)));
    for (std::uint32_t token : {1u, 0xFFFFFFFFu}) {
        agreed.SendFrame(wire::EncodeEcho(token));
        EXPECT_EQ(agreed.ReadFrame(), wire::EncodeEcho(token));
    }
    // An echo that carries more than its token is no echo of ours.
    agreed.SendFrame(wire::EncodeEcho(2) + std::string(40, 'x'));
    EXPECT_TRUE(agreed.ClosedByRelay(5000));

    // Without the offer the relay says nothing of echoes, and a client that
    // sends one anyway sent a control frame without a node.
    ChannelTestClient plain(relay.RelayPort());
    EXPECT_EQ(FindField(plain.Login(), wire::replytag::Echo), "");
    plain.SendFrame(wire::EncodeEcho(3));
    EXPECT_TRUE(plain.ClosedByRelay(5000));
    EXPECT_NE(relay.Log().find("malformed echo"), std::string::npos);
}

TEST_F(RelayChannelTest, BadInputEndsOnlyItsOwnConnection) {
    RelayProcess relay(Args({"--login-timeout", "300"}), m_dir.Path("relay.log"));
    LoopbackServer target = EchoServer();
    ChannelTestClient healthy(relay.RelayPort());
    healthy.Login();
    healthy.SendOpen(3, 0, "127.0.0.1", uint16_t(target.Port()));
    ASSERT_EQ(healthy.ReadOpenResult(3).code, 0u);

    struct Case {
        const char* name;
        bool login;
        std::string bytes;
        bool wideIds = false;  // the login offers wide node ids
    } cases[] = {
        {"not a login request", false, std::string("\x04\x03\x05\x01\x61", 5)},
        {"login body longer than allowed", false, std::string("\x03\xFF\xFF\xFF", 4)},
        {"nothing sent before the login time-out", false, ""},
        {"oversize frame", true, std::string("\xFF\xFF", 2) + std::string(100, 'x')},
        {"control frame without node id", true, std::string("\x04\x00\x00\x03\x00", 5) + std::string(2, '\0')},
        {"node id beyond 63", true, std::string("\x02\x00\x40\x61", 4)},
        {"open request with node id 0", true, EncodeInt16(6) + std::string("\x00\x04\x01\x00\x03\x01\x00", 7)},
        {"wide frame without wide ids", true, EncodeInt16(4) + std::string("\xFF\x40\x00x", 4)},
        {"wide frame naming id 63", true, EncodeInt16(4) + std::string("\xFF\x3F\x00x", 4), true},
        {"wide frame cut short", true, EncodeInt16(2) + std::string("\xFF\x40", 2), true},
        {"open request with one-byte id 64", true, EncodeInt16(7) + std::string("\x00\x04\x01\x40\x03\x01\x00", 7),
         true},
    };
    for (const auto& c : cases) {
        ChannelTestClient bad(relay.RelayPort());
        if (c.login && c.wideIds) {
            ASSERT_TRUE(LoginOfferingWideIds(bad)) << c.name;
        } else if (c.login) {
            ASSERT_EQ(DecodeInt16(FindField(bad.Login(), 7)), 200) << c.name;
        }
        bad.SendRaw(c.bytes);
        EXPECT_TRUE(bad.ClosedByRelay(5000)) << c.name;
    }
    healthy.SendFrame("\x03still here");
    EXPECT_EQ(healthy.ReadNodeData(3, 10), "still here");
    const std::string log = relay.Log();
    for (const char* line :
         {"not a login request", "login timed out", "oversize frame", "without node id", "node id 255, beyond 63",
          "malformed wide node frame", "open request with a bad node id"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

TEST_F(RelayChannelTest, OpenFailuresCarryWindowsCodes) {
    const std::string strict = m_dir.Write("strict.toml", "[relay]\nlisten = [\"127.0.0.1:0\"]\nticket_key_file = \"" +
                                                              (m_dir.Path("ticket.key")) + "\"\n");
    RelayProcess open(Args(), m_dir.Path("relay.log"));
    RelayProcess guarded({"--config", strict}, m_dir.Path("strict.log"));
    LoopbackServer target = EchoServer();
    int closedPort;
    {
        LoopbackServer gone([](int) {});
        closedPort = gone.Port();
    }
    ChannelTestClient client(open.RelayPort());
    client.Login();
    client.SendOpen(1, 0, "127.0.0.1", uint16_t(closedPort));
    EXPECT_EQ(client.ReadOpenResult(1).code, 10061u) << "refused";
    client.SendOpen(2, 0, "localhost", uint16_t(target.Port()));
    EXPECT_EQ(client.ReadOpenResult(2).code, 0u) << "names are resolved by the relay";
    client.SendOpen(3, 3, "127.0.0.1", uint16_t(target.Port()));
    EXPECT_NE(client.ReadOpenResult(3).code, 0u) << "kind 3 does not exist";

    ChannelTestClient strictClient(guarded.RelayPort());
    strictClient.Login();
    for (const char* internal : {"127.0.0.1", "localhost", "10.0.0.1", "192.168.1.1", "169.254.1.1", "224.0.0.1"}) {
        strictClient.SendOpen(4, 0, internal, 80);
        EXPECT_EQ(strictClient.ReadOpenResult(4).code, 10013u) << internal;
    }
    EXPECT_NE(guarded.Log().find("failed, code 10013"), std::string::npos);
}

// A target whose listener never accepts and whose backlog is full: the
// relay's open gets no answer and ends with the time-out code after the
// configured time, and the node's id serves the next open.
TEST_F(RelayChannelTest, AnOpenThatIsNeverAnsweredTimesOut) {
    RelayProcess relay(ArgsWithLimits("connect_timeout_ms = 300\n"), m_dir.Path("relay.log"));
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 0), 0);
    socklen_t len = sizeof a;
    getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    // Fill the backlog until a connection stays unanswered.
    std::vector<int> fillers;
    for (bool answered = true; answered && fillers.size() < 16;) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p{fd, POLLOUT, 0};
        answered = poll(&p, 1, 200) > 0;
        fillers.push_back(fd);
    }
    LoopbackServer echo = EchoServer();
    ChannelTestClient client(relay.RelayPort());
    client.Login();
    const auto started = std::chrono::steady_clock::now();
    client.SendOpen(9, 0, "127.0.0.1", ntohs(a.sin_port));
    EXPECT_EQ(client.ReadOpenResult(9).code, 10060u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
    client.SendOpen(9, 0, "127.0.0.1", uint16_t(echo.Port()));
    ASSERT_EQ(client.ReadOpenResult(9).code, 0u);
    client.SendFrame(std::string(1, '\x09') + "again");
    EXPECT_EQ(client.ReadNodeData(9, 5), "again");
    for (int fd : fillers) close(fd);
    close(silent);
}

TEST_F(RelayChannelTest, UdpNodeCarriesDatagramsWithTheirAddress) {
    RelayProcess relay(Args(), m_dir.Path("relay.log"));
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t udpPort = ntohs(a.sin_port);
    std::thread echo([udp] {
        char buffer[2048];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        pollfd p{udp, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return;
        const ssize_t n = recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n > 0) sendto(udp, buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    });

    ChannelTestClient client(relay.RelayPort());
    client.Login();
    client.SendOpen(7, 1, "", 0);
    const auto result = client.ReadOpenResult(7);
    EXPECT_EQ(result.code, 0u);
    EXPECT_EQ(result.host, "127.0.0.1");
    EXPECT_NE(result.port, 0);

    std::string header;
    AppendField(header, 1, EncodeAddress("127.0.0.1"));
    AppendField(header, 2, EncodeInt16(udpPort));
    client.SendFrame("\x07" + std::string(1, char(header.size())) + header + "xy");
    const auto back = client.ReadFrame();
    echo.join();
    close(udp);
    ASSERT_TRUE(back);
    ASSERT_GT(back->size(), 2u);
    EXPECT_EQ((*back)[0], '\x07');
    const size_t a_len = uint8_t((*back)[1]);
    const std::string fields = back->substr(2, a_len);
    EXPECT_EQ(DecodeAddress(FindField(fields, 1)), "127.0.0.1");
    EXPECT_EQ(DecodeInt16(FindField(fields, 2)), udpPort);
    EXPECT_EQ(back->substr(2 + a_len), "xy");

    client.SendFrame(std::string("\x07\x0A\x01\x04", 4));  // header longer than the datagram
    EXPECT_EQ(client.ReadFrame(), "\x07");
    EXPECT_NE(relay.Log().find("UDP header longer than its datagram"), std::string::npos);
}

TEST_F(RelayChannelTest, BindNodeAnnouncesItsPeerThenRelays) {
    RelayProcess relay(Args(), m_dir.Path("relay.log"));
    ChannelTestClient client(relay.RelayPort());
    client.Login();
    client.SendOpen(2, 2, "127.0.0.1", 0);
    const auto result = client.ReadOpenResult(2);
    ASSERT_EQ(result.code, 0u);
    EXPECT_EQ(result.host, "127.0.0.1");

    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(result.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(peer, reinterpret_cast<sockaddr*>(&local), &len);

    const auto notice = client.ReadFrame();
    ASSERT_TRUE(notice);
    ASSERT_EQ((*notice)[0], '\x02');
    const std::string data = notice->substr(1);
    EXPECT_EQ(DecodeAddress(FindField(data, 1, 2)), "127.0.0.1");
    EXPECT_EQ(DecodeInt16(FindField(data, 2, 2)), ntohs(local.sin_port));

    LoopbackServer::SendAll(peer, "from peer");
    EXPECT_EQ(client.ReadNodeData(2, 9), "from peer");
    client.SendFrame("\x02to peer");
    char buffer[16] = {};
    size_t got = 0;
    while (got < 7) {
        const ssize_t n = recv(peer, buffer + got, 7 - got, 0);
        if (n <= 0) break;
        got += size_t(n);
    }
    EXPECT_EQ(std::string(buffer, got), "to peer");
    close(peer);
    EXPECT_EQ(client.ReadFrame(), "\x02");
}

TEST_F(RelayChannelTest, HttpNodeAnswersConnectAndForwardsOtherRequests) {
    RelayProcess relay(Args(), m_dir.Path("relay.log"));
    LoopbackServer echo = EchoServer();
    // An origin server that answers with the head it was sent.
    LoopbackServer origin([](int fd) {
        const std::string head = LoopbackServer::ReadHead(fd);
        LoopbackServer::SendAll(
            fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.size()) + "\r\n\r\n" + head);
    });
    ChannelTestClient client(relay.RelayPort());
    client.Login();

    const std::string echoAuthority = "127.0.0.1:" + std::to_string(echo.Port());
    client.SendOpen(4, 4, "127.0.0.1", uint16_t(echo.Port()));
    ASSERT_EQ(client.ReadOpenResult(4).code, 0u);
    client.SendFrame(
        "\x04"
        "CONNECT " +
        echoAuthority + " HTTP/1.1\r\nHost: " + echoAuthority + "\r\n\r\n");
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    EXPECT_EQ(client.ReadNodeData(4, established.size()), established);
    client.SendFrame("\x04tunnelled");
    EXPECT_EQ(client.ReadNodeData(4, 9), "tunnelled");

    const std::string originAuthority = "127.0.0.1:" + std::to_string(origin.Port());
    client.SendOpen(6, 4, "127.0.0.1", uint16_t(origin.Port()));
    ASSERT_EQ(client.ReadOpenResult(6).code, 0u);
    // The request arrives in two frames, as two reads of the client would send it.
    client.SendFrame("\x06GET http://" + originAuthority + "/page?x=1 HTTP/1.1\r\nHost: " + originAuthority);
    client.SendFrame("\x06\r\nProxy-Connection: keep-alive\r\n\r\n");
    const std::string expectedHead = "GET /page?x=1 HTTP/1.1\r\nHost: " + originAuthority + "\r\n\r\n";
    const std::string response =
        client.ReadNodeData(6, 38 + std::to_string(expectedHead.size()).size() + expectedHead.size());
    EXPECT_NE(response.find("HTTP/1.1 200 OK"), std::string::npos) << response;
    EXPECT_NE(response.find(expectedHead), std::string::npos) << response;

    client.SendOpen(8, 4, "127.0.0.1", uint16_t(echo.Port()));
    ASSERT_EQ(client.ReadOpenResult(8).code, 0u);
    client.SendFrame("\x08\x16\x03\x01 not http\r\n\r\n");
    const std::string bad = client.ReadNodeData(8, 24);
    EXPECT_EQ(bad.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << bad;
}

// A browser keeps its proxy connection for the next request, which may be
// for another host: it goes to that host, never to the first one, and each
// request loses the headers meant for the proxy.
TEST_F(RelayChannelTest, HttpNodeSendsEachKeepAliveRequestToItsOwnHost) {
    RelayProcess relay(Args(), m_dir.Path("relay.log"));
    std::mutex lock;
    std::vector<std::string> seenByA, seenByB;
    // Origin servers that answer every request of a connection with their
    // name and the head they were sent.
    auto origin = [&lock](const std::string& name, std::vector<std::string>& seen) {
        return [&lock, name, &seen](int fd) {
            for (;;) {
                const std::string head = LoopbackServer::ReadHead(fd);
                if (head.empty()) return;
                {
                    std::lock_guard guard(lock);
                    seen.push_back(head);
                }
                const std::string body = name + head;
                if (!LoopbackServer::SendAll(
                        fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
                    return;
            }
        };
    };
    LoopbackServer a(origin("A", seenByA));
    LoopbackServer b(origin("B", seenByB));
    const std::string hostA = "127.0.0.1:" + std::to_string(a.Port());
    const std::string hostB = "127.0.0.1:" + std::to_string(b.Port());
    const auto response = [](const std::string& name, const std::string& head) {
        const std::string body = name + head;
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };

    ChannelTestClient client(relay.RelayPort());
    client.Login();
    client.SendOpen(3, 4, "127.0.0.1", uint16_t(a.Port()));
    ASSERT_EQ(client.ReadOpenResult(3).code, 0u);
    client.SendFrame("\x03GET http://" + hostA + "/one HTTP/1.1\r\nHost: " + hostA +
                     "\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
    const std::string headA = "GET /one HTTP/1.1\r\nHost: " + hostA + "\r\n\r\n";
    EXPECT_EQ(client.ReadNodeData(3, response("A", headA).size()), response("A", headA));

    client.SendFrame("\x03GET http://" + hostB + "/two HTTP/1.1\r\nHost: " + hostB +
                     "\r\nCookie: for=b\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
    const std::string headB = "GET /two HTTP/1.1\r\nHost: " + hostB + "\r\nCookie: for=b\r\n\r\n";
    EXPECT_EQ(client.ReadNodeData(3, response("B", headB).size()), response("B", headB));

    client.SendFrame("\x03GET http://" + hostB + "/three HTTP/1.1\r\nHost: " + hostB + "\r\n\r\n");
    const std::string headB2 = "GET /three HTTP/1.1\r\nHost: " + hostB + "\r\n\r\n";
    EXPECT_EQ(client.ReadNodeData(3, response("B", headB2).size()), response("B", headB2));

    std::lock_guard guard(lock);
    EXPECT_EQ(seenByA, std::vector<std::string>{headA}) << "host A never sees host B's requests";
    EXPECT_EQ(seenByB, (std::vector<std::string>{headB, headB2}));
}

// Requests pipelined on one node for two origins come back in the order they
// were sent, each response whole, whatever its framing: a long Content-Length
// body, the answer to a HEAD (a length, no body), an interim 100 before a
// chunked body sent in two parts, a body that ends with the origin's close,
// and a 204.
TEST_F(RelayChannelTest, PipelinedRequestsForTwoOriginsAreAnsweredInOrder) {
    RelayProcess relay(Args(), m_dir.Path("relay.log"));
    const std::string big(100000, 'a');
    // Every origin answers each request of its connection by its path.
    auto origin = [&big](const std::string& name) {
        return [&big, name](int fd) {
            std::string input;
            char buffer[4096];
            for (;;) {
                size_t end;
                while ((end = input.find("\r\n\r\n")) == std::string::npos) {
                    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) return;
                    input.append(buffer, size_t(n));
                }
                const std::string head = input.substr(0, end);
                input.erase(0, end + 4);
                const std::string path = head.substr(head.find(' ') + 1, head.find(" HTTP/") - head.find(' ') - 1);
                const std::string mark = "X-Origin: " + name + "\r\n";
                if (path == "/big") {
                    LoopbackServer::SendAll(fd, "HTTP/1.1 200 OK\r\n" + mark + "Content-Length: 100000\r\n\r\n" + big);
                } else if (path == "/head") {
                    LoopbackServer::SendAll(fd, "HTTP/1.1 200 OK\r\n" + mark + "Content-Length: 5000\r\n\r\n");
                } else if (path == "/chunked") {
                    LoopbackServer::SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + mark +
                                                    "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    LoopbackServer::SendAll(fd, "0\r\n\r\n");
                } else if (path == "/close") {
                    LoopbackServer::SendAll(fd, "HTTP/1.0 200 OK\r\n" + mark + "\r\nuntil the close");
                    shutdown(fd, SHUT_RDWR);
                    return;
                } else {
                    LoopbackServer::SendAll(fd, "HTTP/1.1 204 No Content\r\n" + mark + "\r\n");
                }
            }
        };
    };
    LoopbackServer a(origin("A"));
    LoopbackServer b(origin("B"));
    const std::string hostA = "127.0.0.1:" + std::to_string(a.Port());
    const std::string hostB = "127.0.0.1:" + std::to_string(b.Port());
    const auto request = [](const std::string& method, const std::string& host, const std::string& path) {
        return method + " http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    };
    const std::string expected =
        "HTTP/1.1 200 OK\r\nX-Origin: A\r\nContent-Length: 100000\r\n\r\n" + big +
        "HTTP/1.1 200 OK\r\nX-Origin: B\r\nContent-Length: 5000\r\n\r\n" +
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-Origin: A\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\n" +
        "HTTP/1.0 200 OK\r\nX-Origin: B\r\n\r\nuntil the close" + "HTTP/1.1 204 No Content\r\nX-Origin: A\r\n\r\n";

    ChannelTestClient client(relay.RelayPort());
    client.Login();
    client.SendOpen(3, 4, "127.0.0.1", uint16_t(a.Port()));
    ASSERT_EQ(client.ReadOpenResult(3).code, 0u);
    client.SendFrame("\x03" + request("GET", hostA, "/big") + request("HEAD", hostB, "/head") +
                     request("GET", hostA, "/chunked") + request("GET", hostB, "/close") +
                     request("GET", hostA, "/empty"));
    const std::string answers = client.ReadNodeData(3, expected.size(), 5000);
    EXPECT_EQ(answers.size(), expected.size());
    EXPECT_TRUE(answers == expected) << "the responses arrived out of order, cut or mixed";
}

// Under flow control a target that ends its sending side after its reply
// still gets what the client sends: the client hears the end of data instead
// of a close, and the node closes once the client's data has ended too.
TEST_F(RelayChannelTest, ATargetThatEndsItsSendingSideStillTakesTheClientsData) {
    RelayProcess relay(Args(), m_dir.Path("relay.log"));
    std::mutex lock;
    std::string afterEnd;
    LoopbackServer target([&](int fd) {
        LoopbackServer::SendAll(fd, "reply");
        shutdown(fd, SHUT_WR);
        char buffer[256];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            std::lock_guard guard(lock);
            afterEnd.append(buffer, size_t(n));
        }
    });
    ChannelTestClient client(relay.RelayPort());
    ASSERT_TRUE(LoginWithFlowControl(client));

    client.SendOpen(1, 0, "127.0.0.1", uint16_t(target.Port()));
    ASSERT_EQ(client.ReadOpenResult(1).code, 0u);
    EXPECT_EQ(client.ReadNodeData(1, 5), "reply");
    const auto end = client.ReadFrame();
    ASSERT_TRUE(end);
    const auto flow = wire::ParseFlowMessage(*end);
    ASSERT_TRUE(flow) << "an end of data, not a close";
    EXPECT_EQ(flow->type, wire::msg::EndOfData);
    EXPECT_EQ(flow->node, 1);

    client.SendFrame(std::string(1, '\x01') + "more");
    client.SendFrame(wire::EncodeEndOfData(1));
    EXPECT_EQ(client.ReadFrame(), "\x01") << "both ways ended: the node closes";
    const auto got = [&] {
        std::lock_guard guard(lock);
        return afterEnd;
    };
    for (int i = 0; i < 500 && got() != "more"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(got(), "more");
}

// The client ended its data, then closed the node while its target still
// talks: the target gets the closing grace time, not a reader for ever.
TEST_F(RelayChannelTest, ATargetThatGoesOnTalkingAfterTheNodeClosedIsCutOffAfterTheGrace) {
    RelayProcess relay(Args(), m_dir.Path("relay.log"));
    std::atomic<bool> cutOff{false};
    LoopbackServer target([&](int fd) {
        char buffer[256];
        while (recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        // The relay ended its sending side; talk on until it is gone.
        for (int i = 0; i < 200; ++i) {
            if (send(fd, "x", 1, MSG_NOSIGNAL) < 0) {
                cutOff = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    ChannelTestClient client(relay.RelayPort());
    ASSERT_TRUE(LoginWithFlowControl(client));
    client.SendOpen(1, 0, "127.0.0.1", uint16_t(target.Port()));
    ASSERT_EQ(client.ReadOpenResult(1).code, 0u);
    client.SendFrame(wire::EncodeEndOfData(1));
    EXPECT_EQ(client.ReadNodeData(1, 1), "x");
    client.SendFrame("\x01");  // the client closes the node
    for (int i = 0; i < 1000 && !cutOff; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(cutOff);
}

TEST_F(RelayChannelTest, AClientThatNeverReadsIsDropped) {
    RelayProcess relay(Args({"--stall-timeout", "500"}), m_dir.Path("relay.log"));
    LoopbackServer flood([](int fd) {
        const std::string chunk(65536, 'f');
        while (LoopbackServer::SendAll(fd, chunk)) {
        }
    });
    ChannelTestClient lazy(relay.RelayPort());
    lazy.Login();
    lazy.SendOpen(1, 0, "127.0.0.1", uint16_t(flood.Port()));
    // Never read: the relay's queue fills, it stops reading the target, and
    // after the stall time it gives the connection up.
    for (int i = 0; i < 500 && relay.Log().find("client does not read") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(relay.Log().find("client does not read"), std::string::npos);
    EXPECT_TRUE(lazy.ClosedByRelay());
}

// A client that offers wide node ids opens hundreds of nodes at once, nearly
// all beyond 63, moves data both ways through them byte for byte, and hears
// each of its closes answered; an answered id is free again.
TEST_F(RelayChannelTest, WideIdsCarryManyNodesBothWaysAndAnswerTheirCloses) {
    RelayProcess relay(Args(), m_dir.Path("relay.log"));
    std::vector<std::unique_ptr<LoopbackServer>> targets;  // a few, so that no listen queue overflows
    for (int i = 0; i < 3; ++i) targets.push_back(std::make_unique<LoopbackServer>(Echo));
    ChannelTestClient client(relay.RelayPort());
    const auto accepted = LoginOfferingWideIds(client);
    ASSERT_TRUE(accepted && accepted->wideNodeIds);
    EXPECT_EQ(accepted->maxNodes, 16384);

    std::vector<wire::NodeId> ids{7};                                         // an id of the old range beside them
    for (int i = 0; i < 300; ++i) ids.push_back(wire::NodeId(64 + i * 218));  // 64 .. 65246
    for (size_t i = 0; i < ids.size(); ++i)
        client.SendOpen(ids[i], 0, "127.0.0.1", uint16_t(targets[i % targets.size()]->Port()));
    const auto results = ReadOpenResults(client, ids.size());
    for (const wire::NodeId id : ids) EXPECT_EQ(results.count(id) ? results.at(id) : 1u, 0u) << id;

    // Each node's own bytes; one node's as many as three of the largest
    // frames of a wide id carry.
    const auto bytesOf = [](wire::NodeId id, size_t size) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = char(id * 31 + i % 251);
        return bytes;
    };
    std::map<wire::NodeId, std::string> sent;
    for (const wire::NodeId id : ids) sent[id] = bytesOf(id, 2000);
    sent[ids[1]] = bytesOf(ids[1], 3 * wire::MaxWideFrameData);
    std::thread sender([&] {
        for (const wire::NodeId id : ids) {
            const std::string& data = sent.at(id);
            const size_t step = wire::MaxNodeFrameData(id);
            for (size_t at = 0; at < data.size(); at += step)
                client.SendFrame(ChannelTestClient::NodePayload(id, data.substr(at, step)));
        }
    });
    AtScopeEnd joinSender([&] {
        shutdown(client.Fd(), SHUT_RDWR);
        sender.join();
    });
    std::map<wire::NodeId, std::string> received;
    size_t complete = 0;
    while (complete < ids.size()) {
        const auto frame = client.ReadFrame();
        ASSERT_TRUE(frame) << complete << " nodes complete";
        ASSERT_LE(frame->size(), wire::MaxPayload);
        const auto nodeFrame = wire::ParseNodeFrame(*frame, true);
        ASSERT_TRUE(nodeFrame && !nodeFrame->data.empty()) << "only data until the client closes";
        std::string& got = received[nodeFrame->node];
        got += nodeFrame->data;
        if (got.size() == sent[nodeFrame->node].size()) ++complete;
    }
    for (const wire::NodeId id : ids) EXPECT_TRUE(received[id] == sent[id]) << id;

    for (const wire::NodeId id : ids) client.SendFrame(ChannelTestClient::NodePayload(id));
    std::set<wire::NodeId> answered;
    while (answered.size() < ids.size()) {
        const auto frame = client.ReadFrame();
        ASSERT_TRUE(frame);
        const auto nodeFrame = wire::ParseNodeFrame(*frame, true);
        ASSERT_TRUE(nodeFrame && nodeFrame->data.empty()) << "a close";
        EXPECT_TRUE(answered.insert(nodeFrame->node).second) << "answered twice: " << nodeFrame->node;
    }
    client.SendOpen(ids[1], 0, "127.0.0.1", uint16_t(targets[0]->Port()));
    EXPECT_EQ(client.ReadOpenResult(ids[1]).code, 0u);
    client.SendFrame(ChannelTestClient::NodePayload(ids[1], "again"));
    EXPECT_EQ(client.ReadNodeData(ids[1], 5), "again");
    EXPECT_NE(relay.Log().find("logged in, level 0, wide node ids"), std::string::npos) << relay.Log();
}

// The limit counts every id the channel holds, of either range. An open
// beyond it is refused with 10024 and the channel goes on; one log line
// tells of it, however many opens the client tries.
TEST_F(RelayChannelTest, AnOpenBeyondTheNodeLimitIsRefusedAndTheChannelGoesOn) {
    RelayProcess relay(ArgsWithLimits("max_nodes = 63\n"), m_dir.Path("relay.log"));
    LoopbackServer target = EchoServer();
    ChannelTestClient client(relay.RelayPort());
    const auto accepted = LoginOfferingWideIds(client);
    ASSERT_TRUE(accepted && accepted->wideNodeIds);
    EXPECT_EQ(accepted->maxNodes, 63);

    // 62 UDP associations and one stream node hold every id allowed.
    for (wire::NodeId id = 1000; id < 1062; ++id) client.SendOpen(id, 1, "", 0);
    client.SendOpen(2000, 0, "127.0.0.1", uint16_t(target.Port()));
    for (const auto& [id, code] : ReadOpenResults(client, 63)) EXPECT_EQ(code, 0u) << id;
    for (const wire::NodeId beyond : {3000, 3001, 5}) {
        client.SendOpen(beyond, 0, "127.0.0.1", uint16_t(target.Port()));
        EXPECT_EQ(client.ReadOpenResult(beyond).code, uint32_t(wire::TooManyNodesCode)) << beyond;
    }
    // Reopening a held id gives the old node up first, so it fits.
    client.SendOpen(1061, 1, "", 0);
    EXPECT_EQ(client.ReadOpenResult(1061).code, 0u);

    client.SendFrame(ChannelTestClient::NodePayload(2000, "still here"));
    EXPECT_EQ(client.ReadNodeData(2000, 10), "still here");
    client.SendFrame(ChannelTestClient::NodePayload(1000));
    EXPECT_EQ(client.ReadFrame(), ChannelTestClient::NodePayload(1000)) << "the close answered";
    client.SendOpen(3000, 0, "127.0.0.1", uint16_t(target.Port()));
    EXPECT_EQ(client.ReadOpenResult(3000).code, 0u) << "a freed id makes room";

    const std::string log = relay.Log();
    const std::string line = "open beyond the limit of 63 nodes refused, code 10024";
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "one line per channel";
}

// With wide ids the relay's close holds the id until the client's close
// comes: what the client sent for it meanwhile is dropped without an answer,
// and so is data for an id the relay does not hold.
TEST_F(RelayChannelTest, FramesForAClosingIdAreDroppedWithoutAnAnswer) {
    RelayProcess relay(Args(), m_dir.Path("relay.log"));
    LoopbackServer bye([](int fd) { LoopbackServer::SendAll(fd, "bye"); });
    LoopbackServer echo = EchoServer();
    ChannelTestClient client(relay.RelayPort());
    ASSERT_TRUE(LoginOfferingWideIds(client));
    client.SendOpen(500, 0, "127.0.0.1", uint16_t(bye.Port()));
    EXPECT_EQ(client.ReadOpenResult(500).code, 0u);
    EXPECT_EQ(client.ReadFrame(), ChannelTestClient::NodePayload(500, "bye"));
    EXPECT_EQ(client.ReadFrame(), ChannelTestClient::NodePayload(500)) << "the relay's close";

    client.SendFrame(ChannelTestClient::NodePayload(500, "late"));
    client.SendFrame(ChannelTestClient::NodePayload(700, "stray"));
    client.SendOpen(501, 0, "127.0.0.1", uint16_t(echo.Port()));
    const auto next = client.ReadFrame();
    ASSERT_TRUE(next && !next->empty());
    EXPECT_EQ((*next)[0], 0) << "no close came for 500 or 700";
    EXPECT_EQ(FindField(next->substr(1), wire::tag::NodeId), wire::EncodeNodeIdField(501));

    // The client's close frees the id, unanswered; it opens again.
    client.SendFrame(ChannelTestClient::NodePayload(500));
    client.SendFrame(ChannelTestClient::NodePayload(501, "ping"));
    EXPECT_EQ(client.ReadFrame(), ChannelTestClient::NodePayload(501, "ping"));
    client.SendOpen(500, 0, "127.0.0.1", uint16_t(echo.Port()));
    EXPECT_EQ(client.ReadOpenResult(500).code, 0u);
    client.SendFrame(ChannelTestClient::NodePayload(500, "again"));
    EXPECT_EQ(client.ReadNodeData(500, 5), "again");
}

// A client that does not offer wide ids sees what it always saw: no
// capabilities in the reply, its closes unanswered, and a wide frame is a
// frame for an id beyond 63.
TEST_F(RelayChannelTest, WithoutTheOfferTheChannelIsAsItWas) {
    RelayProcess relay(Args(), m_dir.Path("relay.log"));
    LoopbackServer echo = EchoServer();
    ChannelTestClient client(relay.RelayPort());
    EXPECT_EQ(FindField(client.Login(), wire::replytag::Capabilities), "");
    client.SendOpen(5, 0, "127.0.0.1", uint16_t(echo.Port()));
    EXPECT_EQ(client.ReadOpenResult(5).code, 0u);
    client.SendFrame("\x05");
    client.SendOpen(6, 0, "127.0.0.1", uint16_t(echo.Port()));
    const auto next = client.ReadFrame();
    ASSERT_TRUE(next && !next->empty());
    EXPECT_EQ((*next)[0], 0) << "the close of 5 is not answered";
    client.SendFrame(ChannelTestClient::NodePayload(64, "x"));
    EXPECT_TRUE(client.ClosedByRelay(5000));
    EXPECT_NE(relay.Log().find("frame for node id 255, beyond 63"), std::string::npos);
}

// The channel's budget bounds what all its nodes hold toward their targets,
// even for a client that ignores its windows: the relay stops reading the
// channel instead of holding more (or ending the node), and every byte
// reaches the target once it reads.
TEST_F(RelayChannelTest, TheChannelBudgetPausesReadingInsteadOfHoldingMore) {
    RelayProcess relay(ArgsWithLimits("channel_buffer_bytes = 65536\n"), m_dir.Path("relay.log"));
    // Well beyond what the sockets between relay and target hold and twice
    // the relay's window, which the node alone would let the client exceed.
    constexpr size_t kBytes = 16 << 20;
    std::atomic<bool> readNow{false};
    std::promise<std::pair<size_t, bool>> taken;  // bytes, and whether each was the one sent
    LoopbackServer target([&](int fd) {
        readNow.wait(false);
        char buffer[65536];
        size_t at = 0;
        bool intact = true;
        while (at < kBytes) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) intact = intact && buffer[i] == char((at + size_t(i)) % 251);
            at += size_t(n);
        }
        taken.set_value({at, intact});
    });
    AtScopeEnd releaseTarget([&] {
        readNow = true;
        readNow.notify_all();
    });
    ChannelTestClient client(relay.RelayPort());
    ASSERT_TRUE(LoginWithFlowControl(client));
    client.SendOpen(1, 0, "127.0.0.1", uint16_t(target.Port()));
    ASSERT_EQ(client.ReadOpenResult(1).code, 0u);

    std::thread sender([&] {
        std::string data(wire::MaxFrameData, '\0');
        for (size_t at = 0; at < kBytes; at += data.size()) {
            data.resize(std::min(data.size(), kBytes - at));
            for (size_t i = 0; i < data.size(); ++i) data[i] = char((at + i) % 251);
            client.SendFrame(ChannelTestClient::NodePayload(1, data));
        }
    });
    AtScopeEnd joinSender([&] {
        shutdown(client.Fd(), SHUT_RDWR);
        sender.join();
    });
    for (int i = 0; i < 500 && relay.Log().find("reading paused") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(relay.Log().find("beyond the budget of 65536"), std::string::npos) << relay.Log();

    readNow = true;
    readNow.notify_all();
    auto result = taken.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [bytes, intact] = result.get();
    EXPECT_EQ(bytes, kBytes);
    EXPECT_TRUE(intact);
    EXPECT_EQ(relay.Log().find("beyond its window"), std::string::npos) << relay.Log();
}

// A bulk node fills the relay's queue toward a client that does not read for
// a moment. The client gives that node up and asks another for a small
// reply: the reply comes ahead of what was queued, and what was queued for
// the closed node is never sent.
TEST_F(RelayChannelTest, AGivenUpNodesQueueIsDroppedAndASmallReplyGoesFirst) {
    constexpr size_t kQueue = 8 << 20;
    RelayProcess relay(ArgsWithLimits("send_queue_bytes = " + std::to_string(kQueue) + "\n"), m_dir.Path("relay.log"));
    LoopbackServer flood([](int fd) {
        const std::string chunk(65536, 'f');
        while (LoopbackServer::SendAll(fd, chunk)) {
        }
    });
    LoopbackServer echo = EchoServer();
    ChannelTestClient client(relay.RelayPort());
    const auto accepted = LoginOfferingWideIds(client);
    ASSERT_TRUE(accepted && accepted->wideNodeIds);
    client.SendOpen(100, 0, "127.0.0.1", uint16_t(flood.Port()));
    client.SendOpen(200, 0, "127.0.0.1", uint16_t(echo.Port()));
    // Not read for a while: the relay's queue fills up to its size.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    client.SendFrame(ChannelTestClient::NodePayload(100));
    client.SendFrame(ChannelTestClient::NodePayload(200, "ping"));

    size_t floodBytes = 0;
    std::string reply;
    bool floodClosed = false;
    while (reply.size() < 4) {
        const auto frame = client.ReadFrame();
        ASSERT_TRUE(frame) << floodBytes << " bytes of the given-up node before the reply";
        if (frame->empty() || (*frame)[0] == 0) continue;  // the open results
        const auto node = wire::ParseNodeFrame(*frame, true);
        ASSERT_TRUE(node);
        if (node->node == 200) reply += node->data;
        if (node->node == 100 && node->data.empty()) floodClosed = true;
        if (node->node == 100) floodBytes += node->data.size();
    }
    EXPECT_EQ(reply, "ping");
    // Only what the sockets held already; the queue itself held megabytes.
    EXPECT_LT(floodBytes, size_t(2) << 20);
    while (!floodClosed) {
        const auto frame = client.ReadFrame();
        ASSERT_TRUE(frame) << "the relay answers the close";
        const auto node = wire::ParseNodeFrame(*frame, true);
        if (!node || node->node != 100) continue;
        floodBytes += node->data.size();
        floodClosed = node->data.empty();
    }
    EXPECT_LT(floodBytes, size_t(2) << 20);
}

// A client that offers liveness hears a probe after each idle time of
// silence. One that answers keeps its channel; one that stays silent for
// four idle times is gone, and the relay ends its channel with a line.
TEST_F(RelayChannelTest, AnIdleClientIsProbedAndOneThatNeverAnswersIsDropped) {
    RelayProcess relay(ArgsWithLimits("idle_seconds = 1\n"), m_dir.Path("relay.log"));
    const auto logIn = [](ChannelTestClient& client) {
        std::string body = ChannelTestClient::FullLoginBody("abc", "");
        AppendField(body, wire::logintag::Capabilities, wire::EncodeCapabilityOffer({.liveness = true}));
        client.SendLogin(body);
        return wire::ParseCapabilityAnswer(
            FindField(client.ReadLoginReply().value_or(""), wire::replytag::Capabilities));
    };
    ChannelTestClient answering(relay.RelayPort());
    const auto accepted = logIn(answering);
    ASSERT_TRUE(accepted && accepted->liveness);
    EXPECT_EQ(accepted->idleSeconds, 1);
    ChannelTestClient silent(relay.RelayPort());
    ASSERT_TRUE(logIn(silent));

    // Five probes answered: well past the four idle times.
    for (int i = 0; i < 5; ++i) {
        const auto frame = answering.ReadFrame(3000);
        ASSERT_TRUE(frame) << "probe " << i;
        const auto token = wire::ParseProbe(*frame, wire::msg::Probe);
        ASSERT_TRUE(token) << "probe " << i;
        answering.SendFrame(wire::EncodeProbe(wire::msg::ProbeAnswer, *token));
    }
    EXPECT_TRUE(silent.ClosedByRelay(3000));
    EXPECT_NE(relay.Log().find("session end: client silent for 4 s, gone"), std::string::npos) << relay.Log();
    // The answering client's channel still carries an echo.
    answering.SendFrame(wire::EncodeEcho(42));
    for (;;) {
        const auto frame = answering.ReadFrame(3000);
        ASSERT_TRUE(frame);
        if (wire::ParseEcho(*frame) == 42u) break;
    }
}

}  // namespace
}  // namespace tarnwix::test
