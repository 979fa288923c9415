#include "app/gui/TSingleInstance.h"

#include <pwd.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

#include "app/gui/IMessageBoxes.h"
#include "common/ErrorLog.h"
#include "common/MessageTable.h"

namespace tarnwix::gui {

namespace {

// The one request a later start sends.
constexpr char kRestoreRequest[] = "restore\n";
constexpr qint64 kLongestRequest = 64;
// How long a later start keeps trying to reach the running instance: the
// first of two simultaneous starts may hold the lock and not listen yet.
constexpr int kReachWithinMs = 3000;

QString UserName() {
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name && *entry->pw_name)
        return QString::fromLocal8Bit(entry->pw_name);
    return QString::number(::getuid());
}

// A file name made of the instance name and the user: letters (any script), digits
// and a few harmless marks are kept, everything else becomes '_'.
QString FileNameFor(const QString& instanceName) {
    QString name = instanceName + QLatin1Char('-') + UserName();
    for (QChar& c : name) {
        if (!c.isLetterOrNumber() && !QStringLiteral("()._-").contains(c)) c = QLatin1Char('_');
    }
    // A local socket's path has little room (108 bytes on Linux).
    return name.left(48);
}

QString DefaultDirectory() {
    // The runtime directory belongs to the user alone (mode 0700).
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QDir::tempPath() : runtime;
}

}  // namespace

TSingleInstance::TSingleInstance(QString instanceName, QString directory, QObject* parent) : QObject(parent) {
    if (directory.isEmpty()) directory = DefaultDirectory();
    const QString base = QDir(directory).filePath(FileNameFor(instanceName));
    m_serverName = base + QStringLiteral(".socket");
    m_lockPath = base + QStringLiteral(".lock");
}

TSingleInstance::~TSingleInstance() = default;

bool TSingleInstance::Claim() {
    if (m_lock && m_lock->isLocked()) return true;
    m_lock = std::make_unique<QLockFile>(m_lockPath);
    // Never judge a lock by its age: one instance runs for days. A lock whose
    // process has died is still recognised as stale and taken over.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0)) {
        Listen();
        return true;
    }
    if (m_lock->error() != QLockFile::LockFailedError) {
        // The lock file cannot be written at all (a missing or foreign
        // directory): running without the check beats not running.
        FormatErrorText(this, 0,
                        "The single-instance lock " + m_lockPath.toStdString() + " cannot be created; "
                        "a second start will not be recognised");
        return true;
    }
    AskRunningInstanceToRestore();
    return false;
}

bool TSingleInstance::ClaimOrReport(IMessageBoxes& boxes, QWidget* owner, const QString& caption) {
    if (Claim()) return true;
    boxes.Show(owner, IMessageBoxes::Kind::Error, caption, QString::fromStdString(MessageText(99)));
    return false;
}

void TSingleInstance::Listen() {
    // The lock is ours, so a socket file left here belongs to a dead instance.
    QLocalServer::removeServer(m_serverName);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &TSingleInstance::AcceptRequests);
    if (!m_server->listen(m_serverName)) {
        FormatErrorText(this, 0,
                        "Cannot listen on " + m_serverName.toStdString() + ": " + m_server->errorString().toStdString() +
                            "; a second start cannot restore this window");
    }
}

void TSingleInstance::AcceptRequests() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->canReadLine()) {
                const QByteArray line = socket->readLine(kLongestRequest);
                socket->disconnectFromServer();
                if (line == kRestoreRequest) emit RestoreRequested();
            } else if (socket->bytesAvailable() > kLongestRequest) {
                socket->abort();  // not a request of ours
            }
        });
    }
}

bool TSingleInstance::AskRunningInstanceToRestore() const {
    const QDeadlineTimer deadline(kReachWithinMs);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(m_serverName);
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
            socket.write(kRestoreRequest);
            const bool sent = socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()));
            socket.disconnectFromServer();
            if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(500);
            return sent;
        }
        QThread::msleep(50);
    }
    return false;
}

}  // namespace tarnwix::gui
