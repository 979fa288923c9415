// The service settings dialog through its controls' names, on a temporary
// settings store and hosts file: captions and initial state, the worked
// mapping example end to end, a new host for a used local port, Delete, an
// address, both port tests against a port really taken, bad port texts and a
// hosts file that cannot be written.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <sqlite3.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "DialogTestSupport.h"
#include "RecordingMessageBoxes.h"
#include "app/gui/TMapDlg.h"
#include "common/ErrorLog.h"
#include "common/ProcessValues.h"
#include "platform/SettingsIndex.h"
#include "proxy/TServiceSettings.h"
#include "proxy/DataPlane.h"
#include "support/TempConfigHome.h"

namespace tarnwix::gui {

using test::Language;
using test::StoredString;

namespace {

// A TCP listener on a port the system picks, held for the object's life.
class TakenPort {
public:
    // Binds and listens without ever accepting, which is enough for another bind to the same port
    // to fail.
    TakenPort() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0, which asks the system for a free one, and the address is every
        // local interface.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 1);
        // getsockname reads the buffer size from here and writes the used size back. The chosen
        // port is known only after the bind.
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        // The port is stored in network byte order: 8080 read unconverted on a little-endian
        // machine would come out as 36895.
        m_port = ntohs(address.sin_port);
    }
    // Closing frees the port at once, as no connection was accepted; the test of free ports takes
    // its numbers this way.
    ~TakenPort() { ::close(m_fd); }
    int Port() const { return m_port; }
    QString Text() const { return QString::number(m_port); }

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace

// Each test makes its own Fixture, opens the dialog, works the controls by object name and then
// looks at the results outside the dialog: the settings store, the server's mappings, the hosts
// file and the recorded boxes.
class MapDlgTest : public QObject {
    Q_OBJECT

