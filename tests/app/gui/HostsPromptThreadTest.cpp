// The hosts-file helper's password prompt, called from the GUI thread: it
// waits on a thread of its own while the GUI thread's events go on.
#include <QTimer>
#include <QWidget>
#include <QtTest>
#include <chrono>
#include <thread>

#include "app/gui/HostsPromptThread.h"

using namespace tarnwix;
using namespace tarnwix::gui;

class HostsPromptThreadTest : public QObject {
    Q_OBJECT

private slots:
    void thePromptWaitsOffTheGuiThread() {
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        std::thread::id helperThread;
        bool windowTookInput = true;
        // A helper that waits for the user's answer.
        HostsEscalation escalation = OffGuiThread([&](const std::string&, const std::string& host, bool enable) {
            helperThread = std::this_thread::get_id();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return HostsHelperResult{enable && host == "mail.example.com" ? HostsHelperResult::Outcome::Done
                                                                          : HostsHelperResult::Outcome::Failed,
                                     {}};
        });
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&] {
            ++ticks;
            windowTookInput = windowTookInput && window.isEnabled();
        });
        timer.start(20);
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        const HostsHelperResult result = escalation("/etc/hosts", "mail.example.com", true);
        QCOMPARE(result.outcome, HostsHelperResult::Outcome::Done);
        QVERIFY(helperThread != std::this_thread::get_id());
        QVERIFY2(ticks >= 5, "the GUI thread's timer ran while the helper waited");
        QVERIFY(!windowTookInput);
        QVERIFY(window.isEnabled());

        // Called on another thread, it runs right there.
        bool ranThere = false;
        std::thread other([&] {
            escalation("/etc/hosts", "mail.example.com", true);
            ranThere = helperThread == std::this_thread::get_id();
        });
        other.join();
        QVERIFY(ranThere);
    }
};

QTEST_MAIN(HostsPromptThreadTest)
#include "HostsPromptThreadTest.moc"
