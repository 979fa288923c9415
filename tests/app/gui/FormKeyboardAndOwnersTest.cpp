// The main window without a relay: the keyboard's way through it, and the
// dialogs it owns (their owner, icon and message-box caption).
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>
#include <memory>

#include "OfflineWindow.h"
#include "app/MainMenuTexts.h"
#include "app/TServiceHost.h"
#include "app/gui/TAccountDlg.h"
#include "app/gui/TForm1.h"
#include "app/gui/TMapDlg.h"
#include "app/gui/TSelectDlg.h"
#include "common/MessageTable.h"
#include "support/TempConfigHome.h"

using namespace tarnwix;
using namespace tarnwix::gui;

// Drives the main window that OfflineWindow builds and checks the way of the Tab key, the
// accessible texts in two languages, the ownership of the dialogs and the room for text at a large
// font. Controls are looked up by object name, so renaming one breaks a test at run time and not
// at compile time. Each test builds its window after the message language is set. The language and
// the application font belong to the whole process, so a test that changes one affects what
// follows until it is set back.
class FormKeyboardAndOwnersTest : public QObject {
    Q_OBJECT

    using Window = tarnwix::gui::test::OfflineWindow;

private slots:
    // QtTest calls this before each test function and each data row, so Chinese left in force by
    // one test does not reach the next.
    void init() { ChooseMessageLanguage(LanguageEnglishUS); }

