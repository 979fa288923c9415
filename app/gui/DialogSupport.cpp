/*
 * Shared pieces the dialogs are built from: captions out of the message table, the frame of pages
 * and buttons, accessible names, slow work beside a live GUI, and size and place. A dialog lays
 * out its controls first and calls FixSizeAndCentre afterwards, because the fit is measured from
 * the layout's size hint. From then on a DialogFit object watches the dialog and measures again
 * without further calls.
 */
#include "app/gui/DialogSupport.h"

#include <QDialog>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <thread>

#include "app/MainMenuTexts.h"
#include "common/MessageTable.h"

namespace tarnwix::gui {

QString Entry(int n) { return QString::fromStdString(MessageText(n)); }

QString LabelText(int n) { return QStringLiteral("%1: ").arg(Entry(n)); }

QString ApplicationTitle() { return QString::fromStdString(WindowTitle()); }

bool ChineseUi() { return MessageLanguage() == LanguageChinesePRC; }

void LayOutPagesAndButtons(QDialog* dialog, QWidget* pages, std::initializer_list<QPushButton*> leading,
                           std::initializer_list<QPushButton*> trailing) {
    auto* buttons = new QHBoxLayout;
    for (QPushButton* button : leading) buttons->addWidget(button);
    buttons->addStretch();
    for (QPushButton* button : trailing) buttons->addWidget(button);
    auto* whole = new QVBoxLayout(dialog);
    whole->setContentsMargins(6, 6, 6, 6);
    whole->setSpacing(6);
    whole->addWidget(pages);
    whole->addLayout(buttons);
}

namespace {

// Drops each mnemonic mark, then trailing blanks and colons in any mix: "&Name: " becomes "Name".
// Text of nothing but colons and blanks ends up empty.
QString WithoutColon(QString text) {
    text.remove(QLatin1Char('&'));
    while (!text.isEmpty() && (text.back().isSpace() || text.back() == QLatin1Char(':') ||
                               text.back() == QChar(0xFF1A) /* full-width colon */))
        text.chop(1);
    return text;
}

}  // namespace

void NameAfterLabel(QLabel* label, QWidget* edit) {
    // The buddy link is also how RenameAfterBuddy finds the edit again later.
    label->setBuddy(edit);
    edit->setAccessibleName(WithoutColon(label->text()));
}

void RenameAfterBuddy(QLabel* label) {
    if (QWidget* edit = label->buddy()) edit->setAccessibleName(WithoutColon(label->text()));
}

void RunOffGuiThread(QWidget* busy, const std::function<void()>& work) {
    // The earlier state is kept so that a widget disabled before the call is not enabled by it.
    const bool wasEnabled = busy && busy->isEnabled();
    if (busy) busy->setEnabled(false);
    QEventLoop loop;
    std::thread worker([&] {
        work();
        // Queued, so the quit runs on the thread that owns the loop. If the work ends before exec
        // starts, the event waits in the queue; a direct quit at that moment would be lost and the
        // loop would never end.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    // The thread uses work and loop by reference, so it must have ended before this function
    // returns.
    worker.join();
    if (busy) busy->setEnabled(wasEnabled);
}

namespace {

// Keeps a dialog at its designed size, or larger where its controls ask for
// more at the fonts in use (not the least they could be squeezed to, so a
// large font never cuts a caption): again whenever its layout changes (a
// caption, a list filled, the style's polish at the first showing), centred
// in the work area of its owner's screen.
class DialogFit : public QObject {
public:
    // The dialog is the QObject parent and deletes this object with itself.
    DialogFit(QDialog* dialog, QSize designed) : QObject(dialog), m_dialog(dialog), m_designed(designed) {
        dialog->installEventFilter(this);
        Fit(true);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // A showing always centres; a layout change moves the dialog only if its size changed.
        if (watched == m_dialog && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show))
            Fit(event->type() == QEvent::Show);
        return false;
    }

private:
    void Fit(bool centre) {
        m_dialog->ensurePolished();
        // Takes the larger value for each side: 340 x 180 designed and 400 x 150 hinted give 400 x
        // 180.
        const QSize size = m_designed.expandedTo(m_dialog->sizeHint());
        // True for shrinking as well, when a shorter caption lowers the hint.
        const bool grew = size != m_dialog->size();
        if (grew) m_dialog->setFixedSize(size);
        if (!centre && !grew) return;
        QWidget* owner = m_dialog->parentWidget();
        QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
        if (!screen) return;
        const QRect desktop = screen->availableGeometry();
        // On a work area 1920 wide starting at 0, a dialog 340 wide goes to x = 790.
        m_dialog->move(desktop.left() + (desktop.width() - size.width()) / 2,
                       desktop.top() + (desktop.height() - size.height()) / 2);
    }

    QDialog* m_dialog;
    const QSize m_designed;
};

}  // namespace

void FixSizeAndCentre(QDialog* dialog, int width, int height) { new DialogFit(dialog, QSize(width, height)); }

}  // namespace tarnwix::gui
