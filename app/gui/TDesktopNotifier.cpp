/*
 * Sends each notification as an asynchronous D-Bus call and hands its text to the fallback when
 * there is no session bus or the call fails. The id from a successful reply is kept for channel
 * events, so that the next one can replace it.
 */
#include "app/gui/TDesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "app/TAutostart.h"

namespace tarnwix::gui {

TDesktopNotifier::TDesktopNotifier(QString applicationName, Fallback fallback, QObject* parent)
    : QObject(parent), m_applicationName(std::move(applicationName)), m_fallback(std::move(fallback)) {}

void TDesktopNotifier::Notify(ServiceEvent kind, const QString& summary, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        UseFallback(summary, body);
        return;
    }
    const bool channelKind = kind == ServiceEvent::ChannelLost || kind == ServiceEvent::ChannelBack;
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kService), QStringLiteral("Notify"));
    // The desktop finds our icon and name through the desktop entry's id.
    const QString appId = QString::fromLatin1(TAutostart::kAppId);
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), appId);
    // Normal urgency; a refused login or a port that cannot listen needs the user.
    const bool needsUser = kind == ServiceEvent::LoginRefused || kind == ServiceEvent::PortNotListening;
    // The receiver expects a D-Bus byte here; a plain int would be sent as another type.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(needsUser ? 2 : 1)));
    // The order and types of these arguments form the call's signature. A replaced id of 0 asks
    // for a new notification, and -1 leaves the display time to the desktop.
    call << m_applicationName << (channelKind ? m_channelId : 0u) << appId << summary << body << QStringList() << hints
         << static_cast<qint32>(-1);
    // As a child of this object the watcher dies with it, so a late reply cannot reach a destroyed
    // notifier.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, channelKind, summary, body] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError()) {
            UseFallback(summary, body);
            return;
        }
        // If "lost" was given id 7, the following "back" sends 7 and takes its place.
        if (channelKind) m_channelId = reply.value();
        emit Delivered(reply.value());
    });
}

void TDesktopNotifier::UseFallback(const QString& summary, const QString& body) {
    if (m_fallback) m_fallback(summary, body);
    emit FellBack();
}

}  // namespace tarnwix::gui
