// The communication settings dialog through its controls' names: captions
// from the table in both languages, manual and system proxy as applied to the
// relay connection, the relay choice stored and deleted, the reset and
// defaults buttons, Cancel, and a relay list that arrives on another thread
// while the dialog is open.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QRegularExpression>
#include <QTest>

#include <memory>
#include <thread>

#include "DialogTestSupport.h"
#include "RecordingMessageBoxes.h"
#include "app/gui/TSelectDlg.h"
#include "channel/CommSettings.h"
#include "common/Defaults.h"
#include "common/FieldList.h"
#include "common/ProcessValues.h"
#include "common/TextHelpers.h"
#include "conn/RelaySettings.h"
#include "platform/SettingsIndex.h"
#include "support/FreePort.h"
#include "support/LoopbackServer.h"
#include "support/TempConfigHome.h"

namespace tarnwix::gui {

using test::Language;
using test::StoredInteger;
using test::StoredString;

// Drives the dialog inside a small rig: Fixture gives a test its own settings folder, a fixed
// system proxy and recorded message boxes, and its Open loads the settings before it builds the
// dialog. Tests then act with clicks, typed keys and combo box selections, and check the
// process-wide values such as ProxyAddress, the stored settings and the controls themselves. The
// process-wide values outlast a test, so the fixture clears the proxy ones first. Whatever the
// dialog should find at start-up must be stored after the fixture is built and before Open.
class SelectDlgTest : public QObject {
    Q_OBJECT

    struct Fixture {
        // The given text is the answer to each system proxy lookup, whatever is asked. The lambda
        // holds its own copy, so it stays valid for as long as comm keeps the function.
        explicit Fixture(std::string systemProxy = {})
            : comm({}, [systemProxy](const std::string&) { return systemProxy; }) {
            InstallDefaults();
            ProxyAddress.Set("");
            ProxyUser.Set("");
            ProxyPassword.Set("");
        }
        // Must run before Find, Click, Type or Agents, which all go through dialog and have
        // nothing to search until then.
        TSelectDlg& Open() {
            comm.Load();  // start-up
            dialog = std::make_unique<TSelectDlg>(comm, boxes);
            return *dialog;
        }
        template <typename T = QWidget>
        T* Find(const char* name) {
            // Looks only at the dialog's descendants, by object name and type, so the dialog
            // itself is not found this way. A wrong name or a type that does not match gives null.
            return dialog->findChild<T*>(name);
        }
        void Click(const char* name) { QTest::mouseClick(Find<QAbstractButton>(name), Qt::LeftButton); }
        // Clearing first makes the text replace the old content, and an empty text simply leaves
        // the edit empty. A disabled edit ignores key events, so HttpManual has to be clicked
        // before the proxy edits are typed into.
        void Type(const char* name, const QString& text) {
            Find<QLineEdit>(name)->clear();
            QTest::keyClicks(Find<QLineEdit>(name), text);
        }
        QComboBox* Agents() { return Find<QComboBox>("AgentServer"); }

        // Declared first, so the folder is there before comm is built and goes only after the
        // dialog and comm have gone.
        tarnwix::test::TempConfigHome home;
        TCommSettings comm;
        RecordingMessageBoxes boxes;
        // Declared last and so destroyed first: the dialog is built on comm and boxes and must not
        // outlive them.
        std::unique_ptr<TSelectDlg> dialog;
    };

