/*
 * Builds the two-page settings dialog and moves values between its controls and the settings
 * model. The constructor creates the widgets, copies the model into them and registers a handler
 * for a changed relay list; accept copies the controls back and stores them. Two member threads do
 * slow work: one looks up the system's proxy at each showing, the other tests the way to the
 * relay. They touch no widget but queue their results to the GUI thread, where a QPointer tells
 * whether the dialog still exists. The destructor joins both, since they use the model and the
 * cancel flag.
 */
#include "app/gui/TSelectDlg.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/gui/DialogSupport.h"
#include "app/gui/IMessageBoxes.h"
#include "app/TPathTest.h"
#include "channel/RelayChannel.h"
#include "channel/CommSettings.h"

namespace tarnwix::gui {

namespace {
constexpr int kEntryPort = 4;
constexpr int kEntryServer = 12;
constexpr int kEntryUser = 13;
constexpr int kEntryAuto = 19;
constexpr int kEntryRecommended = 20;
constexpr int kEntryManual = 21;
constexpr int kEntryReset = 22;
constexpr int kEntryOk = 23;
constexpr int kEntryCancel = 24;
constexpr int kEntryDefault = 25;
constexpr int kEntryPassword = 56;
constexpr int kEntryCaption = 57;
constexpr int kEntryProxyPage = 58;
constexpr int kEntryRelayPage = 59;
constexpr int kEntryRelayNote = 64;
constexpr int kEntryRelay = 65;
constexpr int kEntryRestart = 73;

// The hints of the form; the English ones are ours.
QString Hint(const char* chinese, const char* english) {
    // The language is asked at the moment of the call, so a hint set in the constructor keeps its
    // language for the life of the dialog.
    return ChineseUi() ? QString::fromUtf8(chinese) : QString::fromUtf8(english);
}

QLineEdit* NewEdit(const char* name, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

QLabel* NewLabel(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

QPushButton* NewButton(const char* name, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    // QDialog makes its push buttons auto-default, and a focused one would then take the Enter
    // key. Switching that off leaves Enter to Button1, the one button the constructor sets as
    // default.
    button->setAutoDefault(false);
    return button;
}

}  // namespace

// Keeps references to settings and boxes and a bare pointer to channel, so these objects must
// outlive the dialog; it deletes none of them.
TSelectDlg::TSelectDlg(TCommSettings& settings, IMessageBoxes& boxes, const IRelayChannel* channel,
                       QWidget* parent)
    : QDialog(parent), m_settings(settings), m_boxes(boxes), m_channel(channel) {
    setObjectName(QStringLiteral("TSelectDlg"));
    setModal(true);

    m_pages = new QTabWidget(this);
    m_pages->setObjectName(QStringLiteral("PageControl1"));

    m_tabSheet2 = new QWidget(m_pages);
    m_tabSheet2->setObjectName(QStringLiteral("TabSheet2"));
    m_httpAuto = new QRadioButton(m_tabSheet2);
    m_httpAuto->setObjectName(QStringLiteral("HttpAuto"));
    m_httpManual = new QRadioButton(m_tabSheet2);
    m_httpManual->setObjectName(QStringLiteral("HttpManual"));
    auto* mode = new QButtonGroup(this);
    mode->addButton(m_httpAuto);
    mode->addButton(m_httpManual);
    m_label2 = NewLabel("Label2", m_tabSheet2);
    m_httpServer = NewEdit("HttpServer", m_tabSheet2);
    m_label3 = NewLabel("Label3", m_tabSheet2);
    m_httpPort = NewEdit("HttpPort", m_tabSheet2);
    m_label4 = NewLabel("Label4", m_tabSheet2);
    m_httpUser = NewEdit("HttpUser", m_tabSheet2);
    m_label5 = NewLabel("Label5", m_tabSheet2);
    m_httpPwd = NewEdit("HttpPwd", m_tabSheet2);
    m_httpPwd->setEchoMode(QLineEdit::Password);

    // Our own addition: a test of the way to the relay, with our own captions.
    m_pathTestBtn = NewButton("PathTestBtn", m_tabSheet2);
    m_pathTestBtn->setText(Hint("测试通路", "Test the way"));
    m_pathTestBtn->setToolTip(Hint("按当前填写的设置逐步测试到服务器的通路（不保存设置）",
                                   "Tries each step of the way to the relay with the settings as typed (nothing is "
                                   "stored)"));
    auto* modes = new QHBoxLayout;
    modes->addWidget(m_httpAuto);
    modes->addWidget(m_httpManual);
    modes->addStretch();
    modes->addWidget(m_pathTestBtn);
    auto* proxy = new QGridLayout;
    proxy->setVerticalSpacing(3);
    proxy->addWidget(m_label2, 0, 0);
    proxy->addWidget(m_httpServer, 0, 1);
    proxy->addWidget(m_label3, 0, 2);
    proxy->addWidget(m_httpPort, 0, 3);
    proxy->addWidget(m_label4, 1, 0);
    proxy->addWidget(m_httpUser, 1, 1);
    proxy->addWidget(m_label5, 1, 2);
    proxy->addWidget(m_httpPwd, 1, 3);
    proxy->setColumnStretch(1, 3);
    proxy->setColumnStretch(3, 2);
    m_pageOneLayout = new QVBoxLayout(m_tabSheet2);
    m_pageOneLayout->setContentsMargins(6, 4, 6, 4);
    m_pageOneLayout->setSpacing(4);
    m_pageOneLayout->addLayout(modes);
    m_pageOneLayout->addLayout(proxy);
    m_pageOneLayout->addStretch();

    m_tabSheet1 = new QWidget(m_pages);
    m_tabSheet1->setObjectName(QStringLiteral("TabSheet1"));
    m_label1 = NewLabel("Label1", m_tabSheet1);
    m_label1->setWordWrap(true);
    m_label6 = NewLabel("Label6", m_tabSheet1);
    m_agentServer = new QComboBox(m_tabSheet1);
    m_agentServer->setObjectName(QStringLiteral("AgentServer"));
    m_agentServer->setEditable(false);
    m_agentServer->setToolTip(Hint("请选择代理服务", "Choose the relay service"));
    m_updateListBtn = NewButton("UpdateListBtn", m_tabSheet1);
    m_updateListBtn->setToolTip(Hint("恢复原始服务器列表", "Restore the original server list"));
    auto* relay = new QHBoxLayout;
    relay->addWidget(m_label6);
    relay->addWidget(m_agentServer, 1);
    relay->addWidget(m_updateListBtn);
    auto* pageTwo = new QVBoxLayout(m_tabSheet1);
    pageTwo->setContentsMargins(6, 4, 6, 4);
    pageTwo->setSpacing(4);
    pageTwo->addWidget(m_label1);
    pageTwo->addLayout(relay);
    pageTwo->addStretch();

    m_pages->addTab(m_tabSheet2, QString());
    m_pages->addTab(m_tabSheet1, QString());
    m_pages->setCurrentWidget(m_tabSheet2);

    m_button3 = NewButton("Button3", this);
    m_button3->setToolTip(Hint("使用系统默认设置", "Use the system's default settings"));
    m_button1 = NewButton("Button1", this);
    m_button1->setDefault(true);
    m_button2 = NewButton("Button2", this);
    LayOutPagesAndButtons(this, m_pages, {m_button3}, {m_button1, m_button2});

    // Needs the widgets of both pages and the buttons to exist, and runs before NameAfterLabel so
    // that the labels already carry their text.
    ApplyCaptions();
    NameAfterLabel(m_label2, m_httpServer);
    NameAfterLabel(m_label3, m_httpPort);
    NameAfterLabel(m_label4, m_httpUser);
    NameAfterLabel(m_label5, m_httpPwd);
    NameAfterLabel(m_label6, m_agentServer);

    // The clicked signal comes from the user's click and not from setChecked, which is why code
    // that checks a button itself calls HttpManualClick afterwards.
    connect(m_httpAuto, &QRadioButton::clicked, this, &TSelectDlg::HttpManualClick);
    connect(m_httpManual, &QRadioButton::clicked, this, &TSelectDlg::HttpManualClick);
    connect(m_updateListBtn, &QPushButton::clicked, this, &TSelectDlg::UpdateListBtnClick);
    connect(m_button3, &QPushButton::clicked, this, &TSelectDlg::Button3Click);
    connect(m_pathTestBtn, &QPushButton::clicked, this, &TSelectDlg::PathTestBtnClick);
    connect(m_button1, &QPushButton::clicked, this, &TSelectDlg::accept);
    connect(m_button2, &QPushButton::clicked, this, &TSelectDlg::reject);

    const TProxySettings shown = m_settings.Proxy();
    m_httpServer->setText(QString::fromStdString(shown.host));
    m_httpPort->setText(QString::fromStdString(shown.port));
    m_httpUser->setText(QString::fromStdString(shown.user));
    m_httpPwd->setText(QString::fromStdString(shown.password));
    (shown.useManual ? m_httpManual : m_httpAuto)->setChecked(true);
    HttpManualClick();
    RefillAgents(false);

    // The model calls this on whatever thread refilled the choice; the list
    // itself is only touched here, on the GUI thread.
    QPointer<TSelectDlg> self(this);
    // Queued to the application object, which lives on the GUI thread, rather than to the dialog,
    // which may be gone before the call is delivered. The QPointer is tested only on the GUI
    // thread, so the dialog cannot vanish between the test and the refill.
    m_settings.SetChoiceChangedHandler([self] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                // While the dialog is visible the user may have picked a relay without pressing
                // OK, and that pick is kept; a hidden dialog takes the model's selection.
                if (self) self->RefillAgents(self->isVisible());
            },
            Qt::QueuedConnection);
    });

