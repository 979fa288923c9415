// The failure states as the user meets them: a long error line in the main
// window, a refused password (the box, then the account dialog asking for
// it), a password whose keyring is locked, and a desktop without a
// notification area. And the windows at a large font (a desktop at 144 dpi
// without scaling), where no caption may be cut.
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTabWidget>
#include <QTimer>

#include "OfflineWindow.h"
#include "RecordingMessageBoxes.h"
#include "ShotTable.h"
#include "app/TAccountSettings.h"
#include "app/TServiceControl.h"
#include "app/TransferRate.h"
#include "app/gui/DialogSupport.h"
#include "app/gui/TAccountDlg.h"
#include "app/gui/TMapDlg.h"
#include "app/gui/TSelectDlg.h"
#include "common/MessageTable.h"
#include "common/ProcessValues.h"
#include "common/TextHelpers.h"
#include "platform/ProtectedSecret.h"
#include "platform/SettingsIndex.h"
#include "platform/SettingsStore.h"
#include "proxy/DataPlane.h"
#include "support/TempConfigHome.h"

namespace tarnwix::gui::shots {
namespace {

using Window = tarnwix::gui::test::OfflineWindow;

QImage Box(QMessageBox::Icon icon, const QString& text, QWidget* owner = nullptr) {
    QMessageBox box(icon, ApplicationTitle(), text, QMessageBox::Ok, owner);
    return GrabWindow(box);
}

void RestTheTimer(Window& w) {
    if (auto* timer = w.form->findChild<QTimer*>(QStringLiteral("Timer1"))) timer->stop();
}

QImage LongErrorLine() {
    Window w;
    RestTheTimer(w);
    w.form->SetStatusValues(
        {"", "", FormatByteCount(0), FormatByteCount(0), "3", MessageText(5) + ": 0", FormatRate(0), FormatRate(0)});
    w.form->SetStatusText(
        "03:12:45[HTTP]Connect failure: the relay 127.0.0.2:443 did not answer in time "
        "(Connection timed out) (10060)");
    return GrabWindow(*w.form);
}

QImage RefusedPasswordBox() {
    return Box(QMessageBox::Critical,
               QString::fromStdString(TServiceControl::RefusalText("Account or password incorrect")));
}

// The account dialog as the refusal or the locked keyring leaves it: the
// account kept, the password field empty and ready.
QImage AccountDialogAskingForThePassword(bool sealedAway) {
    tarnwix::test::TempConfigHome home;
    {
        SettingsStore store;
        store.OpenKey(SettingsRoot, true);
        store.WriteString(settings::User, "you@example.org");
        // Sealed with a key that is not at hand: the keyring is locked.
        if (sealedAway) store.WriteString(settings::Password, StoredPasswordText("pw", home.Path() + "/away.key"));
    }
    TDataPlane plane;
    TAccountSettings settings(plane.Channel());
    RecordingMessageBoxes boxes;
    TAccountDlg dialog(settings, boxes);
    dialog.show();
    dialog.findChild<QLineEdit*>(QStringLiteral("Pwd"))->setFocus();
    return GrabWindow(dialog);
}

QImage KeyringLockedBox() {
    return Box(QMessageBox::Critical, QString::fromStdString(TAccountSettings::SealedAwayText()));
}

// The notice that the window shows once when the desktop has no
// notification area (the offscreen desktop has none).
QImage NoTrayNotice() {
    Window w;
    RestTheTimer(w);
    if (!WaitFor([&] { return !w.boxes.boxes.empty(); }, TForm1::kTrayDecisionDelayMs + 2000)) return {};
    const RecordingMessageBoxes::Box& shown = w.boxes.boxes.back();
    QMessageBox box(QMessageBox::Information, shown.caption, shown.text, QMessageBox::Ok, w.form.get());
    return GrabWindow(box);
}

// Renders with the application's font half as large again.
QImage AtLargeFont(const std::function<QImage()>& render) {
    const QFont normal = QApplication::font();
    QFont large = normal;
    large.setPointSizeF(normal.pointSizeF() * 1.5);
    QApplication::setFont(large);
    QImage image = render();
    QApplication::setFont(normal);
    return image;
}

// One of the main window's dialogs at the large font, on page `page`.
template <class Dialog>
QImage DialogOfTheWindow(int page) {
    Window w;
    RestTheTimer(w);
    auto* dialog = w.form->findChild<Dialog*>();
    if (!dialog) return {};
    if (auto* pages = dialog->template findChild<QTabWidget*>()) pages->setCurrentIndex(page);
    return GrabWindow(*dialog);
}

TShotRegistration longError({QStringLiteral("failure-long-error-line"), true, LongErrorLine});
TShotRegistration refusedBox({QStringLiteral("failure-wrong-password-1-box"), true, RefusedPasswordBox});
TShotRegistration refusedDialog({QStringLiteral("failure-wrong-password-2-dialog"), true,
                                 [] { return AccountDialogAskingForThePassword(false); }});
TShotRegistration lockedBox({QStringLiteral("failure-keyring-locked-1-box"), true, KeyringLockedBox});
TShotRegistration lockedDialog({QStringLiteral("failure-keyring-locked-2-dialog"), true,
                                [] { return AccountDialogAskingForThePassword(true); }});
TShotRegistration noTray({QStringLiteral("failure-no-tray-notice"), true, NoTrayNotice});
TShotRegistration largeMain({QStringLiteral("large-font-main-window"), true, [] {
                                 return AtLargeFont([] {
                                     Window w;
                                     RestTheTimer(w);
                                     // As the first tick leaves the panels.
                                     w.form->SetStatusValues({"", "", FormatByteCount(0), FormatByteCount(0), "0",
                                                              MessageText(5) + ": 0", FormatRate(0), FormatRate(0)});
                                     w.form->SetStatusText(MessageText(47) + " " + MessageText(48) + "," +
                                                           MessageText(4) + ":1080,8080");
                                     return GrabWindow(*w.form);
                                 });
                             }});
TShotRegistration largeAccount({QStringLiteral("large-font-account-dialog"), true,
                                [] { return AtLargeFont([] { return DialogOfTheWindow<TAccountDlg>(0); }); }});
TShotRegistration largeProxy({QStringLiteral("large-font-comm-settings-1-proxy"), true,
                              [] { return AtLargeFont([] { return DialogOfTheWindow<TSelectDlg>(0); }); }});
TShotRegistration largeRelays({QStringLiteral("large-font-comm-settings-2-relays"), true,
                               [] { return AtLargeFont([] { return DialogOfTheWindow<TSelectDlg>(1); }); }});
TShotRegistration largePorts({QStringLiteral("large-font-service-settings-1-ports"), true,
                              [] { return AtLargeFont([] { return DialogOfTheWindow<TMapDlg>(0); }); }});
TShotRegistration largeMapping({QStringLiteral("large-font-service-settings-2-mapping"), true,
                                [] { return AtLargeFont([] { return DialogOfTheWindow<TMapDlg>(1); }); }});

}  // namespace
}  // namespace tarnwix::gui::shots
