#include "app/gui/TForm1.h"

#include <algorithm>

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/MainMenuTexts.h"
#include "app/ProxyAddresses.h"
#include "app/TAutostart.h"
#include "app/TConnectionsMonitor.h"
#include "app/TServiceControl.h"
#include "app/TServiceHost.h"
#include "app/gui/IMessageBoxes.h"
#include "app/gui/QtMainThreadWait.h"
#include "app/gui/TAccountDlg.h"
#include "app/gui/TAdPanel.h"
#include "app/gui/TConnectionsDlg.h"
#include "app/gui/TDesktopNotifier.h"
#include "app/gui/TLogWindow.h"
#include "app/gui/TMapDlg.h"
#include "app/gui/TProxyLoginDlg.h"
#include "app/gui/TSelectDlg.h"
#include "app/gui/TSingleInstance.h"
#include "app/gui/TStatusText.h"
#include "common/ErrorLog.h"
#include "common/MessageTable.h"

// The icons are built into the library; a static library's resources are
// registered by hand (outside any namespace, as Qt requires).
static void RegisterIcons() { Q_INIT_RESOURCE(icons); }

namespace tarnwix::gui {

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 200;
constexpr int kTipLength = 63;
// A status panel taller than this gets its labels 8 pixels lower.
constexpr int kTallPanel = 60;
constexpr int kLabelShift = 8;

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Message boxes show lines, not CR LF pairs.
QString BoxText(const std::string& text) { return Q(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }

IMessageBoxes::Kind BoxKind(MessageKind kind) {
    switch (kind) {
        case MessageKind::Information: return IMessageBoxes::Kind::Information;
        case MessageKind::Warning: return IMessageBoxes::Kind::Warning;
        case MessageKind::Error: break;
    }
    return IMessageBoxes::Kind::Error;
}

}  // namespace

TForm1::TForm1(TServiceHost& host, IMessageBoxes& boxes, TSingleInstance* instance, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_host(host),
      m_boxes(boxes) {
    setObjectName(QStringLiteral("Form1"));
    RegisterIcons();
    BuildPanels();
    BuildMenus();
    ApplyCaptions();
    m_applicationTitle = windowTitle();

    if (instance) {
        if (!instance->ClaimOrReport(m_boxes, this, m_applicationTitle)) {
            m_anotherInstance = true;
            return;
        }
        connect(instance, &TSingleInstance::RestoreRequested, this, [this] { TrayClick(true); });
    }

    CreateTrayIcon();
    resize(DesignedSize());
    PlaceBottomRight();

    m_wait = new QtMainThreadWait(this);
    m_control = &m_host.Attach(*this, m_wait);
    connect(m_adPanel, &TAdPanel::DocumentComplete, this, [this] { m_control->PageLoaded(); });

    m_host.LoadSettings();
    findChild<QAction*>(QStringLiteral("N8"))->setChecked(m_control->StartMinimised());
    findChild<QAction*>(QStringLiteral("NotificationsItem"))->setChecked(m_control->NotificationsOn());
    m_logWindow = new TLogWindow(
        m_boxes, [this] { m_control->ClearErrors(); }, this);
    // Where the desktop has no notification service, the icon's balloon tells.
    m_notifier = new TDesktopNotifier(
        m_applicationTitle,
        [this](const QString& summary, const QString& body) {
            if (m_tray && QSystemTrayIcon::isSystemTrayAvailable()) m_tray->showMessage(summary, body, IconFor(m_icon));
        },
        this);

    m_timer1 = new QTimer(this);
    m_timer1->setObjectName(QStringLiteral("Timer1"));
    m_timer1->setInterval(500);
    connect(m_timer1, &QTimer::timeout, this, [this] { m_control->Tick(); });
    m_timer1->start();

    // The main window owns the dialogs: they sit above it, share its icon
    // and its one task-bar entry.
    m_accountDlg = std::make_unique<TAccountDlg>(m_host.AccountSettings(), m_boxes, this);
    // The channel gives the way-to-the-relay test its account.
    m_selectDlg = std::make_unique<TSelectDlg>(m_host.CommSettings(), m_boxes, &m_host.Channel(), this);
    m_mapDlg = std::make_unique<TMapDlg>(m_host.ServiceSettings(), m_boxes, this);
    m_proxyPrompt = std::make_unique<TProxyLoginPrompt>(this);
    m_connectionsMonitor = std::make_unique<TConnectionsMonitor>([this] { return m_host.Connections(); });
    m_connectionsMonitor->Start();
    m_connectionsDlg = std::make_unique<TConnectionsDlg>(
        *m_connectionsMonitor, [this](std::uint64_t id) { return m_host.CloseConnection(id); }, this);
}

TForm1::~TForm1() {
    // The service control shows through this window: it goes first (with a
    // start still running on its worker), so nothing reaches a window that
    // is being destroyed.
    if (m_timer1) m_timer1->stop();
    // Its thread asks the service, which the host's end stops.
    m_connectionsDlg.reset();
    m_connectionsMonitor.reset();
    if (m_proxyPrompt) m_proxyPrompt->CancelAll();
    if (m_control) m_host.Detach();
}

void TForm1::BuildPanels() {
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_adPanelHolder = new QWidget(central);
    m_adPanelHolder->setObjectName(QStringLiteral("AdPanel"));
    m_adPanelHolder->setAccessibleName(Q(OwnText("Announcement", "公告")));
    m_adPanelHolder->setFixedHeight(TAdPanel::kHeight);
    auto* adLayout = new QVBoxLayout(m_adPanelHolder);
    adLayout->setContentsMargins(0, 0, 0, 0);
    m_adPanel = new TAdPanel(m_adPanelHolder);
    adLayout->addWidget(m_adPanel);
    column->addWidget(m_adPanelHolder);

    m_panel1 = new QFrame(central);
    m_panel1->setObjectName(QStringLiteral("Panel1"));
    m_panel1->setAccessibleName(Q(OwnText("Service status", "服务状态")));
    m_panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    m_panel1->setLineWidth(1);
    m_panel1->setMidLineWidth(1);
    auto* grid = new QGridLayout(m_panel1);
    grid->setContentsMargins(8, 4, 8, 4);
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(4);
    auto value = [this](const char* name, const std::string& description) {
        auto* label = new QLabel(m_panel1);
        label->setObjectName(QString::fromLatin1(name));
        // Screen readers read the label's text; the description says what it is.
        label->setAccessibleDescription(Q(description));
        // Reached with Tab as well, so that the keyboard can read them.
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        label->setFocusPolicy(Qt::StrongFocus);
        return label;
    };
    auto caption = [this](const char* name) {
        auto* label = new QLabel(m_panel1);
        label->setObjectName(QString::fromLatin1(name));
        return label;
    };
    // Our descriptions, in the interface's language like every text.
    m_hostLabel = value("Host", OwnText("Most recent target host", "最近连接的目标主机"));
    m_port = value("Port", OwnText("Port of the most recent target", "最近目标的端口"));
    m_sent = value("Sent", OwnText("Bytes sent through the relay", "经中转服务器发送的字节数"));
    m_received = value("Received", OwnText("Bytes received through the relay", "经中转服务器接收的字节数"));
    m_errors = value("Errors", OwnText("Number of errors", "错误数"));
    m_sendRate = value("SendRate", OwnText("Current rate of sending through the relay", "当前经中转服务器发送的速率"));
    m_receiveRate =
        value("ReceiveRate", OwnText("Current rate of receiving through the relay", "当前经中转服务器接收的速率"));
    // A long target host is cut at the panel's edge rather than widening the
    // window; its tool tip holds it whole.
    m_hostLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    grid->addWidget(caption("Label1"), 0, 0);
    grid->addWidget(m_hostLabel, 0, 1, 1, 3);
    grid->addWidget(caption("Label2"), 1, 0);
    grid->addWidget(m_port, 1, 1);
    grid->addWidget(caption("Label4"), 1, 2);
    grid->addWidget(m_errors, 1, 3);
    grid->addWidget(caption("Label3"), 2, 0);
    grid->addWidget(m_sent, 2, 1);
    grid->addWidget(caption("Label5"), 2, 2);
    grid->addWidget(m_received, 2, 3);
    // Ours: the current rates beside the counters.
    grid->addWidget(caption("SendRateCaption"), 3, 0);
    grid->addWidget(m_sendRate, 3, 1);
    grid->addWidget(caption("ReceiveRateCaption"), 3, 2);
    grid->addWidget(m_receiveRate, 3, 3);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    grid->setRowStretch(4, 1);
    column->addWidget(m_panel1, 1);
    setCentralWidget(central);

    auto* bar = new QStatusBar(this);
    bar->setObjectName(QStringLiteral("StatusBar1"));
    bar->setSizeGripEnabled(false);
    m_statusPanel0 = new QLabel(QStringLiteral("连接数：0"), bar);
    m_statusPanel0->setObjectName(QStringLiteral("StatusBar1Panel0"));
    m_statusPanel0->setAccessibleDescription(Q(OwnText("Open connections", "当前连接数")));
    m_statusPanel0->setFixedWidth(100);
    m_statusPanel1 = new TStatusText(QStringLiteral("服务尚未启动"), bar);
    m_statusPanel1->setObjectName(QStringLiteral("StatusBar1Panel1"));
    m_statusPanel1->setAccessibleDescription(Q(OwnText("Service status and the latest error", "服务状态与最近的错误")));
    bar->addWidget(m_statusPanel0);
    bar->addWidget(m_statusPanel1, 1);
    setStatusBar(bar);
}

QAction* TForm1::AddItem(QMenu* menu, const char* objectName) {
    QAction* action = menu->addAction(QString());
    action->setObjectName(QString::fromLatin1(objectName));
    return action;
}

void TForm1::BuildMenus() {
    auto* mainMenu = new QMenuBar(this);
    mainMenu->setObjectName(QStringLiteral("MainMenu1"));
    setMenuBar(mainMenu);
    auto submenu = [&](const char* name) {
        QMenu* menu = mainMenu->addMenu(QString());
        menu->setObjectName(QString::fromLatin1(name));
        menu->menuAction()->setObjectName(QString::fromLatin1(name));
        return menu;
    };
    auto separator = [](QMenu* menu, const char* name) {
        menu->addSeparator()->setObjectName(QString::fromLatin1(name));
    };

    QMenu* n1 = submenu("N1");
    QAction* r1 = AddItem(n1, "R1");
    r1->setEnabled(false);  // first updated after the first start
    connect(r1, &QAction::triggered, this, [this] { m_control->Restart(); });
    connect(AddItem(n1, "N2"), &QAction::triggered, this, [this] { m_control->Stop(); });
    separator(n1, "N5");
    connect(AddItem(n1, "X1"), &QAction::triggered, this, [this] { ExitClick(); });

    QMenu* v1 = submenu("V1");
    connect(AddItem(v1, "N6"), &QAction::triggered, this, [this] { m_logWindow->Open(); });
    connect(AddItem(v1, "C1"), &QAction::triggered, this, [this] { m_control->ClearErrors(); });
    separator(v1, "N7");
    QAction* n8 = AddItem(v1, "N8");
    n8->setCheckable(true);
    connect(n8, &QAction::triggered, this, [this] { StartMinimisedClick(); });
    // Our addition: "Start with the desktop session" (the XDG autostart entry).
    QAction* autostart = AddItem(v1, "AutostartItem");
    autostart->setCheckable(true);
    autostart->setChecked(TAutostart().Enabled());
    connect(autostart, &QAction::triggered, this, [this] { AutostartClick(); });
    connect(AddItem(v1, "ConnectionsItem"), &QAction::triggered, this, [this] { ShowConnections(); });
    // Ours: desktop notifications of the service's events on or off (stored).
    QAction* notifications = AddItem(v1, "NotificationsItem");
    notifications->setCheckable(true);
    connect(notifications, &QAction::triggered, this, [this](bool on) { m_host.SetNotificationsOn(on); });

    QMenu* o2 = submenu("O2");
    connect(AddItem(o2, "U1"), &QAction::triggered, this, [this] { m_accountDlg->exec(); });
    separator(o2, "N4");
    connect(AddItem(o2, "C2"), &QAction::triggered, this, [this] { m_selectDlg->exec(); });
    connect(AddItem(o2, "S1"), &QAction::triggered, this, [this] { ServiceSettingsClick(); });

    QMenu* h1 = submenu("H1");
    auto help = [this](QMenu* menu, const char* name, HelpPage page) {
        connect(AddItem(menu, name), &QAction::triggered, this,
                [page] { QDesktopServices::openUrl(QUrl(Q(HelpPageAddress(page)))); });
    };
    help(h1, "O1", HelpPage::Guide);
    help(h1, "Q1", HelpPage::Questions);
    help(h1, "U2", HelpPage::Usage);
    help(h1, "R2", HelpPage::Forum);
    separator(h1, "N3");
    connect(AddItem(h1, "A1"), &QAction::triggered, this, [this] { AboutClick(); });

    m_popMenu = new QMenu(this);
    m_popMenu->setObjectName(QStringLiteral("PopMenu"));
    // "Show" toggles like a click on the icon, after the menu has closed.
    connect(AddItem(m_popMenu, "V2"), &QAction::triggered, this,
            [this] { QMetaObject::invokeMethod(this, [this] { TrayClick(false); }, Qt::QueuedConnection); });
    separator(m_popMenu, "N9");
    connect(AddItem(m_popMenu, "X2"), &QAction::triggered, this, [this] { ExitClick(); });
    BuildTrayItems();
    // The status timer rests while the menu is open.
    connect(m_popMenu, &QMenu::aboutToShow, this, [this] {
        if (m_timer1) m_timer1->stop();
    });
    connect(m_popMenu, &QMenu::aboutToHide, this, [this] {
        if (m_timer1 && !Quitting()) m_timer1->start();
    });
}

void TForm1::BuildTrayItems() {
    m_popMenu->addSeparator()->setObjectName(QStringLiteral("TraySeparator"));
    // Start while the service does not listen (as Restart offers), else Stop.
    connect(AddItem(m_popMenu, "StartStopItem"), &QAction::triggered, this, [this] {
        if (m_startOffered) {
            m_control->Restart();
        } else {
            m_control->Stop();
        }
    });
    connect(AddItem(m_popMenu, "CopySocksItem"), &QAction::triggered, this,
            [this] { CopyToClipboard(SocksAddressText(m_host.Server().SocksPort())); });
    connect(AddItem(m_popMenu, "CopyHttpItem"), &QAction::triggered, this,
            [this] { CopyToClipboard(HttpProxyAddressText(m_host.Server().HttpPort())); });
    QAction* systemProxy = AddItem(m_popMenu, "SystemProxyItem");
    systemProxy->setCheckable(true);
    connect(systemProxy, &QAction::triggered, this, [this](bool on) { SetSystemProxy(on); });
    connect(AddItem(m_popMenu, "TrayConnectionsItem"), &QAction::triggered, this, [this] { ShowConnections(); });
    // Settings: the Options menu's three dialogs.
    QMenu* settings = m_popMenu->addMenu(QString());
    settings->setObjectName(QStringLiteral("TraySettingsMenu"));
    settings->menuAction()->setObjectName(QStringLiteral("SettingsItem"));
    for (const char* name : {"U1", "C2", "S1"}) settings->addAction(findChild<QAction*>(QString::fromLatin1(name)));
    connect(m_popMenu, &QMenu::aboutToShow, this, [this, systemProxy] { systemProxy->setChecked(SystemProxyOn()); });
}

void TForm1::CopyToClipboard(const std::string& text) { QGuiApplication::clipboard()->setText(Q(text)); }

void TForm1::ApplyCaptions() {
    setWindowTitle(Q(WindowTitle()));
    // The built-in captions are the Chinese ones; MenuCaption and
    // LabelCaption give the English entries outside the Chinese UI.
    findChild<QAction*>(QStringLiteral("AutostartItem"))->setText(Q(TAutostart::Caption()));
    findChild<QAction*>(QStringLiteral("ConnectionsItem"))->setText(Q(OwnText("C&onnections...", "连接(&O)...")));
    for (const CaptionItem& item : MainMenuCaptions()) {
        for (QAction* action : findChildren<QAction*>(QString::fromLatin1(item.objectName))) {
            action->setText(Q(MenuCaption(item)));
        }
    }
    for (const CaptionItem& item : PopMenuCaptions()) {
        findChild<QAction*>(QString::fromLatin1(item.objectName))->setText(Q(MenuCaption(item)));
    }
    for (const CaptionItem& item : StatusLabelCaptions()) {
        findChild<QLabel*>(QString::fromLatin1(item.objectName))->setText(Q(LabelCaption(item)));
    }
    // Our own items and captions, in the interface's language.
    const struct {
        const char* name;
        const char* english;
        const char* chinese;
    } own[] = {
        {"NotificationsItem", "Desktop &notifications", "桌面通知(&N)"},
        {"StartStopItem", "S&top", "停止(&T)"},
        {"CopySocksItem", "Copy &SOCKS address", "复制 SOCKS 地址(&S)"},
        {"CopyHttpItem", "Copy &HTTP proxy address", "复制 HTTP 代理地址(&H)"},
        {"SystemProxyItem", "&Use as system proxy", "用作系统代理(&U)"},
        {"TrayConnectionsItem", "&Connections...", "连接(&C)..."},
        {"SettingsItem", "Settin&gs", "设置(&G)"},
    };
    for (const auto& item : own)
        findChild<QAction*>(QString::fromLatin1(item.name))->setText(Q(OwnText(item.english, item.chinese)));
    findChild<QLabel*>(QStringLiteral("SendRateCaption"))->setText(Q(OwnText("Send/s: ", "发送速率: ")));
    findChild<QLabel*>(QStringLiteral("ReceiveRateCaption"))->setText(Q(OwnText("Recv/s: ", "接收速率: ")));
}

QSize TForm1::DesignedSize() const {
    // 320 x 200, or more where the fonts in use need it: the menu bar, and
    // the started text whole in its 7/10 of the status bar.
    const QString started = Q(MessageText(47) + " " + MessageText(48) + "," + MessageText(4) + ":65535,65535");
    const int startedWidth = m_statusPanel1->fontMetrics().horizontalAdvance(started) + 16;
    const int width = std::max({kWidth, menuBar()->sizeHint().width(), startedWidth * 10 / 7});
    return {width, std::max(kHeight, minimumSizeHint().height())};
}

void TForm1::PlaceBottomRight() {
    // The bottom-right corner of the work area (the screen less the panels
    // that reserve space), on whichever screen the window is.
    const QRect area = screen()->availableGeometry();
    move(area.x() + area.width() - width() - 5, area.y() + area.height() - height() - 30);
    // The status panel gets what the menu bar, the announcement panel and the
    // status bar leave of the window (it is not laid out before it shows).
    const int panelHeight =
        height() - menuBar()->sizeHint().height() - TAdPanel::kHeight - statusBar()->sizeHint().height();
    if (panelHeight > kTallPanel) {
        QMargins margins = m_panel1->layout()->contentsMargins();
        margins.setTop(margins.top() + kLabelShift);
        m_panel1->layout()->setContentsMargins(margins);
    }
}

QIcon TForm1::IconFor(IconState icon) const {
    switch (icon) {
        case IconState::Running: return QIcon(QStringLiteral(":/icons/running.svg"));
        case IconState::Connecting: return QIcon(QStringLiteral(":/icons/connecting.svg"));
        case IconState::Stopped: break;
    }
    return QIcon(QStringLiteral(":/icons/stopped.svg"));
}

void TForm1::CreateTrayIcon() {
    setWindowIcon(QIcon(QStringLiteral(":/icons/tarnwix.svg")));
    m_tray = new QSystemTrayIcon(IconFor(IconState::Stopped), this);
    m_tray->setObjectName(QStringLiteral("TrayIcon"));
    m_tray->setToolTip(m_applicationTitle);
    m_tray->setContextMenu(m_popMenu);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) TrayClick(false);
    });
    m_tray->show();
    // The desktop may offer its notification area a little after login.
    QTimer::singleShot(kTrayDecisionDelayMs, this, [this] { DecideTray(); });
}

