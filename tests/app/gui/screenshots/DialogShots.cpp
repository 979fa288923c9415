// The settings dialogs, each page, with typical values typed in (nothing is
// stored outside a temporary settings directory), the way-to-the-relay test's
// lines after a run, and the proxy log-in prompt.
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include "RecordingMessageBoxes.h"
#include "ShotTable.h"
#include "app/TAccountSettings.h"
#include "app/gui/TAccountDlg.h"
#include "app/gui/TMapDlg.h"
#include "app/gui/TProxyLoginDlg.h"
#include "app/gui/TSelectDlg.h"
#include "channel/CommSettings.h"
#include "common/Defaults.h"
#include "proxy/TServiceSettings.h"
#include "proxy/DataPlane.h"
#include "support/FreePort.h"
#include "support/TempConfigHome.h"

namespace tarnwix::gui::shots {
namespace {

// Looks for a line edit of that object name first and falls back to a combo box, whose edit text
// is set without choosing an entry. The name must belong to one of the two, as the fallback uses
// its result directly.
void Type(QWidget& dialog, const char* name, const QString& text) {
    if (auto* edit = dialog.findChild<QLineEdit*>(name)) edit->setText(text);
    else dialog.findChild<QComboBox*>(name)->setEditText(text);
}

// The temporary settings home comes first, so it is in place before the settings object is built
// and is removed only after the dialog and settings are gone.
QImage AccountDialog() {
    test::TempConfigHome home;
    TDataPlane plane;
    TAccountSettings settings(plane.Channel());
    RecordingMessageBoxes boxes;
    TAccountDlg dialog(settings, boxes);
    Type(dialog, "User", QStringLiteral("you@example.org"));
    Type(dialog, "Pwd", QStringLiteral("secret"));
    return GrabWindow(dialog);
}

// The communication settings with a manual proxy typed in, on page `page`.
QImage CommSettings(int page) {
    // The order matters: the temporary home, then the defaults, then Load(), and only then the
    // dialog, which is built on the loaded settings.
    test::TempConfigHome home;
    InstallDefaults();
    TCommSettings settings({}, [](const std::string&) { return std::string(); });
    settings.Load();
    RecordingMessageBoxes boxes;
    TSelectDlg dialog(settings, boxes);
    // click() acts as a user's click and emits the signals that go with it, so the dialog reacts
    // to the manual choice before the proxy fields are filled.
    dialog.findChild<QRadioButton*>("HttpManual")->click();
    Type(dialog, "HttpServer", QStringLiteral("10.1.2.3"));
    Type(dialog, "HttpPort", QStringLiteral("8000"));
    Type(dialog, "HttpUser", QStringLiteral("bob"));
    Type(dialog, "HttpPwd", QStringLiteral("secret"));
    // Pages count from 0, while the shot names count from 1: page 0 is "comm-settings-1-proxy" and
    // page 1 is "comm-settings-2-relays".
    dialog.findChild<QTabWidget*>("PageControl1")->setCurrentIndex(page);
    return GrabWindow(dialog);
}

// The lines of a way test whose proxy refuses the connection.
QImage WayTest() {
    test::TempConfigHome home;
    InstallDefaults();
    TCommSettings settings({}, [](const std::string&) { return std::string(); });
    settings.Load();
    RecordingMessageBoxes boxes;
    TSelectDlg dialog(settings, boxes);
    dialog.show();
    dialog.findChild<QRadioButton*>("HttpManual")->click();
    Type(dialog, "HttpServer", QStringLiteral("127.0.0.1"));
    // A free port on loopback has no listener, so the connection is refused at once and the run
    // needs no outside network.
    Type(dialog, "HttpPort", QString::number(test::FreePort()));
    auto* button = dialog.findChild<QPushButton*>("PathTestBtn");
    button->click();
    // The button being enabled again marks the end of the run. This relies on the click having
    // disabled it already, since an enabled button would end the wait immediately. After 20
    // seconds without an end, an empty image is returned.
    if (!WaitFor([button] { return button->isEnabled(); }, 20000)) return {};
    // The lines appear in a dialog of their own, found by name below the settings dialog; if it is
    // not there, the result is an empty image too.
    auto* view = dialog.findChild<QDialog*>("PathTestView");
    return view ? GrabWindow(*view) : QImage();
}

// The service settings with a mapping typed in, on page `page`.
QImage ServiceSettings(int page) {
    test::TempConfigHome home;
    TDataPlane plane;
    // The hosts path points into the temporary home, so the machine's own hosts file is not the
    // one given to the settings.
    TServiceSettings settings(plane.Server(), "", home.Path() + "/hosts");
    RecordingMessageBoxes boxes;
    TMapDlg dialog(settings, boxes);
    Type(dialog, "Host", QStringLiteral("mail.example.com"));
    dialog.findChild<QComboBox*>("Port")->setCurrentIndex(0);
    dialog.findChild<QTabWidget*>("PageControl1")->setCurrentIndex(page);
    return GrabWindow(dialog);
}

QImage ProxyLogin() {
    TProxyLoginDlg dialog(QStringLiteral("proxy.example.org:3128"));
    Type(dialog, "User", QStringLiteral("bob"));
    return GrabWindow(dialog);
}

// These objects register their shots from their constructors, before main runs and in the order
// written here. Functions without a parameter are passed directly; those that take a page are
// wrapped in a lambda that fixes its number.
TShotRegistration account({QStringLiteral("account-dialog"), true, AccountDialog});
TShotRegistration commProxy({QStringLiteral("comm-settings-1-proxy"), true, [] { return CommSettings(0); }});
TShotRegistration commRelays({QStringLiteral("comm-settings-2-relays"), true, [] { return CommSettings(1); }});
TShotRegistration wayTest({QStringLiteral("comm-settings-way-test"), true, WayTest});
TShotRegistration servicePorts({QStringLiteral("service-settings-1-ports"), true, [] { return ServiceSettings(0); }});
TShotRegistration serviceMapping({QStringLiteral("service-settings-2-mapping"), true,
                                  [] { return ServiceSettings(1); }});
TShotRegistration proxyLogin({QStringLiteral("proxy-login"), true, ProxyLogin});

}  // namespace
}  // namespace tarnwix::gui::shots