    struct Fixture {
        // Without a path it writes a one-line hosts file into the temporary home; a path that is
        // given is used as it stands, and nothing is written there.
        explicit Fixture(std::string hosts = {}) {
            hostsPath = hosts.empty() ? home.Path() + "/hosts" : hosts;
            if (hosts.empty()) std::ofstream(hostsPath, std::ios::binary) << "127.0.0.1 localhost\n";
            settings = std::make_unique<TServiceSettings>(server, "", hostsPath);
        }
        // Must come before Find, Click and Type, which use the dialog made here. The settings are
        // loaded first, so the dialog is built over loaded values.
        TMapDlg& Open() {
            settings->Load();  // start-up
            dialog = std::make_unique<TMapDlg>(*settings, boxes);
            return *dialog;
        }
        // Gives null when no child has both the name and the type; Type relies on that to tell a
        // line edit from a combo box.
        template <typename T = QWidget>
        T* Find(const char* name) {
            return dialog->findChild<T*>(name);
        }
        // A real mouse event, so a disabled button ignores it, as it would for a user.
        void Click(const char* name) { QTest::mouseClick(Find<QAbstractButton>(name), Qt::LeftButton); }
        // Accepts the name of a line edit or of an editable combo box. The old text is deleted and
        // the new one sent key by key, so the signals of user editing fire, which setText would
        // not all send.
        void Type(const char* name, const QString& text) {
            QLineEdit* edit = Find<QLineEdit>(name);
            if (!edit) edit = Find<QComboBox>(name)->lineEdit();
            edit->selectAll();
            edit->del();
            QTest::keyClicks(edit, text);
        }
        // Reads the file afresh in binary at each call, so tests compare its exact bytes, line
        // ends included.
        std::string Hosts() const {
            std::ifstream in(hostsPath, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        }
        // The server's mapping of a local port as "host:port"; empty when none.
        std::string MappingOf(const std::string& localPort) const {
            // Local ports are compared as text, and the first match wins: target mail.example.com
            // with port 110 gives "mail.example.com:110".
            for (const PortMapping& m : server.Mappings())
                if (m.localPort == localPort) return m.target.host + ":" + std::to_string(m.target.port);
            return {};
        }
        // Maps host on local port 110 with the POP3 choice of the Port box.
        void MapOnPop3(const QString& host) {
            Type("Host", host);
            // QComboBox reports no change when the index stays the same. Going through -1 makes
            // choosing item 0 a change even when it is already current, as on a second call.
            Find<QComboBox>("Port")->setCurrentIndex(-1);
            Find<QComboBox>("Port")->setCurrentIndex(0);  // "110 [POP3 MAIL]"
            Click("Button3");
        }

        // Members are destroyed in reverse order: the dialog goes before the boxes and settings it
        // was built over, and the temporary home goes last.
        tarnwix::test::TempConfigHome home;
        std::string hostsPath;
        TDataPlane plane;
        // Refers into plane, so plane has to be declared above it.
        IProxyServer& server = plane.Server();
        std::unique_ptr<TServiceSettings> settings;
        RecordingMessageBoxes boxes;
        std::unique_ptr<TMapDlg> dialog;
    };

private slots:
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
            {"TMapDlg", "服务设置", "System setting"},
            {"TabSheet2", "系统服务设置", "System Service"},
            {"TabSheet1", "用户服务设置", "User specified"},
            {"Label1", "主机：", "Host: "},
            {"Label2", "端口：", "Port: "},
            {"Label3", "本机服务端口：", "Local Port: "},
            {"Label4", "Socks代理端口：", "Socks Proxy Port: "},
            {"Label5", "用于本地提供Socks5及Socks4的通讯服务的端口号。", "Use to provide Socks4, Socks5 proxy service."},
            {"Label6", "HTTP代理端口：", "Http Proxy Port: "},
            {"Label7", "用于本地提供的HTTP代理端口号（由服务商提供）。", "Use to provide Http proxy service."},
            {"Label8", "将以下的主机通讯...", "Connect to this service..."},
            {"Label9", "通过本机端口提供：", "via this port."},
            {"UseOnline", "解析域名", "Name Resolution"},
            {"LocalConnectOnly", "只供本机使用", "Accept local only"},
            {"Button1", "确定", "OK"},
            {"Button2", "取消", "Cancel"},
            {"Button3", "应用(&A)", "Apply(&A)"},
            {"Button4", "检验", "Check"},
            {"Button5", "删除", "Delete"},
            {"Button6", "检验", "Check"},
        };
        // Twenty controls in two languages make forty rows. A tag such as "2052 Label1" shows
        // language and control when a row fails.
        for (const Row& row : rows) {
            QTest::addRow("2052 %s", row.control) << 2052 << row.control << QString::fromUtf8(row.chinese);
            QTest::addRow("1033 %s", row.control) << 1033 << row.control << QString::fromUtf8(row.english);
        }
    }
    void captions() {
        QFETCH(int, language);
        QFETCH(QString, control);
        QFETCH(QString, text);
        // Declared before the fixture, so the language is in force while the dialog is built and
        // is put back only after the dialog is gone.
        Language chosen(language);
        Fixture f;
        TMapDlg& dialog = f.Open();
        // Kept in a variable because the lookups below use pointers into its bytes.
        const QByteArray name = control.toLatin1();
        QString shown;
        if (control == "TMapDlg") {
            shown = dialog.windowTitle();
        } else if (control.startsWith("TabSheet")) {
            // A page's caption belongs to the tab widget, so the page is found first and its index
            // gives the text.
            auto* pages = f.Find<QTabWidget>("PageControl1");
            shown = pages->tabText(pages->indexOf(f.Find(name.constData())));
        } else if (auto* label = f.Find<QLabel>(name.constData())) {
            shown = label->text();
        } else {
            // What remains are push buttons and check boxes, which share this base class.
            shown = f.Find<QAbstractButton>(name.constData())->text();
        }
        QCOMPARE(shown, text);
    }

