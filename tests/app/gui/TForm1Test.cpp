// The main window against our real relay: captions in both languages, the
// first start (status texts and values, member suffix, About, failure with
// entry 96, a missing account), the status timer (icon blinking, tip),
// minimising, the menus (exit, service settings, error view and clear,
// start-minimised) driven through their object names.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTimer>
#include <QLayout>
#include <QScreen>
#include <QTextBrowser>
#include <QtTest>
#include <filesystem>
#include <memory>

#include "RecordingMessageBoxes.h"
#include "app/Process.h"
#include "app/TServiceControl.h"
#include "app/TServiceHost.h"
#include "app/gui/TAccountDlg.h"
#include "app/gui/TForm1.h"
#include "app/gui/TLogWindow.h"
#include "app/gui/TMapDlg.h"
#include "app/gui/TSingleInstance.h"
#include "common/ErrorLog.h"
#include "common/FieldList.h"
#include "common/MessageTable.h"
#include "common/ProcessValues.h"
#include "common/TextHelpers.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "proxy/TestSockets.h"
#include "support/LoopbackServer.h"
#include "support/TempConfigHome.h"

using namespace tarnwix;
using namespace tarnwix::gui;
using namespace tarnwix::test;
namespace fs = std::filesystem;

namespace {

// The directory comes from TARNWIX_BIN_DIR; without it the path is relative, so the test must then
// run from the directory that holds build/bin.
std::string Bin(const std::string& name) {
    const char* dir = std::getenv("TARNWIX_BIN_DIR");
    return std::string(dir ? dir : "build/bin") + "/" + name;
}

// Acts once on the modal dialog of type T as soon as it shows (a waiting
// single-shot would run inside the dialog's own loop and never return).
template <class T>
void WhenModal(std::function<void(T*)> act) {
    // The timer has no parent and frees itself, with deleteLater because it is still inside its
    // own timeout signal here. Call this before the trigger that opens the dialog, since that
    // trigger blocks until the dialog closes. The callback is copied, but what it captures by
    // reference must outlive the dialog. A modal widget of another type fails the cast and the
    // polling goes on.
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
            // Stopping before act keeps a second tick from calling it again if act runs an event
            // loop of its own.
            poll->stop();
            poll->deleteLater();
            act(dialog);
        }
    });
    poll->start();
}

// The label must exist, because the result of findChild is used unchecked. Item below hands back
// null for an unknown name, which captions checks before it reads the text.
QString Text(QWidget& window, const char* name) { return window.findChild<QLabel*>(name)->text(); }
QAction* Item(QWidget& window, const char* name) { return window.findChild<QAction*>(name); }

// A SOCKS5 CONNECT through the local proxy; the open socket, or -1.
int SocksConnect(int socksPort, int targetPort) {
    const int fd = ConnectTo(socksPort);
    if (fd < 0) return -1;
    // The greeting offers one method, 0 for no authentication, and the proxy must pick it by
    // answering 5, 0 before the request may follow.
    SendAll(fd, B({5, 1, 0}));
    if (ReadN(fd, 2) != B({5, 0})) return -1;
    // Address type 1 is IPv4, and the port goes high byte first: 8080 is sent as 31, 144, since 31
    // * 256 + 144 = 8080.
    SendAll(fd, B({5, 1, 0, 1, 127, 0, 0, 1, targetPort >> 8, targetPort & 255}));
    // The reply to an IPv4 request is ten bytes: version, status, a reserved byte, address type,
    // four address bytes and two for the port. Only the first two decide, but all ten are read so
    // that the next read starts with the target's own data.
    if (ReadN(fd, 10).substr(0, 2) != B({5, 0})) return -1;
    return fd;
}

}  // namespace

// Drives the main window through its object names against one relay process and one echo server,
// which initTestCase starts once for the whole run. Each test builds its own Window, with its own
// directory, settings database and ports, and then reads labels, actions and recorded message
// boxes. The service state, the message language, the error log and the error count are shared by
// the whole process, so init resets the first two and tests that count log entries clear the log
// themselves. What the status timer refreshes is waited for with the QTRY_ macros.
class TForm1Test : public QObject {
    Q_OBJECT

