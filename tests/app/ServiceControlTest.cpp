/*
 * Drives the service control through start, restart, notices, settings changes and exit, using a
 * real data plane with a fake relay behind it, and checks what the user would be shown. A
 * recording view stands in for the window and turns the calls into text entries that the tests
 * search, under a lock because they come from more than one thread. The base fixture starts with
 * no waits, and the derived one adds a relay that accepts the login, for tests of the waits in the
 * start. Service state, relay port and error count belong to the whole process, so tests set them
 * or compare them with an earlier value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "../proxy/FakeRelay.h"
#include "../proxy/TestSockets.h"
#include "app/TServiceControl.h"
#include "common/ErrorLog.h"
#include "common/ProcessValues.h"
#include "conn/RelaySettings.h"
#include "proxy/DataPlane.h"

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
    // The entry names the preselected button, so a test can tell which default was offered; the
    // answer comes from confirmAnswer, which is yes unless a test changes it.
    bool Confirm(const std::string& t, Preselect p) override {
        Add(std::string(p == Preselect::Yes ? "confirm(yes): " : "confirm(no): ") + t);
        return confirmAnswer;
    }
    void Minimise() override { Add("minimise"); }
    void ExitDecided() override { Add("exit decided"); }
    void ShowWindow() override { Add("show window"); }
    void AskForAccount() override { Add("account dialog"); }
    void ShowAnnouncement(const std::string& a) override { Add("announce: " + a); }
    void OpenAddress(const std::string& a) override { Add("open: " + a); }
    void Notify(ServiceEvent, const std::string& summary, const std::string& body) override {
        Add("notify: " + summary + " | " + body);
    }
    // The tip is kept as a value and not recorded as an entry, so the counts of entries do not
    // change when a tick refreshes it.
    void SetStatusTip(const std::string& t) override {
        std::lock_guard lock(m_lock);
        tip = t;
    }

    bool Saw(const std::string& entry) {
        std::lock_guard lock(m_lock);
        for (const std::string& e : m_log) {
            if (e == entry) return true;
        }
        return false;
    }
    int Times(const std::string& entry) {
        std::lock_guard lock(m_lock);
        return static_cast<int>(std::count(m_log.begin(), m_log.end(), entry));
    }
    std::size_t Count() {
        std::lock_guard lock(m_lock);
        return m_log.size();
    }
    // Counts entries by their beginning, for messages whose ending depends on the system or is of
    // no interest to the test.
    int Starting(const std::string& prefix) {
        std::lock_guard lock(m_lock);
        return static_cast<int>(
            std::count_if(m_log.begin(), m_log.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
    }
    std::string Tip() {
        std::lock_guard lock(m_lock);
        return tip;
    }

    IconState icon = IconState::Stopped;
    std::string tip;
    std::string title;
    StatusValues values;
    bool restartEnabled = false;
    bool confirmAnswer = true;

private:
    // The log grows only here, under the lock that the queries also take. The mutex is not
    // recursive, so this must not be called with the lock held.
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
        // Fresh ports for each test keep it clear of other programs and of listeners left from the
        // test before.
        server_.SetSocksPort(FreePort());
        server_.SetHttpPort(FreePort());
    }
    void TearDown() override {
        // The proxy stops listening before its channel to the relay goes down, also when a test
        // has ended early at a failed ASSERT.
        server_.SetActive(false);
        channel_.Activate(false);
    }

    // The order of these members matters: they are initialised from top to bottom, so the plane
    // comes before the references into it, and everything the control uses comes before the
    // control. Destruction runs the other way, so the control goes first.
    RelayChoice choice_;
    TDataPlane plane_;
    IRelayChannel& channel_ = plane_.Channel();
    IProxyServer& server_ = plane_.Server();
    RecordingView view_;
    // Both waits are zero, so StartHook does not linger for an announcement page in tests that are
    // not about it.
    StartHookTimes times_{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    // The control gets a function and not a copy of the choice, so a test can fill choice_ after
    // the fixture has been built.
    TServiceControl control_{channel_, server_, view_, [this] { return choice_; }, nullptr, nullptr, times_};
};

// The first start with its waits for the announcement page and the pause
// after it, against a relay that logs in.
class StartHookWaits : public ServiceControlTest {
protected:
    void SetUp() override {
        ServiceControlTest::SetUp();
        choice_.entries = {TAgentInfo("127.0.0.1", static_cast<std::uint16_t>(relay_.Port()))};
        channel_.SetAccount("u1", "");
        // A running state left by an earlier test would release those threads before this test's
        // start had got that far.
        ServiceState = ServiceNotStarted;  // the helper threads wait for "running"
    }
    FakeRelay relay_;
};

// The relay that the tip and the notifications name: the chosen entry's
// name; through the automatic entry, the list's relay at the address reached.
TEST(RelayDisplayName, ChosenEntryOrTheRelayTheAutomaticEntryLedTo) {
    RelayChoice choice;
    choice.entries = {TAgentInfo("entry.example.org", 80, "enter.asp"), TAgentInfo("127.0.0.2", 443),
                      TAgentInfo("127.0.0.3", 443), TAgentInfo("127.0.0.4", 443)};
    choice.names = {"Automatic", "Relay B", "Relay C"};  // the last entry has no name
    const struct {
        int used;
        const char* peer;
        const char* name;
    } cases[] = {
        {2, "127.0.0.3", "Relay C"},
        {2, "", "Relay C"},
        {3, "127.0.0.4", "127.0.0.4"},
        {0, "127.0.0.2", "Relay B"},
        {0, "127.0.0.4", "127.0.0.4"},
        {0, "192.0.2.1", "Automatic"},  // through a proxy: the address is the proxy's
        {0, "", "Automatic"},
        {-1, "127.0.0.2", ""},
        {4, "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TServiceControl::RelayDisplayName(choice, c.used, c.peer), c.name) << c.used << " " << c.peer;
}

// Values are percent-encoded before they are joined to the path: & becomes %26, = becomes %3D, a
// space %20 and the line end %0D%0A. The characters @ and . stay as they are, so an ordinary
// account remains readable in the request.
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
    // The quotes around the address are dropped and the scheme is recognised in capitals too, but
    // the address is passed on in its own spelling.
    control_.HandleNotice("explorer \"HTTP://example.org/quoted\"");
    EXPECT_TRUE(view_.Saw("open: https://example.org/news"));
    EXPECT_TRUE(view_.Saw("open: HTTP://example.org/quoted"));
    // Comparing the number of entries catches any reaction at all to the notices that follow, not
    // just an opened address.
    const std::size_t before = view_.Count();
    for (const char* notice :
         {"explorer file:///etc/passwd", "explorer calc.exe", "explorer ; rm -rf ~", "", "hello"}) {
        control_.HandleNotice(notice);
    }
    EXPECT_EQ(view_.Count(), before);
}

TEST_F(ServiceControlTest, AutomaticChoiceTriesEntriesInOrderUntilOneLogsIn) {
    FakeRelay relay;
    // The first and third entries are ports without a listener, and only the second leads to the
    // relay. RelayPort must therefore end up as the second entry's port.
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
    // The status entry is waited for because it may be recorded by another thread after StartHook
    // has returned.
    EXPECT_TRUE(WaitFor([&] { return view_.Saw(started); }));

    // Icon and title are refreshed by the tick, so they are checked only after one has run.
    control_.Tick();
    EXPECT_EQ(view_.icon, IconState::Running);
    EXPECT_EQ(view_.title, "Tarnlink(Ver1.2)");

    // The channel is lost for good: the next tick switches the proxy off.
    channel_.Activate(false);
    // Sets the state back to running, whatever the deactivation left there, so the tick meets a
    // service that counts as running with its channel gone.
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
    // The count is shared by the whole process and clearing the log does not reset it, so the test
    // compares with the value from before the start.
    const auto errors = ErrorCount.load();
    EXPECT_FALSE(control_.StartHook());
    EXPECT_GE(ErrorCount.load(), errors + 1);
    EXPECT_TRUE(view_.Saw("message: Tarnlink account not filled"));
    EXPECT_TRUE(view_.Saw("account dialog"));
    EXPECT_TRUE(WaitFor([&] { return view_.Saw("status: System Start failure."); }));
    EXPECT_TRUE(view_.Saw("message: System start failure, use [View]-[Error] to get more detail"));
    // A failed start shows the window even when start-minimised is set.
    EXPECT_TRUE(view_.Saw("show window"));
    EXPECT_FALSE(view_.Saw("minimise"));
    EXPECT_EQ(ServiceState.load(), ServiceStopped);
    EXPECT_FALSE(server_.Active());
}

TEST_F(ServiceControlTest, ExitAsksOnlyWithOpenConnections) {
    // With the answer set to no, a question would stop the exit. That Exit still returns true
    // shows, together with the missing entry, that nothing was asked.
    view_.confirmAnswer = false;
    EXPECT_TRUE(control_.Exit());  // no connections: nothing asked
    EXPECT_FALSE(view_.Saw("confirm(yes): this operation will cause connection broken, still proceed?"));
    EXPECT_TRUE(control_.Quitting());
    EXPECT_TRUE(view_.Saw("exit decided")) << "the face ends its prompts before the service stops";
}

TEST_F(StartHookWaits, AnnouncementWaitEndsWhenThePageHasLoadedThenPausesThenMinimises) {
    // A control of its own with a 60 s limit for the page and a 300 ms pause after it, working on
    // the fixture's channel, server and view.
    TServiceControl control(channel_, server_, view_, [this] { return choice_; }, nullptr, nullptr,
                            StartHookTimes{std::chrono::seconds(60), std::chrono::milliseconds(300)});
    control.SetStartMinimised(true);
    // The page finishes loading while the hook waits for it.
    std::thread page([&] {
        // StartHook blocks the test's thread, so the page has to be played from a second one,
        // which begins when the service counts as running.
        WaitFor([] { return ServiceState.load() == ServiceRunning; });
        control.HandleNotice("ad http://localhost/ad.html");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        control.PageLoaded();
    });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(control.StartHook());
    const auto took = std::chrono::steady_clock::now() - begin;
    // Joined before the checks, since the thread uses the local control by reference.
    page.join();
    // The page reports after about 100 ms and the pause adds 300 ms, so some 400 ms are expected
    // plus the login. The bound of 30 s leaves room for slow machines and still lies well below
    // the 60 s limit.
    EXPECT_LT(took, std::chrono::seconds(30));  // not the 60 s limit
    EXPECT_GE(took, std::chrono::milliseconds(300));  // the pause after it
    EXPECT_TRUE(view_.Saw("minimise"));
    EXPECT_TRUE(view_.Saw("status: Ad loaded."));
    EXPECT_EQ(control.StatusText(), "Ad loaded.");
    control.Exit();
}

TEST_F(StartHookWaits, WithoutAnnouncementTheLimitEndsTheWaitAndNoMarkNoMinimise) {
    // No page is ever announced here, so the 200 ms limit is what ends the wait; the pause is
    // zero.
    TServiceControl control(channel_, server_, view_, [this] { return choice_; }, nullptr, nullptr,
                            StartHookTimes{std::chrono::milliseconds(200), std::chrono::milliseconds(0)});
    EXPECT_TRUE(control.StartHook());
    EXPECT_FALSE(view_.Saw("minimise"));
    EXPECT_FALSE(view_.Saw("show window"));
    // A page that loads later only changes entry 97 into 98.
    control.PageLoaded();
    // The wait is over by now, so a page reported late must not replace the status text.
    EXPECT_NE(control.StatusText(), "Ad loaded.");
    control.Exit();
}

TEST_F(StartHookWaits, ExitDuringTheWaitEndsItWithoutMinimising) {
    // Both waits last 60 s, so the test would drag on noticeably if Exit failed to end them.
    TServiceControl control(channel_, server_, view_, [this] { return choice_; }, nullptr, nullptr,
                            StartHookTimes{std::chrono::seconds(60), std::chrono::seconds(60)});
    control.SetStartMinimised(true);
    std::thread quit([&] {
        WaitFor([] { return ServiceState.load() == ServiceRunning; });
        control.Exit();
    });
    // The start itself had succeeded before the exit came, so the hook still reports success.
    EXPECT_TRUE(control.StartHook());
    quit.join();
    // Exit itself minimises; the hook adds no second minimise after it.
    EXPECT_EQ(view_.Times("minimise"), 1);
    EXPECT_TRUE(control.Quitting());
}

TEST_F(StartHookWaits, ServiceSettingsItemRestartsTheProxyExactlyWhenItListened) {
    EXPECT_TRUE(control_.StartHook());
    // Listening: off around the dialog, on again with the new ports shown.
    const int newSocks = FreePort();
    // Starts as true, so the check for false below also proves that the dialog function was really
    // called.
    bool activeInDialog = true;
    control_.EditServiceSettings([&] {
        activeInDialog = server_.Active();
        // The port is changed while the proxy is off, and the restart afterwards picks it up; the
        // status text below must show the new number.
        server_.SetSocksPort(newSocks);
    });
    EXPECT_FALSE(activeInDialog);
    EXPECT_TRUE(server_.Active());
    EXPECT_TRUE(channel_.IsActive());
    EXPECT_EQ(ServiceState.load(), ServiceRunning);
    EXPECT_EQ(control_.StatusText(),
              "System Started,Port:" + std::to_string(newSocks) + "," + std::to_string(server_.HttpPort()));

    // Off before: stays off, the status text untouched.
    control_.Stop();
    // Taken after the stop, so the comparison shows that editing the settings of a stopped service
    // writes no new status.
    const std::string stopped = control_.StatusText();
    control_.EditServiceSettings([] {});
    EXPECT_FALSE(server_.Active());
    EXPECT_EQ(control_.StatusText(), stopped);
    // The restart around the dialog happens without asking the user first.
    EXPECT_FALSE(view_.Saw("confirm(no): this operation will cause connection broken, still proceed?"));
}

// A service port that another program holds: the box every time, the
// notification once a minute; once it listens, the tick's tip names the
// state and the relay, and the rates show.
TEST_F(StartHookWaits, APortThatCannotListenIsToldEveryTimeAndNotifiedOnce) {
    choice_.names = {"Relay B"};
    // Holds the SOCKS port on all local addresses, as another program would, so the proxy cannot
    // listen there until this socket is closed.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server_.SocksPort()));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(holder, 1);
    // As the host wires it: the server's notice of a busy port.
    server_.SetPortBusyNotice([this](const std::string& text) { control_.ReportPortFailure(text); });
    EXPECT_FALSE(control_.StartHook());
    // A second failure right after the first: the message box must then have come twice, but the
    // notification once, because both fall within the same minute.
    control_.Restart();
    const std::string port = "Port " + std::to_string(server_.SocksPort()) + " not available";
    EXPECT_EQ(view_.Starting("message: " + port), 2);
    EXPECT_EQ(view_.Starting("notify: A service port could not listen | "), 1);

    ::close(holder);
    // With the port free again the same control recovers by a plain restart, without a new start
    // hook.
    control_.Restart();
    EXPECT_TRUE(server_.Active());
    control_.Tick();
    EXPECT_EQ(view_.icon, IconState::Running);
    // The line breaks at both ends of the searched text make sure that these are whole lines of
    // the tip, in this order.
    EXPECT_NE(view_.Tip().find("\nSystem Started\nRelay: Relay B\nConnected: 0\n"), std::string::npos) << view_.Tip();
    EXPECT_EQ(view_.values.sendRate, "0 B/s");
    EXPECT_EQ(view_.Starting("notify: "), 1);  // our own restarts are no loss
    // The notice refers to control_, which is destroyed before the server, so it is taken off
    // before the fixture goes.
    server_.SetPortBusyNotice(nullptr);
}

TEST_F(ServiceControlTest, ErrorViewAndClearLeaveTheCountAlone) {
    ClearErrorLog();
    EXPECT_EQ(TServiceControl::ErrorViewText(), "[No error message]");
    FormatErrorText(nullptr, 0, "something failed");
    EXPECT_NE(TServiceControl::ErrorViewText().find("something failed"), std::string::npos);
    // Read after the error was written, so only the clearing lies between the two values that are
    // compared.
    const auto count = ErrorCount.load();
    control_.ClearErrors();
    EXPECT_EQ(TServiceControl::ErrorViewText(), "[No error message]");
    EXPECT_EQ(control_.StatusText(), "");
    EXPECT_EQ(ErrorCount.load(), count);
}

}  // namespace
}  // namespace tarnwix
