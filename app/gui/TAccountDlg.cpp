/*
 * Builds the account form, fills it from TAccountSettings and writes it back on OK. The
 * constructor creates the controls with Chinese captions, replaces those for other languages,
 * names the edits, fixes the size and only then loads the account. While the dialog is open, edits
 * live in the two fields alone; accept passes them to the settings, and reject overwrites them
 * with the values in use. The fields therefore match the settings again when the same object is
 * shown another time.
 */
#include "app/gui/TAccountDlg.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "app/TAccountSettings.h"
#include "app/gui/DialogSupport.h"
#include "app/gui/IMessageBoxes.h"
#include "common/ErrorLog.h"
#include "common/MessageTable.h"

namespace tarnwix::gui {

namespace {
// Entry numbers in the message table, read through Entry and LabelText; they have to agree with
// that table.
constexpr int kEntryCaption = 52;
constexpr int kEntryPage = 53;
constexpr int kEntryNote = 54;
constexpr int kEntryAccount = 55;
constexpr int kEntryPassword = 56;
constexpr int kEntryOk = 23;
constexpr int kEntryCancel = 24;
constexpr int kEntryRegister = 26;
constexpr int kEntryRestart = 73;
}  // namespace

TAccountDlg::TAccountDlg(TAccountSettings& settings, IMessageBoxes& boxes, QWidget* parent)
    : QDialog(parent), m_settings(settings), m_boxes(boxes) {
    setObjectName(QStringLiteral("TAccountDlg"));
    setModal(true);
    // The literals in this constructor are what a Chinese interface shows. A caption added here
    // needs its counterpart in ApplyCaptions, or it stays Chinese in the other languages.
    setWindowTitle(QStringLiteral("帐号设置"));

    m_pages = new QTabWidget(this);
    m_pages->setObjectName(QStringLiteral("PageControl1"));
    m_tabSheet2 = new QWidget(m_pages);
    m_tabSheet2->setObjectName(QStringLiteral("TabSheet2"));
    m_pages->addTab(m_tabSheet2, QStringLiteral("登录帐号"));

    m_label2 = new QLabel(
        QStringLiteral("注意：帐号必须填入！帐号可填入你个人email地址，此帐号必须唯一，否则系统将无法正常工作！密码可不填。"),
        m_tabSheet2);
    m_label2->setObjectName(QStringLiteral("Label2"));
    m_label2->setWordWrap(true);
    m_label2->setMinimumWidth(313);

    m_label4 = new QLabel(QStringLiteral("帐号："), m_tabSheet2);
    m_label4->setObjectName(QStringLiteral("Label4"));
    m_user = new QLineEdit(m_tabSheet2);
    m_user->setObjectName(QStringLiteral("User"));
    m_user->setFixedWidth(241);
    m_label5 = new QLabel(QStringLiteral("密码："), m_tabSheet2);
    m_label5->setObjectName(QStringLiteral("Label5"));
    m_pwd = new QLineEdit(m_tabSheet2);
    m_pwd->setObjectName(QStringLiteral("Pwd"));
    m_pwd->setFixedWidth(121);
    m_pwd->setEchoMode(QLineEdit::Password);

    auto* fields = new QGridLayout;
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setVerticalSpacing(3);
    fields->addWidget(m_label4, 0, 0);
    fields->addWidget(m_user, 0, 1, Qt::AlignLeft);
    fields->addWidget(m_label5, 1, 0);
    fields->addWidget(m_pwd, 1, 1, Qt::AlignLeft);
    fields->setColumnStretch(1, 1);
    auto* page = new QVBoxLayout(m_tabSheet2);
    page->setContentsMargins(6, 4, 6, 4);
    page->setSpacing(4);
    page->addWidget(m_label2);
    page->addLayout(fields);
    page->addStretch();

    m_button3 = new QPushButton(QStringLiteral("登记注册"), this);
    m_button3->setObjectName(QStringLiteral("Button3"));
    // An auto-default button takes over Enter while it has the focus. With that off here and on
    // Cancel, Enter keeps meaning OK.
    m_button3->setAutoDefault(false);
    m_button1 = new QPushButton(QStringLiteral("确定"), this);
    m_button1->setObjectName(QStringLiteral("Button1"));
    m_button1->setDefault(true);
    m_button2 = new QPushButton(QStringLiteral("取消"), this);
    m_button2->setObjectName(QStringLiteral("Button2"));
    m_button2->setAutoDefault(false);
    LayOutPagesAndButtons(this, m_pages, {m_button3}, {m_button1, m_button2});

    connect(m_button1, &QPushButton::clicked, this, &TAccountDlg::accept);
    connect(m_button2, &QPushButton::clicked, this, &TAccountDlg::reject);
    connect(m_button3, &QPushButton::clicked, this, &TAccountDlg::OpenRegisterPage);

    // Captions come before the naming, since NameAfterLabel copies the label's text at that moment
    // and does not follow later changes.
    if (!ChineseUi()) ApplyCaptions();
    NameAfterLabel(m_label4, m_user);
    NameAfterLabel(m_label5, m_pwd);
    FixSizeAndCentre(this, 340, 180);

    const StoredAccount account = m_settings.Load();
    m_user->setText(QString::fromStdString(account.user));
    m_pwd->setText(QString::fromStdString(account.password));
    ShowSealedAwayHint();
}

// Run after loading and again after storing, so that the hint follows the settings; the empty
// string takes an earlier hint away. Qt draws a placeholder only while the field is empty, so it
// never covers a typed password.
void TAccountDlg::ShowSealedAwayHint() {
    // The stored password stays sealed; the empty field says why.
    m_pwd->setPlaceholderText(m_settings.PasswordSealedAway()
                                  ? QString::fromStdString(OwnText("keyring locked", "密钥环已锁定"))
                                  : QString());
}

// The flag has to be set before exec, because showEvent reads it while exec is opening the dialog.
// Returns the dialog's result, Accepted after OK and Rejected after Cancel.
int TAccountDlg::AskForPassword() {
    m_passwordFirst = true;
    return exec();
}

void TAccountDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Typing goes to a field at once, never to the tab bar of the one page.
    QLineEdit* first = m_passwordFirst ? m_pwd : m_user;
    // With the old password selected, the first key typed replaces it.
    if (m_passwordFirst) m_pwd->selectAll();
    // Good for one showing; the next plain one starts at the account field again.
    m_passwordFirst = false;
    first->setFocus(Qt::OtherFocusReason);
}

