#include <gtest/gtest.h>

#include <mutex>

#include "../proxy/FakeRelay.h"
#include "../proxy/TestSockets.h"
#include "app/TServiceControl.h"
#include "channel/ClientChannel.h"
#include "common/ErrorLog.h"
#include "common/ProcessValues.h"
#include "conn/RelaySettings.h"
#include "proxy/TSocksIntf.h"

namespace tarnwix {
namespace {

using namespace test;

// Records what the control shows.
class RecordingView : public IServiceView {
public:
    void SetStatusText(const std::string& t) override { Add("status: " + t); }
    void SetTrayTip(const std::string&) override {}
    void SetIcon(IconState i) override { icon = i; }
    void SetTitle(const std::string& t) override { title = t; }
    void SetStatusValues(const StatusValues& v) override { values = v; }
    void SetRestartEnabled(bool e) override { restartEnabled = e; }
    void DisableRegister() override {}
    void ShowMessage(MessageKind, const std::string& t) override { Add("message: " + t); }
    bool Confirm(const std::string& t) override {
        Add("confirm: " + t);
        return confirmAnswer;
    }
    void AskForAccount() override { Add("account dialog"); }
    void ShowAnnouncement(const std::string& a) override { Add("announce: " + a); }
    void OpenAddress(const std::string& a) override { Add("open: " + a); }

    bool Saw(const std::string& entry) {
        std::lock_guard lock(m_lock);
        for (const std::string& e : m_log) {
            if (e == entry) return true;
        }
        return false;
    }
    std::size_t Count() {
        std::lock_guard lock(m_lock);
        return m_log.size();
    }

    IconState icon = IconState::Stopped;
    std::string title;
    StatusValues values;
    bool restartEnabled = false;
    bool confirmAnswer = true;

private:
    void Add(const std::string& e) {
        std::lock_guard lock(m_lock);
        m_log.push_back(e);
    }
    std::mutex m_lock;  // the start runs on the worker thread
    std::vector<std::string> m_log;
};

class ServiceControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ProxyAddress.Set(":");
        server_.SetSocksPort(FreePort());
        server_.SetHttpPort(FreePort());
    }
    void TearDown() override {
        server_.SetActive(false);
        channel_.Activate(false);
    }

    RelayChoice choice_;
    TClientChannel channel_;
    TSocksIntf server_{channel_};
    RecordingView view_;
    TServiceControl control_{channel_, server_, view_, [this] { return choice_; }};
};

TEST_F(ServiceControlTest, RelayPathCarriesProviderAndAccountAsQueryValues) {
    EXPECT_EQ(TServiceControl::BuildRelayPath("enter.asp", "Glenmarrow", "u1"),
              "enter.asp?provider=Glenmarrow&user=u1");
    EXPECT_EQ(TServiceControl::BuildRelayPath("enter.asp", "Glenmarrow", "a@b.org"),
              "enter.asp?provider=Glenmarrow&user=a@b.org");
    // An account cannot add parameters or break the request line.
    EXPECT_EQ(TServiceControl::BuildRelayPath("enter.asp", "G", "x&admin=1 HTTP/1.1\r\n"),
              "enter.asp?provider=G&user=x%26admin%3D1%20HTTP%2F1.1%0D%0A");
}

TEST_F(ServiceControlTest, NoticesShowAnnouncementsAndOpenOnlyWebAddresses) {
    control_.HandleNotice("ad http://localhost/ad.html");
    EXPECT_TRUE(view_.Saw("announce: http://localhost/ad.html"));
    EXPECT_TRUE(view_.Saw("status: Ad is loading ..."));
    EXPECT_EQ(control_.AdUrl(), "http://localhost/ad.html");

    control_.HandleNotice("explorer https://example.org/news");
    control_.HandleNotice("explorer \"HTTP://example.org/quoted\"");
    EXPECT_TRUE(view_.Saw("open: https://example.org/news"));
    EXPECT_TRUE(view_.Saw("open: HTTP://example.org/quoted"));
    const std::size_t before = view_.Count();
    for (const char* notice :
         {"explorer file:///etc/passwd", "explorer calc.exe", "explorer ; rm -rf ~", "", "hello"}) {
        control_.HandleNotice(notice);
    }
    EXPECT_EQ(view_.Count(), before);
}

TEST_F(ServiceControlTest, AutomaticChoiceTriesEntriesInOrderUntilOneLogsIn) {
    FakeRelay relay;
    choice_.entries = {TAgentInfo("127.0.0.1", static_cast<std::uint16_t>(FreePort())),
                       TAgentInfo("127.0.0.1", static_cast<std::uint16_t>(relay.Port())),
                       TAgentInfo("127.0.0.1", static_cast<std::uint16_t>(FreePort()))};
    channel_.SetAccount("u1", "");
    EXPECT_TRUE(control_.StartHook());
    EXPECT_EQ(RelayPort.load(), relay.Port());
    EXPECT_EQ(ServiceState.load(), ServiceRunning);
    EXPECT_TRUE(server_.Active());
    EXPECT_FALSE(view_.restartEnabled);
    const std::string started =
        "status: System Started,Port:" + std::to_string(server_.SocksPort()) + "," + std::to_string(server_.HttpPort());
    EXPECT_TRUE(WaitFor([&] { return view_.Saw(started); }));

    control_.Tick();
    EXPECT_EQ(view_.icon, IconState::Running);
    EXPECT_EQ(view_.title, "Tarnlink(Ver1.2)");

    // The channel is lost for good: the next tick switches the proxy off.
    channel_.Activate(false);
    ServiceState = ServiceRunning;
    control_.Tick();
    EXPECT_EQ(ServiceState.load(), ServiceStopped);
    EXPECT_FALSE(server_.Active());
    EXPECT_TRUE(view_.restartEnabled);
    EXPECT_EQ(view_.icon, IconState::Stopped);
}

TEST_F(ServiceControlTest, ChosenEntryIsTriedAloneAndMissingAccountIsReported) {
    FakeRelay relay;
    choice_.entries = {TAgentInfo("127.0.0.1", static_cast<std::uint16_t>(relay.Port())),
                       TAgentInfo("127.0.0.1", static_cast<std::uint16_t>(FreePort()))};
    choice_.chosen = 1;
    const auto errors = ErrorCount.load();
    EXPECT_FALSE(control_.StartHook());
    EXPECT_GE(ErrorCount.load(), errors + 1);
    EXPECT_TRUE(view_.Saw("message: Tarnlink account not filled"));
    EXPECT_TRUE(view_.Saw("account dialog"));
    EXPECT_TRUE(WaitFor([&] { return view_.Saw("status: System Start failure."); }));
    EXPECT_TRUE(view_.Saw("message: System start failure, use [View]-[Error] to get more detail"));
    EXPECT_EQ(ServiceState.load(), ServiceStopped);
    EXPECT_FALSE(server_.Active());
}

TEST_F(ServiceControlTest, ExitAsksOnlyWithOpenConnections) {
    view_.confirmAnswer = false;
    EXPECT_TRUE(control_.Exit());  // no connections: nothing asked
    EXPECT_FALSE(view_.Saw("confirm: this operation will cause connection broken, still proceed?"));
    EXPECT_TRUE(control_.Quitting());
}

}  // namespace
}  // namespace tarnwix
