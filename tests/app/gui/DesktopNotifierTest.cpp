// Desktop notifications on a real session bus (the test runs under
// dbus-run-session): a small notification service of the test's own takes
// them with our name, hints and replacement of the channel's notice; where
// nobody serves the name the icon's balloon (the fallback) shows the text.
// From the window: a port that cannot listen, our relay going away and
// coming back, and the View menu's switch, stored in the settings.
#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSignalSpy>
#include <QtTest>

#include "OfflineWindow.h"
#include "app/Process.h"
#include "app/gui/TDesktopNotifier.h"
#include "common/FieldList.h"
#include "common/MessageTable.h"
#include "common/ProcessValues.h"
#include "common/TextHelpers.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "support/FreePort.h"

using namespace tarnwix;
using namespace tarnwix::gui;

// The desktop's side of the notifications, as small as the protocol allows.
class TestNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Received {
        QString app;
        uint replaces;
        QString icon;
        QString summary;
        QString body;
        QVariantMap hints;
    };
    QList<Received> received;

public slots:
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap& hints, int) {
        received.append({app, replaces, icon, summary, body, hints});
        return replaces ? replaces : static_cast<uint>(received.size() + 40);
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

namespace {

std::string Bin(const std::string& name) {
    const char* dir = std::getenv("TARNWIX_BIN_DIR");
    return std::string(dir ? dir : "build/bin") + "/" + name;
}

// Our relay on a port of the test's choosing, open to every account, with a
// key file that outlives it (a relay started again accepts its tickets).
std::unique_ptr<tarnwix::test::Process> StartRelay(const std::string& dir, int port) {
    auto relay = std::make_unique<tarnwix::test::Process>(
        std::vector<std::string>{Bin("tarnwix-relay"), "--listen", "127.0.0.1:" + std::to_string(port), "--no-entry",
                                 "--open", "--allow", "127.0.0.0/8", "--key-file", dir + "/key", "--threads", "1"},
        std::vector<std::string>{}, dir + "/relay.err");
    if (!relay->WaitForLine("ready", 20000)) return nullptr;
    return relay;
}

}  // namespace

// The service registered on a connection of its own, as another process's
// would be, for as long as this lives.
struct TestDesktop {
    TestDesktop() : bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, kName)) {
        registered = bus.registerObject(TDesktopNotifier::kPath, &server, QDBusConnection::ExportAllSlots) &&
                     bus.registerService(TDesktopNotifier::kService);
    }
    ~TestDesktop() {
        bus.unregisterService(TDesktopNotifier::kService);
        bus.unregisterObject(TDesktopNotifier::kPath);
        QDBusConnection::disconnectFromBus(kName);
    }
    static inline const QString kName = QStringLiteral("test-notification-server");
    QDBusConnection bus;
    TestNotificationServer server;
    bool registered = false;
};

class DesktopNotifierTest : public QObject {
    Q_OBJECT

private slots:
    void init() { ChooseMessageLanguage(LanguageEnglishUS); }

    void deliveredToTheSessionsNotificationService() {
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "runs under dbus-run-session");
        TestDesktop desktop;
        QVERIFY(desktop.registered);
        const auto& server = desktop.server;

        int fallbacks = 0;
        TDesktopNotifier notifier(QStringLiteral("Tarnlink"), [&](const QString&, const QString&) { ++fallbacks; });
        QSignalSpy delivered(&notifier, &TDesktopNotifier::Delivered);
        notifier.Notify(ServiceEvent::ChannelLost, QStringLiteral("Connection to the relay lost"),
                        QStringLiteral("Reconnecting to Relay B..."));
        QTRY_COMPARE(delivered.size(), 1);
        notifier.Notify(ServiceEvent::ChannelBack, QStringLiteral("Connected to the relay again"),
                        QStringLiteral("Relay B"));
        notifier.Notify(ServiceEvent::LoginRefused, QStringLiteral("Login refused"), QStringLiteral("why"));
        QTRY_COMPARE(delivered.size(), 3);
        QCOMPARE(fallbacks, 0);

