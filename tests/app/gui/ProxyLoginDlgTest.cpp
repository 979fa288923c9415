// The proxy log-in prompt against a real squid that asks for Basic
// credentials: the relay connection opens its tunnel on a thread of its own,
// the prompt comes up on the GUI thread, its answer opens the tunnel, Cancel
// gives 1223, and the end of the program while it is open ends the wait at
// once. A question asked on the GUI thread itself is answered too.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "app/gui/TProxyLoginDlg.h"
#include "common/ErrorLog.h"
#include "conn/RelaySettings.h"
#include "conn/SSLConn.h"
#include "support/LoopbackServer.h"
#include "support/SquidProxy.h"

namespace tarnwix::gui {

using tarnwix::test::LoopbackServer;
using tarnwix::test::SquidProxy;

namespace {

constexpr int kTestSilenceMs = 10000;
constexpr int kPromptWaitMs = 30000;  // squid's helper starts slowly on a loaded machine

// A relay stand-in: answers what the client sends with "RELAY:" and those bytes.
LoopbackServer::Script RelayScript() {
    return [](int client) {
        char buffer[4096];
        for (;;) {
            ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            std::string reply = "RELAY:";
            reply.append(buffer, static_cast<size_t>(n));
            if (!LoopbackServer::SendAll(client, reply)) return;
        }
    };
}

int CountOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The prompt that is up now, if any.
TProxyLoginDlg* OpenPrompt() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<TProxyLoginDlg*>(widget); dialog && dialog->isVisible()) return dialog;
    return nullptr;
}

// Answers every prompt that comes up, from the GUI thread's event loop (a
// dialog run in its own loop cannot be answered from the code that waits).
class Answerer : public QObject {
public:
    explicit Answerer(std::function<void(TProxyLoginDlg&)> answer) : m_answer(std::move(answer)) {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            // A new dialog may take the memory of one answered before.
            if (TProxyLoginDlg* dialog = OpenPrompt(); dialog && !dialog->property("answered").toBool()) {
                dialog->setProperty("answered", true);
                ++shown;
                m_answer(*dialog);
            }
        });
        m_timer.start(10);
    }
    int shown = 0;

private:
    std::function<void(TProxyLoginDlg&)> m_answer;
    QTimer m_timer;
};

void Fill(TProxyLoginDlg& dialog, const QString& user, const QString& password) {
    dialog.findChild<QLineEdit*>("User")->setText(user);
    dialog.findChild<QLineEdit*>("Pwd")->setText(password);
}

}  // namespace

class ProxyLoginDlgTest : public QObject {
    Q_OBJECT

    // Opens the configured relay through the proxy on a thread of its own, as
    // the service start does.
    struct Opening {
        explicit Opening() {
            thread = std::thread([this] {
                std::string host;
                int port = 0;
                result = conn.Open(host, port, -1);
                done = true;
            });
        }
        ~Opening() {
            if (thread.joinable()) thread.join();
        }
        TSSLConn conn{kTestSilenceMs};
        std::atomic<int> result{-12345};
        std::atomic<bool> done{false};
        std::thread thread;
    };

    std::unique_ptr<LoopbackServer> m_relay;
    std::unique_ptr<SquidProxy> m_squid;

private slots:
    void initTestCase() {
        m_squid = std::make_unique<SquidProxy>(SquidProxy::Scheme::Basic, "alice", "right");
        QVERIFY(m_squid->Ready());
        m_relay = std::make_unique<LoopbackServer>(RelayScript());
    }
    void init() {
        ClearErrorLog();
        RelayHost.Set("127.0.0.1");
        RelayPort = m_relay->Port();
        RelayPath.Set("");
        ProxyAddress.Set(m_squid->Address());
        ProxyUser.Set("");
        ProxyPassword.Set("");
    }
    void cleanupTestCase() {
        m_relay.reset();
        m_squid.reset();
    }

    void theAnswerOpensTheTunnel() {
        TProxyLoginPrompt prompt;
        QString text;
        bool workerWaited = false;
        std::unique_ptr<Opening> opening;
        Answerer answerer([&](TProxyLoginDlg& dialog) {
            text = dialog.findChild<QLabel*>("Label1")->text();
            workerWaited = !opening->done;
            QCOMPARE(dialog.findChild<QLineEdit*>("Pwd")->echoMode(), QLineEdit::Password);
            Fill(dialog, "alice", "right");
            QTest::mouseClick(dialog.findChild<QPushButton*>("Button1"), Qt::LeftButton);
        });
        opening = std::make_unique<Opening>();
        QTRY_VERIFY_WITH_TIMEOUT(opening->done, kPromptWaitMs);
        QCOMPARE(opening->result.load(), 0);
        QCOMPARE(answerer.shown, 1);
        QVERIFY(workerWaited);
        QVERIFY2(text.contains(QString::fromStdString(m_squid->Address())), qPrintable(text));
        opening->thread.join();
        QCOMPARE(opening->conn.SendText("hi"), 2);
        char reply[8] = {};
        QCOMPARE(opening->conn.Receive(reply, 8, 5000), 8);
        QCOMPARE(QByteArray(reply, 8), QByteArray("RELAY:hi"));
    }

    void cancelGives1223() {
        TProxyLoginPrompt prompt;
        Answerer answerer([](TProxyLoginDlg& dialog) {
            Fill(dialog, "alice", "typed");
            QTest::mouseClick(dialog.findChild<QPushButton*>("Button2"), Qt::LeftButton);
        });
        Opening opening;
        QTRY_VERIFY_WITH_TIMEOUT(opening.done, kPromptWaitMs);
        QVERIFY(opening.result != 0);
        QCOMPARE(answerer.shown, TSSLConn::kTunnelAttempts);
        QCOMPARE(CountOf(ReadErrorLog(), "(" + CodeMessage(1223) + ")"), TSSLConn::kTunnelAttempts);
        QVERIFY(ReadErrorLog().find("typed") == std::string::npos);
    }

    void theEndOfTheProgramWhileThePromptIsOpenEndsTheWaitAtOnce() {
        auto prompt = std::make_unique<TProxyLoginPrompt>();
        Answerer answerer([&](TProxyLoginDlg&) { prompt->CancelAll(); });  // the application quits
        Opening opening;
        QTRY_VERIFY_WITH_TIMEOUT(opening.done, kPromptWaitMs);
        QVERIFY(opening.result != 0);
        QCOMPARE(answerer.shown, 1);  // later attempts are cancelled without a dialog
        QTRY_VERIFY(OpenPrompt() == nullptr);
        prompt.reset();
        QVERIFY(!CurrentProxyCredentialsPrompt());
    }

    void aQuestionOfTheGuiThreadItselfIsAnsweredWithoutBlockingIt() {
        TProxyLoginPrompt prompt;
        Answerer answerer([](TProxyLoginDlg& dialog) {
            Fill(dialog, "bob", "pw");
            dialog.accept();
        });
        const std::optional<TProxyCredentials> answer = CurrentProxyCredentialsPrompt()("10.0.0.1:3128");
        QVERIFY(answer.has_value());
        QCOMPARE(answer->user, "bob");
        QCOMPARE(answer->password, "pw");
    }
};

}  // namespace tarnwix::gui

QTEST_MAIN(tarnwix::gui::ProxyLoginDlgTest)
#include "ProxyLoginDlgTest.moc"
