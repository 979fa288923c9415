// What the desktop tells of the service outside its window: the icon and the
// events a change of the service state means, the once-a-minute limit of the
// notifications, the transfer rates from the wrapping counters, and the tip.
#include <gtest/gtest.h>

#include "app/ServiceEvents.h"
#include "app/TransferRate.h"
#include "common/MessageTable.h"
#include "common/ProcessValues.h"

namespace tarnwix {
namespace {

using namespace std::chrono_literals;

TEST(TrayIcon, StartingBlinksBetweenConnectingAndStoppedOtherStatesAreSteady) {
    struct Case {
        std::uint8_t state;
        IconState shown;
        IconState next;
    } cases[] = {
        {ServiceStarting, IconState::Running, IconState::Connecting},
        {ServiceStarting, IconState::Connecting, IconState::Stopped},
        {ServiceStarting, IconState::Stopped, IconState::Connecting},
        {ServiceRunning, IconState::Connecting, IconState::Running},
        {ServiceNotStarted, IconState::Stopped, IconState::Running},
        {ServiceStopped, IconState::Connecting, IconState::Stopped},
        {ServiceStopped, IconState::Running, IconState::Stopped},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NextIcon(c.state, c.shown), c.next) << int(c.state) << " " << int(c.shown);
    }
}

// One observation per line: state, own start, dropped, refusal, then the
// events it gives.
struct Step {
    std::uint8_t state;
    bool ownStart;
    bool dropped;
    const char* refusal;
    std::vector<ServiceEvent> events;
};

void Watch(const std::vector<Step>& steps) {
    TServiceEventWatch watch;
    int n = 0;
    for (const Step& s : steps) {
        EXPECT_EQ(watch.Observe({s.state, s.ownStart, s.dropped, s.refusal}), s.events) << "step " << n;
        ++n;
    }
}

using E = ServiceEvent;

TEST(ServiceEvents, ReconnectThatLogsInIsLostThenBack) {
    Watch({{ServiceStarting, true, false, "", {}},  // our own start
           {ServiceRunning, true, false, "", {}},
           {ServiceRunning, false, false, "", {}},
           {ServiceStarting, false, false, "", {E::ChannelLost}},  // the channel reconnects
           {ServiceStarting, false, false, "", {}},
           {ServiceRunning, false, false, "", {E::ChannelBack}},
           {ServiceRunning, false, false, "", {}}});
    // Lost so soon after our start that no tick saw it running.
    Watch({{ServiceStarting, true, false, "", {}}, {ServiceStarting, false, false, "", {E::ChannelLost}}});
}

TEST(ServiceEvents, ChannelGoneForGoodIsOneLossAndNoReturnAfterTheUsersRestart) {
    Watch({{ServiceRunning, false, false, "", {}},
           {ServiceStarting, false, false, "", {E::ChannelLost}},
           // The reconnect gave up: the tick finds the channel gone.
           {ServiceStopped, false, true, "", {}},
           {ServiceStopped, false, false, "", {}},
           {ServiceStarting, true, false, "", {}},
           {ServiceRunning, true, false, "", {}},
           {ServiceRunning, false, false, "", {}}});
    // Found gone without a reconnect seen first.
    Watch({{ServiceRunning, false, false, "", {}}, {ServiceStopped, false, true, "", {E::ChannelLost}}});
}

TEST(ServiceEvents, TheUsersStopAndRestartAreNoLoss) {
    Watch({{ServiceRunning, false, false, "", {}},
           {ServiceStopped, false, false, "", {}},  // stop
           {ServiceStarting, true, false, "", {}},  // restart
           {ServiceRunning, false, false, "", {}},
           // A restart seen only as running, then starting: ours.
           {ServiceStarting, true, false, "", {}},
           {ServiceRunning, false, false, "", {}}});
    // A restart while reconnecting ends the loss without a return.
    Watch({{ServiceRunning, false, false, "", {}},
           {ServiceStarting, false, false, "", {E::ChannelLost}},
           {ServiceStarting, true, false, "", {}},
           {ServiceRunning, false, false, "", {}}});
}

TEST(ServiceEvents, EachNewRefusalIsTold) {
    Watch({{ServiceStarting, true, false, "", {}},
           {ServiceStopped, false, false, "Account or password incorrect", {E::LoginRefused}},
           {ServiceStopped, false, false, "Account or password incorrect", {}},
           {ServiceStarting, true, false, "", {}},
           {ServiceStopped, false, false, "Account or password incorrect", {E::LoginRefused}},
           {ServiceStopped, false, false, "Account disabled", {E::LoginRefused}}});
    // A reconnect refused: lost, and why.
    Watch({{ServiceRunning, false, false, "", {}},
           {ServiceStarting, false, false, "Login ticket expired", {E::ChannelLost, E::LoginRefused}}});
}

TEST(NotificationGate, OncePerKindAMinuteAndNoneWhileOff) {
    TNotificationGate::Clock::time_point now{};
    TNotificationGate gate([&] { return now; });
    EXPECT_TRUE(gate.Pass(E::ChannelLost));
    EXPECT_TRUE(gate.Pass(E::ChannelBack));  // kinds count apart
    now += 59s;
    EXPECT_FALSE(gate.Pass(E::ChannelLost));
    EXPECT_FALSE(gate.Pass(E::ChannelBack));
    EXPECT_TRUE(gate.Pass(E::PortNotListening));
    now += 1s;
    EXPECT_TRUE(gate.Pass(E::ChannelLost));
    EXPECT_FALSE(gate.Pass(E::ChannelLost));
    // Off: nothing goes, and nothing held back counts once it is on again.
    gate.SetEnabled(false);
    now += 120s;
    EXPECT_FALSE(gate.Pass(E::LoginRefused));
    gate.SetEnabled(true);
    EXPECT_TRUE(gate.Pass(E::LoginRefused));
}

TEST(TransferRate, RateOverTheLastTwoSecondsThroughAWrappingCounter) {
    TTransferRate rate;
    TTransferRate::Clock::time_point t{};
    EXPECT_EQ(rate.SendRate(), 0u);
    rate.Sample(t, 0xFFFFF000u, 100);
    EXPECT_EQ(rate.SendRate(), 0u);  // one reading is no rate
    // 8 KiB a tick up (through 2^32), 1 KiB down.
    std::uint32_t sent = 0xFFFFF000u, received = 100;
    for (int tick = 1; tick <= 4; ++tick) {
        t += 500ms;
        sent += 8192;
        received += 1024;
        rate.Sample(t, sent, received);
    }
    EXPECT_EQ(rate.SendRate(), 16384u);
    EXPECT_EQ(rate.ReceiveRate(), 2048u);
    // The transfer stops: after the span the rate is 0 again.
    for (int tick = 1; tick <= 5; ++tick) {
        t += 500ms;
        rate.Sample(t, sent, received);
    }
    EXPECT_EQ(rate.SendRate(), 0u);
    // A tick that comes late (a menu held the timer) spreads over its time.
    t += 10s;
    rate.Sample(t, sent + 10240, received);
    EXPECT_EQ(rate.SendRate(), 1024u);
}

TEST(TransferRate, Texts) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B/s"},         {1023, "1023 B/s"},    {1024, "1.0 KB/s"},         {12800, "12.5 KB/s"},
        {235520, "230 KB/s"}, {1468006, "1.4 MB/s"}, {500ull << 20, "500 MB/s"},
    };
    for (const auto& [rate, text] : cases) EXPECT_EQ(FormatRate(rate), text) << rate;
}