    // One window with its own settings database, ports and hosts file.
    struct Window {
        // The settings are written before the host and the form exist, because the form shows them
        // as soon as it is built: with state 1 its N8 item is already checked before any start.
        Window(const fs::path& dir, const std::string& account, int relayPort, std::optional<int> state = {},
               StartHookTimes times = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)}) {
            socksPort = FreePort();
            httpPort = FreePort();
            options.databasePath = (dir / "registry.db").string();
            options.hostsPath = (dir / "hosts").string();
            // The stub takes the call and does nothing, so a test run changes nothing on the
            // machine through this hook.
            options.systemProxy = [](const std::string&) { return std::string(); };
            // Both times are zero by default, so a start doesn't sit waiting;
            // announcementEndsTheFirstStartsWait passes real ones.
            options.startHookTimes = times;
            SettingsStore store(options.databasePath);
            store.OpenKey(SettingsRoot, true);
            // An empty account writes neither user nor password, which is the state
            // missingAccountReportsThenAsksThenStarts needs. The password matches the one
            // initTestCase gives the relay for both accounts.
            if (!account.empty()) {
                store.WriteString(settings::User, account);
                store.WriteString(settings::Password, EncodeBase64("pw"));
            }
            // Without a state nothing is stored, so the window falls back to its default, which
            // startMinimisedIsStoredAndUsed expects to be unchecked.
            if (state) store.WriteInteger(settings::State, *state);
            store.WriteInteger(settings::SocksPort, socksPort);
            store.WriteInteger(settings::HttpPort, httpPort);
            // The relay list holds a single entry: field 1 is the address, 2 the port and 9 the
            // name. The name comes back in the tray tip as "Relay: test relay", and
            // wrongPasswordShowsTheReasonOnceThenAsksForIt counts on there being exactly one
            // entry.
            std::string list;
            AppendField(list, 1, EncodeAddress("127.0.0.1"));
            AppendField(list, 2, EncodeInt16(static_cast<std::uint16_t>(relayPort)));
            AppendField(list, 9, "test relay");
            store.WriteString(settings::Lists, EncodeBase64(list));
            store.WriteInteger(settings::ListsUpdated, 1718);
            store.CloseKey();
            // The form is built on a reference to the host, so the host must come first.
            host = std::make_unique<TServiceHost>(options);
            form = std::make_unique<TForm1>(*host, boxes);
        }
        ~Window() {
            // The form goes before the host it refers to. A test may have reset the form already,
            // as aSecondStartRestoresTheWindow does; a second reset of an empty pointer does
            // nothing.
            form.reset();
            host.reset();
        }
        // Shows the window and then runs the start hook, whose result says whether the first start
        // succeeded: false for a dead relay port or a refused password.
        bool Start() {
            form->show();
            return form->RunStartHook();
        }
        // With ports 1080 and 8080 this gives "System Started,Port:1080,8080", the SOCKS port
        // first.
        QString StartedText() const {
            return QStringLiteral("System Started,Port:%1,%2").arg(socksPort).arg(httpPort);
        }

        int socksPort = 0, httpPort = 0;
        ServiceHostOptions options;
        RecordingMessageBoxes boxes;
        std::unique_ptr<TServiceHost> host;
        std::unique_ptr<TForm1> form;
    };

    std::unique_ptr<TempConfigHome> m_home;
    std::unique_ptr<Process> m_relay;
    std::unique_ptr<LoopbackServer> m_echo;
    int m_relayPort = 0;
    int m_windows = 0;

    std::unique_ptr<Window> NewWindow(const std::string& account, std::optional<int> state = {},
                                      int relayPort = 0) {
        // The counter is raised before use, so the directories are window1, window2 and so on.
        // Settings stored through one window therefore don't turn up in the next, not even within
        // one test.
        const fs::path dir = fs::path(m_home->Path()) / ("window" + std::to_string(++m_windows));
        fs::create_directories(dir);
        // A relay port of 0 means the shared relay; failedFirstStartShowsTheWindowAndEntry96
        // passes another port to reach nothing.
        return std::make_unique<Window>(dir, account, relayPort ? relayPort : m_relayPort, state);
    }

