// tarnwix: the desktop program. The windows' classes build everything; this
// file only wires them in the order of start-up: the language, the service's
// defaults and long-lived objects, the main window (with its single-instance
// check), the first start, then the event loop.
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "app/TServiceHost.h"
#include "app/gui/HostsPromptThread.h"
#include "app/gui/QtMessageBoxes.h"
#include "app/gui/QtTranslations.h"
#include "app/gui/TForm1.h"
#include "app/gui/TSingleInstance.h"
#include "app/gui/TStopSignals.h"
#include "common/AllocatorTuning.h"
#include "common/MessageTable.h"
#include "platform/PrivilegedHostsHelper.h"
#include "proxy/HostsFile.h"

using namespace tarnwix;

namespace {

constexpr const char* kUsage =
    "Usage: tarnwix [--help]\n"
    "The Tarnwix desktop program: SOCKS and HTTP proxy services on this machine whose\n"
    "connections travel through the relay; it lives in the notification area.\n"
    "Qt's own options (such as -platform NAME) are understood. See tarnwix(1).\n";

}  // namespace

int main(int argc, char** argv) {
    // Answered before any window or display is needed.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    KeepFreedMemoryForReuse();
    ChooseMessageLanguage(LanguageIdFromLocale());
    QApplication app(argc, argv);
    // The desktop entry and icon share the application's id (taskbars match
    // the window to the entry by it).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.brindlecom.Tarnwix"));
    // The window hides into the notification area; only exit ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    gui::InstallQtTranslations(app);

    // A hosts file the user may not write is written through the installed
    // helper, after an administrator's password.
    // Its prompt never holds up the windows.
    SetHostsEscalation(gui::OffGuiThread(RunPrivilegedHostsHelper));
    TServiceHost host;
    gui::QtMessageBoxes boxes;
    gui::TSingleInstance instance(QStringLiteral("tarnwix"));
    gui::TForm1 form(host, boxes, &instance);
    if (form.AnotherInstanceRuns()) return 0;
    QObject::connect(&form, &gui::TForm1::Exited, &app, [] { QCoreApplication::exit(0); });
    // A logout's SIGTERM, or the toolkit quitting by itself, ends the program
    // in order too: without questions, and without a password prompt that
    // nobody would see.
    gui::TStopSignals stopSignals;
    QObject::connect(&stopSignals, &gui::TStopSignals::StopRequested, &form, [&form] { form.ExitUnattended(); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &form, [&form] { form.ExitUnattended(); });
    form.show();
    form.RunStartHook();
    // Exit during the first start ended its wait; the event loop never runs.
    if (form.Quitting()) return 0;
    return app.exec();
}