    FixSizeAndCentre(this, 340, 180);
}

// The handler is cleared first, then both threads are joined: destroying a joinable std::thread
// ends the program, and the path test still reads m_pathCancel. A call already queued finds its
// QPointer empty and does nothing.
TSelectDlg::~TSelectDlg() {
    m_settings.SetChoiceChangedHandler({});
    StopPathTest();
    if (m_hintThread.joinable()) m_hintThread.join();
}

void TSelectDlg::ApplyCaptions() {
    setWindowTitle(Entry(kEntryCaption));
    m_pages->setTabText(m_pages->indexOf(m_tabSheet2), Entry(kEntryProxyPage));
    m_pages->setTabText(m_pages->indexOf(m_tabSheet1), Entry(kEntryRelayPage));
    m_httpAuto->setText(QStringLiteral("%1(%2)").arg(Entry(kEntryAuto), Entry(kEntryRecommended)));
    m_httpManual->setText(Entry(kEntryManual));
    m_label2->setText(LabelText(kEntryServer));
    m_label3->setText(LabelText(kEntryPort));
    m_label4->setText(LabelText(kEntryUser));
    m_label5->setText(LabelText(kEntryPassword));
    m_label1->setText(Entry(kEntryRelayNote));
    m_label6->setText(LabelText(kEntryRelay));
    m_updateListBtn->setText(Entry(kEntryReset));
    m_button3->setText(Entry(kEntryDefault));
    m_button1->setText(Entry(kEntryOk));
    m_button2->setText(Entry(kEntryCancel));
}

