#include "app/gui/QtMainThreadWait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <limits>

namespace tarnwix::gui {

QtMainThreadWait::QtMainThreadWait(QObject* parent) : QObject(parent) {}

void QtMainThreadWait::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    if (done()) return;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    // A limit beyond what a timer holds waits for the condition alone.
    const bool limited = limit.count() < std::numeric_limits<int>::max();
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(this, &QtMainThreadWait::Woken, &loop, [&] {
        if (done()) loop.quit();
    });
    if (limited) deadline.start(limit);
    // The condition is asked on this thread before the loop runs; a wake
    // after that is queued to this thread and reaches the loop.
    loop.exec();
}

void QtMainThreadWait::Wake() { QMetaObject::invokeMethod(this, &QtMainThreadWait::Woken, Qt::QueuedConnection); }

}  // namespace tarnwix::gui
