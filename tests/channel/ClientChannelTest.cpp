// The client's channel on the event loop against scripted relays, which send
// what no real relay would: every reply form, cut frames, frames for nodes
// that are gone, late results, connections that drop at a chosen moment.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "ChannelHarness.h"
#include "ScriptedRelay.h"
#include "channel/ChannelProtocol.h"
#include "channel/ClientChannel.h"
#include "channel/ReconnectSchedule.h"
#include "channel/TrafficCounters.h"
#include "common/Defaults.h"
#include "common/ECodeException.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"
#include "common/MessageTable.h"
#include "common/ProcessValues.h"
#include "conn/RelaySettings.h"
#include "tests/support/FreePort.h"
#include "tests/support/SilentHost.h"

namespace tarnwix {
namespace {

using namespace std::chrono_literals;
using test::Hex;
using test::OpenResultFrame;
using test::SuccessReply;
using test::TLoopThread;
using test::TNodeRef;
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
    // The scripted relays check the login bytes of a client without any of
    // the offers; the offers themselves are checked in ChannelProtocolTest
    // and against the real relay.
    timings.flowWindow = 0;
    timings.offerEcho = false;
    timings.offerWideIds = false;
    timings.offerOwnerProof = false;
    timings.offerLiveness = false;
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
              std::string login = peer.ReadLogin();
              peer.SendReply(reply);
              std::unique_lock lock(m_lock);
              m_logins.push_back(std::move(login));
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
        Peer(index);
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

// The payload of a node's close frame (ids up to 63).
std::string CloseFrame(wire::NodeId id) { return std::string(1, static_cast<char>(id)); }

class ClientChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallDefaults();
        NoticeHandler.Set(nullptr);
    }
    // A node whose open request the relay answers with success.
    TNodeRef OpenedNode(TClientChannel& channel, TRelayPeer& peer) {
        TNodeRef node = test::OpenNode(m_loop, channel, "10.0.0.1", 80);
        EXPECT_TRUE(node);
        if (!node) return node;
        EXPECT_EQ(FrameNodeId(peer.ReadFrame()), node.Id());
        peer.SendFrame(OpenResultFrame(node.Id(), 0));
        EXPECT_EQ(node.AwaitOpen(5s), 0);
        return node;
    }
    // Logs in as "abc"; whether the channel runs then.
    static bool Started(TClientChannel& channel) {
        channel.SetAccount("abc", "");
        channel.Activate(true);
        return channel.IsActive();
    }
    // Declared first: the channels and nodes of a test end before the loop.
    TLoopThread m_loop;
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

    TClientChannel channel(m_loop.Loop(), FastTimings());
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
    EXPECT_EQ(channel.PeerAddress(), "127.0.0.1");