// Disabled edits keep their text, so going to automatic and back loses nothing, and accept passes
// the text on in either mode.
void TSelectDlg::HttpManualClick() {
    const bool manual = m_httpManual->isChecked();
    for (QLineEdit* edit : {m_httpServer, m_httpPort, m_httpUser, m_httpPwd}) edit->setEnabled(manual);
}

// Leaves the proxy texts as typed and changes only the mode and the relay row. Index 0 is the
// automatic choice; the count test skips an empty list.
void TSelectDlg::Button3Click() {
    m_httpAuto->setChecked(true);
    HttpManualClick();
    if (m_agentServer->count() > 0) m_agentServer->setCurrentIndex(0);
}

void TSelectDlg::UpdateListBtnClick() {
    m_settings.ResetRelayList();
    RefillAgents(false);
}

void TSelectDlg::RefillAgents(bool keepPending) {
    // Must be read before clear, which drops the entries and with them the current text. An index
    // of -1 means nothing is selected and leaves pending empty.
    const QString pending = m_agentServer->currentIndex() >= 0 ? m_agentServer->currentText() : QString();
    m_agentServer->clear();
    for (const TRelayChoiceItem& item : m_settings.Choice().Items())
        m_agentServer->addItem(QString::fromStdString(item.text));
    int selected = m_settings.Choice().SelectedIndex();
    if (keepPending && !pending.isEmpty()) {
        // The text is matched, not the index, because a new list may be ordered differently: a
        // pick at index 2 whose text now stands at 1 is shown at 1. MatchFixedString ignores case.
        // A text not found gives -1 and leaves the model's selection.
        const int kept = m_agentServer->findText(pending, Qt::MatchFixedString);
        if (kept >= 0) selected = kept;
    }
    // An index past the end becomes -1, no selection: index 3 with two entries, or index 0 with an
    // empty list.
    m_agentServer->setCurrentIndex(selected < m_agentServer->count() ? selected : -1);
}