    // With no announcement the panel is no stop of the focus chain: Tab goes
    // through the status values and comes back round.
    void tabReachesTheStatusValuesPastAnEmptyAnnouncement() {
        Window w;
        TForm1& form = *w.form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QWidget* panel = form.findChild<QWidget*>("AdPanel", Qt::FindChildrenRecursively);
        // The mask looks at the Tab bit alone: a panel that takes focus by mouse click would still
        // pass.
        QCOMPARE(panel->focusPolicy() & Qt::TabFocus, 0);
        // The application has a focus widget only while one of its windows is active, so the key
        // presses wait for activation.
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QSet<QString> reached;
        // The names go into a set, so a chain that comes round within the twelve presses only adds
        // names already there.
        for (int i = 0; i < 12; ++i) {
            // The focus widget is asked for anew at each press because Tab moves it; with none
            // yet, the form itself gets the key.
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &form, Qt::Key_Tab);
            if (QWidget* focused = QApplication::focusWidget()) reached << focused->objectName();
        }
        QVERIFY2(!reached.contains("AdPanel"), qPrintable(QStringList(reached.values()).join(",")));
        QVERIFY2(reached.contains("Host") && reached.contains("Errors"),
                 qPrintable(QStringList(reached.values()).join(",")));
    }

    // Our own descriptions for screen readers come in the interface's language.
    void ourDescriptionsFollowTheLanguage() {
        QStringList english, chinese;
        for (int language : {int(LanguageEnglishUS), int(LanguageChinesePRC)}) {
            ChooseMessageLanguage(language);
            Window w;
            QStringList& texts = language == LanguageEnglishUS ? english : chinese;
            // Both passes append in this order, nine descriptions and then two names, so one index
            // means the same widget in both lists.
            for (const char* name : {"Host", "Port", "Sent", "Received", "Errors", "SendRate", "ReceiveRate",
                                     "StatusBar1Panel0", "StatusBar1Panel1"})
                texts << w.form->findChild<QWidget*>(name)->accessibleDescription();
            for (const char* name : {"AdPanel", "Panel1"}) texts << w.form->findChild<QWidget*>(name)->accessibleName();
        }
        // Equal sizes keep the index into the Chinese list within range below.
        QCOMPARE(english.size(), chinese.size());
        for (int i = 0; i < english.size(); ++i) {
            QVERIFY(!english[i].isEmpty());
            QVERIFY2(english[i] != chinese[i], qPrintable(english[i]));
        }
    }

    // Every dialog is the main window's: above it, with its icon, and its
    // boxes are captioned with the application's title.
    void dialogsBelongToTheMainWindow() {
        Window w;
        TForm1& form = *w.form;
        const QList<QDialog*> dialogs = {form.findChild<TAccountDlg*>(), form.findChild<TSelectDlg*>(),
                                         form.findChild<TMapDlg*>()};
        for (QDialog* dialog : dialogs) {
            // findChild gives null for a dialog that is not there; the check ends the test before
            // the pointer is used.
            QVERIFY(dialog);
            QCOMPARE(dialog->parentWidget(), static_cast<QWidget*>(&form));
            QVERIFY2(!dialog->windowIcon().isNull(), qPrintable(dialog->objectName()));
        }
        QVERIFY(form.ApplicationTitle() != "tarnwix");
        QCOMPARE(form.ApplicationTitle(), QString::fromStdString(WindowTitle()));
        // The service settings dialog's port test answers in a box.
        auto* map = form.findChild<TMapDlg*>();
        // Port 1 only gives the handler a number to test. The box's caption is checked, not the
        // outcome.
        map->findChild<QLineEdit*>("LocalPort")->setText("1");
        // Calling the slot by name needs no button type and no visible dialog. It runs directly on
        // this thread, so the box is recorded when the call returns.
        QMetaObject::invokeMethod(map->findChild<QWidget*>("Button4"), "click");
        QVERIFY(!w.boxes.boxes.empty());
        QCOMPARE(w.boxes.boxes.back().caption, form.ApplicationTitle());
    }

    // A large font (a desktop at 144 dpi without scaling): every control of
    // every dialog, on every page, gets at least the size its text needs.
    void noTextIsCutAtALargeFont_data() {
        QTest::addColumn<int>("language");
        QTest::newRow("English") << int(LanguageEnglishUS);
        QTest::newRow("Chinese") << int(LanguageChinesePRC);
    }
    void noTextIsCutAtALargeFont() {
        QFETCH(int, language);
        ChooseMessageLanguage(language);
        const QFont normal = QApplication::font();
        QFont large = normal;
        // 144 dpi is 1.5 times the usual 96, so a 10 point font becomes 15.
        large.setPointSizeF(normal.pointSizeF() * 1.5);
        QApplication::setFont(large);
        {
            Window w;
            QList<QWidget*> windows = {w.form.get()};
            for (QDialog* dialog : w.form->findChildren<QDialog*>()) windows << dialog;
            // Collected over all windows and pages, so that one failure lists every control that
            // is too small.
            QStringList cut;
            for (QWidget* window : windows) {
                window->show();
                QVERIFY(QTest::qWaitForWindowExposed(window));
                QList<QTabWidget*> tabs = window->findChildren<QTabWidget*>();
                // A window without tabs gets one pass; otherwise the first tab widget is turned
                // page by page.
                const int pages = tabs.isEmpty() ? 1 : tabs[0]->count();
                for (int page = 0; page < pages; ++page) {
                    if (!tabs.isEmpty()) tabs[0]->setCurrentIndex(page);
                    // Lets the page just turned to be laid out before its controls are measured.
                    QApplication::processEvents();
                    // Controls on pages not in front are invisible now and get measured on their
                    // own page. A control with an Ignored width takes what it is given, so its
                    // text may be cut.
                    for (QWidget* control : window->findChildren<QWidget*>()) {
                        // The tab bar's own scroll buttons are no caption.
                        if (!control->isVisible() || control->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored ||
                            qobject_cast<QTabBar*>(control->parentWidget()))
                            continue;
                        auto* label = qobject_cast<QLabel*>(control);
                        // A wrapping label has no single line to measure and is left out.
                        const bool text = (label && !label->wordWrap() && !label->text().isEmpty()) ||
                                          qobject_cast<QAbstractButton*>(control);
                        if (!text) continue;
                        // A label needs its line of text; a button what it asks for.
                        QSize need = control->sizeHint();
                        // The margins lie around the text: an 80x20 line with margins of 2 on each
                        // side needs 84x24.
                        if (label)
                            need = QSize(label->fontMetrics().horizontalAdvance(label->text()),
                                         label->fontMetrics().height()) +
                                   QSize(label->contentsMargins().left() + label->contentsMargins().right(),
                                         label->contentsMargins().top() + label->contentsMargins().bottom());
                        if (control->width() < need.width() || control->height() < need.height())
                            cut << QStringLiteral("%1/%2 %3x%4 < %5x%6")
                                       .arg(window->objectName(), control->objectName())
                                       .arg(control->width())
                                       .arg(control->height())
                                       .arg(need.width())
                                       .arg(need.height());
                    }
                }
                window->hide();
            }
            // The font goes back before the check, since QVERIFY2 leaves the function on failure
            // and the next row would take the large font for the normal one.
            QApplication::setFont(normal);
            QVERIFY2(cut.isEmpty(), qPrintable(cut.join("\n")));
        }
    }
};

QTEST_MAIN(FormKeyboardAndOwnersTest)
#include "FormKeyboardAndOwnersTest.moc"
