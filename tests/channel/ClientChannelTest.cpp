#include "channel/ClientChannel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>

#include "ScriptedRelay.h"
#include "channel/ChannelNode.h"
#include "channel/TrafficCounters.h"
#include "common/Defaults.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"
#include "common/MessageTable.h"
#include "common/ProcessValues.h"
#include "conn/RelaySettings.h"
#include "conn/TIaTcpConn.h"

namespace tarnwix {
namespace {

using namespace std::chrono_literals;
using test::Hex;
using test::OpenResultFrame;
using test::SuccessReply;
using test::TRelayPeer;
using test::TScriptedRelay;
using test::Unhex;
using test::WaitUntil;

TChannelTimings FastTimings() {
    TChannelTimings timings;
    timings.loginReplyTimeoutMs = 3000;
    // The scripted relays do not close when the logout comes, as our relay
    // does: the stop waits this long for them.
    timings.logoutWaitMs = 300;
    timings.reconnectStep = 1ms;
    // The scripted relays check the login bytes of a client without flow
    // control or echoes; the offers themselves are checked in
    // ChannelProtocolTest and against the real relay.
    timings.flowWindow = 0;
    timings.offerEcho = false;
    return timings;
}

void UseRelayAt(int port) {
    RelayHost.Set("127.0.0.1");
    RelayPort = port;
    RelayPath.Set("");
    ProxyAddress.Set(":");
}

// A relay that logs every connection in and then hands it to the test thread,
// which drives it step by step.
class TDrivenRelay {
public:
    explicit TDrivenRelay(std::string reply = SuccessReply())
        : m_relay([this, reply](TRelayPeer& peer, int) {
              m_logins.push_back(peer.ReadLogin());
              peer.SendReply(reply);
              std::unique_lock lock(m_lock);
              m_peers.push_back(&peer);
              m_changed.notify_all();
              m_changed.wait(lock, [this] { return m_done; });
          }) {
        UseRelayAt(m_relay.Port());
    }
    ~TDrivenRelay() {
        std::lock_guard lock(m_lock);
        m_done = true;
        m_changed.notify_all();
    }
    TRelayPeer& Peer(std::size_t index = 0) {
        std::unique_lock lock(m_lock);
        if (!m_changed.wait_for(lock, 10s, [&] { return m_peers.size() > index; }))
            throw std::runtime_error("no relay connection");
        return *m_peers[index];
    }
    TScriptedRelay& Relay() { return m_relay; }
    std::string Login(std::size_t index) {
        std::lock_guard lock(m_lock);
        return m_logins.at(index);
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<TRelayPeer*> m_peers;
    std::vector<std::string> m_logins;
    bool m_done = false;
    TScriptedRelay m_relay;
};

class ClientChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallDefaults();
        NoticeHandler.Set(nullptr);
    }
    // Opens node and answers its open request with success.
    void OpenNode(TChannelNode& node, TRelayPeer& peer) {
        std::string host = "10.0.0.1";
        int port = 80;
        auto result = std::async(std::launch::async, [&] { return node.Open(host, port, 5000); });
        std::string request = peer.ReadFrame();
        ASSERT_EQ(FrameNodeId(request), node.NodeId());
        peer.SendFrame(OpenResultFrame(node.NodeId(), 0));
        ASSERT_EQ(result.get(), 0);
    }
};

TEST_F(ClientChannelTest, LoginSendsTheAccountAndTakesEveryValueOfTheReply) {
    std::string notice;
    int listChanges = 0;
    NoticeHandler.Set([&](const std::string& text) { notice = text; });

    std::string provider;
    AppendField(provider, 12, "Other");
    std::string reply = SuccessReply("TK");
    AppendField(reply, 5, "\x03");
    AppendField(reply, 1, "LIST");
    AppendField(reply, 2, EncodeInt16(1800));
    AppendField(reply, 4, provider);
    AppendField(reply, 9, "hello");
    TDrivenRelay relay(reply);

    TClientChannel channel(FastTimings());
    channel.SetRelayListHandler([&] { ++listChanges; });
    channel.SetAccount("abc", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    EXPECT_EQ(Hex(BuildLoginRequest(relay.Login(0))),
              "03 12 05 03 61 62 63 06 00 03 01 00 0B 02 4B 06 02 02 B5 06");
    EXPECT_EQ(channel.LoginTicket(), "TK");
    EXPECT_EQ(channel.MemberLevel(), 3);
    EXPECT_EQ(RelayList.Get(), "LIST");
    EXPECT_EQ(RelayListVersion.load(), 1800);
    EXPECT_EQ(ProviderInfo.Get(), provider);
    EXPECT_EQ(notice, "hello");
    EXPECT_EQ(listChanges, 1);

    channel.Activate(false);
    std::vector<std::string> frames;
    EXPECT_TRUE(relay.Peer().WaitClosed(5000, &frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Hex(PacketOf(frames[0])), "01 00 00");  // the logout frame
    EXPECT_FALSE(channel.IsActive());
    EXPECT_EQ(channel.LoginTicket(), "");
    channel.Activate(false);  // a stopped channel: nothing happens
}

TEST_F(ClientChannelTest, ReplyFormsThatMeanSuccess) {
    std::string longBody;
    AppendField(longBody, 9, std::string(290, 'n'));  // 300 bytes: tag byte, FF, 2C 01
    ASSERT_EQ(longBody.size(), 294u);
    longBody += std::string("\x0E\x04xxxx", 6);
    std::string status200;
    AppendField(status200, 7, EncodeInt16(200));
    struct Case {
        const char* name;
        std::string body;
        std::string ticket;
    } cases[] = {
        {"long form, no tag 7", longBody, ""},
        {"status 200 without ticket", status200, ""},
        {"ticket", SuccessReply("abc"), "abc"},
    };
    for (const auto& c : cases) {
        std::string notice;
        NoticeHandler.Set([&](const std::string& text) { notice = text; });
        TDrivenRelay relay(c.body);
        TClientChannel channel(FastTimings());
        channel.SetAccount("abc", "pw");
        channel.Activate(true);
        EXPECT_TRUE(channel.IsActive()) << c.name;
        EXPECT_EQ(channel.LoginTicket(), c.ticket) << c.name;
        EXPECT_EQ(notice, FindField(c.body, 9)) << c.name;
    }
}

TEST_F(ClientChannelTest, RefusedAndBrokenLoginsLeaveTheChannelStopped) {
    std::string refused;
    AppendField(refused, 7, EncodeInt16(401));
    AppendField(refused, 13, "Account refused");
    std::string failed;
    AppendField(failed, 7, EncodeInt16(503));
    AppendField(failed, 13, "Relay full");
    struct Case {
        const char* name;
        std::string bytes;  // raw reply; empty: none at all
        std::string lineHas;
        int counted;
    } cases[] = {
        {"401 to a full login", std::string("\x07", 1) + char(refused.size()) + refused,
         "Account refused", 1},
        {"other status", std::string("\x07", 1) + char(failed.size()) + failed, "Relay full", 1},
        {"reply cut short", Unhex("07 10 07 02"), "[HTTP]", 0},
        {"no reply", "", "[HTTP]", 1},
    };
    for (const auto& c : cases) {
        TScriptedRelay relay([&](TRelayPeer& peer, int) {
            peer.ReadLogin();
            if (!c.bytes.empty()) peer.SendRaw(c.bytes);
            if (c.bytes.empty() || c.counted == 0) peer.Close();
            else peer.WaitClosed(5000);
        });
        UseRelayAt(relay.Port());
        TChannelTimings timings = FastTimings();
        timings.loginReplyTimeoutMs = 5000;
        TClientChannel channel(timings);
        channel.SetAccount("abc", "");
        std::uint32_t before = ErrorCount;
        channel.Activate(true);
        EXPECT_FALSE(channel.IsActive()) << c.name;
        EXPECT_FALSE(channel.Conn().Connected()) << c.name;
        EXPECT_NE(ReadLastError().find(c.lineHas), std::string::npos) << c.name << ": " << ReadLastError();
        EXPECT_EQ(ErrorCount - before, static_cast<std::uint32_t>(c.counted)) << c.name;
        EXPECT_EQ(relay.Failure(), "") << c.name;
    }
}

TEST_F(ClientChannelTest, LoginBodyOfTwoHundredFortyBytesIsRefusedBeforeSending) {
    // 200 + 12 account bytes and this password make a body of exactly 239
    // bytes, which is still sent; one byte more is refused.
    std::atomic<int> logins{0};
    TScriptedRelay relay([&](TRelayPeer& peer, int) {
        try {
            peer.ReadLogin(2000);
            ++logins;
        } catch (...) {
        }
    });
    UseRelayAt(relay.Port());
    TClientChannel channel(FastTimings());
    ASSERT_EQ(BuildLoginBody("", std::string(200, 'a') + "@example.org", "password", 1717).size(), 239u);
    channel.SetAccount(std::string(201, 'a') + "@example.org", "password");
    channel.Activate(true);
    EXPECT_FALSE(channel.IsActive());
    EXPECT_NE(ReadLastError().find("too long"), std::string::npos);
    EXPECT_EQ(logins, 0);
}

TEST_F(ClientChannelTest, AnAccountThatFitsOnlyWithoutTheOffersLogsInWithoutThem) {
    // The longest plain body: the offers of flow control and echoes would
    // take it over the limit, so the login goes without them.
    const std::string account = std::string(200, 'a') + "@example.org";
    TDrivenRelay relay;
    TChannelTimings timings = FastTimings();
    timings.flowWindow = wire::DefaultWindow;
    timings.offerEcho = true;
    TClientChannel channel(timings);
    channel.SetAccount(account, "password");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    relay.Peer();
    EXPECT_EQ(Hex(relay.Login(0)), Hex(BuildLoginBody("", account, "password", 1717)));
    EXPECT_EQ(channel.PeerWindow(), 0u);
    EXPECT_FALSE(channel.EchoAgreed());
}

TEST_F(ClientChannelTest, RedirectLogsInAtTheNamedRelayWithAFullLogin) {
    TDrivenRelay target(SuccessReply("B"));
    std::string redirect;
    AppendField(redirect, 7, EncodeInt16(302));
    AppendField(redirect, 1, "http://127.0.0.1:" + std::to_string(target.Relay().Port()) + "/");
    std::atomic<bool> closed{false};
    TScriptedRelay first([&](TRelayPeer& peer, int) {
        peer.ReadLogin();
        peer.SendReply(redirect);
        closed = peer.WaitClosed(5000);
    });
    UseRelayAt(first.Port());

    TClientChannel channel(FastTimings());
    channel.SetAccount("abc", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    EXPECT_EQ(channel.LoginTicket(), "B");
    EXPECT_EQ(FindField(target.Login(0), 5), "abc");
    EXPECT_TRUE(WaitUntil([&] { return closed.load(); }));
    EXPECT_EQ(RelayPort.load(), first.Port());  // the configured relay stays
}

TEST_F(ClientChannelTest, OpenTakesTheResultAndItsFailures) {
    TDrivenRelay relay;
    TClientChannel channel(FastTimings());
    channel.SetAccount("abc", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    TRelayPeer& peer = relay.Peer();

    std::vector<std::unique_ptr<TChannelNode>> nodes;
    for (int i = 0; i < 5; ++i) nodes.push_back(channel.NewNode(nodekind::Connect));
    TChannelNode& five = *nodes[4];
    ASSERT_EQ(five.NodeId(), 5);

    std::string host = "10.0.0.1";
    int port = 80;
    auto open = std::async(std::launch::async, [&] { return five.Open(host, port, 5000); });
    EXPECT_EQ(Hex(PacketOf(peer.ReadFrame())),
              "14 00 00 04 01 05 00 01 00 03 01 00 01 04 0A 00 00 01 02 02 50 00");
    peer.SendRaw(Unhex("17 00 00 00 01 02 04 01 05 07 04 00 00 00 00 01 04 0A 00 00 02 02 02 A0 0F"));
    EXPECT_EQ(open.get(), 0);
    EXPECT_EQ(host, "10.0.0.2");
    EXPECT_EQ(port, 4000);
    EXPECT_TRUE(five.Connected());

    // A refusal, a close frame and a data frame in place of the result.
    struct Case {
        std::string answer;
        int code;    // returned, or raised when raises
        bool raises;
        int counted;
    } cases[] = {
        {OpenResultFrame(1, 10061), 10061, false, 0},
        {"\x02", -998, true, 1},
        {"\x03xyz", -996, true, 0},
    };
    for (int i = 0; i < 3; ++i) {
        TChannelNode& node = *nodes[i];
        std::string answer = cases[i].answer;
        answer[answer[0] == 0 ? 6 : 0] = static_cast<char>(node.NodeId());
        std::uint32_t before = ErrorCount;
        auto result = std::async(std::launch::async, [&] {
            std::string h = "example.org";
            int p = 443;
            try {
                return node.Open(h, p, 5000);
            } catch (const ECodeException& e) {
                return e.Code() * 1000;
            }
        });
        peer.ReadFrame();
        peer.SendFrame(answer);
        int got = result.get();
        EXPECT_EQ(got, cases[i].raises ? cases[i].code * 1000 : cases[i].code) << i;
        EXPECT_EQ(ErrorCount - before, static_cast<std::uint32_t>(cases[i].counted)) << i;
    }

    // No answer in time, then a late result.
    TChannelNode& late = *nodes[3];
    std::string h = "example.org";
    int p = 443;
    EXPECT_EQ(late.Open(h, p, 100), -999);
    peer.ReadFrame();
    peer.SendFrame(OpenResultFrame(late.NodeId(), 0));
    EXPECT_EQ(late.WaitData(5000), 0);
    std::string out;
    EXPECT_EQ(late.ReceiveText(out, 0), 0);
    EXPECT_TRUE(late.IsOpen());
}

TEST_F(ClientChannelTest, FramesReachTheirOwnNodesInOrderAndStraysAreAnswered) {
    TDrivenRelay relay;
    TClientChannel channel(FastTimings());
    channel.Activate(true);
    TRelayPeer& peer = relay.Peer();
    std::vector<std::unique_ptr<TChannelNode>> nodes;
    for (int i = 0; i < 7; ++i) nodes.push_back(channel.NewNode(nodekind::Connect));
    TChannelNode& three = *nodes[2];
    TChannelNode& seven = *nodes[6];
    OpenNode(three, peer);
    OpenNode(seven, peer);
    nodes[4].reset();  // id 5 released

    std::string unroutable = Unhex("00 00 01 02 07 04 00 00 00 00");
    for (const std::string& frame :
         {std::string(), std::string("\x07" "first"), std::string(), unroutable,
          std::string("\x28zz"), std::string("\x28zz"), std::string("\x29"), std::string("\x05late"),
          std::string("\x07" "second"), std::string("\x03" "for three")})
        peer.SendFrame(frame);

    std::string out;
    std::uint32_t receivedBefore = BytesReceived;
    EXPECT_EQ(three.ReceiveText(out, 5000), 9);
    EXPECT_EQ(out, "for three");
    EXPECT_EQ(seven.WaitData(0), 5);
    EXPECT_EQ(seven.ReceiveText(out, 0), 5);
    EXPECT_EQ(out, "first");
    EXPECT_EQ(seven.ReceiveText(out, 5000), 6);
    EXPECT_EQ(out, "second");
    EXPECT_EQ(BytesReceived - receivedBefore, 5u + 2 + 2 + 4 + 6 + 9);

    // Data for ids without a node is answered with their close frames, once
    // per id; the close frame for id 41 and the unroutable control frame get
    // none.
    EXPECT_EQ(Hex(peer.ReadFrame()), "05");  // node 5's release
    EXPECT_EQ(Hex(peer.ReadFrame()), "28");
    EXPECT_EQ(Hex(peer.ReadFrame()), "05");
    EXPECT_NE(ReadErrorLog().find("Frame without a node id dropped"), std::string::npos);

    // The relay closes node 7: the node reports the end of its stream.
    peer.SendFrame("\x07");
    EXPECT_EQ(seven.WaitData(5000), 0);
    EXPECT_FALSE(seven.Connected());
    EXPECT_EQ(seven.ReceiveText(out, 0), -1);
}

TEST_F(ClientChannelTest, NodeIdsRunRoundAndRunOut) {
    TDrivenRelay relay;
    TClientChannel channel(FastTimings());
    channel.Activate(true);
    std::vector<std::unique_ptr<TChannelNode>> nodes;
    for (int id = 1; id <= 63; ++id) {
        nodes.push_back(channel.NewNode(nodekind::Connect));
        ASSERT_EQ(nodes.back()->NodeId(), id);
    }
    EXPECT_THROW(channel.NewNode(nodekind::Connect), ECodeException);
    nodes[62].reset();  // 62 live, only the most recently given id (63) free
    try {
        channel.NewNode(nodekind::Connect);
        ADD_FAILURE() << "a node with 62 live";
    } catch (const ECodeException& e) {
        EXPECT_NE(std::string(e.what()).find("[HTTP]Too many connections"), std::string::npos);
    }
    nodes[9].reset();
    EXPECT_EQ(channel.NewNode(nodekind::Connect)->NodeId(), 10);
}

TEST_F(ClientChannelTest, LargeDataIsSplitIntoFramesOfAtMost65518Bytes) {
    TDrivenRelay relay;
    TClientChannel channel(FastTimings());
    channel.Activate(true);
    TRelayPeer& peer = relay.Peer();
    auto node = channel.NewNode(nodekind::Connect);
    OpenNode(*node, peer);

    std::string data(200000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::uint32_t sentBefore = BytesSent;
    auto sent = std::async(std::launch::async, [&] { return node->SendText(data); });
    std::string got;
    std::vector<std::size_t> sizes;
    while (got.size() < data.size()) {
        std::string frame = peer.ReadFrame();
        ASSERT_EQ(frame[0], '\x01');
        sizes.push_back(frame.size() - 1);
        got += frame.substr(1);
    }
    EXPECT_EQ(sent.get(), 200000);
    EXPECT_EQ(got, data);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{65518, 65518, 65518, 3446}));
    EXPECT_EQ(BytesSent - sentBefore, 200000u);
}

TEST_F(ClientChannelTest, FramesForASlowNodeStopTheReadingAtTheCapAndNothingIsLost) {
    TDrivenRelay relay;
    TChannelTimings timings = FastTimings();
    timings.backlogCap = 256 * 1024;
    TClientChannel channel(timings);
    channel.Activate(true);
    TRelayPeer& peer = relay.Peer();
    auto slow = channel.NewNode(nodekind::Connect);
    auto busy = channel.NewNode(nodekind::Connect);
    OpenNode(*slow, peer);
    OpenNode(*busy, peer);

    const std::size_t total = 4u << 20;
    std::string data(total, '\0');
    for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<char>(i % 251);
    auto sending = std::async(std::launch::async, [&] {
        for (std::size_t at = 0; at < total; at += 60000)
            peer.SendFrame("\x01" + data.substr(at, 60000));
        peer.SendFrame("\x02" "done");
    });
    // The busy node takes its frames; the slow node takes nothing for a while.
    std::size_t most = 0;
    for (int i = 0; i < 100; ++i) {
        busy->WaitData(5);
        most = std::max(most, channel.BacklogBytes());
    }
    EXPECT_LE(most, timings.backlogCap + 65519);
    EXPECT_GE(most, timings.backlogCap - 65519);

    std::string got, out;
    while (got.size() < total) {
        ASSERT_GT(slow->ReceiveText(out, 5000), 0);
        got += out;
    }
    EXPECT_TRUE(got == data);
    EXPECT_EQ(busy->ReceiveText(out, 5000), 4);
    EXPECT_EQ(out, "done");
    sending.get();
}

TEST_F(ClientChannelTest, PumpMovesBytesBothWaysAndEndsWithTheRelaysClose) {
    TDrivenRelay relay;
    TClientChannel channel(FastTimings());
    channel.Activate(true);
    TRelayPeer& peer = relay.Peer();
    auto node = channel.NewNode(nodekind::Connect);
    OpenNode(*node, peer);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TIaTcpConn client(pair[0]);
    TIaTcpConn local(pair[1]);
    auto pump = std::async(std::launch::async, [&] { channel.Pump(node.get(), client); });

    local.SendText("from the client");
    EXPECT_EQ(peer.ReadFrame(), "\x01" "from the client");
    peer.SendFrame("\x01" "from the relay");
    std::string out;
    EXPECT_GT(local.ReceiveText(out, 5000), 0);
    EXPECT_EQ(out, "from the relay");

    peer.SendFrame("\x01");  // the relay closes the node
    ASSERT_EQ(pump.wait_for(10s), std::future_status::ready);
    pump.get();
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(local.WaitData(5000), -1);
    node->Close();
    node.reset();
    EXPECT_EQ(peer.ReadFrame(), "\x01");  // the client's close frame
    // Closed once: the release sends no second one, so the next frame is
    // another node's.
    auto next = channel.NewNode(nodekind::Connect);
    EXPECT_EQ(next->SendText("x"), 1);
    EXPECT_EQ(peer.ReadFrame(), "\x02" "x");
}

TEST_F(ClientChannelTest, ALostConnectionEndsItsNodesAndReconnectsWithTheTicket) {
    std::mutex lock;
    std::vector<std::string> logins;
    std::atomic<bool> dropFirst{false};
    TScriptedRelay relay([&](TRelayPeer& peer, int index) {
        std::string login = peer.ReadLogin();
        {
            std::lock_guard guard(lock);
            logins.push_back(login);
        }
        peer.SendReply(SuccessReply("T" + std::to_string(index)));
        if (index == 0) {
            peer.ReadFrame();  // node 1's open request
            peer.SendFrame(OpenResultFrame(1, 0));
            WaitUntil([&] { return dropFirst.load(); });
            return;  // the connection drops
        }
        std::string open = peer.ReadFrame();
        peer.SendFrame(OpenResultFrame(FrameNodeId(open).value_or(0), 0));
        peer.WaitClosed(10000);
    });
    UseRelayAt(relay.Port());
    TClientChannel channel(FastTimings());
    channel.SetAccount("abc", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());

    auto first = channel.NewNode(nodekind::Connect);
    std::string host = "10.0.0.1";
    int port = 80;
    ASSERT_EQ(first->Open(host, port, 5000), 0);
    dropFirst = true;
    EXPECT_EQ(first->WaitData(5000), 0);  // the node ends with its connection
    EXPECT_FALSE(first->Connected());

    auto second = channel.NewNode(nodekind::Connect);
    EXPECT_EQ(second->Open(host, port, 5000), 0);
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(Hex(logins[1]), Hex(BuildLoginBody("T0", "", "", 0)));
    EXPECT_EQ(ServiceState.load(), ServiceRunning);
    EXPECT_EQ(relay.Failure(), "");
}

// The way a network watcher tests the connection: a live one is left alone, a
// dead one (the relay went without a word to any node) is replaced at once
// with a ticket login, before any request needs it.
TEST_F(ClientChannelTest, ACheckLeavesALiveConnectionAloneAndReplacesADeadOneWithTheTicket) {
    TDrivenRelay relay;
    TClientChannel channel(FastTimings());
    channel.SetAccount("abc", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    relay.Peer(0);
    channel.CheckConnection();
    EXPECT_TRUE(channel.Conn().IsReady());

    relay.Peer(0).Close();
    EXPECT_TRUE(WaitUntil([&] {
        channel.CheckConnection();
        return relay.Relay().Connections() == 2;
    }));
    relay.Peer(1);
    EXPECT_EQ(Hex(relay.Login(1)), Hex(BuildLoginBody("T1", "", "", 0)));
    EXPECT_TRUE(channel.IsActive());
    EXPECT_TRUE(channel.Conn().IsReady());
}

// A connection that ends in the middle of a frame leaves the receive error's
// line; the frame is dropped with the connection.
TEST_F(ClientChannelTest, AFrameCutShortByTheConnectionsEndLeavesTheReceiveErrorLine) {
    TDrivenRelay relay;
    TClientChannel channel(FastTimings());
    channel.SetAccount("abc", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    auto node = channel.NewNode(nodekind::Connect);
    OpenNode(*node, relay.Peer());
    ClearErrorLog();
    // A 100-byte data frame of which 11 bytes arrive.
    relay.Peer().SendRaw(std::string("\x64\x00", 2) + static_cast<char>(node->NodeId()) + "0123456789");
    relay.Peer().Close();
    EXPECT_EQ(node->WaitData(5000), 0);
    EXPECT_NE(ReadErrorLog().find("[HTTP](" + MessageText(91) + ")"), std::string::npos) << ReadErrorLog();
    channel.Activate(false);
}

TEST_F(ClientChannelTest, ARefusedTicketIsFollowedByAFullLoginOnAFreshConnection) {
    std::mutex lock;
    std::vector<std::string> logins;
    std::string refused;
    AppendField(refused, 7, EncodeInt16(401));
    TScriptedRelay relay([&](TRelayPeer& peer, int index) {
        std::string login = peer.ReadLogin();
        {
            std::lock_guard guard(lock);
            logins.push_back(login);
        }
        if (index == 0) {
            peer.SendReply(SuccessReply("T0"));
            return;  // the connection drops at once
        }
        if (index == 1) {
            peer.SendReply(refused);
            peer.WaitClosed(10000);
            return;
        }
        peer.SendReply(SuccessReply("T2"));
        std::string open = peer.ReadFrame();
        peer.SendFrame(OpenResultFrame(FrameNodeId(open).value_or(0), 0));
        peer.WaitClosed(10000);
    });
    UseRelayAt(relay.Port());
    TClientChannel channel(FastTimings());
    channel.SetAccount("abc", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    ASSERT_TRUE(WaitUntil([&] { return channel.Conn().WaitData(0) == -1; }));

    auto node = channel.NewNode(nodekind::Connect);
    std::string host = "10.0.0.1";
    int port = 80;
    EXPECT_EQ(node->Open(host, port, 10000), 0);
    std::lock_guard guard(lock);
    ASSERT_EQ(logins.size(), 3u);
    EXPECT_EQ(FindField(logins[1], 12), "T0");
    EXPECT_EQ(FindField(logins[2], 5), "abc");
    EXPECT_EQ(channel.LoginTicket(), "T2");
}

TEST_F(ClientChannelTest, ARelayThatStaysAwayStopsTheChannelAfterTheEighthAttempt) {
    std::atomic<bool> drop{false};
    auto relay = std::make_unique<TScriptedRelay>([&](TRelayPeer& peer, int) {
        peer.ReadLogin();
        peer.SendReply(SuccessReply());
        WaitUntil([&] { return drop.load(); });
    });
    UseRelayAt(relay->Port());
    TClientChannel channel(FastTimings());
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    relay->StopListening();
    drop = true;
    relay.reset();  // the connection and the listener are gone

    // The next users find the connection gone (their nodes end) and reconnect:
    // eight attempts, then the channel stops.
    ClearErrorLog();
    std::uint32_t before = ErrorCount;
    std::string host = "10.0.0.1";
    int port = 80;
    for (int i = 0; i < 3 && channel.IsActive(); ++i) {
        auto node = channel.NewNode(nodekind::Connect);
        try {
            EXPECT_NE(node->Open(host, port, 10000), 0);
        } catch (const ECodeException& e) {
            EXPECT_EQ(e.Code(), -998);
        }
    }
    EXPECT_FALSE(channel.IsActive());
    EXPECT_EQ(ServiceState.load(), ServiceRunning);
    EXPECT_GE(ErrorCount - before, 1u);
    std::string log = ReadErrorLog();
    int attempts = 0;
    for (std::size_t at = 0; (at = log.find(SystemErrorText(10061), at)) != std::string::npos; ++at)
        ++attempts;
    EXPECT_EQ(attempts, 8) << log;
}

}  // namespace
}  // namespace tarnwix
