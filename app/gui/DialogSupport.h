// What every dialog of the program does alike: texts of the message table,
// labels that name their edits for screen readers, the fixed size and the
// place in the middle of the desktop.
#pragma once

#include <QString>

#include <functional>
#include <initializer_list>

class QDialog;
class QLabel;
class QPushButton;
class QWidget;

namespace tarnwix::gui {

// Entry n of the message table in force.
QString Entry(int n);
// "%s: " filled with entry n, as the forms' labels read.
QString LabelText(int n);
// The application's title (the main window's title at its creation), the
// caption of the dialogs' message boxes.
QString ApplicationTitle();
// Whether the user interface is Chinese (language 2052).
bool ChineseUi();

// The label becomes the edit's buddy (its mnemonic, and what screen readers
// announce for the edit), and the edit is named after the label's text without
// its colon. The label keeps its own text and gets no accessible name.
void NameAfterLabel(QLabel* label, QWidget* edit);
// Renames an edit after its label again (after the captions changed).
void RenameAfterBuddy(QLabel* label);

// Runs work on a thread of its own while the GUI thread's events go on (the
// work may wait on the network); returns when it has ended. The widget (when
// one is given) takes no input meanwhile.
void RunOffGuiThread(QWidget* busy, const std::function<void()>& work);

// The tabbed dialogs' frame: the page control above one row of buttons, the
// leading ones on the left, the trailing ones on the right (nullptr: none).
void LayOutPagesAndButtons(QDialog* dialog, QWidget* pages, std::initializer_list<QPushButton*> leading,
                           std::initializer_list<QPushButton*> trailing);

// A fixed border: at least the designed client area, larger when the
// desktop's fonts need it; then centred in the work area of the owner's
// screen (the primary one for a dialog without owner).
void FixSizeAndCentre(QDialog* dialog, int width, int height);

}  // namespace tarnwix::gui
