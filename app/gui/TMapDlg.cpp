/*
 * Edits a settings model, held by reference, through a form of two pages. Each change of a control
 * is written to the model at once, and the model's answer (ports it filled in, whether Apply is
 * possible) is copied back to the controls. Because setting a control from code emits the same
 * signals as typing, m_showing is raised around such copies and the change handlers return early
 * while it is set. The buttons run a method of the model through Guarded, which turns an exception
 * into an error box. ShowFields then brings the form back in line after Apply, OK and Delete.
 */
#include "app/gui/TMapDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/gui/DialogSupport.h"
#include "app/gui/IMessageBoxes.h"
#include "proxy/TServiceSettings.h"

namespace tarnwix::gui {

namespace {

// The caption given here is the Chinese one; ApplyCaptions replaces it afterwards when the
// interface is not Chinese. The same goes for the buttons and check boxes made below.
QLabel* NewLabel(const char* name, const char* chinese, QWidget* parent) {
    auto* label = new QLabel(QString::fromUtf8(chinese), parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

QPushButton* NewButton(const char* name, const char* chinese, QWidget* parent) {
    auto* button = new QPushButton(QString::fromUtf8(chinese), parent);
    button->setObjectName(QString::fromLatin1(name));
    // Leaves Enter to the one default button, Button1, instead of whichever button has the focus.
    button->setAutoDefault(false);
    return button;
}

QCheckBox* NewCheckBox(const char* name, const char* chinese, QWidget* parent) {
    auto* box = new QCheckBox(QString::fromUtf8(chinese), parent);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

// The hints of the form; the English ones are ours.
QString Hint(const char* chinese, const char* english) {
    return ChineseUi() ? QString::fromUtf8(chinese) : QString::fromUtf8(english);
}

// The two overloads convert between the model's UTF-8 strings and Qt's, one in each direction; the
// argument type picks the direction.
std::string Text(const QString& text) { return text.toStdString(); }
QString Text(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

TMapDlg::TMapDlg(TServiceSettings& settings, IMessageBoxes& boxes, QWidget* parent)
    : QDialog(parent), m_settings(settings), m_boxes(boxes) {
    setObjectName(QStringLiteral("TMapDlg"));
    setModal(true);
    setWindowTitle(QStringLiteral("服务设置"));

    m_pages = new QTabWidget(this);
    m_pages->setObjectName(QStringLiteral("PageControl1"));

    // First page: the service ports.
    m_tabSheet2 = new QWidget(m_pages);
    m_tabSheet2->setObjectName(QStringLiteral("TabSheet2"));
    m_label4 = NewLabel("Label4", "Socks代理端口：", m_tabSheet2);
    m_socksPort = new QLineEdit(m_tabSheet2);
    m_socksPort->setObjectName(QStringLiteral("SocksPort"));
    m_label5 = NewLabel("Label5", "用于本地提供Socks5及Socks4的通讯服务的端口号。", m_tabSheet2);
    m_label6 = NewLabel("Label6", "HTTP代理端口：", m_tabSheet2);
    m_httpPort = new QLineEdit(m_tabSheet2);
    m_httpPort->setObjectName(QStringLiteral("HTTPPort"));
    m_label7 = NewLabel("Label7", "用于本地提供的HTTP代理端口号（由服务商提供）。", m_tabSheet2);
    m_localConnectOnly = NewCheckBox("LocalConnectOnly", "只供本机使用", m_tabSheet2);
    m_button6 = NewButton("Button6", "检验", m_tabSheet2);
    for (QLabel* note : {m_label5, m_label7}) note->setWordWrap(true);
    for (QLineEdit* edit : {m_socksPort, m_httpPort}) edit->setMaximumWidth(80);
    auto* ports = new QGridLayout(m_tabSheet2);
    ports->setContentsMargins(6, 4, 6, 4);
    ports->setVerticalSpacing(2);
    ports->addWidget(m_label4, 0, 0);
    ports->addWidget(m_socksPort, 0, 1);
    ports->addWidget(m_label5, 1, 0, 1, 3);
    ports->addWidget(m_label6, 2, 0);
    ports->addWidget(m_httpPort, 2, 1);
    ports->addWidget(m_label7, 3, 0, 1, 3);
    ports->addWidget(m_localConnectOnly, 4, 0, 1, 2);
    ports->addWidget(m_button6, 4, 2, Qt::AlignRight);
    ports->setColumnStretch(2, 1);
    // The empty row below the controls takes the spare height, which keeps the rows above together
    // at the top.
    ports->setRowStretch(5, 1);

    // Second page: the port mapping being edited.
    m_tabSheet1 = new QWidget(m_pages);
    m_tabSheet1->setObjectName(QStringLiteral("TabSheet1"));
    m_label8 = NewLabel("Label8", "将以下的主机通讯...", m_tabSheet1);
    m_label1 = NewLabel("Label1", "主机：", m_tabSheet1);
    m_host = new QComboBox(m_tabSheet1);
    m_host->setObjectName(QStringLiteral("Host"));
    // Editable, so a host that is not in the list can be typed; the port box below works the same
    // way.
    m_host->setEditable(true);
    m_host->setInsertPolicy(QComboBox::NoInsert);  // a host joins the list when applied
    m_host->setMinimumContentsLength(18);           // a usual host name shows whole, also in the narrower Chinese dialog
    m_host->setToolTip(Hint("此处填入目标主机名称或地址", "The name or address of the target host"));
    m_label2 = NewLabel("Label2", "端口：", m_tabSheet1);
    m_port = new QComboBox(m_tabSheet1);
    m_port->setObjectName(QStringLiteral("Port"));
    m_port->setEditable(true);
    m_port->setInsertPolicy(QComboBox::NoInsert);
    // Adding the first item to an empty combo box also selects it. No handler is connected yet, so
    // the model's port is not touched, and ShowFields later puts the model's port in the edit
    // field.
    for (const std::string& choice : TServiceSettings::PortChoices()) m_port->addItem(Text(choice));
    m_port->setToolTip(Hint("此处填入连接目标主机的端口", "The port of the target host"));
    m_label9 = NewLabel("Label9", "通过本机端口提供：", m_tabSheet1);
    m_label3 = NewLabel("Label3", "本机服务端口：", m_tabSheet1);
    m_localPort = new QLineEdit(m_tabSheet1);
    m_localPort->setObjectName(QStringLiteral("LocalPort"));
    m_localPort->setFixedWidth(60);
    m_localPort->setToolTip(Hint("此处填入本机对应的端口", "The port on this machine that serves it"));
    m_useOnline = NewCheckBox("UseOnline", "解析域名", m_tabSheet1);
    m_useOnline->setToolTip(Hint("将服务器名称解析为代理地址", "Point the host name at this machine"));
    m_button4 = NewButton("Button4", "检验", m_tabSheet1);
    m_button5 = NewButton("Button5", "删除", m_tabSheet1);
    auto* mapping = new QGridLayout(m_tabSheet1);
    mapping->setContentsMargins(6, 4, 6, 4);
    mapping->setVerticalSpacing(2);
    mapping->addWidget(m_label8, 0, 0, 1, 4);
    mapping->addWidget(m_label1, 1, 0);
    mapping->addWidget(m_host, 1, 1);
    mapping->addWidget(m_label2, 1, 2);
    mapping->addWidget(m_port, 1, 3);
    mapping->addWidget(m_label9, 2, 0, 1, 4);
    mapping->addWidget(m_label3, 3, 0);
    // These four controls share one cell that spans three columns, so their widths do not depend
    // on the host and port columns above.
    auto* local = new QHBoxLayout;
    local->addWidget(m_localPort);
    local->addWidget(m_useOnline);
    local->addStretch();
    local->addWidget(m_button4);
    local->addWidget(m_button5);
    mapping->addLayout(local, 3, 1, 1, 3);
    mapping->setColumnStretch(1, 3);
    mapping->setColumnStretch(3, 2);
    mapping->setRowStretch(4, 1);

    m_pages->addTab(m_tabSheet2, QStringLiteral("系统服务设置"));
    m_pages->addTab(m_tabSheet1, QStringLiteral("用户服务设置"));
    m_pages->setCurrentWidget(m_tabSheet2);

    m_button1 = NewButton("Button1", "确定", this);
    m_button1->setDefault(true);
    m_button2 = NewButton("Button2", "取消", this);
    m_button3 = NewButton("Button3", "应用(&A)", this);
    LayOutPagesAndButtons(this, m_pages, {}, {m_button1, m_button2, m_button3});

    // The captions must be in their final language before the labels are handed to NameAfterLabel
    // and before the size is fixed at the end.
    if (!ChineseUi()) ApplyCaptions();
    NameAfterLabel(m_label4, m_socksPort);
    NameAfterLabel(m_label6, m_httpPort);
    NameAfterLabel(m_label1, m_host);
    NameAfterLabel(m_label2, m_port);
    NameAfterLabel(m_label3, m_localPort);

    // Edits of the fields go to the model as they are typed, so the model
    // always holds what the dialog shows.
    connect(m_socksPort, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (m_showing) return;
        m_settings.socksPort = Text(text);
        m_settings.applyEnabled = true;
        m_button3->setEnabled(true);
    });
    connect(m_httpPort, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (m_showing) return;
        m_settings.httpPort = Text(text);
        m_settings.applyEnabled = true;
        m_button3->setEnabled(true);
    });
    connect(m_localConnectOnly, &QCheckBox::toggled, this, [this](bool on) {
        if (m_showing) return;
        m_settings.localConnectOnly = on;
        m_settings.applyEnabled = true;
        m_button3->setEnabled(true);
    });
    // Goes to the model alone: this switch neither marks the settings as pending nor enables
    // Apply.
    connect(m_useOnline, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_showing) m_settings.useOnline = on;
    });
    // currentTextChanged comes both for a typed text and for a choice from the list, so one
    // handler serves the two cases.
    connect(m_host, &QComboBox::currentTextChanged, this, &TMapDlg::HostChange);
    connect(m_port, &QComboBox::currentTextChanged, this, &TMapDlg::PortChange);
    connect(m_localPort, &QLineEdit::textChanged, this, &TMapDlg::LocalPortChange);
    connect(m_button1, &QPushButton::clicked, this, &TMapDlg::accept);
    // Cancel only closes the dialog. What was typed is already in the model and stays there, so
    // the next showing displays it again.
    connect(m_button2, &QPushButton::clicked, this, &TMapDlg::reject);
    connect(m_button3, &QPushButton::clicked, this, &TMapDlg::Button3Click);
    connect(m_button4, &QPushButton::clicked, this, &TMapDlg::Button4Click);
    connect(m_button5, &QPushButton::clicked, this, &TMapDlg::Button5Click);
    connect(m_button6, &QPushButton::clicked, this, &TMapDlg::Button6Click);

    // Runs with all the handlers connected; m_showing keeps the first filling from being taken for
    // edits by the user.
    ShowFields();
    FixSizeAndCentre(this, 340, 180);
}

// Each number picks an entry of the message table. The notes are built from an entry plus the
// closing full stop or dots, which the code adds here. Pages are found by widget, so the tab order
// can change without touching this.
void TMapDlg::ApplyCaptions() {
    setWindowTitle(Entry(60));
    m_pages->setTabText(m_pages->indexOf(m_tabSheet1), Entry(61));
    m_pages->setTabText(m_pages->indexOf(m_tabSheet2), Entry(62));
    m_label1->setText(LabelText(3));
    m_label2->setText(LabelText(4));
    m_label3->setText(LabelText(8));
    m_label4->setText(LabelText(66));
    m_label6->setText(LabelText(68));
    m_label5->setText(QStringLiteral("%1.").arg(Entry(67)));
    m_label7->setText(QStringLiteral("%1.").arg(Entry(69)));
    m_label8->setText(QStringLiteral("%1...").arg(Entry(71)));
    m_label9->setText(QStringLiteral("%1.").arg(Entry(72)));
    m_useOnline->setText(Entry(9));
    m_localConnectOnly->setText(Entry(70));
    m_button1->setText(Entry(23));
    m_button2->setText(Entry(24));
    m_button3->setText(Entry(27));
    m_button4->setText(Entry(11));
    m_button6->setText(Entry(11));
    m_button5->setText(Entry(10));
}

void TMapDlg::ShowFields() {
    // Without this flag the clear of the host list below would emit an empty text, HostChange
    // would store it, and the model's host would be lost before it was shown.
    m_showing = true;
    m_socksPort->setText(Text(m_settings.socksPort));
    m_httpPort->setText(Text(m_settings.httpPort));
    m_localConnectOnly->setChecked(m_settings.localConnectOnly);
    m_useOnline->setChecked(m_settings.useOnline);
    m_host->clear();
    for (const std::string& host : m_settings.hostList) m_host->addItem(Text(host));
    // findText gives -1 for a host that is not in the list, and the combo box then has no current
    // item. The edit text must be set after this line, because changing the index rewrites it.
    m_host->setCurrentIndex(m_host->findText(Text(m_settings.host), Qt::MatchExactly));
    m_host->setEditText(Text(m_settings.host));
    m_port->setEditText(Text(m_settings.port));
    m_localPort->setText(Text(m_settings.localPort));
    m_button3->setEnabled(m_settings.applyEnabled);
    m_showing = false;
}

// Stores the text first, then lets the model react to it, then shows the two ports as the model
// now holds them. It runs for every typed character, so the model also sees half-typed host names.
void TMapDlg::HostChange(const QString& text) {
    if (m_showing) return;
    m_settings.host = Text(text);
    m_settings.HostChanged();
    // The ports shown here come from the model. Unguarded, they would run PortChange and
    // LocalPortChange as if the user had typed them.
    m_showing = true;
    m_port->setEditText(Text(m_settings.port));
    m_localPort->setText(Text(m_settings.localPort));
    m_showing = false;
    // For the mapping fields the model decides whether there is something to apply; the button
    // just follows its flag.
    m_button3->setEnabled(m_settings.applyEnabled);
}

void TMapDlg::PortChange(const QString& text) {
    if (m_showing) return;
    m_settings.port = Text(text);
    // True marks an edit of the target port, false one of the local port. Only after the first is
    // the local port read back from the model and shown.
    m_settings.PortChanged(true);
    m_showing = true;
    m_localPort->setText(Text(m_settings.localPort));
    m_showing = false;
    m_button3->setEnabled(m_settings.applyEnabled);
}

void TMapDlg::LocalPortChange(const QString& text) {
    if (m_showing) return;
    m_settings.localPort = Text(text);
    // Nothing is written back to the field here, so the text and cursor under the user's hands are
    // left alone.
    m_settings.PortChanged(false);
    m_button3->setEnabled(m_settings.applyEnabled);
}

QString TMapDlg::Title() const {
    return ApplicationTitle();
}

// Gives true only when action ran to its end. The action is called in place, before this returns,
// so the lambdas may capture their caller's local variables by reference. As the template is
// defined in this source file, only code in it can use it.
template <typename Action>
bool TMapDlg::Guarded(Action action) {
    try {
        action();
        return true;
    } catch (const EPortConversion& e) {
        m_boxes.Show(this, IMessageBoxes::Kind::Error, Title(), QString::fromStdString(e.what()));
        return false;
    } catch (const std::exception& e) {
        // The store could not take the settings (its error line is logged):
        // said here, never thrown out of a button's slot.
        m_boxes.Show(this, IMessageBoxes::Kind::Error, Title(), QString::fromStdString(e.what()));
        return false;
    }
}

void TMapDlg::Button3Click() {
    // The result is not needed: the fields and the Apply button are brought back to the model's
    // state whether the call succeeded or threw.
    Guarded([this] { m_settings.Apply(); });
    ShowFields();
}

void TMapDlg::accept() {
    // Replaces the plain closing of QDialog. With "abc" as the SOCKS port, the conversion throws,
    // the box appears, applied is false and the dialog stays open for the correction.
    const bool applied = Guarded([this] { m_settings.Ok(); });
    ShowFields();
    // Closing after a failed conversion would hide the field to correct.
    if (applied) QDialog::accept();
}

void TMapDlg::Button5Click() {
    // The model may hold another host, list or port afterwards, so the form is filled anew instead
    // of being patched.
    Guarded([this] { m_settings.Delete(); });
    ShowFields();
}

void TMapDlg::Button4Click() {
    std::string text;
    // The report is shown only when the test ran to its end; after an exception Guarded has
    // already shown its own box and text is still empty.
    if (Guarded([&] { text = m_settings.TestLocalPort(); }))
        m_boxes.Show(this, IMessageBoxes::Kind::Information, Title(), Text(text));
}

void TMapDlg::Button6Click() {
    std::string text;
    bool free = false;
    // Two results come back: the text through the reference and the verdict as the return value. A
    // test that threw stops here, so the user gets one box and not a second, empty one.
    if (!Guarded([&] { free = m_settings.TestServicePorts(text); })) return;
    // A finished test with a bad verdict is no exception; it only changes the kind of the box from
    // information to error.
    m_boxes.Show(this, free ? IMessageBoxes::Kind::Information : IMessageBoxes::Kind::Error, Title(), Text(text));
}

void TMapDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The constructor's filling can be out of date by now, as the model lives outside the dialog
    // and the same dialog can be shown again.
    ShowFields();
}

}  // namespace tarnwix::gui
