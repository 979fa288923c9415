// The node's state table, walked along the ways a node's life can go, and the
// node itself over a link that records what it posts.
#include <gtest/gtest.h>

#include <deque>
#include <utility>
#include <vector>

#include "ScriptedRelay.h"
#include "channel/ChannelNode.h"
#include "channel/ChannelProtocol.h"
#include "channel/NodeState.h"
#include "common/ErrorCodes.h"

namespace tarnwix {
namespace {

using test::OpenResultFrame;
using E = TNodeEvent;
using S = TNodeState;

struct Walk {
    const char* name;
    std::vector<E> events;
    S last;
    int closeFrames;
};

TEST(NodeState, EveryWayThroughANodesLifeSendsTheCloseFrameAtMostOnce) {
    const std::vector<Walk> walks = {
        {"we close first, then release", {E::OpenAccepted, E::LocalClose, E::LocalClose}, S::CloseSent, 1},
        {"we close, the relay answers",
         {E::OpenAccepted, E::LocalClose, E::CloseReceived, E::LocalClose},
         S::Closed,
         1},
        {"the relay closes, we answer at release",
         {E::OpenAccepted, E::CloseReceived, E::LocalClose, E::LocalClose},
         S::Closed,
         1},
        {"the relay's close comes twice",
         {E::OpenAccepted, E::CloseReceived, E::CloseReceived, E::LocalClose},
         S::Closed,
         1},
        {"a refused open is answered at release", {E::OpenRefused, E::LocalClose}, S::Closed, 1},
        {"an open given up on is closed", {E::LocalClose}, S::CloseSent, 1},
        // Frames the relay sent before it saw our close do not open it again.
        {"late result and data after our close", {E::LocalClose, E::OpenAccepted, E::DataReceived}, S::CloseSent, 1},
        {"data after the relay's close", {E::OpenAccepted, E::CloseReceived, E::DataReceived}, S::CloseReceived, 0},
        {"a late open result opens", {E::OpenAccepted}, S::Open, 0},
        {"data means open", {E::DataReceived}, S::Open, 0},
        {"a bind's second result keeps it open", {E::OpenAccepted, E::OpenAccepted}, S::Open, 0},
        {"a bind's failed second result ends it", {E::OpenAccepted, E::OpenRefused, E::LocalClose}, S::Closed, 1},
        {"a stopped channel takes no close",
         {E::OpenAccepted, E::ChannelStopped, E::LocalClose, E::CloseReceived},
         S::Closed,
         0},
    };
    for (const Walk& walk : walks) {
        S state = S::Opening;
        int closeFrames = 0;
        for (E event : walk.events) {
            const TNodeStep step = NextNodeState(state, event);
            closeFrames += step.sendClose ? 1 : 0;
            state = step.next;
        }
        EXPECT_EQ(state, walk.last) << walk.name << ": " << NodeStateName(state);
        EXPECT_EQ(closeFrames, walk.closeFrames) << walk.name;
    }
}

// A channel that hands the node scripted frames and records its posts.
class TRecordingLink : public INodeLink {
public:
    bool Active() const override { return active; }
    TFlowTerms StartFlow(std::uint8_t, std::uint8_t) override { return {}; }
    int PostNodeData(std::uint8_t id, std::string_view data) override {
        if (!active) return -1;
        posts.push_back(std::string(1, static_cast<char>(id)) + std::string(data));
        return static_cast<int>(data.size());
    }
    int PostControl(std::string_view payload) override {
        if (!active) return -1;
        posts.emplace_back(payload);
        return 0;
    }
    int NextFrame(std::uint8_t id, std::string& frame, int) override {
        return TakeFrame(id, frame) ? static_cast<int>(frame.size()) : 0;
    }
    bool TakeFrame(std::uint8_t, std::string& frame) override {
        if (frames.empty()) return false;
        frame = frames.front();
        frames.pop_front();
        return true;
    }
    void Spend(std::uint8_t, std::size_t) override {}
    void Release(std::uint8_t id) override { released.push_back(id); }
    void ArmOpenReply(std::uint8_t, int, TOpenReplyBuilder) override { ++armed; }
    // Stands for a reader that sent the reply and queues the acceptance at
    // once after: the frame appears when the node disarms.
    std::size_t DisarmOpenReply(std::uint8_t) override {
        --armed;
        if (!acceptanceUnderWay.empty()) frames.push_back(std::exchange(acceptanceUnderWay, {}));
        return replySent;
    }

