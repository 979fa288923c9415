// Desktop notifications: sent to the desktop's notification service
// (org.freedesktop.Notifications on the session bus); where no service
// answers (no session bus, nobody owns the name, an error reply) the text goes
// to the fallback instead (the notification icon's balloon). What to notify
// and how often is the service control's decision; this only delivers.
//
// GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include "app/IServiceView.h"

namespace tarnwix::gui {

class TDesktopNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    // How long a notification call may take before the fallback shows it.
    static constexpr int kCallTimeoutMs = 5000;

    using Fallback = std::function<void(const QString& summary, const QString& body)>;
    TDesktopNotifier(QString applicationName, Fallback fallback, QObject* parent = nullptr);

    // The channel's notifications (lost, back) replace each other, so that
    // the desktop keeps only the newest; the others stand alone.
    void Notify(ServiceEvent kind, const QString& summary, const QString& body);

signals:
    // The service took a notification (its id) or the fallback showed it.
    void Delivered(uint id);
    void FellBack();

private:
    void UseFallback(const QString& summary, const QString& body);

    QString m_applicationName;
    Fallback m_fallback;
    uint m_channelId = 0;  // the last lost-or-back notification, replaced by the next
};

}  // namespace tarnwix::gui
