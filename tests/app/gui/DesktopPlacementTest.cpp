// The main window on a real X desktop: Xvfb at 1366x768, a window manager
// that reports the work area (openbox) and a panel at the bottom that
// reserves its space and hosts the notification area (tint2). The window
// sits inside the work area, a long error line leaves it on the screen, and
// when the notification area goes away the close box no longer hides it.
#include <QApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "OfflineWindow.h"
#include "app/Process.h"
#include "app/TServiceHost.h"
#include "app/gui/TForm1.h"
#include "common/MessageTable.h"
#include "support/TempConfigHome.h"

using namespace tarnwix;
using namespace tarnwix::gui;

namespace {

// The X session of the whole test program, made before the application
// connects to its display.
struct DesktopSession {
    DesktopSession() {
        for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/openbox", "/usr/bin/tint2"}) {
            if (!std::filesystem::exists(program)) {
                missing = program;
                return;
            }
        }
        // The window manager and the panel keep their settings in a home of their own.
        ::setenv("HOME", home.Path().c_str(), 1);
        const std::string log = home.Path() + "/";
        xvfb = std::make_unique<tarnwix::test::Process>(
            std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1366x768x24", "-nolisten",
                                     "tcp"},
            std::vector<std::string>{}, log + "xvfb.err");
        std::string display;
        if (!xvfb->ReadLine(display, 20000) || display.empty()) {
            missing = "a display from Xvfb";
            return;
        }
        ::setenv("DISPLAY", (":" + display).c_str(), 1);
        windowManager =
            std::make_unique<tarnwix::test::Process>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
                                                     std::vector<std::string>{}, log + "openbox.err");
        panel = std::make_unique<tarnwix::test::Process>(std::vector<std::string>{"/usr/bin/tint2"},
                                                         std::vector<std::string>{}, log + "tint2.err");
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    ~DesktopSession() {
        panel.reset();
        windowManager.reset();
        xvfb.reset();
    }

    tarnwix::test::TempConfigHome home;
    std::string missing;  // what is not installed; empty when the session runs
    std::unique_ptr<tarnwix::test::Process> xvfb, windowManager, panel;
};

DesktopSession* g_session = nullptr;

}  // namespace

class DesktopPlacementTest : public QObject {
    Q_OBJECT

    using Window = tarnwix::gui::test::OfflineWindow;

    static bool Inside(const QRect& area, const QRect& frame) { return area.contains(frame); }

private slots:
    void initTestCase() {
        if (!g_session->missing.empty())
            QSKIP(qPrintable("not installed: " + QString::fromStdString(g_session->missing)));
        ChooseMessageLanguage(LanguageEnglishUS);
        // The panel's reserved space reaches the work area.
        QScreen* screen = QGuiApplication::primaryScreen();
        QTRY_VERIFY_WITH_TIMEOUT(screen->availableGeometry().height() < screen->geometry().height(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 20000);
    }

    void theWindowSitsInTheWorkAreasCorner() {
        Window w;
        TForm1& form = *w.form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        const QRect area = form.screen()->availableGeometry();
        QTRY_VERIFY2_WITH_TIMEOUT(Inside(area, form.frameGeometry()),
                                  qPrintable(QStringLiteral("frame %1,%2 %3x%4 outside the work area %5,%6 %7x%8")
                                                 .arg(form.frameGeometry().x())
                                                 .arg(form.frameGeometry().y())
                                                 .arg(form.frameGeometry().width())
                                                 .arg(form.frameGeometry().height())
                                                 .arg(area.x())
                                                 .arg(area.y())
                                                 .arg(area.width())
                                                 .arg(area.height())),
                                  5000);
        // Near its bottom-right corner.
        QVERIFY(form.frameGeometry().right() > area.right() - 40);
        QVERIFY(form.frameGeometry().bottom() > area.bottom() - 60);
    }

    void aLongErrorLineLeavesTheWindowOnTheScreen() {
        Window w;
        TForm1& form = *w.form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QTest::qWait(300);
        const int width = form.width();
        form.SetStatusText("12:00:00 [TClientChannel] " + std::string(40, 'x') +
                           " a very long error line of the relay connection that goes on and on (10061)");
        QTest::qWait(300);
        QCOMPARE(form.width(), width);
        const QRect area = form.screen()->availableGeometry();
        QVERIFY(Inside(area, form.frameGeometry()));
    }

    // The notification area goes away while the program runs: the close box
    // then minimises into the task bar instead of hiding the window for good.
    void theCloseBoxLooksForTheNotificationAreaAgain() {
        Window w;
        TForm1& form = *w.form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // Past the start's look at the desktop: its answer may not be kept.
        QTest::qWait(TForm1::kTrayDecisionDelayMs + 200);
        QVERIFY(!form.close());
        QTRY_VERIFY(!form.isVisible());
        form.TrayClick(true);
        QVERIFY(QTest::qWaitForWindowExposed(&form));

        g_session->panel->Signal(SIGTERM);
        g_session->panel->Wait(5000);
        QTRY_VERIFY_WITH_TIMEOUT(!QSystemTrayIcon::isSystemTrayAvailable(), 5000);
        QVERIFY(!form.close());
        // Minimised into the task bar (the window manager's part of that is
        // its own affair), never hidden.
        QVERIFY(form.Minimised());
        QTest::qWait(500);
        QVERIFY(form.isVisible());
    }
};

int main(int argc, char** argv) {
    DesktopSession session;
    g_session = &session;
    // Without the programs the test says so and skips (on Qt's offscreen platform).
    if (!session.missing.empty()) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    DesktopPlacementTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "DesktopPlacementTest.moc"
