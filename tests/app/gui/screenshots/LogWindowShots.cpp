// The error log window with lines of a day's failures, and the notification
// icon's tip as the status timer writes it while the service runs and while
// it reconnects.
#include <QAction>
#include <QLabel>
#include <QTimer>
#include <QToolTip>

#include "OfflineWindow.h"
#include "ShotTable.h"
#include "app/ServiceEvents.h"
#include "app/TransferRate.h"
#include "app/gui/TLogWindow.h"
#include "common/ErrorLog.h"
#include "common/ProcessValues.h"

namespace tarnwix::gui::shots {
namespace {

using Window = tarnwix::gui::test::OfflineWindow;

class TChannelConn : public TObject {};
class TSocksIntf : public TObject {};

QImage LogWindow() {
    ClearErrorLog();
    const TChannelConn channel;
    const TSocksIntf socks;
    FormatErrorText(&channel, code::ConnectTimeout, "");
    FormatErrorText(&socks, 10061, "Connect to 192.0.2.10:443");
    FormatErrorText(&channel, 0, "The relay did not answer the connection test: reconnecting");
    FormatErrorText(nullptr, 10048, "Port 1080 in use");
    Window w;
    if (auto* timer = w.form->findChild<QTimer*>(QStringLiteral("Timer1"))) timer->stop();
    w.form->findChild<QAction*>(QStringLiteral("N6"))->trigger();
    QImage image = GrabWindow(*w.form->LogWindow());
    ClearErrorLog();
    return image;
}

// The tip drawn as the desktop shows a tool tip.
QImage Tip(const TrayTipValues& values) {
    QLabel tip(QString::fromStdString(TrayTipText(values)));
    tip.setObjectName(QStringLiteral("TrayTip"));
    tip.setPalette(QToolTip::palette());
    tip.setAutoFillBackground(true);
    tip.setMargin(6);
    tip.setFrameStyle(QFrame::Box);
    return GrabWindow(tip);
}

TShotRegistration log({QStringLiteral("log-window"), true, LogWindow});
TShotRegistration tipRunning(
    {QStringLiteral("tray-tip-1-running"), true, [] {
         return Tip({ServiceRunning, false, "Relay B", 3, FormatRate(12800), FormatRate(1468006)});
     }});
TShotRegistration tipReconnecting({QStringLiteral("tray-tip-2-reconnecting"), true, [] {
                                       return Tip({ServiceStarting, true, "Relay B", 0, FormatRate(0), FormatRate(0)});
                                   }});

}  // namespace
}  // namespace tarnwix::gui::shots
