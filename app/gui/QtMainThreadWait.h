// The main thread's wait in the desktop program: a nested event loop that
// runs until the awaited condition holds or the time is up, so the window,
// its timer, the notification icon and the menus keep working meanwhile.
// Waits may nest (a restart from the menu during the first start's wait):
// each looks at its own condition when woken.
#pragma once

#include <QObject>

#include "app/IMainThreadWait.h"

namespace tarnwix::gui {

class QtMainThreadWait final : public QObject, public IMainThreadWait {
    Q_OBJECT
public:
    // Lives on the GUI thread; WaitUntil is called there.
    explicit QtMainThreadWait(QObject* parent = nullptr);

    void WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) override;
    // Any thread: queued to the GUI thread, where every running wait looks
    // at its condition again.
    void Wake() override;

signals:
    void Woken();
};

}  // namespace tarnwix::gui