void TSelectDlg::accept() {
    TProxySettings typed;
    typed.useManual = m_httpManual->isChecked();
    typed.host = m_httpServer->text().toStdString();
    typed.port = m_httpPort->text().toStdString();
    typed.user = m_httpUser->text().toStdString();
    typed.password = m_httpPwd->text().toStdString();
    m_settings.SetProxy(typed);
    const int chosen = m_agentServer->currentIndex();
    // Covers 0, the automatic choice, and -1, nothing selected. Any other entry goes by its text,
    // since another thread may have replaced the model's list while the refill of this box is
    // still queued, and the index could then name another relay.
    if (chosen <= 0) m_settings.Choice().Select(chosen);
    else m_settings.Choice().SelectText(m_agentServer->currentText().toStdString());
    // Applying asks the system's proxy setting, which may consult the network.
    bool stored = false;
    // The variable stored is captured by reference and read on the next line, so RunOffGuiThread
    // has to return only after Store has ended.
    RunOffGuiThread(this, [&] { stored = m_settings.Store(); });
    if (stored) {
        RefillAgents(false);
        m_boxes.Show(this, IMessageBoxes::Kind::Information, ApplicationTitle(),
                     Entry(kEntryRestart));
    }
    QDialog::accept();
}

void TSelectDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    RefreshSystemProxyHint();
}

// Runs at every showing, through showEvent. The join is needed even when the last lookup has
// finished, because assigning to a thread that is still joinable ends the program.
void TSelectDlg::RefreshSystemProxyHint() {
    // One lookup at a time: a showing while the last one still runs waits
    // for it first.
    if (m_hintThread.joinable()) m_hintThread.join();
    QPointer<TSelectDlg> self(this);
    // The model may be asked from any thread; the thread ends before the
    // dialog does.
    m_hintThread = std::thread([self, settings = &m_settings] {
        const QString now = QString::fromStdString(settings->ReadSystemProxy().text);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, now] {
                if (!self) return;
                const QString shown = now.isEmpty() ? QStringLiteral("direct") : now;
                self->m_httpAuto->setToolTip(ChineseUi() ? QStringLiteral("系统设置当前给出的代理：%1").arg(shown)
                                                         : QStringLiteral("The system setting now gives: %1").arg(shown));
            },
            Qt::QueuedConnection);
    });
}

