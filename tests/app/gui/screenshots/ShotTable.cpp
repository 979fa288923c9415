#include "ShotTable.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QThread>

#include "common/MessageTable.h"

namespace tarnwix::gui::shots {

std::vector<TShot>& ShotTable() {
    static std::vector<TShot> table;
    return table;
}

int ShotLanguage() { return MessageLanguage(); }

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

QImage GrabWindow(QWidget& window) {
    window.show();
    // Two rounds of events: the show, then the layout it starts.
    for (int i = 0; i < 2; ++i) QCoreApplication::processEvents();
    return window.grab().toImage();
}

QPoint MenuBarDropPoint(QWidget& window, QMenu& menu) {
    auto* main = qobject_cast<QMainWindow*>(&window);
    if (!main || !main->menuBar()) return {};
    QMenuBar* bar = main->menuBar();
    const QRect item = bar->actionGeometry(menu.menuAction());
    return bar->mapTo(&window, item.bottomLeft());
}

QImage GrabWithMenu(QWidget& window, QMenu& menu, QPoint menuTopLeft) {
    const QImage base = GrabWindow(window);
    menu.ensurePolished();
    menu.adjustSize();
    const QImage popup = menu.grab().toImage();
    const QRect windowArea(QPoint(0, 0), base.size());
    const QRect menuArea(menuTopLeft, popup.size());
    const QRect all = windowArea.united(menuArea);
    QImage canvas(all.size(), QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.drawImage(windowArea.topLeft() - all.topLeft(), base);
    painter.drawImage(menuArea.topLeft() - all.topLeft(), popup);
    // The frame a desktop would give the menu.
    painter.setPen(QColor(0, 0, 0, 90));
    painter.drawRect(menuArea.translated(-all.topLeft()).adjusted(0, 0, -1, -1));
    return canvas;
}

}  // namespace tarnwix::gui::shots
