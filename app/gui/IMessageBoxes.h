// Every message box of the desktop program goes through this interface, so
// that tests answer boxes without a modal loop. The program uses QtMessageBoxes.
#pragma once

#include <QString>

class QWidget;

namespace tarnwix::gui {

class IMessageBoxes {
public:
    enum class Kind { Information, Warning, Error };
    enum class Default { Yes, No };

    virtual ~IMessageBoxes() = default;
    // A box with one OK button.
    virtual void Show(QWidget* owner, Kind kind, const QString& caption, const QString& text) = 0;
    // A warning with Yes and No; true for Yes. `preselected` is the button that
    // Enter chooses.
    virtual bool AskYesNo(QWidget* owner, const QString& caption, const QString& text, Default preselected) = 0;
};

}  // namespace tarnwix::gui