    void initialStateWithNothingStored() {
        Language chosen(1033);
        Fixture f;
        f.Open();
        QCOMPARE(f.Find<QTabWidget>("PageControl1")->currentWidget(), f.Find("TabSheet2"));
        QCOMPARE(f.Find<QLineEdit>("SocksPort")->text(), "1080");
        QCOMPARE(f.Find<QLineEdit>("HTTPPort")->text(), "8080");
        QVERIFY(f.Find<QCheckBox>("LocalConnectOnly")->isChecked());
        QVERIFY(f.Find<QCheckBox>("UseOnline")->isChecked());
        QVERIFY(f.Find("Button3")->isEnabled());
        QCOMPARE(f.Find<QComboBox>("Host")->count(), 0);
        auto* port = f.Find<QComboBox>("Port");
        QCOMPARE(port->count(), 4);
        QStringList items;
        for (int i = 0; i < port->count(); ++i) items << port->itemText(i);
        // The order matters to other tests too: MapOnPop3 picks index 0 and the address test index
        // 1.
        QCOMPARE(items, (QStringList{"110 [POP3 MAIL]", "80  [HTTP WEB]", "25  [SMTP MAIL]", "23  [TELNET]"}));
        QVERIFY(f.server.Mappings().empty());
        for (const char* hinted : {"Host", "Port", "LocalPort", "UseOnline"})
            QVERIFY2(!f.Find(hinted)->toolTip().isEmpty(), hinted);
        QCOMPARE(f.Find("Host")->accessibleName(), "Host");
        QCOMPARE(f.Find("LocalPort")->accessibleName(), "Local Port");
        QCOMPARE(f.Find<QLabel>("Label4")->buddy(), f.Find("SocksPort"));
    }

    // One long story: each step starts from the store, server and hosts file the step before left,
    // so steps cannot be moved or dropped alone.
    void theWorkedExampleEndToEnd() {
        Fixture f;
        f.Open();
        f.MapOnPop3("mail.example.com");
        QCOMPARE(f.Find<QLineEdit>("LocalPort")->text(), "110");  // proposed by the Port choice
        QVERIFY(f.boxes.boxes.empty());
        // The mapping is stored both ways round: under the local port as host and port text, and
        // under the host as port text and local port.
        QCOMPARE(StoredString(settings::MappingsKey, "110"), std::optional<std::string>("mail.example.com:110 [POP3 MAIL]"));
        QCOMPARE(StoredString(settings::SettingsKey, "mail.example.com"), std::optional<std::string>("110 [POP3 MAIL]:110"));
        QCOMPARE(StoredString(settings::SettingsKey, ""), std::optional<std::string>("mail.example.com"));
        QCOMPARE(f.MappingOf("110"), "mail.example.com:110");
        QVERIFY(f.server.HasBinding(110));
        QCOMPARE(f.Hosts(), "127.0.0.1 localhost\n127.0.0.1 mail.example.com\n");
        // Apply is off after it has worked. The later MapOnPop3 calls depend on their edits
        // turning it on again, since a click on a disabled button does nothing.
        QVERIFY(!f.Find("Button3")->isEnabled());
        QCOMPARE(f.Find<QComboBox>("Host")->findText("mail.example.com"), 0);

        // Applying the same again leaves the line enabled.
        f.MapOnPop3("mail.example.com");
        QCOMPARE(f.Hosts(), "127.0.0.1 localhost\n127.0.0.1 mail.example.com\n");

        // A new host for the used local port: the old name's line goes off.
        f.MapOnPop3("pop.example.org");
        QCOMPARE(f.MappingOf("110"), "pop.example.org:110");
        // The old line is commented out in its place, not removed, and the new one is added at the
        // end.
        QCOMPARE(f.Hosts(), "127.0.0.1 localhost\n#127.0.0.1 mail.example.com\n127.0.0.1 pop.example.org\n");
        QCOMPARE(f.Find<QComboBox>("Host")->count(), 2);

        // Delete of a host whose local port now maps another host: its
        // remembered settings go, its line stays off, the mapping stays.
        f.Find<QComboBox>("Host")->setCurrentIndex(f.Find<QComboBox>("Host")->findText("mail.example.com"));
        // Picking the host brings back its remembered "110 [POP3 MAIL]:110". So Delete starts with
        // local port 110 in the box, though that port now maps pop.example.org.
        QCOMPARE(f.Find<QComboBox>("Port")->currentText(), "110 [POP3 MAIL]");
        QCOMPARE(f.Find<QLineEdit>("LocalPort")->text(), "110");
        f.Click("Button5");
        QCOMPARE(StoredString(settings::SettingsKey, "mail.example.com"), std::nullopt);
        QCOMPARE(f.MappingOf("110"), "pop.example.org:110");
        QCOMPARE(StoredString(settings::MappingsKey, "110"), std::optional<std::string>("pop.example.org:110 [POP3 MAIL]"));
        QCOMPARE(f.Find<QComboBox>("Host")->count(), 1);
        // The remaining host is now current, so the next Delete needs no new choice.
        QCOMPARE(f.Find<QComboBox>("Host")->currentText(), "pop.example.org");
        QVERIFY(f.Hosts().find("#127.0.0.1 mail.example.com") != std::string::npos);

        // Delete of the mapped host itself removes the mapping and its endpoint.
        f.Click("Button5");
        QCOMPARE(f.MappingOf("110"), "");
        QVERIFY(!f.server.HasBinding(110));
        QCOMPARE(StoredString(settings::MappingsKey, "110"), std::nullopt);
    }

