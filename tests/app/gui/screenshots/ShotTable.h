// The table of screenshots: every window of the desktop program that the
// screenshot program renders. A file of this folder adds its windows with
//
//     static TShotRegistration aboutBox({"about", true, [] { ...; return GrabWindow(box); }});
//
// The program calls each render once per language, with the message table
// (and Qt's own texts) already in that language, and saves the image as
// <name>-en.png and <name>-zh.png (or <name>.png when the shot does not
// depend on the language).
#pragma once

#include <QImage>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

class QMenu;
class QWidget;

namespace tarnwix::gui::shots {

struct TShot {
    QString name;              // file name stem: lower case, dashes
    bool perLanguage = true;   // false: rendered once
    std::function<QImage()> render;
};

std::vector<TShot>& ShotTable();

struct TShotRegistration {
    explicit TShotRegistration(TShot shot) { ShotTable().push_back(std::move(shot)); }
};

// The language in force while a shot renders: 1033 (English) or 2052 (Chinese).
int ShotLanguage();

// Shows a top-level window (offscreen), lets it lay itself out and grabs it.
// On the way it notes every control of the window that a screen reader could
// not name (see AccessibilityGaps).
QImage GrabWindow(QWidget& window);

// The controls of the windows grabbed so far that take the keyboard focus but
// have no object name or no accessible name (what a screen reader reads out:
// a label's or a button's own text, or the name an edit, combo box or panel
// was given), one line each: "window: class 'objectName'".
const QStringList& AccessibilityGaps();

// The window with one of its menus open: the window, and the menu drawn over
// it with its top-left corner at `menuTopLeft` (window coordinates). The
// image grows where the menu reaches past the window. For a menu of the menu
// bar, MenuBarDropPoint gives the place.
QImage GrabWithMenu(QWidget& window, QMenu& menu, QPoint menuTopLeft);
QPoint MenuBarDropPoint(QWidget& window, QMenu& menu);

// Runs the event loop until `done` is true or `timeoutMs` has passed; true
// when done.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000);

}  // namespace tarnwix::gui::shots