void TForm1::DecideTray() {
    if (m_trayNoticeShown || QSystemTrayIcon::isSystemTrayAvailable() || Quitting()) return;
    // Not a failure of the service: told once, in the interface's language,
    // and never written over the service's status.
    m_trayNoticeShown = true;
    m_boxes.Show(this, IMessageBoxes::Kind::Information, m_applicationTitle,
                 Q(OwnText("No notification area on this desktop: the window minimises to the task bar",
                           "此桌面没有通知区域：窗口将最小化到任务栏")));
}

bool TForm1::TrayUsable() const {
    // Asked each time the window would hide: a notification area may come
    // late or go away while the program runs, and hiding into one that does
    // not exist would lose the window.
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TForm1::OnGuiThread(std::function<void()> f) {
    if (QThread::currentThread() == thread()) {
        f();
    } else {
        QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection);
    }
}

bool TForm1::RunStartHook() {
    const bool running = m_control->StartHook();
    // A window that is not shown by now lives in the notification area.
    if (!isVisible() && !Quitting()) Minimise();
    return running;
}

bool TForm1::Quitting() const { return m_control && m_control->Quitting(); }

void TForm1::SetStatusText(const std::string& text) {
    OnGuiThread([this, text = Q(text)] { m_statusPanel1->SetFullText(text); });
}

