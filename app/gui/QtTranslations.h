// Qt's own texts (the buttons of message boxes, the context menus of edits)
// in the language of the message table: Chinese from the translations that
// Qt ships when the table is Chinese, Qt's English otherwise.
#pragma once

class QCoreApplication;

namespace tarnwix::gui {

// After the message language is chosen; true when a translation was installed.
bool InstallQtTranslations(QCoreApplication& app);

}  // namespace tarnwix::gui
