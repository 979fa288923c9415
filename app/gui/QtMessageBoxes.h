// The program's message boxes: QMessageBox, modal to the owner.
#pragma once

#include "app/gui/IMessageBoxes.h"

namespace tarnwix::gui {

class QtMessageBoxes final : public IMessageBoxes {
public:
    void Show(QWidget* owner, Kind kind, const QString& caption, const QString& text) override;
    bool AskYesNo(QWidget* owner, const QString& caption, const QString& text, Default preselected) override;
};

}  // namespace tarnwix::gui
