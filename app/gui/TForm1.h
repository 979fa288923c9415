// The main window: the service's status display and controller. Above, the
// announcement panel (AdPanel); in the middle the status panel (Panel1) with
// five caption labels and five value labels; below the status bar
// (StatusBar1) with the connection count and the status text. The service
// control of the core decides what it shows (TServiceControl, IServiceView);
// this window only shows it, forwards the menus, the notification icon and
// the close box, and opens the dialogs, the error log window and the
// desktop notifications.
//
// Calls of IServiceView may come from the shell's worker and from login
// threads: each is carried out on the GUI thread.
#pragma once

#include <QIcon>
#include <QMainWindow>
#include <QSystemTrayIcon>
#include <atomic>
#include <memory>

#include "app/IServiceView.h"

class QAction;
class QFrame;
class QLabel;
class QMenu;
class QTimer;

namespace tarnwix {
class TConnectionsMonitor;
class TServiceControl;
class TServiceHost;
}  // namespace tarnwix

namespace tarnwix::gui {

class IMessageBoxes;
class QtMainThreadWait;
class TAccountDlg;
class TAdPanel;
class TConnectionsDlg;
class TDesktopNotifier;
class TLogWindow;
class TMapDlg;
class TProxyLoginPrompt;
class TSelectDlg;
class TSingleInstance;
class TStatusText;

class TForm1 : public QMainWindow, public IServiceView {
    Q_OBJECT
public:
    // How long the desktop may take to offer its notification area after
    // the window was created; then the window decides where it minimises to.
    static constexpr int kTrayDecisionDelayMs = 3000;

    // The window's creation: captions, the single-instance check (when
    // instance is given), the notification icon, placement, the announcement
    // panel, the service control bound to this window, the stored settings,
    // the status timer and the three dialogs. When another instance runs,
    // creation stops after its box: AnotherInstanceRuns() tells.
    TForm1(TServiceHost& host, IMessageBoxes& boxes, TSingleInstance* instance = nullptr, QWidget* parent = nullptr);
    ~TForm1() override;

    bool AnotherInstanceRuns() const { return m_anotherInstance; }
    // The first start (shows nothing itself; the window should be shown).
    // Returns when the start has succeeded (after the announcement wait) or
    // failed, or exit began meanwhile.
    bool RunStartHook();
    bool Quitting() const;
    // The program ends without the user at the window (a stop signal, a
    // logout, the toolkit quitting): exit without questions, then Exited.
    // Nothing happens once exit has run.
    void ExitUnattended();
    TServiceControl& Control() { return *m_control; }

    // The application title: the window title at creation.
    QString ApplicationTitle() const { return m_applicationTitle; }
    // What the notification icon shows now (for tests and screenshots).
    IconState CurrentIcon() const { return m_icon; }
    QString TrayTip() const { return m_trayTip; }
    bool Minimised() const { return m_minimised; }

    // IServiceView.
    void SetStatusText(const std::string& text) override;
    void SetTrayTip(const std::string& text) override;
    void SetStatusTip(const std::string& text) override;
    void SetIcon(IconState icon) override;
    void SetTitle(const std::string& title) override;
    void SetStatusValues(const StatusValues& values) override;
    void SetRestartEnabled(bool enabled) override;
    void DisableRegister() override;
    void ShowMessage(MessageKind kind, const std::string& text) override;
    bool Confirm(const std::string& text, Preselect preselected) override;
    void AskForAccount() override;
    void AskForPassword() override;
    void ShowAnnouncement(const std::string& address) override;
    void OpenAddress(const std::string& address) override;
    void Minimise() override;
    void ShowWindow() override;
    // Exit is decided: an open proxy log-in prompt is cancelled first, or the
    // thread that waits for it would keep the channel from stopping.
    void ExitDecided() override;
    void Notify(ServiceEvent kind, const std::string& summary, const std::string& body) override;

    // The error log window (View > Error opens it).
    TLogWindow* LogWindow() const { return m_logWindow; }
    TDesktopNotifier* Notifier() const { return m_notifier; }

signals:
    // Exit has run: the program's event loop is to end now.
    void Exited();

public slots:
    // A click on the notification icon (or its Show item): restore when
    // minimised, else minimise. restoreRequest (another start asked) always
    // restores. Ignored once exit has begun.
    void TrayClick(bool restoreRequest = false);
    // "Use as system proxy" (the tray's item): stored; the desktop's proxy
    // settings point at ours while the proxies listen (and are put back
    // otherwise). SystemProxyOn is the item's check.
    void SetSystemProxy(bool on);
    bool SystemProxyOn() const;
    // Shows the connections window (View menu, tray menu).
    void ShowConnections();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void BuildPanels();
    void BuildMenus();
    void ApplyCaptions();
    void PlaceBottomRight();
    QSize DesignedSize() const;
    // Moves the window (with its frame) back inside the work area of its
    // screen when it sticks out; once the window manager has framed it.
    void KeepInsideWorkArea();
    void KeepInsideWorkAreaSoon();
    void FitStatusPanel0();
    void CreateTrayIcon();
    // Tells the user once when the desktop has no notification area.
    void DecideTray();
    bool TrayUsable() const;
    void Restore();
    QIcon IconFor(IconState icon) const;
    // Runs f on the GUI thread: at once when called there, else queued.
    void OnGuiThread(std::function<void()> f);
    QAction* AddItem(QMenu* menu, const char* objectName);
    // Our items of the notification icon's menu, after the built-in ones.
    void BuildTrayItems();
    void CopyToClipboard(const std::string& text);

    void ExitClick();
    void FinishExit();
    void ServiceSettingsClick();
    void StartMinimisedClick();
    void AutostartClick();
    void AboutClick();

    TServiceHost& m_host;
    IMessageBoxes& m_boxes;
    TServiceControl* m_control = nullptr;
    QtMainThreadWait* m_wait = nullptr;
    bool m_anotherInstance = false;
    QString m_applicationTitle;

    QWidget* m_adPanelHolder = nullptr;  // AdPanel
    TAdPanel* m_adPanel = nullptr;
    QFrame* m_panel1 = nullptr;
    QLabel* m_hostLabel = nullptr;
    QLabel* m_port = nullptr;
    QLabel* m_sent = nullptr;
    QLabel* m_received = nullptr;
    QLabel* m_errors = nullptr;
    QLabel* m_sendRate = nullptr;
    QLabel* m_receiveRate = nullptr;
    QLabel* m_statusPanel0 = nullptr;
    TStatusText* m_statusPanel1 = nullptr;
    QMenu* m_popMenu = nullptr;
    QTimer* m_timer1 = nullptr;
    QSystemTrayIcon* m_tray = nullptr;
    TLogWindow* m_logWindow = nullptr;
    TDesktopNotifier* m_notifier = nullptr;
    bool m_startOffered = false;  // the tray's Start/Stop item starts (the service is not listening)

    IconState m_icon = IconState::Stopped;
    QString m_trayTip;
    bool m_minimised = false;
    bool m_trayNoticeShown = false;
    bool m_exiting = false;  // the close that ends the program is let through

    std::unique_ptr<TAccountDlg> m_accountDlg;
    std::unique_ptr<TSelectDlg> m_selectDlg;
    std::unique_ptr<TMapDlg> m_mapDlg;
    std::unique_ptr<TProxyLoginPrompt> m_proxyPrompt;
    // Samples from creation on, so that the window's graph has its history.
    std::unique_ptr<TConnectionsMonitor> m_connectionsMonitor;
    std::unique_ptr<TConnectionsDlg> m_connectionsDlg;
};

}  // namespace tarnwix::gui
