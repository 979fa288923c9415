// "Start with the desktop session" in the View menu, below start-minimised:
// its caption in both languages, its check mark from the autostart entry,
// and a click that writes or removes the entry.
#include <QAction>
#include <QMenu>
#include <QtTest>
#include <filesystem>
#include <memory>

#include "RecordingMessageBoxes.h"
#include "app/TAutostart.h"
#include "app/TServiceHost.h"
#include "app/gui/TForm1.h"
#include "common/MessageTable.h"
#include "support/TempConfigHome.h"

using namespace tarnwix;
using namespace tarnwix::gui;

// Every test builds a real TForm1 over a TServiceHost inside a fresh temporary config home, so the
// entry written or removed belongs to the test. One test drives the menu item and looks for the
// file; the other prepares the entry and the language first and then looks at the item.
class AutostartItemTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::TempConfigHome> m_home;

    // The window takes both by reference, so tests declare host and boxes before the form; locals
    // are destroyed in reverse order and the form goes first.
    std::unique_ptr<TForm1> Form(TServiceHost& host, RecordingMessageBoxes& boxes) {
        return std::make_unique<TForm1>(host, boxes);
    }
    ServiceHostOptions Options() const {
        ServiceHostOptions options;
        options.databasePath = m_home->Path() + "/registry.db";
        options.hostsPath = m_home->Path() + "/hosts";
        options.systemProxy = [](const std::string&) { return std::string(); };
        return options;
    }

private slots:
    void init() { m_home = std::make_unique<test::TempConfigHome>(); }
    // Runs after a failed test too. The language is process-wide, and the English caption compared
    // in one test would fail if Chinese were left over from the other.
    void cleanup() {
        m_home.reset();
        ChooseMessageLanguage(LanguageEnglishUS);
    }

    void ItemFollowsStartMinimisedAndSwitchesTheEntry() {
        TServiceHost host(Options());
        RecordingMessageBoxes boxes;
        auto form = Form(host, boxes);
        QAction* item = form->findChild<QAction*>(QStringLiteral("AutostartItem"));
        QVERIFY(item);
        QCOMPARE(item->text(), QStringLiteral("Start with the &desktop session"));
        const QList<QAction*> view = form->findChild<QMenu*>(QStringLiteral("V1"))->actions();
        const qsizetype minimised = view.indexOf(form->findChild<QAction*>(QStringLiteral("N8")));
        QCOMPARE(view.indexOf(item), minimised + 1);
        QVERIFY(item->isCheckable());
        QVERIFY(!item->isChecked());

        const std::string entry = TAutostart().EntryPath();
        // A checkable action flips its mark before its handler runs, so mark and file are both
        // checked after each trigger.
        item->trigger();
        QVERIFY(item->isChecked());
        QVERIFY(std::filesystem::exists(entry));
        item->trigger();
        QVERIFY(!item->isChecked());
        QVERIFY(!std::filesystem::exists(entry));
    }

    void CheckMarkComesFromTheEntryAndCaptionIsChineseUnder2052() {
        std::string error;
        // The entry is made before the window exists and nothing is clicked here, so the mark has
        // to come from the entry itself.
        QVERIFY(TAutostart().SetEnabled(true, error));
        ChooseMessageLanguage(LanguageChinesePRC);
        TServiceHost host(Options());
        RecordingMessageBoxes boxes;
        auto form = Form(host, boxes);
        QAction* item = form->findChild<QAction*>(QStringLiteral("AutostartItem"));
        QVERIFY(item->isChecked());
        QCOMPARE(item->text(), QString::fromUtf8("随桌面会话启动(&D)"));
    }
};

QTEST_MAIN(AutostartItemTest)
#include "AutostartItemTest.moc"
