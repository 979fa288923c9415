// The account dialog, driven through its controls' names on the offscreen
// platform: captions in both languages, storing and deleting the account,
// Cancel, the stored password's forms, Register and the keyboard.
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QUrl>

#include <memory>

#include "DialogTestSupport.h"
#include "RecordingMessageBoxes.h"
#include "app/TAccountSettings.h"
#include "app/gui/TAccountDlg.h"
#include "proxy/DataPlane.h"
#include "common/ProcessValues.h"
#include "common/TextHelpers.h"
#include "platform/ProtectedSecret.h"
#include "support/TempConfigHome.h"

namespace tarnwix::gui {

using test::Language;
using test::Q;
using test::StoredString;

// Receives the addresses that QDesktopServices would open.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    // Addresses in the order they arrived; the Register test checks both how many there are and
    // the text of the first.
    QList<QUrl> urls;
public slots:
    // QDesktopServices finds this slot by its name as a string, so renaming it or moving it out of
    // the slots section still compiles but no address arrives.
    void Open(const QUrl& url) { urls << url; }
};

// Qt Test runs each private slot as a test, with captions_data supplying the rows for captions.
// Every test builds its own Fixture, so stored values and the channel's account don't carry over
// from one test to the next.
class AccountDlgTest : public QObject {
    Q_OBJECT

    struct Fixture {
        // Members are built in this order and destroyed in reverse: the temporary home has to
        // exist before anything reads or writes settings, and has to outlast the rest.
        tarnwix::test::TempConfigHome home;
        TDataPlane plane;
        // Belongs to the plane above; it is the channel that the settings hand the account to, so
        // tests read it to see what a login would use.
        IRelayChannel& channel = plane.Channel();
        TAccountSettings settings{channel};
        RecordingMessageBoxes boxes;
        // Declared last so that it is destroyed before the settings and the message boxes it was
        // given.
        std::unique_ptr<TAccountDlg> dialog;

        // Building the dialog is what loads the stored account into the fields and the channel. A
        // test that needs stored values writes them after making the Fixture but before calling
        // this.
        TAccountDlg& Open() {
            dialog = std::make_unique<TAccountDlg>(settings, boxes);
            return *dialog;
        }
        // Gives null when no line edit has that object name, and callers use the result unchecked,
        // so the names must match the dialog's.
        QLineEdit* Edit(const char* name) { return dialog->findChild<QLineEdit*>(name); }
        void Click(const char* name) { QTest::mouseClick(dialog->findChild<QPushButton*>(name), Qt::LeftButton); }
    };

private slots:
    void captions_data() {
        // Column names and types have to match the QFETCH lines in captions exactly, or the fetch
        // fails at run time.
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("text");
        struct Row {
            const char* control;
            const char* chinese;
            const char* english;
        };
        const Row rows[] = {
            {"TAccountDlg", "帐号设置", "Account Setting"},
            {"TabSheet2", "登录帐号", "Login Account"},
            {"Label2", "注意：帐号必须填入！帐号可填入你个人email地址，此帐号必须唯一，否则系统将无法正常工作！密码可不填。",
             "You must provide your personal email address as your account ID, and SHOULD NOT share this account with "
             "others."},
            {"Label4", "帐号：", "Account: "},
            {"Label5", "密码：", "Password: "},
            {"Button3", "登记注册", "Register"},
            {"Button1", "确定", "OK"},
            {"Button2", "取消", "Cancel"},
        };
        // Eight controls in two languages give sixteen rows, and the single 1028 row below makes
        // seventeen.
        for (const Row& row : rows) {
            QTest::addRow("2052 %s", row.control) << 2052 << row.control << QString::fromUtf8(row.chinese);
            QTest::addRow("1033 %s", row.control) << 1033 << row.control << QString::fromUtf8(row.english);
        }
        // Only 2052 keeps the built-in Chinese captions.
        QTest::addRow("1028 Button3") << 1028 << "Button3" << "Register";
    }
    void captions() {
        QFETCH(int, language);
        QFETCH(QString, control);
        QFETCH(QString, text);
        // Chosen before the dialog is built, so that its captions are made with this language in
        // force.
        Language chosen(language);
        Fixture f;
        TAccountDlg& dialog = f.Open();
        QString shown;
        if (control == "TAccountDlg") {
            shown = dialog.windowTitle();
        } else if (control == "TabSheet2") {
            // A tab's caption is held by the tab widget and not by the page, so it is looked up
            // through the page's index.
            auto* pages = dialog.findChild<QTabWidget*>("PageControl1");
            shown = pages->tabText(pages->indexOf(dialog.findChild<QWidget*>("TabSheet2")));
        } else if (auto* label = dialog.findChild<QLabel*>(control)) {
            // The typed search gives null for a button's name, which is how Button1 to Button3
            // reach the last branch.
            shown = label->text();
        } else {
            shown = dialog.findChild<QPushButton*>(control)->text();
        }
        QCOMPARE(shown, text);
    }