void TSelectDlg::PathTestBtnClick() {
    // The thread stays joinable from its start until PathTestEnded joins it, so this test holds
    // for the whole run, even after the window is closed.
    if (m_pathThread.joinable()) return;  // one test at a time (the button is disabled meanwhile)

    TPathTestSettings typed;
    typed.proxy.useManual = m_httpManual->isChecked();
    typed.proxy.host = m_httpServer->text().toStdString();
    typed.proxy.port = m_httpPort->text().toStdString();
    typed.proxy.user = m_httpUser->text().toStdString();
    typed.proxy.password = m_httpPwd->text().toStdString();
    const std::vector<TRelayChoiceItem> items = m_settings.Choice().Items();
    const int chosen = m_agentServer->currentIndex();
    // The box and the list read here can differ for a moment, so the index is checked against the
    // list: with five items, 3 picks item 3, while -1, 0 and 7 pick item 0.
    if (!items.empty()) {
        // The automatic choice starts with the list's first entry.
        const int entry = chosen > 0 && chosen < static_cast<int>(items.size()) ? chosen : 0;
        typed.entry = items[static_cast<std::size_t>(entry)].agent;
    }
    if (m_channel) {
        typed.account = m_channel->Account();
        typed.password = m_channel->Password();
    }
    typed.systemProxy = m_settings.SystemProxyLookupFunction();

    if (!m_pathTestView) {
        m_pathTestView = new QDialog(this);
        m_pathTestView->setObjectName(QStringLiteral("PathTestView"));
        m_pathTestView->setWindowTitle(m_pathTestBtn->text());
        m_pathTestLines = new QPlainTextEdit(m_pathTestView);
        m_pathTestLines->setObjectName(QStringLiteral("PathTestLines"));
        m_pathTestLines->setReadOnly(true);
        m_pathTestLines->setAccessibleName(m_pathTestBtn->text());
        m_pathTestLines->setLineWrapMode(QPlainTextEdit::NoWrap);
        m_pathTestLines->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));  // the columns align
        auto* close = new QPushButton(Entry(kEntryCancel), m_pathTestView);
        close->setObjectName(QStringLiteral("PathTestClose"));
        auto* layout = new QVBoxLayout(m_pathTestView);
        layout->addWidget(m_pathTestLines);
        layout->addWidget(close, 0, Qt::AlignRight);
        m_pathTestView->resize(680, 220);
        connect(close, &QPushButton::clicked, m_pathTestView, &QDialog::reject);
        // Closing the window ends a test that still runs.
        connect(m_pathTestView, &QDialog::finished, this, [this] { m_pathCancel = true; });
    }
    m_pathTestLines->clear();
    m_pathTestView->show();
    m_pathTestView->raise();
    m_pathTestBtn->setEnabled(false);

    // Reset before the thread starts, as closing the window after an earlier test left the flag
    // set and the new test could end at once.
    m_pathCancel = false;
    QPointer<TSelectDlg> self(this);
    m_pathThread = std::thread([self, typed = std::move(typed), cancel = &m_pathCancel] {
        // Queues an action for the GUI thread and drops it if the dialog is gone by then. Calls
        // queued from one thread to one receiver arrive in order, so the lines follow the steps
        // and PathTestEnded comes last.
        auto post = [self](std::function<void(TSelectDlg&)> action) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, action = std::move(action)] {
                    if (self) action(*self);
                },
                Qt::QueuedConnection);
        };
        TPathTest(typed).Run(
            [&post](const PathStep& step) {
                const QString line = QString::fromStdString(step.Line());
                post([line](TSelectDlg& dialog) { dialog.AppendPathLine(line); });
            },
            *cancel);
        post([](TSelectDlg& dialog) { dialog.PathTestEnded(); });
    });
}

void TSelectDlg::AppendPathLine(const QString& line) {
    if (m_pathTestLines) m_pathTestLines->appendPlainText(line);
}

void TSelectDlg::PathTestEnded() {
    // Without the join the thread would stay joinable and the next click would return at once. It
    // waits only briefly, as posting this call was the thread's last act.
    if (m_pathThread.joinable()) m_pathThread.join();  // it has posted its last word
    m_pathTestBtn->setEnabled(true);
}

void TSelectDlg::StopPathTest() {
    // The flag has to be set before the join, or the destructor would wait for the whole test. The
    // button is not enabled again here, since only the destructor calls this.
    m_pathCancel = true;
    // A cancelled test ends within about 100 ms.
    if (m_pathThread.joinable()) m_pathThread.join();
}

}  // namespace tarnwix::gui