void TForm1::SetTrayTip(const std::string& text) {
    OnGuiThread([this, text = Q(text)] {
        m_trayTip = text.left(kTipLength);
        if (m_tray) m_tray->setToolTip(m_trayTip);
    });
}

void TForm1::SetStatusTip(const std::string& text) {
    // The status timer's own tip is shown whole (a desktop's tip has room).
    OnGuiThread([this, text = Q(text)] {
        m_trayTip = text;
        if (m_tray) m_tray->setToolTip(m_trayTip);
    });
}

void TForm1::Notify(ServiceEvent kind, const std::string& summary, const std::string& body) {
    OnGuiThread([this, kind, summary = Q(summary), body = Q(body)] {
        if (m_notifier && !Quitting()) m_notifier->Notify(kind, summary, body);
    });
}

void TForm1::SetIcon(IconState icon) {
    OnGuiThread([this, icon] {
        if (icon == m_icon) return;
        m_icon = icon;
        if (m_tray) m_tray->setIcon(IconFor(icon));
    });
}

void TForm1::SetTitle(const std::string& title) {
    OnGuiThread([this, title = Q(title)] { setWindowTitle(title); });
}

void TForm1::SetStatusValues(const StatusValues& values) {
    OnGuiThread([this, values] {
        m_hostLabel->setText(Q(values.host));
        m_hostLabel->setToolTip(Q(values.host));
        m_port->setText(Q(values.port));
        m_sent->setText(Q(values.sent));
        m_received->setText(Q(values.received));
        m_errors->setText(Q(values.errors));
        m_sendRate->setText(Q(values.sendRate));
        m_receiveRate->setText(Q(values.receiveRate));
        m_statusPanel0->setText(Q(values.connections));
        FitStatusPanel0();
    });
}

