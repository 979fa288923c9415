#include "app/gui/QtTranslations.h"

#include <QCoreApplication>
#include <QTranslator>

#include "common/MessageTable.h"

namespace tarnwix::gui {

bool InstallQtTranslations(QCoreApplication& app) {
    if (MessageLanguage() != LanguageChinesePRC) return false;
    // Lives as long as the application; installed once.
    static QTranslator translator;
    if (!translator.load(QStringLiteral("qtbase_zh_CN"), QStringLiteral(TARNWIX_QT_TRANSLATIONS))) return false;
    return app.installTranslator(&translator);
}

}  // namespace tarnwix::gui
