// The error log window that View > Error opens: the dated lines in order,
// scrolling, copy, save, clear (the error count stays), new lines while it
// is open, and its place inside the work area.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include "OfflineWindow.h"
#include "app/gui/TLogWindow.h"
#include "common/ErrorLog.h"
#include "common/MessageTable.h"

using namespace tarnwix;
using namespace tarnwix::gui;

namespace {

// "yyyy-mm-dd hh:mm:ss" and then the rest of the line.
bool DatedLine(const QString& line) {
    static const QRegularExpression dated(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}"));
    return dated.match(line).hasMatch();
}

}  // namespace

class LogWindowTest : public QObject {
    Q_OBJECT

    using Window = tarnwix::gui::test::OfflineWindow;

    static TLogWindow& OpenFromTheMenu(Window& w) {
        w.form->findChild<QAction*>("N6")->trigger();
        return *w.form->LogWindow();
    }
    static QPlainTextEdit& Text(TLogWindow& log) { return *log.findChild<QPlainTextEdit*>("LogText"); }
    static void Click(TLogWindow& log, const char* button) { log.findChild<QPushButton*>(button)->click(); }

private slots:
    void init() {
        ChooseMessageLanguage(LanguageEnglishUS);
        ClearErrorLog();
    }

    void showsEveryLineDatedInOrderAndScrolls() {
        Window w;
        for (int i = 1; i <= 60; ++i) FormatErrorText(nullptr, 0, "failure " + std::to_string(i));
        TLogWindow& log = OpenFromTheMenu(w);
        QVERIFY(log.isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(&log));
        const QStringList lines = Text(log).toPlainText().split('\n');
        // More than the 26 lines the status log keeps.
        QCOMPARE(lines.size(), 60);
        for (int i = 0; i < lines.size(); ++i) {
            QVERIFY2(DatedLine(lines[i]), qPrintable(lines[i]));
            QVERIFY2(lines[i].endsWith(QStringLiteral(" failure %1").arg(i + 1)), qPrintable(lines[i]));
        }
        QVERIFY(Text(log).isReadOnly());
        QVERIFY(Text(log).textInteractionFlags() & Qt::TextSelectableByKeyboard);
        QVERIFY(Text(log).verticalScrollBar()->maximum() > 0);
        // It opens at the newest line.
        QCOMPARE(Text(log).verticalScrollBar()->value(), Text(log).verticalScrollBar()->maximum());
        // Inside the work area, with every control named.
        QVERIFY(log.screen()->availableGeometry().contains(log.geometry()));
        QVERIFY(!Text(log).accessibleName().isEmpty());
        for (const char* name : {"CopyAllButton", "SaveAsButton", "ClearButton", "CloseButton"})
            QVERIFY2(!log.findChild<QPushButton*>(name)->text().isEmpty(), name);

        // New lines appear while it is open.
        FormatErrorText(nullptr, 0, "while open");
        QTRY_VERIFY(Text(log).toPlainText().endsWith(" while open"));
        QCOMPARE(Text(log).toPlainText().split('\n').size(), 61);
    }

    void copyAllAndSaveAs() {
        Window w;
        FormatErrorText(nullptr, 0, "first");
        FormatErrorText(nullptr, 0, "second");
        TLogWindow& log = OpenFromTheMenu(w);
        Click(log, "CopyAllButton");
        const QString copied = QGuiApplication::clipboard()->text();
        QCOMPARE(copied, Text(log).toPlainText());
        QVERIFY(copied.endsWith(" second") && DatedLine(copied));

        QTemporaryDir dir;
        const QString path = dir.filePath("errors.txt");
        log.SetSaveAsChooser([&] { return path; });
        Click(log, "SaveAsButton");
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), copied + "\n");
        QVERIFY(w.boxes.boxes.empty());

        // A place that cannot be written: one error box names it.
        log.SetSaveAsChooser([&] { return dir.filePath("missing/folder/errors.txt"); });
        Click(log, "SaveAsButton");
        QCOMPARE(w.boxes.boxes.size(), std::size_t(1));
        QVERIFY(w.boxes.boxes[0].text.contains("missing/folder/errors.txt"));
        // Cancelled: nothing happens.
        log.SetSaveAsChooser([] { return QString(); });
        Click(log, "SaveAsButton");
        QCOMPARE(w.boxes.boxes.size(), std::size_t(1));
    }

    // Clear is the menu's error clear: log and status text emptied, the
    // error count kept; the menu's Clear empties an open window too.
    void clearKeepsTheErrorCount() {
        Window w;
        ++ErrorCount;
        FormatErrorText(nullptr, 0, "counted failure");
        w.form->SetStatusText(ReadLastError());
        TLogWindow& log = OpenFromTheMenu(w);
        const auto count = ErrorCount.load();
        Click(log, "ClearButton");
        QCOMPARE(Text(log).toPlainText(), QString());
        QCOMPARE(Text(log).placeholderText(), QStringLiteral("[No error message]"));
        QCOMPARE(ReadErrorLog(), std::string());
        QCOMPARE(ErrorCount.load(), count);
        QCOMPARE(w.form->findChild<QLabel*>("StatusBar1Panel1")->text(), QString());

        FormatErrorText(nullptr, 0, "later");
        QTRY_VERIFY(Text(log).toPlainText().endsWith(" later"));
        w.form->findChild<QAction*>("C1")->trigger();
        QTRY_COMPARE(Text(log).toPlainText(), QString());
        QCOMPARE(ErrorCount.load(), count);
    }

    void chineseCaptions() {
        ChooseMessageLanguage(LanguageChinesePRC);
        Window w;
        TLogWindow& log = OpenFromTheMenu(w);
        QCOMPARE(log.findChild<QPushButton*>("CopyAllButton")->text(), QStringLiteral("全部复制(&C)"));
        QCOMPARE(Text(log).placeholderText(), QStringLiteral("[无错误信息]"));
    }
};

QTEST_MAIN(LogWindowTest)
#include "LogWindowTest.moc"