    // A relay list of the given shown names, each a relay on port 443.
    static std::string RelayListOf(const QStringList& names) {
        std::string list;
        for (int i = names.size() - 1; i >= 0; --i) {
            std::string entry;
            // The last name has nothing after it, so its entry gets no field 10, and that ends the
            // chain.
            if (!list.empty()) {
                entry = list;
                WrapField(entry, 10);
            }
            AppendField(entry, 1, EncodeAddress("127.0.0." + std::to_string(10 + i)));
            AppendField(entry, 9, names[i].toStdString());
            list = entry;
        }
        return list;
    }

private slots:
    // Feeds captions() with one row per control and language: 14 controls in two languages make 28
    // runs, each with a dialog of its own.
    void captions_data() {
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("text");
        struct Row {
            const char* control;
            const char* chinese;
            const char* english;
        };
        const Row rows[] = {
            {"TSelectDlg", "通讯设置", "Proxy Setting"},
            {"TabSheet2", "HTTP通讯设置", "HTTP Proxy Setting"},
            {"TabSheet1", "通讯服务选择", "Agents Setting"},
            {"HttpAuto", "系统判断(推荐)", "Auto(Recommended)"},
            {"HttpManual", "用户指定", "Manual"},
            {"Label2", "服务器: ", "Server: "},
            {"Label3", "端口: ", "Port: "},
            {"Label4", "用户: ", "User: "},
            {"Label5", "密码: ", "Password: "},
            {"Label6", "服务选择: ", "Agent: "},
            {"UpdateListBtn", "重置", "Reset"},
            {"Button3", "默认设置", "Default"},
            {"Button1", "确定", "OK"},
            {"Button2", "取消", "Cancel"},
        };
        for (const Row& row : rows) {
            // The tag joins language and control, as in "2052 Label2", so a failure names the
            // exact caption. The literals are UTF-8 bytes and are converted explicitly.
            QTest::addRow("2052 %s", row.control) << 2052 << row.control << QString::fromUtf8(row.chinese);
            QTest::addRow("1033 %s", row.control) << 1033 << row.control << QString::fromUtf8(row.english);
        }
    }
    void captions() {
        QFETCH(int, language);
        QFETCH(QString, control);
        QFETCH(QString, text);
        // Chosen before the fixture, so that the dialog is built under this language.
        Language chosen(language);
        Fixture f;
        TSelectDlg& dialog = f.Open();
        QString shown;
        if (control == "TSelectDlg") {
            shown = dialog.windowTitle();
        } else if (control.startsWith("TabSheet")) {
            // A page does not carry its own caption; the tab widget holds it under the page's
            // index.
            auto* pages = f.Find<QTabWidget>("PageControl1");
            shown = pages->tabText(pages->indexOf(f.Find(control.toLatin1().constData())));
        } else if (auto* label = f.Find<QLabel>(control.toLatin1().constData())) {
            // The typed search doubles as the test for a label: it gives null for the radio and
            // push buttons, which then fall to the last branch.
            shown = label->text();
        } else {
            shown = f.Find<QAbstractButton>(control.toLatin1().constData())->text();
        }
        QCOMPARE(shown, text);
        if (language == 2052) QCOMPARE(f.Find<QLabel>("Label1")->text(), QString::fromStdString(MessageText(64)));
    }

    void controlsAndScreenReaderNames() {
        Language chosen(1033);
        Fixture f;
        f.Open();
        // The proxy page is in front at first, although the relay page is the other tab.
        QCOMPARE(f.Find<QTabWidget>("PageControl1")->currentWidget(), f.Find("TabSheet2"));
        QVERIFY(f.Find<QRadioButton>("HttpAuto")->isChecked());
        for (const char* edit : {"HttpServer", "HttpPort", "HttpUser", "HttpPwd"})
            QVERIFY2(!f.Find(edit)->isEnabled(), edit);
        QCOMPARE(f.Find<QLineEdit>("HttpPwd")->echoMode(), QLineEdit::Password);
        QVERIFY(!f.Agents()->isEditable());
        // With no list stored, the five entries of the built-in list show, and the first of them
        // is selected.
        QCOMPARE(f.Agents()->count(), 5);
        QCOMPARE(f.Agents()->currentIndex(), 0);
        QCOMPARE(f.Find("HttpServer")->accessibleName(), "Server");
        QCOMPARE(f.Find("AgentServer")->accessibleName(), "Agent");
        QCOMPARE(f.Find<QLabel>("Label6")->buddy(), f.Find("AgentServer"));
        QVERIFY(!f.Find("AgentServer")->toolTip().isEmpty());
        QVERIFY(!f.Find("UpdateListBtn")->toolTip().isEmpty());
        QVERIFY(!f.Find("Button3")->toolTip().isEmpty());

        // The edits follow the radio buttons in both directions, without OK being pressed.
        f.Click("HttpManual");
        for (const char* edit : {"HttpServer", "HttpPort", "HttpUser", "HttpPwd"})
            QVERIFY2(f.Find(edit)->isEnabled(), edit);
        f.Click("HttpAuto");
        QVERIFY(!f.Find("HttpServer")->isEnabled());
    }