void TForm1::SetRestartEnabled(bool enabled) {
    OnGuiThread([this, enabled] {
        findChild<QAction*>(QStringLiteral("R1"))->setEnabled(enabled);
        // The tray's Start/Stop offers what the service lacks.
        m_startOffered = enabled;
        findChild<QAction*>(QStringLiteral("StartStopItem"))
            ->setText(Q(enabled ? OwnText("St&art", "启动(&A)") : OwnText("S&top", "停止(&T)")));
    });
}

void TForm1::DisableRegister() {
    OnGuiThread([this] {
        if (m_accountDlg) m_accountDlg->DisableRegister();
    });
}

void TForm1::ShowMessage(MessageKind kind, const std::string& text) {
    OnGuiThread([this, kind, text] { m_boxes.Show(this, BoxKind(kind), m_applicationTitle, BoxText(text)); });
}

bool TForm1::Confirm(const std::string& text, Preselect preselected) {
    // Asked on the GUI thread only (exit and the service settings item).
    return m_boxes.AskYesNo(this, m_applicationTitle, BoxText(text),
                            preselected == Preselect::Yes ? IMessageBoxes::Default::Yes : IMessageBoxes::Default::No);
}

void TForm1::AskForAccount() {
    OnGuiThread([this] { m_accountDlg->exec(); });
}

