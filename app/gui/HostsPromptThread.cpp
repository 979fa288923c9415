/*
 * Wraps an escalation so that a call on the GUI thread goes through RunOffGuiThread and still
 * returns its result to the caller.
 */
#include "app/gui/HostsPromptThread.h"

#include <QApplication>
#include <QThread>

#include "app/gui/DialogSupport.h"

namespace tarnwix::gui {

HostsEscalation OffGuiThread(HostsEscalation escalation) {
    return [escalation = std::move(escalation)](const std::string& path, const std::string& host, bool enable) {
        // Without an application object there is no GUI thread to keep alive.
        if (!qApp || QThread::currentThread() != qApp->thread()) return escalation(path, host, enable);
        QWidget* front = QApplication::activeModalWidget();
        if (!front) front = QApplication::activeWindow();
        HostsHelperResult result;
        RunOffGuiThread(front, [&] { result = escalation(path, host, enable); });
        return result;
    };
}

}  // namespace tarnwix::gui