        QCOMPARE(server.received.size(), 3);
        const auto& lost = server.received[0];
        QCOMPARE(lost.app, QStringLiteral("Tarnlink"));
        QCOMPARE(lost.replaces, 0u);
        QCOMPARE(lost.summary, QStringLiteral("Connection to the relay lost"));
        QCOMPARE(lost.body, QStringLiteral("Reconnecting to Relay B..."));
        QCOMPARE(lost.hints.value("desktop-entry").toString(), QStringLiteral("org.brindlecom.Tarnwix"));
        QCOMPARE(lost.hints.value("urgency").value<uchar>(), uchar(1));
        // "Back" takes the place of "lost"; a refusal stands alone and is urgent.
        QCOMPARE(server.received[1].replaces, delivered[0][0].toUInt());
        QCOMPARE(server.received[2].replaces, 0u);
        QCOMPARE(server.received[2].hints.value("urgency").value<uchar>(), uchar(2));
    }

    // From the service control through the window to the desktop: a port
    // that cannot listen shows its box and, while the switch is on, its
    // notification (one held back while off is never sent later).
    void theWindowsEventsReachTheDesktopWhileSwitchedOn() {
        TestDesktop desktop;
        QVERIFY(desktop.registered);
        tarnwix::gui::test::OfflineWindow w;
        QAction* item = w.form->findChild<QAction*>("NotificationsItem");
        item->trigger();  // off
        w.form->Control().ReportPortFailure("Port 1080 not available");
        item->trigger();  // on again
        w.form->Control().ReportPortFailure("Port 8080 not available");
        QTRY_COMPARE(desktop.server.received.size(), 1);
        QCOMPARE(desktop.server.received[0].summary, QStringLiteral("A service port could not listen"));
        QCOMPARE(desktop.server.received[0].body, QStringLiteral("Port 8080 not available"));
        QCOMPARE(desktop.server.received[0].app, w.form->ApplicationTitle());
        QCOMPARE(w.boxes.Texts(), (QStringList{"Port 1080 not available", "Port 8080 not available"}));
    }

    // Our relay goes away and comes back: the channel's reconnect is told as
    // lost, its login as back, with the relay's name.
    void aRelayThatGoesAndComesBackIsLostThenBack() {
        TestDesktop desktop;
        QVERIFY(desktop.registered);
        tarnwix::test::TempConfigHome home;
        const int port = tarnwix::test::FreePort();
        auto relay = StartRelay(home.Path(), port);
        QVERIFY(relay);
        ServiceHostOptions options;
        options.databasePath = home.Path() + "/registry.db";
        options.hostsPath = home.Path() + "/hosts";
        options.watchNetwork = false;
        options.systemProxy = [](const std::string&) { return std::string(); };
        options.startHookTimes = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        options.channelTimings.reconnectStep = std::chrono::milliseconds(100);
        {
            SettingsStore store(options.databasePath);
            store.OpenKey(SettingsRoot, true);
            store.WriteString(settings::User, "u1@example.org");
            store.WriteInteger(settings::SocksPort, tarnwix::test::FreePort());
            store.WriteInteger(settings::HttpPort, tarnwix::test::FreePort());
            std::string list;
            AppendField(list, 1, EncodeAddress("127.0.0.1"));
            AppendField(list, 2, EncodeInt16(static_cast<std::uint16_t>(port)));
            AppendField(list, 9, "Relay B");
            store.WriteString(settings::Lists, EncodeBase64(list));
            store.WriteInteger(settings::ListsUpdated, 1718);
        }
        RecordingMessageBoxes boxes;
        TServiceHost host(options);
        TForm1 form(host, boxes);
        form.show();
        QVERIFY(form.RunStartHook());
        auto summaries = [&] {
            QStringList s;
            for (const auto& r : desktop.server.received) s << r.summary + " | " + r.body;
            return s;
        };

        // Once the status timer has seen it run (its own tip), the relay goes.
        QTRY_VERIFY(form.TrayTip().startsWith("Tarnlink(v1.5)\nSystem Started\n"));
        relay.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!summaries().isEmpty(), 10000);
        QCOMPARE(summaries().first(), QStringLiteral("Connection to the relay lost | Reconnecting to Relay B..."));
        QTRY_VERIFY(form.TrayTip().contains("Reconnecting to the relay"));
        relay = StartRelay(home.Path(), port);
        QVERIFY(relay);
        QTRY_COMPARE_WITH_TIMEOUT(summaries().size(), 2, 15000);
        QCOMPARE(summaries()[1], QStringLiteral("Connected to the relay again | Relay B"));
        QTRY_VERIFY(form.TrayTip().contains("System Started"));
        ServiceState = ServiceNotStarted;
    }

    void nobodyServesTheNameTheBalloonShowsIt() {
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(TDesktopNotifier::kService));
        QStringList shown;
        TDesktopNotifier notifier(QStringLiteral("Tarnlink"),
                                  [&](const QString& summary, const QString& body) { shown << summary << body; });
        QSignalSpy fellBack(&notifier, &TDesktopNotifier::FellBack);
        notifier.Notify(ServiceEvent::PortNotListening, QStringLiteral("A service port could not listen"),
                        QStringLiteral("port 1080 in use"));
        QTRY_COMPARE(fellBack.size(), 1);
        QCOMPARE(shown, (QStringList{"A service port could not listen", "port 1080 in use"}));
    }

    void theViewMenusSwitchIsStored() {
        tarnwix::gui::test::OfflineWindow w;
        QAction* item = w.form->findChild<QAction*>("NotificationsItem");
        QVERIFY(item->isCheckable());
        QVERIFY(item->isChecked());  // on unless switched off
        QCOMPARE(item->text(), QStringLiteral("Desktop &notifications"));
        item->trigger();
        QVERIFY(!w.form->Control().NotificationsOn());
        SettingsStore store(w.options.databasePath);
        QVERIFY(store.OpenKey(SettingsRoot, false));
        QCOMPARE(store.ReadInteger(settings::Notifications), 0);
        store.CloseKey();
        // The next start reads it.
        w.form.reset();
        w.host = std::make_unique<TServiceHost>(w.options);
        w.form = std::make_unique<TForm1>(*w.host, w.boxes);
        QVERIFY(!w.form->findChild<QAction*>("NotificationsItem")->isChecked());
        QVERIFY(!w.form->Control().NotificationsOn());
    }
};

QTEST_MAIN(DesktopNotifierTest)
#include "DesktopNotifierTest.moc"