// LabelText appends ": " to the two field labels, which NameAfterLabel strips again for the
// accessible names.
void TAccountDlg::ApplyCaptions() {
    setWindowTitle(Entry(kEntryCaption));
    m_pages->setTabText(m_pages->indexOf(m_tabSheet2), Entry(kEntryPage));
    m_label2->setText(Entry(kEntryNote));
    m_label4->setText(LabelText(kEntryAccount));
    m_label5->setText(LabelText(kEntryPassword));
    m_button3->setText(Entry(kEntryRegister));
    m_button1->setText(Entry(kEntryOk));
    m_button2->setText(Entry(kEntryCancel));
}

void TAccountDlg::DisableRegister() { m_button3->setEnabled(false); }

// Checks, stores, reports, then closes. Only an account too long for the login keeps the dialog
// open; a failed store is reported and closes it all the same.
void TAccountDlg::accept() {
    // Converted to UTF-8 once and not trimmed, so the length check and the store see exactly the
    // same text, blanks included.
    const StoredAccount typed{m_user->text().toStdString(), m_pwd->text().toStdString()};
    if (!AccountFitsLogin(typed)) {
        // Stored, it would make every later login fail; the user shortens it here.
        m_boxes.Show(this, IMessageBoxes::Kind::Error, windowTitle(),
                     QString::fromStdString(OwnText(
                         "The account and password are too long for the login; please shorten them",
                         "帐号和密码太长，登录无法携带，请缩短")));
        m_user->setFocus(Qt::OtherFocusReason);
        // Leaves without QDialog::accept, so the dialog stays up with the typed text and nothing
        // has been stored.
        return;
    }
    if (m_settings.Store(typed)) {
        m_boxes.Show(this, IMessageBoxes::Kind::Information, windowTitle(), Entry(kEntryRestart));
    } else {
        // The reason from the error log goes on a line of its own below the message.
        m_boxes.Show(this, IMessageBoxes::Kind::Error, windowTitle(),
                     QString::fromStdString(OwnText("The account could not be stored; it is used until the program "
                                                    "ends.\n",
                                                    "帐号未能保存，仅在本次运行中使用。\n") +
                                            ReadLastError()));
    }
    ShowSealedAwayHint();
    QDialog::accept();
}

// Takes the values from InUse rather than from a new Load, as the two can differ after a failed
// store. The fields are reset before closing, so abandoned typing does not reappear at the next
// showing.
void TAccountDlg::reject() {
    const StoredAccount inUse = m_settings.InUse();
    m_user->setText(QString::fromStdString(inUse.user));
    m_pwd->setText(QString::fromStdString(inUse.password));
    QDialog::reject();
}

void TAccountDlg::OpenRegisterPage() {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(TAccountSettings::RegisterPageAddress())));
}

}  // namespace tarnwix::gui
