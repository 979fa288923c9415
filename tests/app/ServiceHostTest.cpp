// The service as both programs build it at start-up (TServiceHost), over a
// settings database and a hosts file of the test's own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../proxy/TestSockets.h"
#include "app/TServiceHost.h"
#include "common/ErrorLog.h"
#include "common/MessageTable.h"
#include "common/ProcessValues.h"
#include "common/SocketHelpers.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "tests/support/TempConfigHome.h"

namespace tarnwix {
namespace {

// A face that shows nothing.
class QuietView : public IServiceView {
public:
    void SetStatusText(const std::string&) override {}
    void SetTrayTip(const std::string&) override {}
    void SetIcon(IconState) override {}
    void SetTitle(const std::string&) override {}
    void SetStatusValues(const StatusValues&) override {}
    void SetRestartEnabled(bool) override {}
    void DisableRegister() override {}
    void ShowMessage(MessageKind, const std::string&) override {}
    bool Confirm(const std::string&, Preselect) override { return true; }
    void AskForAccount() override {}
    void ShowAnnouncement(const std::string&) override {}
    void OpenAddress(const std::string&) override {}
};

class ServiceHostTest : public ::testing::Test {
protected:
    test::TempConfigHome m_home;
    QuietView m_view;

    std::string DatabasePath() const { return m_home.Path() + "/Brindlecom/registry.db"; }
    std::string HostsPath() const { return m_home.Path() + "/hosts"; }

    ServiceHostOptions Options() const {
        ServiceHostOptions options;
        options.databasePath = DatabasePath();
        options.hostsPath = HostsPath();
        options.watchNetwork = false;
        options.systemProxy = [](const std::string&) { return std::string(); };
        return options;
    }