private slots:
    // A failed check in here makes QtTest skip the test functions, so none of them runs without a
    // working relay. The accounts are added by separate runs of the relay program, each of which
    // must end before the serving relay opens the same file.
    void initTestCase() {
        ChooseMessageLanguage(LanguageEnglishUS);
        m_home = std::make_unique<TempConfigHome>();
        QVERIFY2(fs::exists(Bin("tarnwix-relay")), "the relay is built");
        const std::string accounts = m_home->Path() + "/accounts.db";
        // Two accounts: a member (level 3) and a plain one.
        for (const auto& [email, level] : {std::pair{"member@example.org", "3"}, std::pair{"u1@example.org", "0"}}) {
            // The password is passed on standard input, ended by a newline; the exit code must be
            // 0 within 20 seconds.
            Process add({Bin("tarnwix-relay"), "--accounts", accounts, "account", "add", email, "--level", level}, {},
                        m_home->Path() + "/account.err", "pw\n");
            QCOMPARE(add.Wait(20000), 0);
        }
        // Listening on port 0 lets the system choose a free port, which is then read from the
        // relay's own output.
        m_relay = std::make_unique<Process>(
            std::vector<std::string>{Bin("tarnwix-relay"), "--listen", "127.0.0.1:0", "--no-entry", "--accounts",
                                     accounts, "--allow", "127.0.0.0/8", "--key-file", m_home->Path() + "/key",
                                     "--threads", "1"},
            std::vector<std::string>{}, m_home->Path() + "/relay.err");
        std::string line;
        QVERIFY(m_relay->WaitForLine("relay listening on", 20000, &line));
        m_relayPort = std::atoi(line.c_str() + line.rfind(':') + 1);
        QVERIFY(m_relay->WaitForLine("ready", 20000));
        // Sends back whatever arrives until the client closes or a read fails, so a test can prove
        // that data went through the proxy and the relay in both directions.
        m_echo = std::make_unique<LoopbackServer>([](int client) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) SendAll(client, std::string(buffer, n));
        });
    }

    void cleanupTestCase() {
        // Servers end before the home directory, which holds the relay's account, key and error
        // files.
        m_echo.reset();
        m_relay.reset();
        m_home.reset();
    }

    // Runs before every test function and every data row. Without it the Chinese row of one test
    // or a state set by hand would leak into the next.
    void init() {
        ServiceState = ServiceNotStarted;
        ChooseMessageLanguage(LanguageEnglishUS);
    }

    // Each row is a flat list of pairs, an object name and then its exact text, including the &
    // that marks the shortcut key. The name "title" stands for the window title instead of a child
    // object.
    void captions_data() {
        QTest::addColumn<int>("language");
        QTest::addColumn<QStringList>("expected");  // object name, caption, ...
        QTest::newRow("English") << LanguageEnglishUS
                                 << QStringList{"title", "Tarnlink(Ver1.2)", "N1", "&System", "R1", "&Restart",
                                                "N2", "S&top", "X1", "E&xit", "V1", "&View", "N6", "&Error",
                                                "C1", "&Clear", "N8", "Startup &Minimize", "O2", "&Options",
                                                "U1", "&Account", "C2", "&Proxy", "S1", "&System", "H1", "&Help",
                                                "O1", "&Guide", "Q1", "&Support", "U2", "&Usage", "R2", "&Report",
                                                "A1", "&About", "V2", "&View", "X2", "E&xit", "Label1", "Host: ",
                                                "Label2", "Port: ", "Label3", "Send: ", "Label5", "Recv: ",
                                                "Label4", "Error: "};
        // The texts are compared character by character, and the punctuation is not uniform:
        // Label3 ends in a full-width colon, while the other labels end in an ASCII colon and a
        // space.
        QTest::newRow("Chinese") << LanguageChinesePRC
                                 << QStringList{"title", "Glenmarrow通讯代理(Tarnwix版)", "N1", "系统(&S)",
                                                "R1", "重启(&R)", "N2", "停止(&T)", "X1", "退出(&X)",
                                                "V1", "显示(&V)", "N6", "错误(&E)", "C1", "清除(&C)",
                                                "N8", "启动最小化(&M)", "O2", "设置(&O)", "U1", "登录帐号(&U)",
                                                "C2", "通讯设置(&C)", "S1", "服务设置(&S)", "H1", "帮助(&H)",
                                                "O1", "使用说明(&C)", "Q1", "常见问题(&S)", "U2", "案例说明(&U)",
                                                "R2", "问题反馈(&K)", "A1", "关于产品(&A)", "V2", "显示(&V)",
                                                "X2", "退出(&X)", "Label1", "主机: ", "Label2", "端口: ",
                                                "Label3", "发送：", "Label5", "接收: ", "Label4", "错误: "};
    }

    void captions() {
        QFETCH(int, language);
        QFETCH(QStringList, expected);
        // The language is chosen before the window is built, so what is checked are the captions
        // it has from its creation, with no start in between.
        ChooseMessageLanguage(language);
        auto w = NewWindow("u1@example.org");
        for (int i = 0; i < expected.size(); i += 2) {
            const QString name = expected[i];
            QString actual;
            if (name == "title") {
                actual = w->form->windowTitle();
            } else if (auto* label = w->form->findChild<QLabel*>(name)) {
                // Labels are looked up first, and a name that is no label must be an action.
                actual = label->text();
            } else {
                QAction* action = Item(*w->form, name.toLatin1().constData());
                QVERIFY2(action, qPrintable(name));
                actual = action->text();
            }
            QCOMPARE(actual, expected[i + 1]);
        }
    }

    void layoutPlacementAndAccessibility() {
        auto w = NewWindow("u1@example.org");
        TForm1& form = *w->form;
        // Bottom-right corner of the work area.
        const QRect desktop = form.screen()->availableGeometry();
        // The gap is 5 pixels on the right and 30 at the bottom. On a work area of 1920 by 1040 at
        // the origin, a window of 300 by 200 sits at x = 1920 - 300 - 5 = 1615 and y = 1040 - 200
        // - 30 = 810. This is read before show, so nothing has moved the window yet.
        QCOMPARE(form.x(), desktop.x() + desktop.width() - form.width() - 5);
        QCOMPARE(form.y(), desktop.y() + desktop.height() - form.height() - 30);
        QCOMPARE(form.findChild<QWidget*>("AdPanel")->height(), 38);
        // A status panel taller than 60 pixels has its labels 8 pixels lower.
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto* panel1 = form.findChild<QWidget*>("Panel1");
        QVERIFY(panel1->height() > 60);
        // The usual top margin of 4 plus the shift of 8 gives 12. The check needs the window
        // shown, because the panel has its real height only then.
        QCOMPARE(panel1->layout()->contentsMargins().top(), 4 + 8);
        // Status panel 0 is 3/10 of the width after every resize.
        for (int width : {400, 333}) {
            form.resize(width, form.height());
            // The division drops the remainder: 400 gives 120, but 333 gives 999 / 10 = 99. The
            // window is visible, so resize delivers its event at once and no wait is needed.
            QCOMPARE(form.findChild<QLabel*>("StatusBar1Panel0")->width(), width * 3 / 10);
        }
        // Panels are named for screen readers; value labels keep their text
        // and say what they show.
        QVERIFY(!panel1->accessibleName().isEmpty());
        QVERIFY(!form.findChild<QWidget*>("AdPanel")->accessibleName().isEmpty());
        for (const char* name : {"Host", "Port", "Sent", "Received", "Errors", "Label1"}) {
            QVERIFY2(form.findChild<QLabel*>(name)->accessibleName().isEmpty(), name);
        }
        for (const char* name : {"Host", "Port", "Sent", "Received", "Errors"}) {
            QVERIFY2(!form.findChild<QLabel*>(name)->accessibleDescription().isEmpty(), name);
        }
        // Only a close box.
        QVERIFY(!(form.windowFlags() & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(form.findChild<QTimer*>("Timer1")->isActive());
        // One tick is half a second, so a QTRY_ wait with its default of five seconds covers about
        // ten ticks.
        QCOMPARE(form.findChild<QTimer*>("Timer1")->interval(), 500);
    }

    void startShowsStatusValuesAndExitAsksOnlyWithConnections() {
        auto w = NewWindow("u1@example.org");
        TForm1& form = *w->form;
        QVERIFY(w->Start());
        QTRY_COMPARE(Text(form, "StatusBar1Panel1"), w->StartedText());
        QTRY_COMPARE(form.CurrentIcon(), IconState::Running);
        QCOMPARE(form.windowTitle(), QStringLiteral("Tarnlink(Ver1.2)"));
        QCOMPARE(Text(form, "StatusBar1Panel0"), QStringLiteral("Connected: 0"));
        QVERIFY(!Item(form, "R1")->isEnabled());
        // The error count belongs to the process and may already hold errors from earlier tests,
        // so the label is compared with the current count and not with 0. The macro reads both
        // sides again on each try.
        QTRY_COMPARE(Text(form, "Errors"), QString::number(ErrorCount.load()));
        // The tip tells the state and the relay; the rates show beside the counters.
        QTRY_VERIFY2(form.TrayTip().contains("\nSystem Started\nRelay: test relay\nConnected: 0\n"),
                     qPrintable(form.TrayTip()));
        QCOMPARE(Text(form, "SendRate"), QStringLiteral("0 B/s"));
        QCOMPARE(Text(form, "ReceiveRate"), QStringLiteral("0 B/s"));
        // The icon's menu copies the services' addresses.
        Item(form, "CopySocksItem")->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("socks5://127.0.0.1:%1").arg(w->socksPort));
        Item(form, "CopyHttpItem")->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("http://127.0.0.1:%1").arg(w->httpPort));

        // The client connects through the local proxy to the echo server. Reading "hello" back
        // first makes sure the connection is open end to end before the counters are looked at.
        const int client = SocksConnect(w->socksPort, m_echo->Port());
        QVERIFY(client >= 0);
        SendAll(client, "hello");
        QCOMPARE(ReadN(client, 5), std::string("hello"));
        // Only this line waits; the plain checks that follow rely on host, port and counters being
        // refreshed no later than the connection count.
        QTRY_COMPARE(Text(form, "StatusBar1Panel0"), QStringLiteral("Connected: 1"));
        QCOMPARE(Text(form, "Host"), QStringLiteral("127.0.0.1"));
        QCOMPARE(Text(form, "Port"), QString::number(m_echo->Port()));
        QVERIFY(!Text(form, "Sent").isEmpty());
        QVERIFY(!Text(form, "Received").isEmpty());
        QTRY_VERIFY2(form.TrayTip().contains("\nConnected: 1\n"), qPrintable(form.TrayTip()));

        // With a connection open, exit asks (Yes preselected); No keeps running.
        // (The questions only: the offscreen desktop's no-tray notice may come
        // meanwhile on a slow machine.)
        auto questions = [&] {
            // The list is filtered afresh at each call and grows over the test: one question after
            // the exit item, two after the settings item, and still two after the icon's Exit.
            std::vector<RecordingMessageBoxes::Box> asked;
            for (const auto& box : w->boxes.boxes)
                if (box.question) asked.push_back(box);
            return asked;
        };
        // This answer stays in force to the end of the test. It also means a question at the
        // icon's Exit would be answered No, and Quitting would then stay false.
        w->boxes.answerYes = false;
        Item(form, "X1")->trigger();
        QCOMPARE(questions().size(), std::size_t(1));
        QCOMPARE(questions()[0].preselected, IMessageBoxes::Default::Yes);
        QCOMPARE(questions()[0].text, QString::fromStdString(MessageText(79)));
        QVERIFY(!form.Quitting());
        QVERIFY(w->host->Server().Active());

        // The service settings item asks too, with No preselected; No leaves all as it is.
        Item(form, "S1")->trigger();
        QCOMPARE(questions().size(), std::size_t(2));
        QCOMPARE(questions()[1].preselected, IMessageBoxes::Default::No);
        // With No the dialog isn't opened, which is why no WhenModal is set up for this trigger.
        QVERIFY(w->host->Server().Active());

        ::close(client);
        // The closed socket has to be counted out first, so that the Exit below runs with no
        // connection open.
        QTRY_COMPARE(Text(form, "StatusBar1Panel0"), QStringLiteral("Connected: 0"));
        Item(form, "X2")->trigger();  // the notification icon's Exit: nothing asked
        QCOMPARE(questions().size(), std::size_t(2));
        QVERIFY(form.Quitting());
        QVERIFY(!w->host->Server().Active());
        QVERIFY(!w->host->Channel().IsActive());
        QCOMPARE(form.TrayTip(), QString::fromStdString(MessageText(81)));
        // Once exit has begun the icon's clicks are ignored.
        form.TrayClick(true);
        // Exit has left the window minimised, and the click must not bring it back.
        QVERIFY(form.Minimised());
    }

    void memberGetsTitleSuffixAndRegisteredAbout() {
        auto w = NewWindow("member@example.org");
        // About is opened twice, because the member level is known only after a login: before the
        // start the text speaks of the free version, afterwards of the registered one.
        Item(*w->form, "A1")->trigger();
        QVERIFY2(w->boxes.boxes.back().text.contains("free"), qPrintable(w->boxes.boxes.back().text));
        QCOMPARE(w->boxes.boxes.back().caption, QString::fromStdString(MessageText(15)));
        QVERIFY(w->Start());
        QTRY_COMPARE(w->form->windowTitle(), QStringLiteral("Tarnlink(Ver1.2)-(Member)"));
        Item(*w->form, "A1")->trigger();
        const QString about = w->boxes.boxes.back().text;
        // The newline right after the version shows that About doesn't carry over the "-(Member)"
        // suffix of the title.
        QVERIFY2(about.startsWith("Tarnlink(Ver1.2)\n"), qPrintable(about));
        QVERIFY2(about.contains("registered") && about.contains("1611"), qPrintable(about));
    }

    // Starting or reconnecting blinks between the connecting icon and the
    // stopped one; a given tip is cut, the timer's own tip is shown whole.
    void iconBlinksWhileStartingAndTipIsCut() {
        auto w = NewWindow("u1@example.org");
        // A state no start of ours set reads as a reconnect: no notification here.
        w->form->Control().SetNotificationsOn(false);
        // The shared state is set directly, with no start running, and the status timer picks it
        // up at its next tick.
        ServiceState = ServiceStarting;
        QTRY_COMPARE(w->form->CurrentIcon(), IconState::Connecting);
        QTRY_COMPARE(w->form->CurrentIcon(), IconState::Stopped);
        // The third wait is what proves blinking: a single change from connecting to stopped would
        // pass the first two.
        QTRY_COMPARE(w->form->CurrentIcon(), IconState::Connecting);

        w->form->SetTrayTip(std::string(100, 'x'));
        // A given tip is cut from 100 to 63 characters. No events are handled between setting and
        // reading, so the timer can't replace it in the meantime.
        QCOMPARE(w->form->TrayTip(), QString(63, 'x'));
        // The next tick puts the timer's tip back: state, connections, rates.
        QTRY_VERIFY(w->form->TrayTip().startsWith("Tarnlink(v1.5)\nReconnecting to the relay\n"));
        // The two parts checked here come to at least 78 characters (41 at the start and 37 at the
        // end), so passing both shows that the limit of 63 isn't applied to the timer's tip.
        QVERIFY2(w->form->TrayTip().endsWith("\nConnected: 0\nSend: 0 B/s  Recv: 0 B/s"),
                 qPrintable(w->form->TrayTip()));
        // The window is destroyed on return, before init runs again, so the state is put back
        // here.
        ServiceState = ServiceNotStarted;
    }

    // The icon's menu: the built-in items first, then ours after a separator.
    void trayMenuKeepsItsItemsThenOurs_data() {
        // The rows use the same flat pairs as captions_data, but here the order counts too.
        // Separators are listed with an empty text.
        QTest::addColumn<int>("language");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("English") << LanguageEnglishUS
                                 << QStringList{"V2", "&View", "N9", "", "X2", "E&xit", "TraySeparator", "",
                                                "StartStopItem", "S&top", "CopySocksItem", "Copy &SOCKS address",
                                                "CopyHttpItem", "Copy &HTTP proxy address", "SystemProxyItem",
                                                "&Use as system proxy", "TrayConnectionsItem", "&Connections...",
                                                "SettingsItem", "Settin&gs"};
        QTest::newRow("Chinese") << LanguageChinesePRC
                                 << QStringList{"V2", "显示(&V)", "N9", "", "X2", "退出(&X)", "TraySeparator", "",
                                                "StartStopItem", "停止(&T)", "CopySocksItem", "复制 SOCKS 地址(&S)",
                                                "CopyHttpItem", "复制 HTTP 代理地址(&H)", "SystemProxyItem",
                                                "用作系统代理(&U)", "TrayConnectionsItem", "连接(&C)...",
                                                "SettingsItem", "设置(&G)"};
    }
    void trayMenuKeepsItsItemsThenOurs() {
        QFETCH(int, language);
        QFETCH(QStringList, expected);
        ChooseMessageLanguage(language);
        auto w = NewWindow("u1@example.org");
        QStringList actual;
        // The menu is flattened into the form of the expected list, so one comparison covers the
        // order, names, captions and number of items.
        for (QAction* action : w->form->findChild<QMenu*>("PopMenu")->actions())
            actual << action->objectName() << action->text();
        QCOMPARE(actual, expected);
        QVERIFY(Item(*w->form, "SystemProxyItem")->isCheckable());
        // Settings holds the Options menu's three dialogs.
        QStringList settings;
        for (QAction* action : Item(*w->form, "SettingsItem")->menu()->actions()) settings << action->objectName();
        QCOMPARE(settings, (QStringList{"U1", "C2", "S1"}));
    }

    void closeBoxMinimisesToTheTaskBarWithoutTray() {
        auto w = NewWindow("u1@example.org");
        w->form->show();
        // close returns false because the window refuses the close event and minimises instead of
        // quitting.
        QVERIFY(!w->form->close());
        QVERIFY(w->form->Minimised());
        QVERIFY(!w->form->Quitting());
        // The offscreen desktop has no notification area: the window stays
        // reachable in the task bar; the user is told once, in a box of
        // information that is no error line.
        QTRY_VERIFY_WITH_TIMEOUT(w->boxes.Texts().join("\n").contains("No notification area"), 10000);
        QCOMPARE(ReadErrorLog().find("No notification area"), std::string::npos);
        QVERIFY(w->form->isMinimized());
        // In Qt a minimised window still counts as visible; a hidden one would fail here and be
        // out of reach without a tray icon.
        QVERIFY(w->form->isVisible());
        // A click on the icon restores.
        w->form->TrayClick(false);
        QVERIFY(!w->form->Minimised());
        QVERIFY(!w->form->isMinimized());
    }

    void popMenuRestsTheTimerAndShowToggles() {
        auto w = NewWindow("u1@example.org");
        w->form->show();
        auto* timer = w->form->findChild<QTimer*>("Timer1");
        auto* popMenu = w->form->findChild<QMenu*>("PopMenu");
        // popup returns at once, unlike exec, so the test can look at the timer while the menu is
        // open.
        popMenu->popup(QPoint(10, 10));
        QTRY_VERIFY(popMenu->isVisible());
        QVERIFY(!timer->isActive());
        popMenu->hide();
        // Checked without a wait: hiding the menu must itself start the timer again.
        QVERIFY(timer->isActive());
        // Show toggles like a click on the icon, once the menu has closed.
        Item(*w->form, "V2")->trigger();
        // The toggle takes effect only after the event loop has run, so both changes are waited
        // for.
        QTRY_VERIFY(w->form->Minimised());
        Item(*w->form, "V2")->trigger();
        QTRY_VERIFY(!w->form->Minimised());
    }

    void aSecondStartRestoresTheWindow() {
        const QString lockDir = QString::fromStdString(m_home->Path());
        // The lock lies in the temporary home, so a copy of the program in normal use on the same
        // machine doesn't get in the way.
        TSingleInstance first(QStringLiteral("tarnwix"), lockDir);
        auto w = NewWindow("u1@example.org");
        // Only the host of this window is kept; its form is replaced by one that is given the
        // instance object. That form is declared after w, so it is destroyed before the host.
        w->form.reset();
        // The window as the program creates it, holding the one instance.
        RecordingMessageBoxes boxes;
        TForm1 form(*w->host, boxes, &first);
        QVERIFY(!form.AnotherInstanceRuns());
        form.show();
        // The window has to be minimised first, or the restore at the end would show no change.
        form.Minimise();
        QVERIFY(form.Minimised());
        TSingleInstance second(QStringLiteral("tarnwix"), lockDir);
        RecordingMessageBoxes secondBoxes;
        // The second claim fails and reports entry 99 in its own boxes, while the first window
        // learns of it through the event loop, hence the wait below.
        QVERIFY(!second.ClaimOrReport(secondBoxes, nullptr, QStringLiteral("Caption")));
        QCOMPARE(secondBoxes.Texts(), QStringList{QString::fromStdString(MessageText(99))});
        QTRY_VERIFY(!form.Minimised());
    }

    void serviceSettingsItemRestartsTheProxyOnlyWhenItListened() {
        auto w = NewWindow("u1@example.org");
        QVERIFY(w->Start());
        QTRY_COMPARE(Text(*w->form, "StatusBar1Panel1"), w->StartedText());
        const int newSocks = FreePort();
        // Starts as true so that the check after the trigger fails if the dialog never came up.
        bool listeningInDialog = true;
        WhenModal<TMapDlg>([&](TMapDlg* dialog) {
            listeningInDialog = w->host->Server().Active();
            // Stands in for a port changed in the dialog. The dialog is then rejected, so the
            // restart must follow from its closing and not from its being accepted.
            w->host->Server().SetSocksPort(newSocks);
            dialog->reject();
        });
        Item(*w->form, "S1")->trigger();
        QVERIFY(!listeningInDialog);
        QVERIFY(w->host->Server().Active());
        QVERIFY(w->boxes.boxes.empty());  // no connections: nothing asked
        // Only the SOCKS port differs from StartedText, and the text must be right as soon as the
        // trigger returns.
        QCOMPARE(Text(*w->form, "StatusBar1Panel1"), QStringLiteral("System Started,Port:%1,%2").arg(newSocks).arg(w->httpPort));

        // Stopped: the dialog leaves the proxy off and the status text alone.
        Item(*w->form, "N2")->trigger();
        QVERIFY(Item(*w->form, "R1")->isEnabled());
        const QString stopped = Text(*w->form, "StatusBar1Panel1");
        QCOMPARE(stopped, QStringLiteral("System Stopped."));
        // Each WhenModal serves one dialog, so the second opening needs its own.
        WhenModal<TMapDlg>([](TMapDlg* dialog) { dialog->reject(); });
        Item(*w->form, "S1")->trigger();
        QVERIFY(!w->host->Server().Active());
        QCOMPARE(Text(*w->form, "StatusBar1Panel1"), stopped);

        // Restart brings it back.
        Item(*w->form, "R1")->trigger();
        QVERIFY(w->host->Server().Active());
        QVERIFY(!Item(*w->form, "R1")->isEnabled());

        // The icon's Start/Stop item offers what the service lacks.
        QAction* startStop = Item(*w->form, "StartStopItem");
        // The caption names what a click will do, not the present state: a running service offers
        // Stop, a stopped one Start.
        QCOMPARE(startStop->text(), QStringLiteral("S&top"));
        startStop->trigger();
        QVERIFY(!w->host->Server().Active());
        QCOMPARE(startStop->text(), QStringLiteral("St&art"));
        startStop->trigger();
        QVERIFY(w->host->Server().Active());
        QCOMPARE(startStop->text(), QStringLiteral("S&top"));
    }

    // The error view is the log window (its own test shows it in full).
    void errorViewAndClear() {
        auto w = NewWindow("u1@example.org");
        // Puts a known last line into the error log for the view to show.
        FormatErrorText(nullptr, 0, "a failure to show");
        Item(*w->form, "N6")->trigger();
        QVERIFY(w->boxes.boxes.empty());
        // Looked up after the trigger that opens the view. The pointer is used again after the
        // second opening, so the log window must be kept and not built anew.
        auto* text = w->form->LogWindow()->findChild<QPlainTextEdit*>("LogText");
        QVERIFY(w->form->LogWindow()->isVisible());
        QVERIFY(text->toPlainText().endsWith("a failure to show"));
        const auto count = ErrorCount.load();
        Item(*w->form, "C1")->trigger();
        QCOMPARE(Text(*w->form, "StatusBar1Panel1"), QString());
        // Clearing empties the log but not the count, so the number of errors since the program
        // began stays.
        QCOMPARE(ErrorCount.load(), count);
        Item(*w->form, "N6")->trigger();
        QCOMPARE(text->toPlainText(), QString());
        QCOMPARE(text->placeholderText(), QStringLiteral("[No error message]"));
    }

    void startMinimisedIsStoredAndUsed() {
        {
            auto w = NewWindow("u1@example.org");
            QAction* n8 = Item(*w->form, "N8");
            QVERIFY(!n8->isChecked());
            n8->trigger();
            // A second store on the same database reads what the form wrote while the form is
            // still alive, so each trigger must save at once and not at exit.
            SettingsStore store(w->options.databasePath);
            QVERIFY(store.OpenKey(SettingsRoot, false));
            QCOMPARE(store.ReadInteger(settings::State), 1);
            n8->trigger();
            QCOMPARE(store.ReadInteger(settings::State), 0);
        }
        // This window has a fresh database; the 1 comes from the constructor argument and not from
        // the clicks above.
        auto w = NewWindow("u1@example.org", 1);
        QVERIFY(Item(*w->form, "N8")->isChecked());
        QVERIFY(w->Start());
        QVERIFY(w->form->Minimised());
    }

    void failedFirstStartShowsTheWindowAndEntry96() {
        // FreePort gives a port nothing is listening on, so the login can't succeed. State 1 asks
        // for a minimised start, yet the failure must show the window all the same.
        auto w = NewWindow("u1@example.org", 1, FreePort());
        QVERIFY(!w->Start());
        QVERIFY(w->boxes.Texts().contains(QString::fromStdString(MessageText(96))));
        QVERIFY(w->form->isVisible());
        QVERIFY(!w->form->Minimised());
        // Restart has to be available, as it is the user's way to try again.
        QVERIFY(Item(*w->form, "R1")->isEnabled());
        QTRY_VERIFY(!Text(*w->form, "StatusBar1Panel1").isEmpty());
    }

    void announcementEndsTheFirstStartsWait() {
        LoopbackServer web([](int client) {
            // rfind with position 0 tests the start of the request only; any other request is
            // closed without an answer.
            if (LoopbackServer::ReadHead(client).rfind("GET /ad.html ", 0) != 0) return;
            const std::string body = "<p>Today's announcement</p>";
            LoopbackServer::SendAll(client, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        });
        // A relay whose every login reply brings the announcement.
        const std::string adUrl = "http://127.0.0.1:" + std::to_string(web.Port()) + "/ad.html";
        // This relay runs without an account file, with --open in its place, and takes a
        // system-chosen port like the shared one.
        Process relay({Bin("tarnwix-relay"), "--listen", "127.0.0.1:0", "--no-entry", "--open", "--notice",
                       "ad " + adUrl, "--allow", "127.0.0.0/8", "--key-file", m_home->Path() + "/key", "--threads",
                       "1"},
                      {}, m_home->Path() + "/notice-relay.err");
        std::string line;
        QVERIFY(relay.WaitForLine("relay listening on", 20000, &line));
        QVERIFY(relay.WaitForLine("ready", 20000));
        const int port = std::atoi(line.c_str() + line.rfind(':') + 1);

        ChooseMessageLanguage(LanguageEnglishUS);
        // Repeats the steps of NewWindow, which has no parameter for the hook times.
        const fs::path dir = fs::path(m_home->Path()) / ("window" + std::to_string(++m_windows));
        fs::create_directories(dir);
        // The full wait for the page; it ends when the page has loaded.
        Window w(dir, "u1@example.org", port, 1, {std::chrono::seconds(60), std::chrono::milliseconds(200)});
        QElapsedTimer clock;
        clock.start();
        QVERIFY(w.Start());
        // The limit is half of the 60 second wait, so passing it shows that the loaded page ended
        // the wait and not the clock.
        QVERIFY(clock.elapsed() < 30000);
        QVERIFY(w.form->Control().AdLoaded());
        QCOMPARE(QString::fromStdString(w.form->Control().AdUrl()), QString::fromStdString(adUrl));
        QVERIFY(w.form->findChild<QTextBrowser*>()->toPlainText().contains("Today's announcement"));
        QVERIFY(w.form->Minimised());  // start-minimised, after the pause
    }

    // A wrong password: the relay's reason once, in one box, and the account
    // dialog with the password field ready; the other relay entries are not
    // tried with it.
    void wrongPasswordShowsTheReasonOnceThenAsksForIt() {
        auto w = NewWindow("u1@example.org");
        // Replaces the stored password after the window is built, so the start must use the new
        // value.
        w->host->AccountSettings().Store({"u1@example.org", "wrong", false});
        // The automatic choice over three entries of the one relay.
        TRelayChoice& choice = w->host->CommSettings().Choice();
        // Two copies of the one entry give the automatic choice three to go through. If a refused
        // password were tried on each, the reason would appear three times.
        std::vector<TRelayChoiceItem> items = choice.Items();
        QCOMPARE(items.size(), std::size_t(1));
        items.push_back(items[0]);
        items.push_back(items[0]);
        choice.Fill(items);
        choice.Select(0);
        // The log is shared with the tests before, and the count below must cover this start
        // alone.
        ClearErrorLog();
        QWidget* focused = nullptr;
        QStringList boxesBefore;
        WhenModal<TAccountDlg>([&](TAccountDlg* dialog) {
            // The boxes are copied while the dialog is open, which proves that the reason was
            // shown before the dialog and not after it.
            boxesBefore = w->boxes.Texts();
            focused = dialog->focusWidget();
            dialog->reject();
        });
        QVERIFY(!w->Start());
        QCOMPARE(boxesBefore.size(), 1);
        QVERIFY2(boxesBefore[0].contains("Account or password incorrect"), qPrintable(boxesBefore.join("|")));
        QVERIFY(focused);
        QCOMPARE(focused->objectName(), "Pwd");
        const std::string log = ReadErrorLog();
        std::size_t lines = 0;
        // Moving one past each match keeps find from returning the same one again: after a hit at
        // 40 the search goes on at 41.
        for (std::size_t at = 0; (at = log.find("Account or password incorrect", at)) != std::string::npos; ++at)
            ++lines;
        QCOMPARE(lines, std::size_t(1));
    }

    void missingAccountReportsThenAsksThenStarts() {
        auto w = NewWindow("");
        bool dialogAfterBox = false;
        WhenModal<TAccountDlg>([&](TAccountDlg* dialog) {
            // Compares the whole list, so entry 80 must be the only box shown before the account
            // dialog opens.
            dialogAfterBox = w->boxes.Texts() == QStringList{QString::fromStdString(MessageText(80))};
            dialog->reject();
        });
        w->Start();  // the relay refuses the empty account
        QVERIFY(dialogAfterBox);
        // The start goes on after the dialog is rejected, and its failure is the last box to be
        // shown.
        QCOMPARE(w->boxes.Texts().last(), QString::fromStdString(MessageText(96)));
        QVERIFY(ReadErrorLog().find(MessageText(80)) != std::string::npos);
    }
};

// Supplies main with the application object and runs the test slots in the order they are
// declared. The moc file is included below because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_MAIN(TForm1Test)
#include "TForm1Test.moc"