    void manualModeIsStoredAndApplied() {
        Language chosen(1033);
        Fixture f;
        f.Open();
        f.Click("HttpManual");
        f.Type("HttpServer", "10.1.2.3");
        f.Type("HttpPort", "8000");
        f.Type("HttpUser", "bob");
        f.Type("HttpPwd", "pw");
        f.Click("Button1");
        // The dialog is neither shown nor run in a loop of its own here; the click on OK alone
        // sets the result.
        QCOMPARE(f.dialog->result(), int(QDialog::Accepted));
        // Server and port are two edits and two stored values, but the connection gets them joined
        // by a colon.
        QCOMPARE(ProxyAddress.Get(), "10.1.2.3:8000");
        QCOMPARE(ProxyUser.Get(), "bob");
        QCOMPARE(ProxyPassword.Get(), "pw");
        QCOMPARE(StoredString(settings::ProxyKey, "Host"), std::optional<std::string>("10.1.2.3"));
        QCOMPARE(StoredString(settings::ProxyKey, "Port"), std::optional<std::string>("8000"));
        // The stored password is the Base64 form, while ProxyPassword above holds the text as
        // typed.
        QCOMPARE(StoredString(settings::ProxyKey, "Password"), std::optional<std::string>(EncodeBase64("pw")));
        QCOMPARE(StoredInteger(settings::ProxyKey, "UseManual"), std::optional<std::int32_t>(1));
        // Comparing the whole list also proves that a single OK brings up exactly one box.
        QCOMPARE(f.boxes.Texts(), QStringList{"Application must restart to take effect"});

        // Two empty edits give ":"; empty fields are deleted.
        f.Type("HttpServer", "");
        f.Type("HttpPort", "");
        f.Click("Button1");
        QCOMPARE(ProxyAddress.Get(), ":");
        QCOMPARE(StoredString(settings::ProxyKey, "Host"), std::nullopt);
    }

    void theSystemProxyIsReducedToItsHttpsPartAndShownAsTheAutoHint() {
        Language chosen(1033);
        // A system proxy with one part per protocol. Of the three parts only b:2, the one for
        // https, may reach ProxyAddress, and Open alone applies it, before OK is clicked.
        Fixture f("http=a:1;https=b:2;ftp=c:3");
        TSelectDlg& dialog = f.Open();
        QCOMPARE(ProxyAddress.Get(), "b:2");
        dialog.show();
        // Waited for, since the hint need not be there yet when show() returns.
        QTRY_VERIFY(f.Find("HttpAuto")->toolTip().contains("b:2"));
        f.Click("Button1");
        QCOMPARE(ProxyAddress.Get(), "b:2");
        // OK in automatic mode leaves UseManual absent instead of storing a zero.
        QCOMPARE(StoredInteger(settings::ProxyKey, "UseManual"), std::nullopt);

        Fixture direct("");
        TSelectDlg& second = direct.Open();
        second.show();
        QTRY_VERIFY(direct.Find("HttpAuto")->toolTip().contains("direct"));
    }

