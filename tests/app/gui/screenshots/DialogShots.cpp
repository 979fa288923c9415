// The dialogs, every page of each: account, communication settings and
// service settings as the main window creates them (on an empty store), and
// the proxy log-in prompt.
#include <QApplication>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "RecordingMessageBoxes.h"
#include "ShotTable.h"
#include "app/TServiceHost.h"
#include "app/gui/TAccountDlg.h"
#include "app/gui/TForm1.h"
#include "app/gui/TMapDlg.h"
#include "app/gui/TProxyLoginDlg.h"
#include "app/gui/TSelectDlg.h"

namespace tarnwix::gui::shots {
namespace {

// Page `page` of the dialog of type T that the main window created.
template <class T>
QImage DialogPage(int page) {
    QTemporaryDir dir;
    ServiceHostOptions options;
    options.databasePath = dir.filePath(QStringLiteral("registry.db")).toStdString();
    options.hostsPath = dir.filePath(QStringLiteral("hosts")).toStdString();
    options.systemProxy = [](const std::string&) { return std::string(); };
    TServiceHost host(options);
    RecordingMessageBoxes boxes;
    QImage image;
    {
        TForm1 form(host, boxes);
        if (auto* timer = form.findChild<QTimer*>(QStringLiteral("Timer1"))) timer->stop();
        for (QWidget* window : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<T*>(window);
            if (!dialog) continue;
            if (auto* pages = dialog->template findChild<QTabWidget*>(QStringLiteral("PageControl1"))) {
                if (page >= pages->count()) return {};
                pages->setCurrentIndex(page);
            }
            image = GrabWindow(*dialog);
            dialog->hide();
            break;
        }
    }
    return image;
}

QImage ProxyLogin() {
    TProxyLoginDlg dialog(QStringLiteral("proxy.example.org:3128"));
    return GrabWindow(dialog);
}

TShotRegistration account({QStringLiteral("account-dialog"), true, [] { return DialogPage<TAccountDlg>(0); }});
TShotRegistration select1({QStringLiteral("communication-dialog-1"), true, [] { return DialogPage<TSelectDlg>(0); }});
TShotRegistration select2({QStringLiteral("communication-dialog-2"), true, [] { return DialogPage<TSelectDlg>(1); }});
TShotRegistration map1({QStringLiteral("service-dialog-1"), true, [] { return DialogPage<TMapDlg>(0); }});
TShotRegistration map2({QStringLiteral("service-dialog-2"), true, [] { return DialogPage<TMapDlg>(1); }});
TShotRegistration proxyLogin({QStringLiteral("proxy-login-dialog"), true, ProxyLogin});

}  // namespace
}  // namespace tarnwix::gui::shots