    channel.Activate(false);
    std::vector<std::string> frames;
    EXPECT_TRUE(relay.Peer().WaitClosed(5000, &frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Hex(PacketOf(frames[0])), "01 00 00");  // the logout frame
    EXPECT_FALSE(channel.IsActive());
    EXPECT_EQ(channel.LoginTicket(), "");
    EXPECT_EQ(channel.PeerAddress(), "");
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
        TClientChannel channel(m_loop.Loop(), FastTimings());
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
        TClientChannel channel(m_loop.Loop(), timings);
        channel.SetAccount("abc", "");
        std::uint32_t before = ErrorCount;
        channel.Activate(true);
        EXPECT_FALSE(channel.IsActive()) << c.name;
        EXPECT_EQ(channel.PeerAddress(), "") << c.name;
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
    TClientChannel channel(m_loop.Loop(), FastTimings());
    ASSERT_EQ(BuildLoginBody("", std::string(200, 'a') + "@example.org", "password", 1717).size(), 239u);
    channel.SetAccount(std::string(201, 'a') + "@example.org", "password");
    channel.Activate(true);
    EXPECT_FALSE(channel.IsActive());
    EXPECT_NE(ReadLastError().find("too long"), std::string::npos);
    EXPECT_EQ(logins, 0);
}

TEST_F(ClientChannelTest, AnAccountThatFitsOnlyWithoutTheOffersLogsInWithoutThem) {
    // The longest plain body: the offers (flow control, echoes, the
    // capabilities) would take it over the limit, so the login goes without
    // them, and the channel works as with a relay that has none.
    const std::string account = std::string(200, 'a') + "@example.org";
    TDrivenRelay relay;
    TClientChannel channel(m_loop.Loop(), TChannelTimings{.loginReplyTimeoutMs = 3000, .logoutWaitMs = 300});
    channel.SetAccount(account, "password");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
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

    TClientChannel channel(m_loop.Loop(), FastTimings());
    channel.SetAccount("abc", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    EXPECT_EQ(channel.LoginTicket(), "B");
    EXPECT_EQ(FindField(target.Login(0), 5), "abc");
    EXPECT_TRUE(WaitUntil([&] { return closed.load(); }));
    EXPECT_EQ(RelayPort.load(), first.Port());  // the configured relay stays
}

// An open ends with the relay's result; a refusal, a close frame or a data
// frame in its place end it as failures; a result too late for the wait is
// taken by the next. Every node, however its open ended, sends its close
// exactly once when it goes.
TEST_F(ClientChannelTest, OpenTakesTheResultAndItsFailures) {
    TDrivenRelay relay;
    TClientChannel channel(m_loop.Loop(), FastTimings());
    channel.SetAccount("abc", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    TRelayPeer& peer = relay.Peer();

    TNodeRef first = test::OpenNode(m_loop, channel, "10.0.0.1", 80);
    ASSERT_EQ(first.Id(), 1);
    EXPECT_EQ(Hex(PacketOf(peer.ReadFrame())), "14 00 00 04 01 01 00 01 00 03 01 00 01 04 0A 00 00 01 02 02 50 00");
    peer.SendRaw(Unhex("17 00 00 00 01 02 04 01 01 07 04 00 00 00 00 01 04 0A 00 00 02 02 02 A0 0F"));
    EXPECT_EQ(first.AwaitOpen(5s), 0);
    EXPECT_EQ(first.Read([](TChannelNode& n) { return n.BoundHost(); }), "10.0.0.2");
    EXPECT_EQ(first.Read([](TChannelNode& n) { return n.BoundPort(); }), 4000);
    EXPECT_TRUE(first.Read([](TChannelNode& n) { return n.IsOpen(); }));

    struct Case {
        const char* name;
        std::string answer;  // for node 1; the case's own id goes in
        int code;            // returned, or raised (times 1000) when raises
        bool raises;
        int counted;
    } cases[] = {
        {"refused", OpenResultFrame(1, 10061), 10061, false, 0},
        {"a close frame", "\x01", -998, true, 1},
        {"a data frame", "\x01xyz", -996, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TNodeRef node = test::OpenNode(m_loop, channel, "example.org", 443);
        ASSERT_TRUE(node);
        const wire::NodeId id = node.Id();
        std::string answer = c.answer;
        answer[answer[0] == 0 ? 6 : 0] = static_cast<char>(id);
        std::uint32_t before = ErrorCount;
        EXPECT_EQ(FrameNodeId(peer.ReadFrame()), node.Id());
        peer.SendFrame(answer);
        int got = 0;
        try {
            got = node.AwaitOpen(5s);
        } catch (const ECodeException& e) {
            got = e.Code() * 1000;
        }
        EXPECT_EQ(got, c.raises ? c.code * 1000 : c.code);
        EXPECT_EQ(ErrorCount - before, static_cast<std::uint32_t>(c.counted));
        node.Release();
        EXPECT_EQ(peer.ReadFrame(), CloseFrame(id));
    }

    // No answer in time, then a late result.
    TNodeRef late = test::OpenNode(m_loop, channel, "example.org", 443);
    EXPECT_EQ(late.AwaitOpen(100ms), code::ConnectTimeout);
    EXPECT_EQ(FrameNodeId(peer.ReadFrame()), late.Id());
    peer.SendFrame(OpenResultFrame(late.Id(), 0));
    EXPECT_EQ(late.AwaitOpen(5s), 0);
    EXPECT_TRUE(late.Read([](TChannelNode& n) { return n.IsOpen(); }));
    // Closed once: the next frame after the close is another node's.
    const wire::NodeId lateId = late.Id();
    late.Release();
    EXPECT_EQ(peer.ReadFrame(), CloseFrame(lateId));
    EXPECT_TRUE(first.Send("x"));
    EXPECT_EQ(peer.ReadFrame(), "\x01x");
}

TEST_F(ClientChannelTest, FramesReachTheirOwnNodesInOrderAndStraysAreAnsweredOnce) {
    TDrivenRelay relay;
    TClientChannel channel(m_loop.Loop(), FastTimings());
    channel.Activate(true);
    TRelayPeer& peer = relay.Peer();
    TNodeRef one = OpenedNode(channel, peer);
    TNodeRef two = OpenedNode(channel, peer);
    TNodeRef three = test::OpenNode(m_loop, channel, "10.0.0.1", 80);
    EXPECT_EQ(FrameNodeId(peer.ReadFrame()), 3);
    three.Release();  // given up on before its result: id 3 is closed
    EXPECT_EQ(peer.ReadFrame(), CloseFrame(3));
    ClearErrorLog();
    std::uint32_t receivedBefore = BytesReceived;

    std::string unroutable = Unhex("00 00 01 02 07 04 00 00 00 00");
    for (const std::string& frame :
         {std::string(), std::string("\x02" "first"), std::string(), unroutable, std::string("\x28zz"),
          std::string("\x28zz"), std::string("\x29"), std::string("\x03late"), std::string("\x02" "second"),
          std::string("\x01" "for one")})
        peer.SendFrame(frame);

    EXPECT_EQ(one.Receive(5s), "for one");
    EXPECT_EQ(two.Receive(0ms), "first");
    EXPECT_EQ(two.Receive(0ms), "second");
    EXPECT_EQ(BytesReceived - receivedBefore, 5u + 2 + 2 + 4 + 6 + 7);

    // Data for ids without a node is answered with their close frames, once
    // per id; the close frame for id 41 and the unroutable control frame get
    // none, and the latter leaves a line.
    EXPECT_EQ(Hex(peer.ReadFrame()), "28");
    EXPECT_EQ(Hex(peer.ReadFrame()), "03");
    EXPECT_NE(ReadErrorLog().find("Frame without a node id dropped"), std::string::npos) << ReadErrorLog();

    // The relay closes node 2, and data that a late frame carries after its
    // close is not passed on: the node reports the end of its stream.
    peer.SendFrame("\x02" "before");
    peer.SendFrame("\x02");
    peer.SendFrame("\x02" "after the close");
    EXPECT_EQ(two.Receive(5s), "before");
    EXPECT_EQ(two.Receive(1s), std::nullopt);
    EXPECT_EQ(two.Read([](TChannelNode& n) { return n.State(); }), TNodeState::CloseReceived);
    // Its release answers the close once; node 1's data is next.
    two.Release();
    EXPECT_EQ(peer.ReadFrame(), CloseFrame(2));
    EXPECT_TRUE(one.Send("y"));
    EXPECT_EQ(peer.ReadFrame(), "\x01y");
}

// Without wide ids a connection carries 63 nodes, ids 1..63 round robin; the
// next waits for an id. With them ids go beyond 63 in the wide forms, up to
// the relay's limit.
TEST_F(ClientChannelTest, NodeIdsRunRoundAndBeyondSixtyThreeOnlyWithWideIds) {
    {
        TDrivenRelay relay;
        TClientChannel channel(m_loop.Loop(), FastTimings());
        channel.Activate(true);
        relay.Peer();
        std::vector<TNodeRef> nodes;
        for (int id = 1; id <= 63; ++id) {
            nodes.push_back(test::OpenNode(m_loop, channel, "10.0.0.1", 80));
            ASSERT_EQ(nodes.back().Id(), id);
        }
        ClearErrorLog();
        EXPECT_FALSE(test::OpenNode(m_loop, channel, "10.0.0.1", 80, 200ms));
        EXPECT_NE(ReadLastError().find("Too many connections"), std::string::npos) << ReadLastError();
        // The 64th waits and takes the first id that comes free.
        auto waiting = std::async(std::launch::async, [&] { return test::OpenNode(m_loop, channel, "10.0.0.1", 80); });
        EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
        nodes[9].Release();
        EXPECT_EQ(waiting.get().Id(), 10);
    }
    {
        std::string reply = SuccessReply();
        AppendField(reply, wire::replytag::Capabilities,
                    wire::EncodeCapabilityAnswer({.wideNodeIds = true, .maxNodes = 70}));
        TDrivenRelay relay(reply);
        TChannelTimings timings = FastTimings();
        timings.offerWideIds = true;
        TClientChannel channel(m_loop.Loop(), timings);
        channel.Activate(true);
        TRelayPeer& peer = relay.Peer();
        std::vector<TNodeRef> nodes;
        for (int id = 1; id <= 70; ++id) {
            nodes.push_back(test::OpenNode(m_loop, channel, "10.0.0.1", 80));
            ASSERT_EQ(nodes.back().Id(), id);
            const std::string request = peer.ReadFrame();
            EXPECT_EQ(wire::ParseNodeIdField(FindField(request, wire::tag::NodeId, ControlFieldsStart), true), id);
        }
        // The relay's limit holds: the 71st waits.
        EXPECT_FALSE(test::OpenNode(m_loop, channel, "10.0.0.1", 80, 200ms));
        TNodeRef& wide = nodes[69];
        peer.SendFrame(Unhex("00 00 01 02 04 02 46 00 07 04 00 00 00 00"));  // open result for 70
        EXPECT_EQ(wide.AwaitOpen(5s), 0);
        EXPECT_TRUE(wide.Send("up"));
        EXPECT_EQ(Hex(peer.ReadFrame()), "FF 46 00 75 70");
        peer.SendFrame(Unhex("FF 46 00 64 6F 77 6E"));
        EXPECT_EQ(wide.Receive(5s), "down");
    }
}

TEST_F(ClientChannelTest, LargeDataIsSplitIntoFramesOfAtMost65518Bytes) {
    TDrivenRelay relay;
    TClientChannel channel(m_loop.Loop(), FastTimings());
    channel.Activate(true);
    TRelayPeer& peer = relay.Peer();
    TNodeRef node = OpenedNode(channel, peer);

    std::string data(200000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::uint32_t sentBefore = BytesSent;
    auto sent = std::async(std::launch::async, [&] { return node.Send(data); });
    std::string got;
    std::vector<std::size_t> sizes;
    while (got.size() < data.size()) {
        std::string frame = peer.ReadFrame();
        ASSERT_EQ(frame[0], '\x01');
        sizes.push_back(frame.size() - 1);
        got += frame.substr(1);
    }
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(got, data);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{65518, 65518, 65518, 3446}));
    EXPECT_EQ(BytesSent - sentBefore, 200000u);
}

TEST_F(ClientChannelTest, FramesForASlowNodeStopTheReadingAtTheCapAndNothingIsLost) {
    TDrivenRelay relay;
    TChannelTimings timings = FastTimings();
    timings.backlogCap = 256 * 1024;
    TClientChannel channel(m_loop.Loop(), timings);
    channel.Activate(true);
    TRelayPeer& peer = relay.Peer();
    TNodeRef slow = OpenedNode(channel, peer);
    TNodeRef busy = OpenedNode(channel, peer);

    const std::size_t total = 4u << 20;
    std::string data(total, '\0');
    for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<char>(i % 251);
    auto sending = std::async(std::launch::async, [&] {
        for (std::size_t at = 0; at < total; at += 60000) peer.SendFrame("\x01" + data.substr(at, 60000));
        peer.SendFrame("\x02" "done");
    });
    // The slow node takes nothing for a while: the backlog stops near the
    // cap (at most one read beyond it) instead of growing.
    std::size_t most = 0;
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(5ms);
        most = std::max(most, m_loop.Call([&] { return channel.BacklogBytes(); }));
    }
    EXPECT_GE(most, timings.backlogCap);
    EXPECT_LE(most, timings.backlogCap + (256u << 10) + wire::MaxPacket);
    EXPECT_EQ(busy.Receive(0ms), std::nullopt) << "its frame came behind the slow node's";

    std::string got;
    while (got.size() < total) {
        std::optional<std::string> piece = slow.Receive(5s);
        ASSERT_TRUE(piece);
        got += *piece;
    }
    EXPECT_TRUE(got == data);
    EXPECT_EQ(busy.Receive(5s), "done");
    sending.get();
    EXPECT_EQ(m_loop.Call([&] { return channel.BacklogBytes(); }), 0u);
}

// The pump carries bytes both ways between the relay and a local client on a
// real loopback connection; the relay's close ends the client's connection
// with a normal end after the data that came before it, and nothing that a
// late frame carries passes it.
TEST_F(ClientChannelTest, PumpMovesBytesBothWaysAndEndsWithTheRelaysClose) {
    TDrivenRelay relay;
    TClientChannel channel(m_loop.Loop(), FastTimings());
    channel.Activate(true);
    TRelayPeer& peer = relay.Peer();
    auto client = test::Pump(channel, m_loop.Loop(), 80, 5s, "10.0.0.1");
    std::string open = peer.ReadFrame();
    ASSERT_EQ(FrameNodeId(open), 1);
    peer.SendFrame(OpenResultFrame(1, 0));
    ASSERT_EQ(client->opened.get(), 0);

    ASSERT_EQ(::send(client->test, "from the client", 15, MSG_NOSIGNAL), 15);
    EXPECT_EQ(peer.ReadFrame(), "\x01" "from the client");
    std::string expected;
    std::string burst;
    for (int i = 0; i < 20; ++i) {
        const std::string bytes(100 + i, static_cast<char>('a' + i));
        burst += PacketOf("\x01" + bytes);
        expected += bytes;
    }
    // One write: the close and the late data come with the same read.
    burst += PacketOf("\x01");
    burst += PacketOf("\x01late");
    peer.SendRaw(burst);

    std::string got(expected.size() + 10, '\0');
    std::size_t at = 0;
    for (ssize_t n; (n = ::recv(client->test, got.data() + at, got.size() - at, 0)) > 0;)
        at += static_cast<std::size_t>(n);
    got.resize(at);
    EXPECT_EQ(got, expected);
    ASSERT_EQ(client->ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(peer.ReadFrame(), "\x01");  // the client's close frame, once
    // The next frame is another node's.
    TNodeRef next = test::OpenNode(m_loop, channel, "10.0.0.1", 80);
    EXPECT_EQ(FrameNodeId(peer.ReadFrame()), next.Id());
}

TEST_F(ClientChannelTest, ALostConnectionEndsItsNodesAndReconnectsWithTheTicket) {
    std::mutex lock;
    std::vector<std::string> logins;
    std::atomic<bool> dropFirst{false};
    std::promise<std::string> afterReconnect;
    TScriptedRelay relay([&](TRelayPeer& peer, int index) {
        std::string login = peer.ReadLogin();
        {
            std::lock_guard guard(lock);
            logins.push_back(login);
        }
        peer.SendReply(SuccessReply("T" + std::to_string(index)));
        std::string open = peer.ReadFrame();
        peer.SendFrame(OpenResultFrame(FrameNodeId(open).value_or(0), 0));
        if (index == 0) {
            WaitUntil([&] { return dropFirst.load(); });
            return;  // the connection drops
        }
        afterReconnect.set_value(peer.ReadFrame());
        peer.WaitClosed(10000);
    });
    UseRelayAt(relay.Port());
    TClientChannel channel(m_loop.Loop(), FastTimings());
    channel.SetAccount("abc", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());

    TNodeRef first = test::OpenNode(m_loop, channel, "10.0.0.1", 80);
    ASSERT_EQ(first.AwaitOpen(5s), 0);
    dropFirst = true;
    EXPECT_EQ(first.Receive(5s), std::nullopt);  // the node ends with its connection
    EXPECT_FALSE(first.Read([](TChannelNode& n) { return n.IsOpen(); }));

    TNodeRef second = test::OpenNode(m_loop, channel, "10.0.0.1", 80);
    ASSERT_TRUE(second);
    EXPECT_EQ(second.AwaitOpen(5s), 0);
    // The node of the old connection sends nothing on the new one, where its
    // id may be another node's: the next frame is the new node's data.
    first.Release();
    EXPECT_TRUE(second.Send("x"));
    auto next = afterReconnect.get_future();
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(next.get(), std::string(1, static_cast<char>(second.Id())) + "x");
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(logins.size(), 2u);
        EXPECT_EQ(Hex(logins[1]), Hex(BuildLoginBody("T0", "", "", 0)));
    }
    EXPECT_EQ(ServiceState.load(), ServiceRunning);
    EXPECT_EQ(relay.Failure(), "");
}

// A relay that agrees on echoes, keeps every login and counts the echoes; it
// answers an echo (after delay) when answers(the connection's index) says so.
class TEchoingRelay {
public:
    explicit TEchoingRelay(std::function<bool(int)> answers, std::chrono::milliseconds delay = 0ms)
        : m_relay([this, answers = std::move(answers), delay](TRelayPeer& peer, int index) {
              std::string reply = SuccessReply();
              AppendField(reply, wire::replytag::Echo, std::string(1, wire::EchoOffer));
              std::string login = peer.ReadLogin();
              {
                  std::lock_guard guard(m_lock);
                  m_logins.push_back(login);
              }
              peer.SendReply(reply);
              for (;;) {
                  std::string frame;
                  try {
                      frame = peer.ReadFrame(30000);
                  } catch (const std::exception&) {
                      return;  // the client closed
                  }
                  if (!wire::ParseEcho(frame)) continue;
                  ++m_echoes;
                  std::this_thread::sleep_for(delay);
                  if (answers(index)) peer.SendFrame(frame);
              }
          }) {
        UseRelayAt(m_relay.Port());
    }
    int Echoes() const { return m_echoes.load(); }
    std::vector<std::string> Logins() {
        std::lock_guard guard(m_lock);
        return m_logins;
    }
    TScriptedRelay& Relay() { return m_relay; }

private:
    std::mutex m_lock;
    std::vector<std::string> m_logins;
    std::atomic<int> m_echoes{0};
    TScriptedRelay m_relay;  // last: its scripts use the members above
};

// The way a network watcher tests the connection: a live one (the relay
// answers the echo) is left alone; one that carries nothing any more (the
// relay went silent without a word) is replaced at once with a ticket login,
// before any request needs it.
TEST_F(ClientChannelTest, ACheckLeavesALiveConnectionAloneAndReplacesADeadOneWithTheTicket) {
    std::atomic<bool> silent{false};
    // Echoes go straight back, until the first connection goes silent.
    TEchoingRelay echoing([&](int index) { return !(index == 0 && silent); });
    TScriptedRelay& relay = echoing.Relay();
    TChannelTimings timings = FastTimings();
    timings.offerEcho = true;
    timings.echoTimeoutMs = 1000;
    TClientChannel channel(m_loop.Loop(), timings);
    channel.SetAccount("abc", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    ASSERT_TRUE(channel.EchoAgreed());
    EXPECT_EQ(channel.TestConnection(), TConnectionTest::Alive);
    EXPECT_EQ(relay.Connections(), 1);

    silent = true;
    ClearErrorLog();
    EXPECT_EQ(channel.TestConnection(), TConnectionTest::Reconnected);
    EXPECT_NE(ReadErrorLog().find("did not answer"), std::string::npos) << ReadErrorLog();
    EXPECT_EQ(relay.Connections(), 2);
    const std::vector<std::string> logins = echoing.Logins();
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(Hex(logins[1]), Hex(BuildLoginBody("T1", "", "", 0, 0, true)));
    EXPECT_TRUE(channel.IsActive());
    EXPECT_EQ(channel.TestConnection(), TConnectionTest::Alive);
    channel.Activate(false);
    EXPECT_EQ(relay.Failure(), "");
}

// With liveness agreed the client answers the relay's probes, asks with an
// echo after each idle time of silence, and gives a relay that stays silent
// for four idle times up: it reconnects with the ticket.
TEST_F(ClientChannelTest, ASilentRelayIsAskedAndThenGivenUp) {
    std::string reply = SuccessReply();
    AppendField(reply, wire::replytag::Capabilities, wire::EncodeCapabilityAnswer({.liveness = true, .idleSeconds = 1}));
    std::promise<std::string> probeAnswer;
    std::atomic<int> echoesHeard{0};
    TScriptedRelay relay([&](TRelayPeer& peer, int index) {
        peer.ReadLogin();
        peer.SendReply(reply);
        if (index > 0) {
            peer.WaitClosed(10000);
            return;
        }
        peer.SendFrame(wire::EncodeProbe(wire::msg::Probe, 77));
        probeAnswer.set_value(peer.ReadFrame());
        // Silent from here on; the client's echoes are only counted.
        for (;;) {
            std::string frame;
            try {
                frame = peer.ReadFrame(10000);
            } catch (const std::exception&) {
                return;  // the client gave the connection up
            }
            if (wire::ParseEcho(frame)) ++echoesHeard;
        }
    });
    UseRelayAt(relay.Port());
    TChannelTimings timings = FastTimings();
    timings.offerLiveness = true;
    TClientChannel channel(m_loop.Loop(), timings);
    channel.SetAccount("abc", "");
    ClearErrorLog();
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    auto answer = probeAnswer.get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(wire::ParseProbe(answer.get(), wire::msg::ProbeAnswer), 77u);

    WaitUntil([&] { return relay.Connections() == 2; }, 8000);
    EXPECT_EQ(relay.Connections(), 2);
    EXPECT_GE(echoesHeard.load(), 2);
    EXPECT_NE(ReadErrorLog().find("The relay has sent nothing for 4 s"), std::string::npos) << ReadErrorLog();
    EXPECT_TRUE(channel.IsActive());
    channel.Activate(false);
    EXPECT_EQ(relay.Failure(), "");
}

// A connection that ends in the middle of a frame leaves the receive error's
// line; the frame is dropped with the connection.
TEST_F(ClientChannelTest, AFrameCutShortByTheConnectionsEndLeavesTheReceiveErrorLine) {
    TDrivenRelay relay;
    TClientChannel channel(m_loop.Loop(), FastTimings());
    channel.SetAccount("abc", "");
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    TNodeRef node = OpenedNode(channel, relay.Peer());
    ClearErrorLog();
    // A 100-byte data frame of which 11 bytes arrive.
    relay.Peer().SendRaw(std::string("\x64\x00", 2) + static_cast<char>(node.Id()) + "0123456789");
    relay.Peer().Close();
    EXPECT_EQ(node.Receive(5s), std::nullopt);
    EXPECT_NE(ReadErrorLog().find("[HTTP](" + MessageText(91) + ")"), std::string::npos) << ReadErrorLog();
    channel.Activate(false);
}

// The second connection of a reconnect: a relay that refuses the ticket gets
// a full login on a fresh connection; one that goes down as it takes the
// login (the connection breaks before the reply) costs one attempt of the
// schedule, not the channel, and the next attempt logs in with the ticket.
TEST_F(ClientChannelTest, AReconnectGoesOnPastARefusedTicketOrABrokenLogin) {
    std::string refusal;
    AppendField(refusal, 7, EncodeInt16(401));
    for (const bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "refused ticket" : "broken login");
        std::mutex lock;
        std::vector<std::string> logins;
        TScriptedRelay relay([&](TRelayPeer& peer, int index) {
            std::string login = peer.ReadLogin();
            {
                std::lock_guard guard(lock);
                logins.push_back(login);
            }
            if (index == 1) {
                if (!refuse) return;  // the connection breaks without a reply
                peer.SendReply(refusal);
                peer.WaitClosed(10000);
                return;
            }
            peer.SendReply(SuccessReply("T" + std::to_string(index)));
            if (index == 0) return;  // the connection drops at once
            std::string open = peer.ReadFrame();
            peer.SendFrame(OpenResultFrame(FrameNodeId(open).value_or(0), 0));
            peer.WaitClosed(10000);
        });
        UseRelayAt(relay.Port());
        TClientChannel channel(m_loop.Loop(), FastTimings());
        channel.SetAccount("abc", "");
        channel.Activate(true);
        ASSERT_TRUE(channel.IsActive());
        // The channel finds the connection gone and reconnects on its own.
        ASSERT_TRUE(WaitUntil([&] { return relay.Connections() == 3; }));

        TNodeRef node = test::OpenNode(m_loop, channel, "10.0.0.1", 80);
        ASSERT_TRUE(node) << ReadErrorLog();
        EXPECT_EQ(node.AwaitOpen(10s), 0);
        EXPECT_TRUE(channel.IsActive());
        EXPECT_EQ(channel.LoginTicket(), "T2");
        EXPECT_EQ(relay.Failure(), "");
        std::lock_guard guard(lock);
        ASSERT_EQ(logins.size(), 3u);
        EXPECT_EQ(FindField(logins[1], 12), "T0");
        EXPECT_EQ(FindField(logins[2], 12), refuse ? "" : "T0");
        EXPECT_EQ(FindField(logins[2], 5), refuse ? "abc" : "");
    }
}

TEST_F(ClientChannelTest, ARelayThatStaysAwayStopsTheChannelAfterTheEighthAttempt) {
    std::atomic<bool> drop{false};
    auto relay = std::make_unique<TScriptedRelay>([&](TRelayPeer& peer, int) {
        peer.ReadLogin();
        peer.SendReply(SuccessReply());
        WaitUntil([&] { return drop.load(); });
    });
    UseRelayAt(relay->Port());
    TClientChannel channel(m_loop.Loop(), FastTimings());
    channel.Activate(true);
    ASSERT_TRUE(channel.IsActive());
    ClearErrorLog();
    std::uint32_t before = ErrorCount;
    relay->StopListening();
    drop = true;
    relay.reset();  // the connection and the listener are gone

    // The channel finds the connection gone and reconnects: eight attempts,
    // then it stops, and an open finds no channel.
    ASSERT_TRUE(WaitUntil([&] { return !channel.IsActive(); }));
    EXPECT_FALSE(test::OpenNode(m_loop, channel, "10.0.0.1", 80));
    EXPECT_EQ(ServiceState.load(), ServiceRunning);
    EXPECT_GE(ErrorCount - before, 1u);
    std::string log = ReadErrorLog();
    int attempts = 0;
    for (std::size_t at = 0; (at = log.find(SystemErrorText(10061), at)) != std::string::npos; ++at) ++attempts;
    EXPECT_EQ(attempts, 8) << log;
}

// ---- outages ---------------------------------------------------------------------

TEST(ReconnectSchedule, WaitsGrowToTheCapAndOnlyFailuresAtTheRelayCount) {
    TReconnectSchedule schedule(2s, 30s, 8);
    std::vector<long long> waits;
    // Failures for lack of a network, as many as a long outage brings.
    for (int i = 0; i < 1000; ++i) {
        waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(schedule.NextWait()).count());
        schedule.Failed(code::WsaTimedOut);
        ASSERT_TRUE(schedule.LastFoundNoNetwork());
    }
    waits.resize(8);
    EXPECT_EQ(waits, (std::vector<long long>{0, 2, 8, 18, 30, 30, 30, 30}));
    EXPECT_FALSE(schedule.GivenUp());
    EXPECT_EQ(schedule.NextWait(), 30s);
    // The relay answers and fails: eight of those end it.
    for (int i = 0; i < 7; ++i) schedule.Failed(code::WsaConnectionRefused);
    EXPECT_FALSE(schedule.LastFoundNoNetwork());
    EXPECT_FALSE(schedule.GivenUp());
    schedule.Failed(0);  // a login that broke off
    EXPECT_TRUE(schedule.GivenUp());
}

TEST(ReconnectSchedule, ANetworkEventStartsTheWaitsOver) {
    TReconnectSchedule schedule(2s, 30s, 8);
    for (int i = 0; i < 5; ++i) schedule.Failed(code::WsaNetworkUnreachable);
    EXPECT_EQ(schedule.NextWait(), 30s);
    schedule.StartOver();
    EXPECT_EQ(schedule.NextWait(), 0s);
    schedule.Failed(code::WsaNetworkUnreachable);
    EXPECT_EQ(schedule.NextWait(), 2s);
    schedule.Failed(code::WsaNetworkUnreachable);
    EXPECT_EQ(schedule.NextWait(), 8s);
}

TEST(ReconnectSchedule, FailuresThatFoundNoNetwork) {
    for (const std::int32_t failure : {code::WsaNetworkUnreachable, code::WsaHostUnreachable, code::WsaTimedOut,
                                       code::WsaHostNotFound, code::WsaTryAgain, code::HttpNameNotResolved,
                                       code::HttpTimeout})
        EXPECT_TRUE(IsLackOfNetwork(failure)) << failure;
    for (const std::int32_t failure : {0, code::WsaConnectionRefused, code::WsaConnectionReset, code::ConnectionClosed,
                                       code::TlsHandshakeFailed, code::HttpCannotConnect})
        EXPECT_FALSE(IsLackOfNetwork(failure)) << failure;
}

// How many lines of the error log carry the socket error's text.
int LinesWith(std::int32_t failure) {
    const std::string log = ReadErrorLog();
    const std::string text = SystemErrorText(failure);
    int lines = 0;
    for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++lines;
    return lines;
}

// A multicast address: the kernel refuses a TCP connect to it at once with
// "network unreachable", as it does without a route.
constexpr const char* kNoNetwork = "224.0.0.1";

TEST_F(ClientChannelTest, ALongOutageNeverEndsTheChannelAndANetworkEventReachesTheRelayAgain) {
    TDrivenRelay relay;
    const int port = relay.Relay().Port();
    TChannelTimings timings = FastTimings();
    timings.reconnectCap = 5ms;
    TClientChannel channel(m_loop.Loop(), timings);
    ASSERT_TRUE(Started(channel));
    ClearErrorLog();
    RelayHost.Set(kNoNetwork);
    const std::uint64_t before = ErrorLinesWritten();
    relay.Peer(0).Close();
    // Far more attempts than the limit, every one without a network.
    ASSERT_TRUE(WaitUntil([&] { return ErrorLinesWritten() - before >= 30; })) << ReadErrorLog();
    EXPECT_EQ(LinesWith(code::WsaNetworkUnreachable), ErrorLogLineCount()) << ReadErrorLog();
    EXPECT_TRUE(channel.IsActive());
    EXPECT_EQ(ServiceState.load(), ServiceStarting);

    UseRelayAt(port);
    channel.HurryReconnect();
    EXPECT_TRUE(test::OpenNode(m_loop, channel, "10.0.0.1", 80, 5s));
    EXPECT_EQ(ServiceState.load(), ServiceRunning);
    channel.Activate(false);
}

// A request that comes while the reconnect sleeps: after an attempt that
// found no network it makes the next attempt now; after one that reached a
// relay that failed, the schedule stands.
TEST_F(ClientChannelTest, ANewConnectionMakesTheNextAttemptNowOnlyAfterAnAttemptThatFoundNoNetwork) {
    for (const bool noNetwork : {true, false}) {
        SCOPED_TRACE(noNetwork ? "no network" : "refused");
        TDrivenRelay relay;
        const int port = relay.Relay().Port();
        TChannelTimings timings = FastTimings();
        timings.reconnectStep = 60s;  // the second attempt would wait 60 s
        timings.waitingHurryGap = 0ms;
        TClientChannel channel(m_loop.Loop(), timings);
        ASSERT_TRUE(Started(channel));
        ClearErrorLog();
        // The first attempt goes nowhere: to no network, or to a closed port.
        const std::int32_t failure = noNetwork ? code::WsaNetworkUnreachable : code::WsaConnectionRefused;
        if (noNetwork) {
            RelayHost.Set(kNoNetwork);
        } else {
            RelayPort = test::FreePort();
        }
        relay.Peer(0).Close();
        ASSERT_TRUE(WaitUntil([&] { return LinesWith(failure) == 1; })) << ReadErrorLog();
        UseRelayAt(port);
        if (noNetwork) {
            // The open request goes on the new connection, well within its limit.
            TNodeRef node = test::OpenNode(m_loop, channel, "10.0.0.1", 80, 5s);
            ASSERT_TRUE(node) << ReadErrorLog();
            EXPECT_EQ(FrameNodeId(relay.Peer(1).ReadFrame()), node.Id());
        } else {
            EXPECT_FALSE(test::OpenNode(m_loop, channel, "10.0.0.1", 80, 500ms));
            EXPECT_EQ(relay.Relay().Connections(), 1);
            EXPECT_EQ(LinesWith(failure), 1);
        }
        channel.Activate(false);
    }
}

// After an outage the attempt under way may wait for the kernel's next SYN,
// up to a minute away: a new connection that waits starts it afresh, and the
// first request goes through at once. The cut attempt found no network.
TEST_F(ClientChannelTest, ANewConnectionStartsAStalledConnectAfresh) {
    TDrivenRelay relay;
    const int port = relay.Relay().Port();
    test::SilentHost silent;
    TChannelTimings timings = FastTimings();
    timings.stalledConnect = 0ms;
    timings.waitingHurryGap = 0ms;
    TClientChannel channel(m_loop.Loop(), timings);
    ASSERT_TRUE(Started(channel));
    ClearErrorLog();
    RelayPort = silent.Port();
    relay.Peer(0).Close();
    ASSERT_TRUE(WaitUntil([&] { return silent.SomeoneWaits(); }));

    UseRelayAt(port);
    const auto start = std::chrono::steady_clock::now();
    TNodeRef node = test::OpenNode(m_loop, channel, "10.0.0.1", 80, 5s);
    ASSERT_TRUE(node) << ReadErrorLog();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(FrameNodeId(relay.Peer(1).ReadFrame()), node.Id());
    EXPECT_EQ(LinesWith(code::WsaTimedOut), 1) << ReadErrorLog();
    channel.Activate(false);
}

// What a test of the connection does, by what the kernel says of the way to
// the relay and whether the relay answers echoes.
TEST_F(ClientChannelTest, ATestLeavesAConnectionWithoutARouteAloneAndReplacesOneWhoseAddressChangedAtOnce) {
    struct Case {
        TWayToRelay way;
        bool answers;
        TConnectionTest outcome;
        int echoes;  // the relay received on the first connection
        int connections;
        const char* line;
    } cases[] = {
        {TWayToRelay::NoRoute, false, TConnectionTest::NoRoute, 0, 1, ""},
        {TWayToRelay::AddressChanged, true, TConnectionTest::Reconnected, 0, 2, "has changed"},
        {TWayToRelay::Unchanged, true, TConnectionTest::Alive, 1, 1, ""},
        {TWayToRelay::Unknown, true, TConnectionTest::Alive, 1, 1, ""},
        {TWayToRelay::Unchanged, false, TConnectionTest::Reconnected, 1, 2, "did not answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.way));
        SCOPED_TRACE(c.answers);
        TEchoingRelay echoing([&](int index) { return index > 0 || c.answers; });
        TScriptedRelay& relay = echoing.Relay();
        TChannelTimings timings = FastTimings();
        timings.offerEcho = true;
        timings.echoTimeoutMs = 500;
        std::mutex lock;
        std::string asked;
        TClientChannel channel(m_loop.Loop(), timings, [&](const std::string& local, const std::string& peer) {
            std::lock_guard guard(lock);
            asked = local + " " + peer;
            return c.way;
        });
        ASSERT_TRUE(Started(channel));
        ClearErrorLog();
        EXPECT_EQ(channel.TestConnection(), c.outcome);
        EXPECT_EQ(echoing.Echoes(), c.echoes);
        EXPECT_EQ(relay.Connections(), c.connections);
        EXPECT_NE(ReadErrorLog().find(c.line), std::string::npos) << ReadErrorLog();
        EXPECT_TRUE(channel.IsActive());
        {
            std::lock_guard guard(lock);
            EXPECT_EQ(asked, "127.0.0.1 127.0.0.1");
        }
        channel.Activate(false);
        EXPECT_EQ(relay.Failure(), "");
    }
}

// Requests whose opens time out together (the relay went silent) make one
// test; one that times out after it makes the next.
TEST_F(ClientChannelTest, ABurstOfSuspicionsMakesOneTest) {
    // A slow answer: the burst comes meanwhile.
    TEchoingRelay echoing([](int) { return true; }, 1s);
    TScriptedRelay& relay = echoing.Relay();
    TChannelTimings timings = FastTimings();
    timings.offerEcho = true;
    TClientChannel channel(m_loop.Loop(), timings);
    ASSERT_TRUE(Started(channel));
    for (int i = 0; i < 10; ++i) {
        m_loop.Call([&] { channel.SuspectConnection(); });
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(WaitUntil([&] { return echoing.Echoes() == 1; }));
    // A test that asks meanwhile takes the running test's outcome.
    EXPECT_EQ(channel.TestConnection(), TConnectionTest::Alive);
    EXPECT_EQ(echoing.Echoes(), 1);
    m_loop.Call([&] { channel.SuspectConnection(); });
    EXPECT_TRUE(WaitUntil([&] { return echoing.Echoes() == 2; }));
    EXPECT_EQ(relay.Connections(), 1);
    channel.Activate(false);
    EXPECT_EQ(relay.Failure(), "");
}

}  // namespace
}  // namespace tarnwix