    std::string HostsText() const {
        std::ifstream in(HostsPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

// Every value that start-up reads, stored as another kind than its own: the
// service starts with that value's default and an error line naming it.
TEST_F(ServiceHostTest, AValueOfAnotherKindReadsAsMissingAtStartUp) {
    struct Case {
        const char* key;
        const char* name;
        bool asText;  // stored as text "1", else as the integer 1
    } cases[] = {
        {SettingsRoot, settings::LocalResolution, true},
        {SettingsRoot, settings::SocksPort, true},
        {SettingsRoot, settings::HttpPort, true},
        {SettingsRoot, settings::State, true},
        {SettingsRoot, settings::ListsUpdated, true},
        {SettingsRoot, settings::User, false},
        {SettingsRoot, settings::Password, false},
        {SettingsRoot, settings::Agent, false},
        {settings::ProxyKey, settings::ProxyHost, false},
        {settings::ProxyKey, settings::ProxyUseManual, true},
        {settings::SettingsKey, "", false},
        {settings::MappingsKey, "8110", false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(DatabasePath());
        {
            SettingsStore store(DatabasePath());
            ASSERT_TRUE(store.OpenKey(c.key, true));
            if (c.asText)
                store.WriteString(c.name, "1");
            else
                store.WriteInteger(c.name, 1);
        }
        ClearErrorLog();
        try {
            TServiceHost host(Options());
            host.Attach(m_view);
            host.LoadSettings();
            EXPECT_EQ(host.Server().SocksPort(), settings::DefaultSocksPort) << c.name;
            EXPECT_EQ(host.Server().HttpPort(), settings::DefaultHttpPort) << c.name;
            EXPECT_TRUE(host.Server().Mappings().empty()) << c.name;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
        EXPECT_NE(ReadErrorLog().find(std::string("'") + c.name + "'"), std::string::npos)
            << c.name << ": " << ReadErrorLog();
    }
}

// A run that ends without its exit (a crash, a logout where the line needed
// the administrator) leaves a mapped name pointed here; the next start
// removes the line of every name that no mapping wants any more.
TEST_F(ServiceHostTest, AHostsLineLeftOnByAnEarlierRunIsRemovedAtTheNextStart) {
    std::ofstream(HostsPath()) << "127.0.0.1 localhost\n";
    {
        TServiceHost host(Options());
        host.Attach(m_view);
        host.LoadSettings();
        TServiceSettings& s = host.ServiceSettings();
        s.host = "mail.example.com";
        s.port = "110";
        s.localPort = "18110";
        s.Apply();
        s.host = "news.example.com";
        s.port = "119";
        s.localPort = "18119";
        s.Apply();
        EXPECT_EQ(HostsText(), "127.0.0.1 localhost\n127.0.0.1 mail.example.com\n127.0.0.1 news.example.com\n");
        // No exit: the run ends as a crash would leave it.
    }
    {
        // Meanwhile one mapping went from the store (tarnwixd's config, say).
        SettingsStore store(DatabasePath());
        ASSERT_TRUE(store.OpenKey(settings::MappingsKey, false));
        store.DeleteValue("18119");
    }
    TServiceHost host(Options());
    host.Attach(m_view);
    host.LoadSettings();
    EXPECT_EQ(HostsText(), "127.0.0.1 localhost\n127.0.0.1 mail.example.com\n#127.0.0.1 news.example.com\n");

    // An exit that nobody watches still switches the lines it may write.
    host.Control().ExitUnattended();
    EXPECT_EQ(HostsText(), "127.0.0.1 localhost\n#127.0.0.1 mail.example.com\n#127.0.0.1 news.example.com\n");
}

// A port that was free a moment ago.
int FreePort() {
    const int fd = OpenListenSocket(0, 1, true);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A mapping whose port another program holds (or that a user may not open)
// is reported on its own line; SOCKS, HTTP and the other mappings listen.
TEST_F(ServiceHostTest, AMappingThatCannotListenLeavesTheOtherServicesRunning) {
    const int taken = OpenListenSocket(0, 1, true);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const int takenPort = ntohs(address.sin_port);
    const int otherMapping = FreePort();

    TServiceHost host(Options());
    host.Attach(m_view);
    host.LoadSettings();
    TServiceSettings& s = host.ServiceSettings();
    s.socksPort = std::to_string(FreePort());
    s.httpPort = std::to_string(FreePort());
    s.host = "pop.example.com";
    s.port = "110";
    s.localPort = std::to_string(takenPort);
    s.Apply();
    s.host = "news.example.com";
    s.port = "119";
    s.localPort = std::to_string(otherMapping);
    s.Apply();

    ClearErrorLog();
    EXPECT_NO_THROW(host.Server().SetActive(true));
    EXPECT_TRUE(host.Server().Active());
    EXPECT_NE(ReadErrorLog().find("port " + std::to_string(takenPort)), std::string::npos) << ReadErrorLog();
    for (int port : {host.Server().SocksPort(), host.Server().HttpPort(), otherMapping}) {
        const int client = test::ConnectTo(port);
        EXPECT_GE(client, 0) << port;
        if (client >= 0) ::close(client);
    }
    host.Server().SetActive(false);
    ::close(taken);
}

// A channel whose login hangs until the open is given up, counting attempts.
class HangingChannel : public IRelayChannel {
public:
    void Activate(bool on) override {
        if (!on) {
            m_active = false;
            return;
        }
        std::unique_lock lock(m_lock);
        ++attempts;
        m_started.notify_all();
        m_cancelled = false;
        m_wake.wait_for(lock, std::chrono::seconds(30), [this] { return m_cancelled; });
    }
    bool IsActive() const override { return m_active; }
    void AbandonOpens() override { CancelOpen(); }
    void CancelOpen() override {
        std::lock_guard lock(m_lock);
        m_cancelled = true;
        m_wake.notify_all();
    }
    void SetAccount(std::string, std::string) override {}
    std::string Account() const override { return "me@example.org"; }
    std::string Password() const override { return {}; }
    std::string LoginTicket() const override { return {}; }
    int MemberLevel() const override { return 0; }
    void SetRelayListHandler(std::function<void()>) override {}
    TConnectionTest TestConnection() override { return {}; }
    void HurryReconnect() override {}
    std::string PeerAddress() const override { return {}; }
    bool EchoAgreed() const override { return false; }

    void WaitForAttempt() {
        std::unique_lock lock(m_lock);
        m_started.wait_for(lock, std::chrono::seconds(10), [this] { return attempts > 0; });
    }

    std::atomic<int> attempts{0};

private:
    std::mutex m_lock;
    std::condition_variable m_wake, m_started;
    bool m_cancelled = false;
    std::atomic<bool> m_active{false};
};

// Stop while the automatic choice is trying its entries: the open under way
// gives up, no later entry is tried, and "Stopped" is the last word.
TEST_F(ServiceHostTest, StopEndsAStartInProgress) {
    class StatusView : public QuietView {
    public:
        void SetStatusText(const std::string& text) override {
            std::lock_guard lock(m_lock);
            last = text;
        }
        std::string Last() {
            std::lock_guard lock(m_lock);
            return last;
        }
        std::mutex m_lock;
        std::string last;
    } view;
    HangingChannel channel;
    TServiceHost host(Options());
    RelayChoice choice;
    for (int i = 0; i < 4; ++i) choice.entries.emplace_back("127.0.0.1", 1);
    TServiceControl control(channel, host.Server(), view, [choice] { return choice; });

    std::thread start([&] { control.Restart(); });
    channel.WaitForAttempt();
    const auto asked = std::chrono::steady_clock::now();
    control.Stop();
    start.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    // The worker may still be closing: its end is the control's end.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(ServiceState.load(), ServiceStopped);
    EXPECT_FALSE(host.Server().Active());
    EXPECT_FALSE(channel.IsActive());
    EXPECT_EQ(view.Last(), MessageText(47) + " " + MessageText(51) + ".");
    EXPECT_EQ(channel.attempts.load(), 1);
}

// A stored password that no key at hand opens: the user is told and asked
// for it, and while it stays unknown no login is sent.
TEST_F(ServiceHostTest, APasswordSealedAwayIsAskedForAndNeverSent) {
    class AskingView : public QuietView {
    public:
        void ShowMessage(MessageKind, const std::string& text) override { shown.push_back(text); }
        void AskForPassword() override { ++asked; }
        std::vector<std::string> shown;
        int asked = 0;
    } view;
    HangingChannel channel;
    TServiceHost host(Options());
    RelayChoice choice;
    choice.entries.emplace_back("127.0.0.1", 1);
    TServiceControl control(channel, host.Server(), view, [choice] { return choice; });
    control.SetPasswordSealedAway([] { return true; });
    ClearErrorLog();
    EXPECT_FALSE(control.StartHook());
    EXPECT_EQ(channel.attempts.load(), 0);
    EXPECT_EQ(view.asked, 1);
    ASSERT_FALSE(view.shown.empty());
    EXPECT_EQ(view.shown[0], TAccountSettings::SealedAwayText());
    EXPECT_NE(ReadErrorLog().find(TAccountSettings::SealedAwayText()), std::string::npos);
    EXPECT_EQ(ServiceState.load(), ServiceStopped);
}

}  // namespace
}  // namespace tarnwix