    void anAddressNeverTouchesTheHostsFile() {
        Fixture f;
        f.Open();
        f.Type("Host", "10.1.2.3");
        f.Find<QComboBox>("Port")->setCurrentIndex(1);  // "80  [HTTP WEB]"
        // Typed after the Port choice, because that choice proposes a local port of its own.
        f.Type("LocalPort", "8081");
        f.Click("Button1");
        QCOMPARE(f.dialog->result(), int(QDialog::Accepted));
        QCOMPARE(f.MappingOf("8081"), "10.1.2.3:80");
        QCOMPARE(f.Hosts(), "127.0.0.1 localhost\n");
    }

    void portTestsAgainstAPortReallyTaken() {
        Language chosen(1033);
        Fixture f;
        f.Open();
        TakenPort taken;
        f.Type("LocalPort", taken.Text());
        f.Click("Button4");
        // No listener of the test holds 1080; it is the SOCKS port the dialog starts with, and the
        // check refuses it as well.
        f.Type("LocalPort", "1080");
        f.Click("Button4");
        QCOMPARE(f.boxes.Texts(), (QStringList{"Check Failure: " + taken.Text() + " not available",
                                               "Check Failure: 1080 not available"}));
        QCOMPARE(f.boxes.boxes[0].kind, IMessageBoxes::Kind::Information);

        // Emptied so that index 0 below is the box of the next click.
        f.boxes.boxes.clear();
        f.Type("SocksPort", taken.Text());
        f.Click("Button6");
        QCOMPARE(f.boxes.boxes.size(), std::size_t(1));
        // A taken SOCKS port gives an Error box, while a taken local port gave an Information box
        // above.
        QCOMPARE(f.boxes.boxes[0].kind, IMessageBoxes::Kind::Error);
        QCOMPARE(f.boxes.boxes[0].text, "Port " + taken.Text() + " not available");
        QCOMPARE(f.server.SocksPort(), 1080);  // a test changes no setting
    }

    void portTestsSucceedOnFreePortsInChinese() {
        Language chosen(2052);
        Fixture f;
        f.Open();
        int port = 0;
        {
            // The block closes the probe, so its port number is free again when the dialog tests
            // it.
            TakenPort probe;
            port = probe.Port();
        }
        f.Type("LocalPort", QString::number(port));
        f.Click("Button4");
        // 8080 is the HTTP port the dialog starts with, and the message names HTTP as its user.
        f.Type("LocalPort", "8080");
        f.Click("Button4");
        int socks = 0, http = 0;
        {
            // Both are held at the same time, which makes the two numbers differ; taken one after
            // the other, they could be the same.
            TakenPort a, b;
            socks = a.Port();
            http = b.Port();
        }
        f.Type("SocksPort", QString::number(socks));
        f.Type("HTTPPort", QString::number(http));
        f.Click("Button6");
        // One entry for each click: the last button tests both ports and answers with a single
        // box.
        QCOMPARE(f.boxes.Texts(),
                 (QStringList{"检测 成功", "检测 失败: 8080 已被HTTP占用", "检测 成功"}));
        QCOMPARE(f.boxes.boxes[2].kind, IMessageBoxes::Kind::Information);
    }

