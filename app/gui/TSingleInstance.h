// One running instance per user and instance name. The name is fixed for the
// program, never its translated title, so an English and a Chinese start of
// the same user find each other. The first start holds a lock file and
// listens on a local socket named after the instance name and the user; a later start finds the lock taken, asks the running instance through
// the socket to restore its window, shows that the program already runs and
// ends. The lock file closes the race of two starts at once; a lock left by a
// crashed instance is taken over.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "common/TObject.h"

class QLocalServer;
class QLockFile;
class QWidget;

namespace tarnwix::gui {

class IMessageBoxes;

class TSingleInstance : public QObject, public TObject {
    Q_OBJECT
public:
    // `directory` holds the lock file and the socket; empty means the user's
    // runtime directory (private to the user).
    explicit TSingleInstance(QString instanceName, QString directory = {}, QObject* parent = nullptr);
    ~TSingleInstance() override;

    // True when this process is now the one instance (lock held, listening).
    // False when another instance runs; it has been asked to restore its window.
    bool Claim();

    // The check of the main window's creation: Claim, and when another
    // instance runs, the error box "already running" (entry 99) with the
    // given caption (the application title). True when this process goes on.
    bool ClaimOrReport(IMessageBoxes& boxes, QWidget* owner, const QString& caption);

    QString ServerName() const { return m_serverName; }
    QString LockFilePath() const { return m_lockPath; }

signals:
    // A later start asked this instance to restore its window.
    void RestoreRequested();

private:
    void Listen();
    void AcceptRequests();
    bool AskRunningInstanceToRestore() const;

    QString m_serverName;
    QString m_lockPath;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
};

}  // namespace tarnwix::gui