void TForm1::AskForPassword() {
    OnGuiThread([this] { m_accountDlg->AskForPassword(); });
}

void TForm1::ShowAnnouncement(const std::string& address) {
    OnGuiThread([this, address = Q(address)] {
        if (Quitting()) return;
        m_adPanel->Stop();
        m_adPanel->Navigate(address);
    });
}

void TForm1::OpenAddress(const std::string& address) {
    OnGuiThread([address = Q(address)] { QDesktopServices::openUrl(QUrl(address)); });
}

void TForm1::Minimise() {
    OnGuiThread([this] {
        m_minimised = true;
        if (TrayUsable()) {
            hide();
        } else {
            showMinimized();
        }
    });
}

void TForm1::ShowWindow() {
    OnGuiThread([this] { Restore(); });
}

void TForm1::Restore() {
    m_minimised = false;
    showNormal();
    raise();
    activateWindow();
}

void TForm1::TrayClick(bool restoreRequest) {
    if (Quitting()) return;
    if (m_minimised || restoreRequest) {
        Restore();
    } else {
        Minimise();
    }
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (m_exiting) {
        event->accept();
        return;
    }
    // The close box never closes the program: it minimises it.
    event->ignore();
    Minimise();
}

void TForm1::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    FitStatusPanel0();
    KeepInsideWorkAreaSoon();
}