    void layoutAndScreenReaderNames() {
        Language chosen(1033);
        Fixture f;
        TAccountDlg& dialog = f.Open();
        QVERIFY(dialog.width() >= 340 && dialog.height() >= 180);
        // Equal minimum and maximum sizes mean the user can't resize the dialog.
        QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
        QCOMPARE(f.Edit("User")->accessibleName(), "Account");
        QCOMPARE(f.Edit("Pwd")->accessibleName(), "Password");
        QCOMPARE(dialog.findChild<QLabel*>("Label4")->buddy(), f.Edit("User"));
        QCOMPARE(dialog.findChild<QLabel*>("Label5")->buddy(), f.Edit("Pwd"));
        // With no name of its own, the label is read out by its visible text; the explicit names
        // belong on the fields.
        QVERIFY(dialog.findChild<QLabel*>("Label4")->accessibleName().isEmpty());
        QCOMPARE(f.Edit("Pwd")->echoMode(), QLineEdit::Password);
    }

    // Follows one account through the store, the channel, a simulated restart and its deletion.
    void okStoresHandsOverAndDeletesEmptyFields() {
        Language chosen(1033);
        Fixture f;
        f.Open();
        QVERIFY(f.Edit("User")->text().isEmpty());
        QTest::keyClicks(f.Edit("User"), "me@example.org");
        QTest::keyClicks(f.Edit("Pwd"), "s3cret");
        f.Click("Button1");

        QCOMPARE(f.dialog->result(), int(QDialog::Accepted));
        QCOMPARE(f.boxes.boxes.size(), std::size_t(1));
        QCOMPARE(f.boxes.boxes[0].kind, IMessageBoxes::Kind::Information);
        QCOMPARE(f.boxes.boxes[0].text, "Application must restart to take effect");
        QCOMPARE(f.boxes.boxes[0].caption, "Account Setting");
        QCOMPARE(StoredString(SettingsRoot, "User"), std::optional<std::string>("me@example.org"));
        // A missing value becomes "" here and would pass the inequality below; the comparison
        // after it, which opens the sealed text, is what catches that case.
        const std::string stored = StoredString(SettingsRoot, "Password").value_or("");
        QVERIFY2(stored != EncodeBase64("s3cret"), "the password is stored protected");
        QCOMPARE(UnprotectSecret(DecodeBase64(stored)), std::optional<std::string>("s3cret"));
        QCOMPARE(f.channel.Account(), "me@example.org");
        QCOMPARE(f.channel.Password(), "s3cret");

        // The next start reads back exactly what was typed.
        TDataPlane restartedPlane;
        // A second plane has a channel that was never given the account, so whatever it holds must
        // have come from the store.
        IRelayChannel& restarted = restartedPlane.Channel();
        TAccountSettings again(restarted);
        TAccountDlg second(again, f.boxes);
        QCOMPARE(second.findChild<QLineEdit*>("Pwd")->text(), "s3cret");
        QCOMPARE(restarted.Password(), "s3cret");

        // Empty fields delete both values; the channel gets the empty values.
        f.Edit("User")->clear();
        f.Edit("Pwd")->clear();
        f.Click("Button1");
        // nullopt means the value is gone, which is different from a value stored as an empty
        // string.
        QCOMPARE(StoredString(SettingsRoot, "User"), std::nullopt);
        QCOMPARE(StoredString(SettingsRoot, "Password"), std::nullopt);
        QCOMPARE(f.channel.Account(), "");
    }