    void aPortTextThatIsNoNumberEndsTheHandlerWithABoxNamingIt() {
        Language chosen(1033);
        Fixture f;
        f.Open();
        // A good SOCKS port ahead of a bad HTTP port shows how far the handler gets before it
        // fails.
        f.Type("SocksPort", "1090");
        f.Type("HTTPPort", "80a80");
        f.Click("Button1");
        QCOMPARE(f.boxes.boxes.size(), std::size_t(1));
        QCOMPARE(f.boxes.boxes[0].kind, IMessageBoxes::Kind::Error);
        QVERIFY2(f.boxes.boxes[0].text.contains("'80a80'"), qPrintable(f.boxes.boxes[0].text));
        QVERIFY(f.dialog->result() != QDialog::Accepted);
        // What came before the failing step stays done; nothing was stored.
        QCOMPARE(f.server.SocksPort(), 1090);
        // The server already has 1090 while the store has no value: storing comes after the step
        // that failed.
        QCOMPARE(test::StoredInteger(SettingsRoot, "SocksPort"), std::nullopt);

        f.Type("HTTPPort", "8080");
        f.Type("LocalPort", "x1");
        f.Click("Button4");
        QCOMPARE(f.boxes.boxes.size(), std::size_t(2));
        QVERIFY(f.boxes.boxes[1].text.contains("'x1'"));
        // LocalPort still reads "x1" and no host was typed; Button1 accepts the dialog all the
        // same.
        f.Click("Button1");
        QCOMPARE(f.dialog->result(), int(QDialog::Accepted));
        QCOMPARE(test::StoredInteger(SettingsRoot, "SocksPort"), std::optional<std::int32_t>(1090));
    }

    // A settings store that refuses the write (a full disk, say): a box with
    // the store's line, and no exception leaves the button's slot.
    void aStoreThatRefusesWritesIsABoxNotACrash() {
        Language chosen(1033);
        Fixture f;
        f.Open();
        sqlite3* db = nullptr;
        // A second connection to the store's own database, opened after the fixture because a
        // trigger can only be made on a table that exists.
        QCOMPARE(sqlite3_open((f.home.Path() + "/Brindlecom/registry.db").c_str(), &db), SQLITE_OK);
        // One trigger catches new rows and the other changed rows, so the write fails whether or
        // not the value is already there.
        QCOMPARE(sqlite3_exec(db,
                              "CREATE TRIGGER refuse_insert BEFORE INSERT ON vals BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
                              "CREATE TRIGGER refuse_update BEFORE UPDATE ON vals BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
                              nullptr, nullptr, nullptr),
                 SQLITE_OK);
        // The triggers are part of the database file, so they act on the dialog's writes after
        // this connection is closed.
        sqlite3_close(db);
        f.Type("SocksPort", "1090");
        f.Click("Button3");
        QCOMPARE(f.boxes.boxes.size(), std::size_t(1));
        QCOMPARE(f.boxes.boxes[0].kind, IMessageBoxes::Kind::Error);
        QVERIFY2(f.boxes.boxes[0].text.contains("SocksPort"), qPrintable(f.boxes.boxes[0].text));
        // The refusal also keeps Button1 from accepting the dialog.
        f.Click("Button1");
        QVERIFY(f.dialog->result() != QDialog::Accepted);
    }

    void aHostsFileThatCannotBeWrittenLeavesAnErrorLineAndNoBox() {
        // Root may write any file, but no one writes /proc/version.
        const bool root = ::geteuid() == 0;
        // A home apart from the fixture's, because the file must exist before the fixture is given
        // its path.
        tarnwix::test::TempConfigHome place;
        const std::string readOnly = place.Path() + "/hosts";
        // The unnamed stream closes at the end of the statement, so the line is in the file before
        // writing is taken away.
        std::ofstream(readOnly) << "127.0.0.1 localhost\n";
        std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read);
        Fixture f(root ? "/proc/version" : readOnly);
        f.Open();
        // Emptied so that the last error read below comes from this mapping.
        ClearErrorLog();
        f.MapOnPop3("mail.example.com");
        QVERIFY(f.boxes.boxes.empty());
        // The mapping stands although the hosts line could not be written.
        QCOMPARE(f.MappingOf("110"), "mail.example.com:110");
        const QString line = QString::fromStdString(ReadLastError());
        QVERIFY2(line.contains(QString::fromStdString("Hosts file " + f.hostsPath)), qPrintable(line));
        QVERIFY2(line.contains("mail.example.com was not written"), qPrintable(line));
    }
};

}  // namespace tarnwix::gui

// The macro defines main and so stands outside the namespace, with the class named in full.
QTEST_MAIN(tarnwix::gui::MapDlgTest)
#include "MapDlgTest.moc"