void TForm1::FitStatusPanel0() {
    // 3/10 of the width, or what its text needs at a large font.
    const QMargins margins = m_statusPanel0->contentsMargins();
    const int text = m_statusPanel0->fontMetrics().horizontalAdvance(m_statusPanel0->text()) + margins.left() +
                     margins.right() + 2 * m_statusPanel0->margin();
    m_statusPanel0->setFixedWidth(std::max(width() * 3 / 10, text));
}

void TForm1::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    KeepInsideWorkAreaSoon();
}

void TForm1::KeepInsideWorkAreaSoon() {
    // The frame is known only after the window manager has answered.
    if (isVisible()) QTimer::singleShot(100, this, [this] { KeepInsideWorkArea(); });
}

void TForm1::KeepInsideWorkArea() {
    if (!isVisible() || isMinimized()) return;
    const QRect area = screen()->availableGeometry();
    const QRect frame = frameGeometry();
    if (area.contains(frame)) return;
    const int x = std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width()));
    const int y = std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height()));
    if (QPoint(x, y) != frame.topLeft()) move(x, y);
}

void TForm1::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    if (isMinimized()) {
        m_minimised = true;
        // Minimised by the window manager: into the notification area when
        // there is one (hidden after this event has been handled).
        if (TrayUsable()) QTimer::singleShot(0, this, [this] { hide(); });
    } else if (isVisible()) {
        m_minimised = false;
    }
}

