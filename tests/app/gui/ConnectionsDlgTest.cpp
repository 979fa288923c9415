// The connections window: its rows from the monitor's snapshot, sorting that
// survives a refresh, the selected connection closed by its id, and its place
// in the main window (the View menu item, "use as system proxy").
#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <memory>

#include "RecordingMessageBoxes.h"
#include "app/TConnectionsMonitor.h"
#include "app/TServiceHost.h"
#include "app/gui/TConnectionsDlg.h"
#include "app/gui/TConnectionsTable.h"
#include "app/gui/TForm1.h"
#include "common/MessageTable.h"
#include "platform/KdeProxySetting.h"
#include "support/TempConfigHome.h"

using namespace tarnwix;
using namespace tarnwix::gui;
using namespace std::chrono_literals;

namespace {

TConnectionInfo Info(std::uint64_t id, const char* service, const char* target, std::uint64_t sent,
                     std::uint64_t received) {
    TConnectionInfo info;
    info.id = id;
    info.client = "127.0.0.1:" + std::to_string(50000 + id);
    info.localPort = 1080;
    info.service = service;
    info.target = target;
    info.bytesSent = sent;
    info.bytesReceived = received;
    info.started = std::chrono::system_clock::now() - std::chrono::seconds(10 * id);
    return info;
}

}  // namespace

// The path under test runs from m_open through the monitor's Sample to the dialog's Refresh and
// into the table cells. Most checks call Sample and then Refresh by hand, in that order, so
// nothing depends on timers; one test starts the monitor and lets the shown dialog refresh itself.
// The last test leaves m_open aside and opens the dialog from the main window.
class ConnectionsDlgTest : public QObject {
    Q_OBJECT

    std::vector<TConnectionInfo> m_open;
    // Ids handed to the close callback, in call order.
    std::vector<std::uint64_t> m_closed;

    // The first callback copies m_open each time it is called, so a test can change m_open and see
    // the change after the next Sample. It captures this, so the monitor must not outlive the test
    // object.
    std::unique_ptr<TConnectionsMonitor> Monitor() {
        return std::make_unique<TConnectionsMonitor>([this] { return m_open; },
                                                     [](const std::vector<TLocalPorts>& ports) {
                                                         // One answer per port asked for, in the same order.
                                                         // Port 50002 gets an empty program, the case of an
                                                         // owner that was not found; the others are curl with
                                                         // the port number as pid, so id 1 shows pid 50001.
                                                         std::vector<TLocalProgram> programs;
                                                         for (const TLocalPorts& p : ports)
                                                             programs.push_back(p.clientPort == 50002
                                                                                    ? TLocalProgram{}
                                                                                    : TLocalProgram{p.clientPort, "curl"});
                                                         return programs;
                                                     });
    }
    // Reads the displayed text. Row numbers follow the current sort order, not the order in
    // m_open.
    static QString Cell(TConnectionsDlg& dlg, int row, int column) {
        return dlg.Table().index(row, column).data().toString();
    }

private slots:
    void init() {
        ChooseMessageLanguage(LanguageEnglishUS);
        // The amounts sent (1000, 5000, 300) are out of step with the ids, so sorting by them
        // visibly moves rows.
        m_open = {Info(1, "SOCKS", "example.org:443", 1000, 90000), Info(2, "HTTP", "a.example:80", 5000, 100),
                  Info(3, "Mapping", "mail.example:110", 300, 300)};
        // All tests run on the same object, so ids recorded by an earlier one would otherwise
        // remain.
        m_closed.clear();
    }

