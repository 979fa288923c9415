#include "app/gui/DialogSupport.h"

#include <QDialog>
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

QString WithoutColon(QString text) {
    text.remove(QLatin1Char('&'));
    while (!text.isEmpty() && (text.back().isSpace() || text.back() == QLatin1Char(':') ||
                               text.back() == QChar(0xFF1A) /* full-width colon */))
        text.chop(1);
    return text;
}

}  // namespace

void NameAfterLabel(QLabel* label, QWidget* edit) {
    label->setBuddy(edit);
    edit->setAccessibleName(WithoutColon(label->text()));
}

void RenameAfterBuddy(QLabel* label) {
    if (QWidget* edit = label->buddy()) edit->setAccessibleName(WithoutColon(label->text()));
}

void RunOffGuiThread(QWidget* busy, const std::function<void()>& work) {
    const bool wasEnabled = busy->isEnabled();
    busy->setEnabled(false);
    QEventLoop loop;
    std::thread worker([&] {
        work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    busy->setEnabled(wasEnabled);
}

void FixSizeAndCentre(QDialog* dialog, int width, int height) {
    dialog->ensurePolished();
    const QSize size = QSize(width, height).expandedTo(dialog->minimumSizeHint());
    dialog->setFixedSize(size);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect desktop = screen->geometry();
        dialog->move(desktop.left() + (desktop.width() - size.width()) / 2,
                     desktop.top() + (desktop.height() - size.height()) / 2);
    }
}

}  // namespace tarnwix::gui