    void okWithTheAutomaticChoiceDeletesAgent() {
        Fixture f;
        // Written before Open, whose load then has to select this relay by its name.
        test::StoreString(SettingsRoot, "Agent", "通讯中转服务");
        f.Open();
        QCOMPARE(f.Agents()->currentText(), "通讯中转服务");
        f.Agents()->setCurrentIndex(2);
        // The setting holds the shown name and not the index, so the text is kept for the
        // comparison.
        const QString second = f.Agents()->currentText();
        f.Click("Button1");
        QCOMPARE(StoredString(SettingsRoot, "Agent"), std::optional<std::string>(second.toStdString()));
        // Index 0 is the automatic choice, and it is stored as the absence of Agent. Loading the
        // list again must therefore come back to index 0.
        f.Agents()->setCurrentIndex(0);
        f.Click("Button1");
        QCOMPARE(StoredString(SettingsRoot, "Agent"), std::nullopt);
        f.comm.LoadRelayList();
        QCOMPARE(f.comm.Choice().SelectedIndex(), 0);
    }

    void resetStoresVersionZeroAndShowsTheBuiltInList() {
        Fixture f;
        // A stored list of two entries with version 2000 takes the place of the built-in five, so
        // the reset has something visible to undo.
        test::StoreString(SettingsRoot, "Lists", EncodeBase64(RelayListOf({"auto", "one"})));
        {
            SettingsStore store;
            store.OpenKey(SettingsRoot, true);
            store.WriteInteger("ListsUpdated", 2000);
        }
        f.Open();
        QCOMPARE(f.Agents()->count(), 2);
        f.Click("UpdateListBtn");
        // Zero is written as a value, not deleted, and the click does it at once without OK.
        QCOMPARE(StoredInteger(SettingsRoot, "ListsUpdated"), std::optional<std::int32_t>(0));
        QCOMPARE(f.Agents()->count(), 5);
        QCOMPARE(f.Agents()->itemText(4), "通讯中转服务");
        QCOMPARE(int(RelayListVersion.load()), 0);
    }

    void cancelAndDefaultsChangeNothingUntilOk() {
        Fixture f;
        f.Open();
        f.Click("HttpManual");
        f.Type("HttpServer", "10.9.9.9");
        f.Agents()->setCurrentIndex(3);
        f.Click("Button2");
        QCOMPARE(f.dialog->result(), int(QDialog::Rejected));
        // All three places must be untouched: the applied address, the settings held by comm, and
        // the stored values.
        QCOMPARE(ProxyAddress.Get(), "");
        QVERIFY(!f.comm.Proxy().useManual);
        QCOMPARE(f.comm.Choice().SelectedIndex(), 0);
        QCOMPARE(StoredString(settings::ProxyKey, "Host"), std::nullopt);
        // The typed text stays for the next showing.
        QCOMPARE(f.Find<QLineEdit>("HttpServer")->text(), "10.9.9.9");
        QVERIFY(f.Find<QRadioButton>("HttpManual")->isChecked());

        // The defaults button only moves the controls back. It works on the text and choices that
        // Cancel left behind.
        f.Click("Button3");
        QVERIFY(f.Find<QRadioButton>("HttpAuto")->isChecked());
        QVERIFY(!f.Find("HttpServer")->isEnabled());
        QCOMPARE(f.Agents()->currentIndex(), 0);
        QCOMPARE(StoredString(settings::ProxyKey, "Host"), std::nullopt);
        QVERIFY(f.boxes.boxes.empty());
    }

