// tarnwix: the desktop program. The windows' classes build everything; this
// file only wires them in the order of start-up: the language, the service's
// defaults and long-lived objects, the main window (with its single-instance
// check), the first start, then the event loop.
#include <QApplication>

#include "app/MainMenuTexts.h"
#include "app/TServiceHost.h"
#include "app/gui/QtMessageBoxes.h"
#include "app/gui/QtTranslations.h"
#include "app/gui/TForm1.h"
#include "app/gui/TSingleInstance.h"
#include "common/AllocatorTuning.h"
#include "common/MessageTable.h"

using namespace tarnwix;

int main(int argc, char** argv) {
    KeepFreedMemoryForReuse();
    ChooseMessageLanguage(LanguageIdFromLocale());
    QApplication app(argc, argv);
    // The window hides into the notification area; only exit ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    gui::InstallQtTranslations(app);

    TServiceHost host;
    gui::QtMessageBoxes boxes;
    gui::TSingleInstance instance(QString::fromStdString(WindowTitle()));
    gui::TForm1 form(host, boxes, &instance);
    if (form.AnotherInstanceRuns()) return 0;
    QObject::connect(&form, &gui::TForm1::Exited, &app, [] { QCoreApplication::exit(0); });
    form.show();
    form.RunStartHook();
    // Exit during the first start ended its wait; the event loop never runs.
    if (form.Quitting()) return 0;
    return app.exec();
}
