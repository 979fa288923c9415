// The main window, stopped and running, each of its menus, the notification
// icon's menu and the About box. The window runs on settings of its own in a
// temporary folder; it is shown the way the service control shows it, through
// its IServiceView face, with the status timer resting so that nothing
// changes while it is grabbed.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "AnnouncementServer.h"
#include "RecordingMessageBoxes.h"
#include "ShotTable.h"
#include "app/TServiceHost.h"
#include "app/TransferRate.h"
#include "app/gui/TAdPanel.h"
#include "app/gui/TForm1.h"
#include "common/MessageTable.h"
#include "common/ProcessValues.h"
#include "common/TextHelpers.h"

namespace tarnwix::gui::shots {
namespace {

std::string M(int entry) { return MessageText(entry); }

// One main window with an empty store of its own.
struct TShotForm1 {
    TShotForm1() {
        ServiceHostOptions options;
        options.databasePath = dir.filePath(QStringLiteral("registry.db")).toStdString();
        options.hostsPath = dir.filePath(QStringLiteral("hosts")).toStdString();
        options.systemProxy = [](const std::string&) { return std::string(); };
        host = std::make_unique<TServiceHost>(options);
        form = std::make_unique<TForm1>(*host, boxes);
        if (auto* timer = form->findChild<QTimer*>(QStringLiteral("Timer1"))) timer->stop();
    }
    ~TShotForm1() {
        form.reset();
        host.reset();
    }

    void ShowStopped() {
        ServiceState = ServiceStopped;
        form->SetIcon(IconState::Stopped);
        form->SetStatusValues(
            {"", "", FormatByteCount(0), FormatByteCount(0), "0", M(5) + ": 0", FormatRate(0), FormatRate(0)});
        form->SetStatusText(M(47) + " " + M(51) + ".");
    }
    void ShowRunning() {
        form->SetIcon(IconState::Running);
        form->SetStatusValues({"www.example.org", "443", FormatByteCount(1843200), FormatByteCount(23592960), "0",
                               M(5) + ": 3", FormatRate(12800), FormatRate(1468006)});
        form->SetStatusText(M(47) + " " + M(48) + "," + M(4) + ":1080,8080");
        form->SetRestartEnabled(true);
    }
    // The announcement panel with the sample page; false when it did not load.
    bool ShowAnnouncement(const TAnnouncementServer& server) {
        auto* panel = form->findChild<TAdPanel*>();
        if (!panel) return false;
        bool complete = false;
        QObject::connect(panel, &TAdPanel::DocumentComplete, [&] { complete = true; });
        form->ShowAnnouncement(server.PageAddress().toStdString());
        return WaitFor([&] { return complete; });
    }
    QMenu& Menu(const char* name) { return *form->findChild<QMenu*>(QString::fromLatin1(name)); }

    QTemporaryDir dir;
    RecordingMessageBoxes boxes;
    std::unique_ptr<TServiceHost> host;
    std::unique_ptr<TForm1> form;
};

QImage MainWindowStopped() {
    TShotForm1 window;
    window.ShowStopped();
    return GrabWindow(*window.form);
}

QImage MainWindowRunning() {
    TAnnouncementServer server;
    TShotForm1 window;
    window.ShowRunning();
    if (!window.ShowAnnouncement(server)) return {};
    return GrabWindow(*window.form);
}

QImage MainMenu(const char* name) {
    TShotForm1 window;
    window.ShowRunning();
    QMenu& menu = window.Menu(name);
    return GrabWithMenu(*window.form, menu, MenuBarDropPoint(*window.form, menu));
}

QImage TrayMenu() {
    TShotForm1 window;
    QMenu& menu = window.Menu("PopMenu");
    menu.ensurePolished();
    menu.adjustSize();
    return menu.grab().toImage();
}

// The box exactly as the program's message boxes build it.
QImage AboutBox() {
    TShotForm1 window;
    window.form->findChild<QAction*>(QStringLiteral("A1"))->trigger();
    if (window.boxes.boxes.empty()) return {};
    const RecordingMessageBoxes::Box& shown = window.boxes.boxes.back();
    QMessageBox box(QMessageBox::Information, shown.caption, shown.text, QMessageBox::Ok, window.form.get());
    return GrabWindow(box);
}

TShotRegistration stopped({QStringLiteral("main-window-stopped"), true, MainWindowStopped});
// The running window is the program's picture (the desktop metadata names it).
TShotRegistration running({QStringLiteral("main-window"), true, MainWindowRunning});
TShotRegistration systemMenu({QStringLiteral("main-menu-1-system"), true, [] { return MainMenu("N1"); }});
TShotRegistration viewMenu({QStringLiteral("main-menu-2-view"), true, [] { return MainMenu("V1"); }});
TShotRegistration optionsMenu({QStringLiteral("main-menu-3-options"), true, [] { return MainMenu("O2"); }});
TShotRegistration helpMenu({QStringLiteral("main-menu-4-help"), true, [] { return MainMenu("H1"); }});
TShotRegistration trayMenu({QStringLiteral("tray-menu"), true, TrayMenu});
TShotRegistration about({QStringLiteral("about-box"), true, AboutBox});

}  // namespace
}  // namespace tarnwix::gui::shots