    void cancelShowsTheValuesInUse() {
        Fixture f;
        test::StoreString(SettingsRoot, "User", "kept@example.org");
        f.Open();
        // The stored account reaches the channel on opening alone, without an OK.
        QCOMPARE(f.channel.Account(), "kept@example.org");
        f.Edit("User")->setText("typed@example.org");
        f.Edit("Pwd")->setText("typed");
        f.Click("Button2");
        QCOMPARE(f.dialog->result(), int(QDialog::Rejected));
        // Cancel also resets the fields, because the same dialog object can be shown again and
        // must not bring back abandoned text. No password was stored, so that field returns to
        // empty.
        QCOMPARE(f.Edit("User")->text(), "kept@example.org");
        QCOMPARE(f.Edit("Pwd")->text(), "");
        QCOMPARE(f.boxes.boxes.size(), std::size_t(0));
        QCOMPARE(StoredString(SettingsRoot, "User"), std::optional<std::string>("kept@example.org"));
    }

    void aPlainBase64PasswordIsReadAndWrittenProtectedAtTheNextOk() {
        Fixture f;
        test::StoreString(SettingsRoot, "User", "old@example.org");
        test::StoreString(SettingsRoot, "Password", EncodeBase64("plain-pw"));
        f.Open();
        QCOMPARE(f.Edit("Pwd")->text(), "plain-pw");
        QCOMPARE(f.channel.Password(), "plain-pw");
        // Nothing was edited: OK writes back the loaded password, and that alone replaces the
        // plain form with the sealed one.
        f.Click("Button1");
        const std::string stored = StoredString(SettingsRoot, "Password").value_or("");
        QVERIFY(stored != EncodeBase64("plain-pw"));
        QCOMPARE(PasswordFromStoredText(stored).plain, "plain-pw");
        // Opening it without naming a key shows that it was sealed with the default key.
        QVERIFY(UnprotectSecret(DecodeBase64(stored)).has_value());
    }

    // A password sealed with a key that is not at hand (the keyring locked or
    // gone) is never shown, sent or sealed again; the stored text stays.
    void aPasswordSealedAwayStaysStoredAndIsNeverUsed() {
        Language chosen(1033);
        Fixture f;
        const std::string otherKey = f.home.Path() + "/elsewhere.key";
        // Sealed with a key file at a path the dialog doesn't look at, so the stored text is well
        // formed but can't be opened.
        const std::string sealed = StoredPasswordText("real-pw", otherKey);
        test::StoreString(SettingsRoot, "User", "me@example.org");
        test::StoreString(SettingsRoot, "Password", sealed);
        f.Open();
        QCOMPARE(f.Edit("Pwd")->text(), "");
        // The placeholder shows only while the field is empty, so the user can tell this state
        // from having no password stored.
        QVERIFY(!f.Edit("Pwd")->placeholderText().isEmpty());
        QCOMPARE(f.channel.Password(), "");
        QVERIFY(f.settings.PasswordSealedAway());

        // OK with the field left empty: the account changes, the password stays.
        f.Edit("User")->setText("new@example.org");
        // An empty password field normally deletes the stored value on OK; while the password is
        // sealed away it means "leave it alone".
        f.Click("Button1");
        QCOMPARE(StoredString(SettingsRoot, "User"), std::optional<std::string>("new@example.org"));
        QCOMPARE(StoredString(SettingsRoot, "Password"), std::optional<std::string>(sealed));
        QVERIFY(f.settings.PasswordSealedAway());

        // A password typed again is used for this run, but no new key is made
        // over the one that sealed the stored text, so the box says it was not stored.
        f.boxes.boxes.clear();
        f.Edit("Pwd")->setText("real-pw");
        f.Click("Button1");
        QCOMPARE(f.channel.Password(), "real-pw");
        // The flag describes the password in use and not the stored text: it clears once one is
        // typed, although the store still holds the sealed text.
        QVERIFY(!f.settings.PasswordSealedAway());
        QCOMPARE(StoredString(SettingsRoot, "Password"), std::optional<std::string>(sealed));
        QVERIFY(!QFile::exists(Q(DefaultSecretKeyPath())));
        QCOMPARE(f.boxes.boxes.size(), std::size_t(1));
        QCOMPARE(f.boxes.boxes[0].kind, IMessageBoxes::Kind::Error);
        QVERIFY(f.boxes.boxes[0].text != "Application must restart to take effect");
    }

