// The main window without a relay: the keyboard's way through it, and the
// dialogs it owns (their owner, icon and message-box caption).
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QtTest>

#include <memory>

#include "RecordingMessageBoxes.h"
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

class FormKeyboardAndOwnersTest : public QObject {
    Q_OBJECT

    struct Window {
        Window() {
            options.databasePath = home.Path() + "/registry.db";
            options.hostsPath = home.Path() + "/hosts";
            options.watchNetwork = false;
            options.systemProxy = [](const std::string&) { return std::string(); };
            host = std::make_unique<TServiceHost>(options);
            form = std::make_unique<TForm1>(*host, boxes);
        }
        ~Window() {
            form.reset();
            host.reset();
        }
        tarnwix::test::TempConfigHome home;
        ServiceHostOptions options;
        RecordingMessageBoxes boxes;
        std::unique_ptr<TServiceHost> host;
        std::unique_ptr<TForm1> form;
    };

private slots:
    void init() { ChooseMessageLanguage(LanguageEnglishUS); }

    // With no announcement the panel is no stop of the focus chain: Tab goes
    // through the status values and comes back round.
    void tabReachesTheStatusValuesPastAnEmptyAnnouncement() {
        Window w;
        TForm1& form = *w.form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QWidget* panel = form.findChild<QWidget*>("AdPanel", Qt::FindChildrenRecursively);
        QCOMPARE(panel->focusPolicy() & Qt::TabFocus, 0);
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QSet<QString> reached;
        for (int i = 0; i < 12; ++i) {
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &form, Qt::Key_Tab);
            if (QWidget* focused = QApplication::focusWidget()) reached << focused->objectName();
        }
        QVERIFY2(!reached.contains("AdPanel"), qPrintable(QStringList(reached.values()).join(",")));
        QVERIFY2(reached.contains("Host") && reached.contains("Errors"),
                 qPrintable(QStringList(reached.values()).join(",")));
    }

    // Every dialog is the main window's: above it, with its icon, and its
    // boxes are captioned with the application's title.
    void dialogsBelongToTheMainWindow() {
        Window w;
        TForm1& form = *w.form;
        const QList<QDialog*> dialogs = {form.findChild<TAccountDlg*>(), form.findChild<TSelectDlg*>(),
                                         form.findChild<TMapDlg*>()};
        for (QDialog* dialog : dialogs) {
            QVERIFY(dialog);
            QCOMPARE(dialog->parentWidget(), static_cast<QWidget*>(&form));
            QVERIFY2(!dialog->windowIcon().isNull(), qPrintable(dialog->objectName()));
        }
        QVERIFY(form.ApplicationTitle() != "tarnwix");
        QCOMPARE(form.ApplicationTitle(), QString::fromStdString(WindowTitle()));
        // The service settings dialog's port test answers in a box.
        auto* map = form.findChild<TMapDlg*>();
        map->findChild<QLineEdit*>("LocalPort")->setText("1");
        QMetaObject::invokeMethod(map->findChild<QWidget*>("Button4"), "click");
        QVERIFY(!w.boxes.boxes.empty());
        QCOMPARE(w.boxes.boxes.back().caption, form.ApplicationTitle());
    }
};

QTEST_MAIN(FormKeyboardAndOwnersTest)
#include "FormKeyboardAndOwnersTest.moc"