    void aListThatALoginBringsRefillsTheOpenDialogOnTheGuiThread() {
        Fixture f;
        TSelectDlg& dialog = f.Open();
        dialog.show();
        // Selected but not confirmed with OK, so only the dialog knows of it when the new list
        // arrives.
        f.Agents()->setCurrentIndex(2);
        const QString pending = f.Agents()->currentText();

        // As a login does: the new list saved and loaded on its own thread.
        std::thread login([&] {
            // The pending name is in the new list too, at index 2, so the refill can find it again
            // by its text.
            RelayList.Set(RelayListOf({"auto", "fresh", pending}));
            RelayListVersion = 3000;
            f.comm.SaveRelayList();
            f.comm.LoadRelayList();
        });
        // Joining runs no event loop, so a refill handed to the GUI thread cannot have happened
        // yet. The next check relies on that.
        login.join();
        QCOMPARE(f.Agents()->count(), 5);  // not touched off the GUI thread
        QTRY_COMPARE(f.Agents()->count(), 3);
        QCOMPARE(f.Agents()->itemText(1), "fresh");
        QCOMPARE(f.Agents()->currentText(), pending);  // the unconfirmed choice stays

        // After the dialog has gone, a refill finds no window.
        f.dialog.reset();
        f.comm.LoadRelayList();
        // Lets the event loop run, so that a refill still queued for the closed dialog would show
        // itself here.
        QTest::qWait(10);
    }

    void theWayTestShowsItsStepsLiveWithTheSettingsAsTyped() {
        Language chosen(1033);
        Fixture f;
        TSelectDlg& dialog = f.Open();
        dialog.show();
        const int refused = tarnwix::test::FreePort();  // nothing listens there
        f.Click("HttpManual");
        f.Type("HttpServer", "127.0.0.1");
        f.Type("HttpPort", QString::number(refused));
        f.Type("HttpUser", "bob");
        f.Type("HttpPwd", "secret-pw");
        f.Click("PathTestBtn");
        // The button is disabled as soon as the test starts and enabled again when it ends, so its
        // state serves as the end signal below.
        QVERIFY(!f.Find("PathTestBtn")->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(f.Find("PathTestBtn")->isEnabled(), 20000);
        const QString lines = f.Find<QPlainTextEdit>("PathTestLines")->toPlainText();
        QVERIFY2(lines.contains("Proxy: 127.0.0.1:" + QString::number(refused)), qPrintable(lines));
        QVERIFY2(lines.contains(QRegularExpression("FAILED +Connect to proxy")), qPrintable(lines));
        // The lines are meant for reading, so the typed password must not appear in them.
        QVERIFY(!lines.contains("secret-pw"));
        QVERIFY(f.Find("PathTestView")->isVisible());
        // Nothing was stored or applied.
        QCOMPARE(StoredString(settings::ProxyKey, "Host"), std::nullopt);
        QCOMPARE(ProxyAddress.Get(), "");
    }

    void closingTheDialogWhileTheWayTestWaitsEndsTheTest() {
        Fixture f;
        // A proxy that takes the CONNECT and never answers it.
        tarnwix::test::LoopbackServer silent([](int client) {
            // The first read takes the CONNECT; the second keeps the connection open without a
            // reply. Both limits of 60 s lie far beyond the 20 s this test waits, so the server
            // does not end the wait first.
            tarnwix::test::LoopbackServer::ReadHead(client, 60000);
            tarnwix::test::LoopbackServer::ReadHead(client, 60000);
        });
        TSelectDlg& dialog = f.Open();
        dialog.show();
        f.Click("HttpManual");
        f.Type("HttpServer", "127.0.0.1");
        f.Type("HttpPort", QString::number(silent.Port()));
        f.Click("PathTestBtn");
        // An empty text already counts as one block, so two blocks mean that the way test has
        // written something and is under way.
        QTRY_VERIFY_WITH_TIMEOUT(f.Find<QPlainTextEdit>("PathTestLines")->blockCount() >= 2, 20000);
        f.dialog.reset();  // waits for the test, which the cancel ends within moments
        silent.Stop();
    }
};

}  // namespace tarnwix::gui

// The macro sets up the QApplication that widgets need, then runs the private slots as tests.
QTEST_MAIN(tarnwix::gui::SelectDlgTest)
#include "SelectDlgTest.moc"
