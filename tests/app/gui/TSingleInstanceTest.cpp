// The single-instance check between real processes: this test program starts
// copies of itself in "instance" mode, each of which claims the instance the
// way the main window does and reports on standard output what happened.
#include <signal.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <memory>

#include "RecordingMessageBoxes.h"
#include "app/gui/TSingleInstance.h"
#include "common/MessageTable.h"

using tarnwix::gui::RecordingMessageBoxes;
using tarnwix::gui::TSingleInstance;

namespace {

constexpr int kSecondInstanceExit = 3;

// Instance mode: claim; the first instance prints "first" and then one
// "restore" line per request until it is killed; a later one prints the
// texts of its message boxes and ends with kSecondInstanceExit.
int RunInstance(int argc, char** argv) {
    QApplication app(argc, argv);
    TSingleInstance instance(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    RecordingMessageBoxes boxes;
    if (!instance.ClaimOrReport(boxes, nullptr, QStringLiteral("Caption"))) {
        for (const QString& text : boxes.Texts()) std::printf("box %s\n", text.toUtf8().constData());
        return kSecondInstanceExit;
    }
    QObject::connect(&instance, &TSingleInstance::RestoreRequested, [] {
        std::printf("restore\n");
        std::fflush(stdout);
    });
    std::printf("first\n");
    std::fflush(stdout);
    return app.exec();
}

}  // namespace

class TSingleInstanceTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    const QString m_title = QStringLiteral("tarnwix");

    std::unique_ptr<QProcess> Start() {
        auto process = std::make_unique<QProcess>();
        process->start(QCoreApplication::applicationFilePath(), {"--instance", m_title, m_dir.path()});
        return process;
    }
    static QByteArray NextLine(QProcess& process) {
        QDeadlineTimer deadline(10000);
        while (!process.canReadLine() && !deadline.hasExpired()) process.waitForReadyRead(100);
        return process.readLine().trimmed();
    }
    // A later start: it must end at once, having shown entry 99.
    static void ExpectRefused(QProcess& process) {
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), kSecondInstanceExit);
        QCOMPARE(process.readAllStandardOutput().trimmed(), "box " + QByteArray(tarnwix::MessageText(99).c_str()));
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void SecondStartRestoresTheFirstAndEnds() {
        auto first = Start();
        QCOMPARE(NextLine(*first), QByteArray("first"));
        auto second = Start();
        ExpectRefused(*second);
        QCOMPARE(NextLine(*first), QByteArray("restore"));
        QCOMPARE(first->state(), QProcess::Running);

        // A third start is refused just the same: the first keeps its claim.
        auto third = Start();
        ExpectRefused(*third);
        QCOMPARE(NextLine(*first), QByteArray("restore"));
        first->kill();
        first->waitForFinished();
    }

    void CrashedInstanceIsTakenOver() {
        auto crashed = Start();
        QCOMPARE(NextLine(*crashed), QByteArray("first"));
        ::kill(static_cast<pid_t>(crashed->processId()), SIGKILL);
        QVERIFY(crashed->waitForFinished(10000));
        TSingleInstance probe(m_title, m_dir.path());
        QVERIFY(QFile::exists(probe.LockFilePath()));  // left behind by the crash

        auto next = Start();
        QCOMPARE(NextLine(*next), QByteArray("first"));
        auto later = Start();
        ExpectRefused(*later);
        QCOMPARE(NextLine(*next), QByteArray("restore"));
        next->kill();
        next->waitForFinished();
    }

    void SimultaneousStartsLeaveOneInstance() {
        std::vector<std::unique_ptr<QProcess>> starts;
        for (int i = 0; i < 4; ++i) starts.push_back(Start());
        auto finishedCount = [&] {
            int count = 0;
            for (auto& process : starts) count += process->state() == QProcess::NotRunning ? 1 : 0;
            return count;
        };
        QDeadlineTimer allButOne(10000);
        while (finishedCount() < 3 && !allButOne.hasExpired())
            for (auto& process : starts) process->waitForFinished(20);
        int firsts = 0, refused = 0;
        QProcess* winner = nullptr;
        for (auto& process : starts) {
            if (process->state() == QProcess::NotRunning) {
                QCOMPARE(process->exitCode(), kSecondInstanceExit);
                ++refused;
            } else {
                QCOMPARE(NextLine(*process), QByteArray("first"));
                winner = process.get();
                ++firsts;
            }
        }
        QCOMPARE(firsts, 1);
        QCOMPARE(refused, 3);
        // Every refused start reached the winner, even one that came before it listened.
        QByteArray restores = winner->readAllStandardOutput();
        QDeadlineTimer deadline(5000);
        while (restores.count("restore") < 3 && !deadline.hasExpired()) {
            winner->waitForReadyRead(100);
            restores += winner->readAllStandardOutput();
        }
        QCOMPARE(restores.count("restore"), 3);
        winner->kill();
        winner->waitForFinished();
    }

    void OnlyTheUserReachesItAndOnlyWithTheRequest() {
        TSingleInstance instance(m_title, m_dir.path());
        QVERIFY(instance.Claim());
        // Only the user reaches the socket.
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther;
        QCOMPARE(QFileInfo(instance.ServerName()).permissions() & others, QFile::Permissions());
        int restores = 0;
        connect(&instance, &TSingleInstance::RestoreRequested, [&] { ++restores; });
        QLocalSocket stranger;
        stranger.connectToServer(instance.ServerName());
        QVERIFY(stranger.waitForConnected(5000));
        stranger.write(QByteArray(200, 'x'));
        stranger.flush();
        QTRY_COMPARE(stranger.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(restores, 0);
    }
};

int main(int argc, char** argv) {
    if (argc == 4 && QByteArray(argv[1]) == "--instance") return RunInstance(argc, argv);
    QApplication app(argc, argv);
    TSingleInstanceTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "TSingleInstanceTest.moc"