    bool active = true;
    int armed = 0;
    std::size_t replySent = 0;
    std::string acceptanceUnderWay;
    std::deque<std::string> frames;
    std::vector<std::string> posts;
    std::vector<std::uint8_t> released;
};

int CloseFrames(const TRecordingLink& link, std::uint8_t id) {
    int n = 0;
    for (const std::string& post : link.posts) n += post == std::string(1, static_cast<char>(id)) ? 1 : 0;
    return n;
}

TEST(ChannelNodeState, FramesAndCallsMoveTheNodeAndItsReleaseClosesOnlyWhatIsStillDue) {
    struct Case {
        const char* name;
        std::vector<std::string> frames;  // after the open result
        bool closeFirst;                  // the owner closes before the frames come
        S before;                         // the state just before the release
    };
    const std::uint8_t id = 5;
    const std::string data = std::string(1, static_cast<char>(id)) + "abc";
    const std::string close(1, static_cast<char>(id));
    const std::vector<Case> cases = {
        {"open, data", {data}, false, S::Open},
        {"the relay closes", {data, close}, false, S::CloseReceived},
        {"we close, then the relay's data and close come", {data, close}, true, S::Closed},
        {"we close, data comes late", {data}, true, S::CloseSent},
    };
    for (const Case& c : cases) {
        TRecordingLink link;
        {
            TChannelNode node(link, id, nodekind::Connect);
            link.frames.push_back(OpenResultFrame(id, 0));
            std::string host = "example.org";
            int port = 80;
            ASSERT_EQ(node.Open(host, port, 0), 0) << c.name;
            EXPECT_TRUE(node.Connected()) << c.name;
            if (c.closeFirst) node.Close();
            for (const std::string& frame : c.frames) link.frames.push_back(frame);
            std::string got;
            while (!link.frames.empty()) node.ReceiveText(got, 0);
            EXPECT_EQ(node.State(), c.before) << c.name << ": " << NodeStateName(node.State());
            EXPECT_EQ(node.Connected(), c.before == S::Open) << c.name;
        }
        EXPECT_EQ(CloseFrames(link, id), 1) << c.name;
        EXPECT_EQ(link.released, std::vector<std::uint8_t>{id}) << c.name;
    }
}

// The owner's wait for the relay's answer can end just as the reader sends
// the client the success reply: the node then takes the acceptance that is
// on its way, so the owner neither sends a second reply nor a failure.
TEST(ChannelNodeState, AnOpenWhoseReplyTheReaderSentTakesTheAcceptanceOnItsWay) {
    const std::uint8_t id = 7;
    auto reply = [](const std::string&, int) { return std::string(10, 'r'); };
    struct Case {
        const char* name;
        bool acceptanceQueued;      // before the wait ends
        std::size_t replySent;      // by the reader
        int result;
    };
    const std::vector<Case> cases = {
        {"answered in time, reply sent", true, 10, 0},
        {"answered in time, the client's socket took part of it", true, 4, 0},
        {"the wait ended as the reader sent it", false, 10, 0},
        {"no answer in time, nothing sent", false, 0, code::ConnectTimeout},
    };
    for (const Case& c : cases) {
        TRecordingLink link;
        TChannelNode node(link, id, nodekind::Connect);
        node.SetOpenReply(3, reply);
        link.replySent = c.replySent;
        if (c.acceptanceQueued) link.frames.push_back(OpenResultFrame(id, 0));
        else if (c.replySent > 0) link.acceptanceUnderWay = OpenResultFrame(id, 0);
        std::string host = "example.org";
        int port = 80;
        EXPECT_EQ(node.Open(host, port, 0), c.result) << c.name;
        EXPECT_EQ(node.Connected(), c.result == 0) << c.name;
        EXPECT_EQ(node.OpenReplySent(), c.replySent) << c.name;
        EXPECT_EQ(link.armed, 0) << c.name << ": armed and disarmed once";
    }
}

TEST(ChannelNodeState, ARefusedOpenLeavesTheNodeClosedForItsOwner) {
    TRecordingLink link;
    {
        TChannelNode node(link, 9, nodekind::Connect);
        link.frames.push_back(OpenResultFrame(9, 10061));
        std::string host = "example.org";
        int port = 80;
        EXPECT_EQ(node.Open(host, port, 0), 10061);
        EXPECT_FALSE(node.Connected());
        EXPECT_EQ(node.State(), S::CloseReceived);
    }
    EXPECT_EQ(CloseFrames(link, 9), 1);
}

TEST(ChannelNodeState, ACloseThatCannotGoOnAStoppedChannelIsNotTriedAgain) {
    TRecordingLink link;
    {
        TChannelNode node(link, 3, nodekind::Connect);
        link.frames.push_back(OpenResultFrame(3, 0));
        std::string host = "example.org";
        int port = 80;
        ASSERT_EQ(node.Open(host, port, 0), 0);
        link.active = false;
        node.Close();
        EXPECT_EQ(node.State(), S::Closed);
        link.active = true;  // a new connection: the old node's id means nothing there
    }
    EXPECT_EQ(CloseFrames(link, 3), 0);
}

// A local client that records what reaches it, one call at a time.
class TRecordingClient : public TCommConn {
public:
    bool Connected() const override { return true; }
    int Handle() const override { return 1; }
    int Close() override { return 0; }
    int SendGathered(const std::string_view* pieces, std::size_t count) override {
        std::string call;
        for (std::size_t i = 0; i < count; ++i) call += pieces[i];
        calls.push_back(call);
        return static_cast<int>(call.size());
    }
    std::vector<std::string> calls;
};

TEST(ChannelNodeState, WaitingDataGoesToTheClientInGatheredSendsAndStopsAtAClose) {
    TRecordingLink link;
    TChannelNode node(link, 4, nodekind::Connect);
    link.frames.push_back(OpenResultFrame(4, 0));
    std::string host = "example.org";
    int port = 80;
    ASSERT_EQ(node.Open(host, port, 0), 0);
    // More data frames than one send gathers, then the relay's close, then
    // data that a late frame would carry (it must not pass the close).
    std::string expected;
    for (int i = 0; i < 11; ++i) {
        const std::string bytes(100 + i, static_cast<char>('a' + i));
        link.frames.push_back("\x04" + bytes);
        expected += bytes;
    }
    link.frames.push_back("\x04");
    link.frames.push_back("\x04late");

    TRecordingClient client;
    while (node.PassWaitingData(client)) {
    }
    ASSERT_EQ(client.calls.size(), 2u);
    EXPECT_EQ(client.calls[0].size() + client.calls[1].size(), expected.size());
    EXPECT_EQ(client.calls[0] + client.calls[1], expected);
    // The close is the node's pending frame now; nothing passes it.
    EXPECT_EQ(node.Pending(), "\x04");
    EXPECT_FALSE(node.PassWaitingData(client));
    EXPECT_EQ(node.WaitData(0), 0);
    EXPECT_FALSE(node.Connected());
    EXPECT_EQ(link.frames.size(), 1u);
}

}  // namespace
}  // namespace tarnwix
