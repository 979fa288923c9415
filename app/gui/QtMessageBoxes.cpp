/*
 * Builds a QMessageBox on the stack for each call and blocks in its modal loop until the user
 * answers.
 */
#include "app/gui/QtMessageBoxes.h"

#include <QMessageBox>

namespace tarnwix::gui {

void QtMessageBoxes::Show(QWidget* owner, Kind kind, const QString& caption, const QString& text) {
    // Information is the starting value and stays unless the kind is Warning or Error.
    QMessageBox::Icon icon = QMessageBox::Information;
    if (kind == Kind::Warning) icon = QMessageBox::Warning;
    if (kind == Kind::Error) icon = QMessageBox::Critical;
    QMessageBox box(icon, caption, text, QMessageBox::Ok, owner);
    box.exec();
}

bool QtMessageBoxes::AskYesNo(QWidget* owner, const QString& caption, const QString& text, Default preselected) {
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Yes | QMessageBox::No, owner);
    box.setDefaultButton(preselected == Default::Yes ? QMessageBox::Yes : QMessageBox::No);
    // Closing the box without choosing Yes counts as No.
    return box.exec() == QMessageBox::Yes;
}

}  // namespace tarnwix::gui