    void showsTheOpenConnectionsAndTheirPrograms() {
        auto monitor = Monitor();
        TConnectionsDlg dlg(*monitor, [](std::uint64_t) { return true; });
        // The dialog is not shown in this test, so watching is turned on by hand, before the
        // sample whose program names are compared.
        monitor->SetWatching(true);
        monitor->Sample(std::chrono::steady_clock::now(), std::chrono::system_clock::now());
        dlg.Refresh();
        QCOMPARE(dlg.Table().rowCount(), 3);
        QCOMPARE(Cell(dlg, 0, TConnectionsTable::Program), QStringLiteral("curl"));
        QCOMPARE(Cell(dlg, 0, TConnectionsTable::Pid), QStringLiteral("50001"));
        // Id 2 has client port 50002, for which no program is found: the name gets a word and the
        // pid stays blank.
        QCOMPARE(Cell(dlg, 1, TConnectionsTable::Program), QStringLiteral("unknown"));
        QCOMPARE(Cell(dlg, 1, TConnectionsTable::Pid), QString());
        QCOMPARE(Cell(dlg, 2, TConnectionsTable::Service), QStringLiteral("Mapping"));
        QCOMPARE(Cell(dlg, 0, TConnectionsTable::Target), QStringLiteral("example.org:443"));
        // 90000 / 1024 = 87.89, shown with one decimal.
        QCOMPARE(Cell(dlg, 0, TConnectionsTable::Received), QStringLiteral("87.9 KB"));
        // Id 3 was given a start 30 seconds back.
        QCOMPARE(Cell(dlg, 2, TConnectionsTable::Duration), QStringLiteral("0:30"));
        QVERIFY(dlg.findChild<QLabel*>("Totals")->text().startsWith("Connections: 3"));
        for (int c = 0; c < TConnectionsTable::ColumnCount; ++c)
            QVERIFY(!dlg.Table().headerData(c, Qt::Horizontal, Qt::DisplayRole).toString().isEmpty());

        ChooseMessageLanguage(LanguageChinesePRC);
        // A second dialog on the same monitor, built after the language change. No new sample is
        // needed, as Refresh shows the last snapshot, and the close callback can be empty because
        // nothing is closed.
        TConnectionsDlg chinese(*monitor, {});
        chinese.Refresh();
        QCOMPARE(Cell(chinese, 1, TConnectionsTable::Program), QStringLiteral("未知"));
        QCOMPARE(chinese.windowTitle(), QStringLiteral("连接"));
    }

    // A sort the user chose holds across refreshes, and so does the
    // selection; the selected connection is closed by its id.
    void sortsClosesAndKeepsTheSelection() {
        auto monitor = Monitor();
        TConnectionsDlg dlg(*monitor, [this](std::uint64_t id) {
            m_closed.push_back(id);
            return true;
        });
        monitor->Sample(std::chrono::steady_clock::now(), std::chrono::system_clock::now());
        dlg.Refresh();
        auto* view = dlg.findChild<QTableView*>("ConnectionsView");
        auto* close = dlg.findChild<QPushButton*>("CloseConnection");
        // With no row selected there is nothing to close.
        QVERIFY(!close->isEnabled());

        // Moving the header's indicator sorts as a click on the header would: 5000, 1000, 300,
        // which puts id 2 on top and id 3 in row 2.
        view->horizontalHeader()->setSortIndicator(TConnectionsTable::Sent, Qt::DescendingOrder);
        QCOMPARE(Cell(dlg, 0, TConnectionsTable::Target), QStringLiteral("a.example:80"));
        view->selectRow(2);  // the mapping, 300 bytes sent
        QVERIFY(close->isEnabled());

        m_open[2].bytesSent = 9000;  // now the most
        // The later time is passed in, so the second sample lies a second ahead without any
        // waiting.
        monitor->Sample(std::chrono::steady_clock::now() + 1s, std::chrono::system_clock::now());
        dlg.Refresh();
        QCOMPARE(Cell(dlg, 0, TConnectionsTable::Target), QStringLiteral("mail.example:110"));
        // The selected connection moved from row 2 to row 0, and the selection has to move with
        // it; one kept by row number would now point at another connection.
        QCOMPARE(view->selectionModel()->selectedRows().value(0).row(), 0);

        QTest::mouseClick(close, Qt::LeftButton);
        QCOMPARE(m_closed, std::vector<std::uint64_t>{3});
        // m_open still holds three entries and no sample follows the click, so the row leaves
        // because the close callback returned true, not because of a new snapshot.
        QCOMPARE(dlg.Table().rowCount(), 2);
        QVERIFY(!close->isEnabled());
    }

