#include "ShotTable.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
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

namespace {

QStringList& Gaps() {
    static QStringList gaps;
    return gaps;
}

// Qt's own parts of a composite control (a tab widget's tab bar, a combo
// box's line edit, a scroll area's viewport, a message box's standard
// buttons) are named by Qt ("qt_...") or
// not at all; the control that holds them carries the name.
bool PartOfQtControl(const QWidget& widget) {
    const QWidget* parent = widget.parentWidget();
    return widget.objectName().startsWith(QLatin1String("qt_")) ||
           (parent && parent->objectName().startsWith(QLatin1String("qt_"))) ||
           (widget.objectName().isEmpty() && widget.parentWidget() &&
            (qobject_cast<QComboBox*>(widget.parentWidget()) || qobject_cast<QAbstractScrollArea*>(widget.parentWidget()) ||
             qobject_cast<QAbstractSpinBox*>(widget.parentWidget())));
}

// Edits, combo boxes, lists and panels carry a name of their own (what the
// label beside them says, or what the panel shows); Qt would otherwise read
// out whatever they happen to hold.
bool NeedsOwnName(const QWidget& widget) {
    return qobject_cast<const QLineEdit*>(&widget) || qobject_cast<const QComboBox*>(&widget) ||
           qobject_cast<const QAbstractSpinBox*>(&widget) || qobject_cast<const QAbstractScrollArea*>(&widget) ||
           widget.objectName().contains(QLatin1String("Panel"));
}

void NoteGaps(QWidget& window) {
    const QList<QWidget*> children = window.findChildren<QWidget*>();
    for (QWidget* widget : children) {
        if (!widget->isVisible() || PartOfQtControl(*widget)) continue;
        const bool ownName = NeedsOwnName(*widget);
        // A control whose focus goes to another (a tab widget's to its tab
        // bar) is read out as that one.
        if (!ownName && (widget->focusPolicy() == Qt::NoFocus || widget->focusProxy())) continue;
        QString name = widget->accessibleName();
        if (!ownName) {
            QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
            name = accessible ? accessible->text(QAccessible::Name) : QString();
        }
        // A label reads out its own text, which may be empty (a value not
        // known yet); it needs no name of its own.
        const bool named = qobject_cast<QLabel*>(widget) || !name.trimmed().isEmpty();
        if (!widget->objectName().isEmpty() && named) continue;
        const QString line = QStringLiteral("%1: %2 '%3'%4")
                                 .arg(window.objectName().isEmpty() ? QString::fromLatin1(window.metaObject()->className())
                                                                    : window.objectName(),
                                      QString::fromLatin1(widget->metaObject()->className()), widget->objectName(),
                                      named ? QStringLiteral(" has no object name") : QStringLiteral(" has no accessible name"));
        if (!Gaps().contains(line)) Gaps().append(line);
    }
}

}  // namespace

const QStringList& AccessibilityGaps() { return Gaps(); }

QImage GrabWindow(QWidget& window) {
    window.show();
    // Two rounds of events: the show, then the layout it starts.
    for (int i = 0; i < 2; ++i) QCoreApplication::processEvents();
    NoteGaps(window);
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