TEST(TrayTip, StateRelayConnectionsAndRatesInEitherLanguage) {
    ChooseMessageLanguage(LanguageEnglishUS);
    TrayTipValues v{ServiceRunning, false, "Relay B", 3, "1.2 KB/s", "20.5 KB/s"};
    EXPECT_EQ(TrayTipText(v),
              "Tarnlink(v1.5)\nSystem Started\nRelay: Relay B\nConnected: 3\nSend: 1.2 KB/s  Recv: 20.5 KB/s");
    v.state = ServiceStarting;
    v.reconnecting = true;
    EXPECT_NE(TrayTipText(v).find("\nReconnecting to the relay\nRelay: Relay B\n"), std::string::npos);
    v.state = ServiceStopped;
    v.connections = 0;
    EXPECT_EQ(TrayTipText(v), "Tarnlink(v1.5)\nSystem Stopped\nConnected: 0\nSend: 1.2 KB/s  Recv: 20.5 KB/s");
    ChooseMessageLanguage(LanguageChinesePRC);
    v.state = ServiceRunning;
    EXPECT_EQ(TrayTipText(v),
              "Tarnlink(v1.5)\n系统 已启动\n中转服务器: Relay B\n连接数: 0\n发送: 1.2 KB/s  接收: 20.5 KB/s");
    ChooseMessageLanguage(LanguageEnglishUS);
}

TEST(NotificationTexts, SayWhatHappenedAndWhy) {
    ChooseMessageLanguage(LanguageEnglishUS);
    EXPECT_EQ(EventText(E::ChannelLost, "Relay B").body, "Reconnecting to Relay B...");
    EXPECT_NE(EventText(E::ChannelLost, "Relay B", false).body.find("Restart"), std::string::npos);
    EXPECT_EQ(EventText(E::ChannelBack, "Relay B").body, "Relay B");
    EXPECT_EQ(EventText(E::LoginRefused, "Account disabled").body, "The relay refused the login: Account disabled");
    ChooseMessageLanguage(LanguageChinesePRC);
    EXPECT_EQ(EventText(E::LoginRefused, "Account disabled").body, "中转服务器拒绝登录：帐号已停用");
    EXPECT_EQ(EventText(E::PortNotListening, "port 1080 in use").summary, "服务端口无法监听");
    ChooseMessageLanguage(LanguageEnglishUS);
}

}  // namespace
}  // namespace tarnwix
