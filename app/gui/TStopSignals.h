// The stop signals of a desktop session's end (SIGTERM at logout, SIGHUP when
// the terminal goes, SIGINT): turned into a Qt signal on the GUI thread, so
// the program ends in order (its hosts lines switched off) instead of dying
// where it stands.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace tarnwix::gui {

class TStopSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; one object per process.
    explicit TStopSignals(QObject* parent = nullptr);
    ~TStopSignals() override;

signals:
    void StopRequested();

private:
    QSocketNotifier* m_notifier = nullptr;
};

}  // namespace tarnwix::gui