    void anAccountTooLongForTheLoginIsRefusedAndNothingStored() {
        Language chosen(1033);
        Fixture f;
        f.Open();
        // The account comes to 212 characters, 200 plus the 12 of "@example.org".
        f.Edit("User")->setText(QString(200, 'a') + "@example.org");
        f.Edit("Pwd")->setText(QString(40, 'p'));
        f.Click("Button1");
        QCOMPARE(f.boxes.boxes.size(), std::size_t(1));
        QCOMPARE(f.boxes.boxes[0].kind, IMessageBoxes::Kind::Error);
        // Compared with Accepted and not Rejected, since a dialog that was never closed has no
        // meaningful result yet.
        QVERIFY(f.dialog->result() != int(QDialog::Accepted));
        QCOMPARE(StoredString(SettingsRoot, "User"), std::nullopt);
        // A refused account doesn't reach the channel either, unlike one that merely could not be
        // stored.
        QCOMPARE(f.channel.Account(), "");
    }

    void aStoreThatCannotBeWrittenIsReportedNotRestart() {
        Language chosen(1033);
        Fixture f;
        // The database's place is taken by a folder: the store cannot open.
        QVERIFY(QDir().mkpath(Q(f.home.Path() + "/Brindlecom/registry.db")));
        f.Open();
        f.Edit("User")->setText("me@example.org");
        f.Click("Button1");
        QCOMPARE(f.boxes.boxes.size(), std::size_t(1));
        QCOMPARE(f.boxes.boxes[0].kind, IMessageBoxes::Kind::Error);
        // A failed write doesn't keep the account from this run: the channel gets it all the same.
        QCOMPARE(f.channel.Account(), "me@example.org");
    }

    void typingGoesToAFieldNotTheTabBar() {
        Fixture f;
        TAccountDlg& dialog = f.Open();
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Retried, because focus may settle only after further events are processed.
        QTRY_COMPARE(dialog.focusWidget(), static_cast<QWidget*>(f.Edit("User")));
        dialog.hide();

        QWidget* focused = nullptr;
        // Queued before the call below, which returns only once the dialog is closed. The timer
        // fires while it is open, notes the focus and closes it; if it never ran, focused would
        // stay null and the comparison fail.
        QTimer::singleShot(0, &dialog, [&] {
            QTRY_VERIFY(dialog.isVisible());
            focused = dialog.focusWidget();
            dialog.reject();
        });
        dialog.AskForPassword();
        QCOMPARE(focused, static_cast<QWidget*>(f.Edit("Pwd")));
    }

    void registerOpensThePageUntilAMemberDisablesIt() {
        Fixture f;
        OpenedUrls opened;
        // Catches http addresses within the process, so no browser is started.
        QDesktopServices::setUrlHandler("http", &opened, "Open");
        f.Open();
        f.Click("Button3");
        // The handler is process-wide and points at a local object, so it is removed as soon as
        // the click is done.
        QDesktopServices::unsetUrlHandler("http");
        QCOMPARE(opened.urls.size(), 1);
        QCOMPARE(opened.urls[0].toString(), Q(TAccountSettings::RegisterPageAddress()));
        QVERIFY(opened.urls[0].toString().endsWith("/main.asp?Query=Register"));

        f.dialog->DisableRegister();
        QVERIFY(!f.dialog->findChild<QPushButton*>("Button3")->isEnabled());
    }

    void enterIsOkAndEscapeIsCancel() {
        Fixture f;
        TAccountDlg& dialog = f.Open();
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        f.Edit("User")->setFocus();
        QTest::keyClicks(f.Edit("User"), "enter@example.org");
        // The line edit passes Return on to the dialog, which presses its default button.
        QTest::keyClick(f.Edit("User"), Qt::Key_Return);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(f.channel.Account(), "enter@example.org");

        // The same dialog is shown again, so Escape has to bring back the account that the OK
        // above put in use.
        dialog.show();
        f.Edit("User")->setText("escaped@example.org");
        QTest::keyClick(f.Edit("User"), Qt::Key_Escape);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(f.Edit("User")->text(), "enter@example.org");
    }
};

}  // namespace tarnwix::gui

// Creates the QApplication the widgets need and runs the tests. The include after it is required
// because the Q_OBJECT classes are defined in a source file and not in a header.
QTEST_MAIN(tarnwix::gui::AccountDlgTest)
#include "AccountDlgTest.moc"