void TForm1::ExitClick() {
    if (Quitting() || !m_control->Exit()) return;
    FinishExit();
}

void TForm1::ExitUnattended() {
    if (m_exiting || !m_control) return;
    m_control->ExitUnattended();
    FinishExit();
}

void TForm1::FinishExit() {
    m_exiting = true;
    m_timer1->stop();
    if (m_proxyPrompt) m_proxyPrompt->CancelAll();
    if (m_tray) m_tray->hide();
    emit Exited();
}

void TForm1::ExitDecided() {
    if (m_proxyPrompt) m_proxyPrompt->CancelAll();
}

void TForm1::ServiceSettingsClick() {
    m_control->EditServiceSettings([this] { m_mapDlg->exec(); });
}

void TForm1::AutostartClick() {
    auto* item = findChild<QAction*>(QStringLiteral("AutostartItem"));
    TAutostart autostart;
    std::string error;
    if (!autostart.SetEnabled(item->isChecked(), error)) FormatErrorText(nullptr, code::None, error);
    item->setChecked(autostart.Enabled());
}

void TForm1::StartMinimisedClick() {
    m_host.SetStartMinimised(findChild<QAction*>(QStringLiteral("N8"))->isChecked());
}

void TForm1::AboutClick() {
    m_boxes.Show(this, IMessageBoxes::Kind::Information, Q(AboutCaption()),
                 BoxText(AboutText(m_applicationTitle.toStdString(), m_host.Channel().MemberLevel())));
}

// ---- system proxy and connections -------------------------------------------

void TForm1::SetSystemProxy(bool on) {
    if (!m_host.SetUseAsSystemProxy(on))
        m_boxes.Show(this, IMessageBoxes::Kind::Error, m_applicationTitle,
                     Q(OwnText("The setting could not be stored", "无法保存该设置")));
}

bool TForm1::SystemProxyOn() const { return m_host.UseAsSystemProxy(); }

void TForm1::ShowConnections() {
    if (!m_connectionsDlg) return;  // another instance runs: this window was never completed
    m_connectionsDlg->show();
    m_connectionsDlg->raise();
    m_connectionsDlg->activateWindow();
}

}  // namespace tarnwix::gui