    // Shown, it refreshes itself and asks for programs; hidden, it does neither.
    void refreshesOnlyWhileShown() {
        auto monitor = Monitor();
        TConnectionsDlg dlg(*monitor, {});
        monitor->Start();
        dlg.show();
        // Neither Sample nor Refresh is called here, so the text can appear only through the
        // started monitor and the dialog's own timer. The macro keeps the event loop running,
        // which that timer needs.
        QTRY_COMPARE_WITH_TIMEOUT(Cell(dlg, 0, TConnectionsTable::Program), QStringLiteral("curl"), 5000);
        dlg.hide();
        monitor->Stop();
        QVERIFY(!dlg.findChild<QTimer*>("RefreshTimer")->isActive());
    }

    void theMainWindowOffersItAndTheSystemProxySwitch() {
        // Declared first so that the directory outlives the host and the window that use files in
        // it.
        tarnwix::test::TempConfigHome home;
        ServiceHostOptions options;
        options.databasePath = home.Path() + "/registry.db";
        options.hostsPath = home.Path() + "/hosts";
        options.watchNetwork = false;
        options.systemProxy = [](const std::string&) { return std::string(); };
        const std::string kde = home.Path() + "/kde";
        std::filesystem::create_directories(kde);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the host is built.
        std::ofstream(kde + "/kioslaverc") << "[Proxy Settings]\nProxyType=0\n";
        // Each call builds a new list, whose one setting works on the temporary directory instead
        // of the desktop's real configuration.
        options.desktopProxySettings = [kde] {
            TSystemProxyUse::Settings settings;
            settings.push_back(std::make_unique<TKdeProxySetting>(kde, "-"));
            return settings;
        };
        TServiceHost host(options);
        RecordingMessageBoxes boxes;
        TForm1 form(host, boxes);

        // In the View menu, after the menu's own items.
        QAction* item = form.findChild<QAction*>("ConnectionsItem");
        QVERIFY(item);
        const QList<QAction*> view = form.findChild<QMenu*>("V1")->actions();
        // Also proves that the item is in this menu: a missing one has index -1, which is greater
        // than no other index.
        QVERIFY(view.indexOf(item) > view.indexOf(form.findChild<QAction*>("N6")));
        QCOMPARE(item->text(), QStringLiteral("C&onnections..."));
        item->trigger();
        auto* dlg = form.findChild<TConnectionsDlg*>();
        QVERIFY(dlg && dlg->isVisible());
        // As a child of the window the dialog is destroyed with it, so the test does not delete
        // it.
        QCOMPARE(dlg->parentWidget(), static_cast<QWidget*>(&form));
        dlg->hide();

        // Off by default; stored when switched; nothing is written while the
        // proxies do not listen.
        QVERIFY(!form.SystemProxyOn());
        form.SetSystemProxy(true);
        QVERIFY(form.SystemProxyOn());
        QVERIFY(host.UseAsSystemProxy());
        // Read back while the switch is on. The services were not started in this test, so the
        // file must still hold exactly what was written above.
        std::ifstream in(kde + "/kioslaverc");
        std::stringstream text;
        text << in.rdbuf();
        QCOMPARE(QString::fromStdString(text.str()), QStringLiteral("[Proxy Settings]\nProxyType=0\n"));
        form.SetSystemProxy(false);
        QVERIFY(!form.SystemProxyOn());
        QVERIFY(boxes.boxes.empty());
    }
};

QTEST_MAIN(ConnectionsDlgTest)
#include "ConnectionsDlgTest.moc"
