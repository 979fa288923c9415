// tarnwix_screenshots: renders every window of the table in English and in
// Chinese to PNG files.
//
//     tarnwix_screenshots [--out DIR] [--only NAME] [--audit yes]
//
// DIR defaults to build/screenshots; NAME limits the run to shots whose name
// begins with it. With --audit the run fails when a control of any window
// cannot be named by a screen reader (the test suite runs it so). Runs on Qt's offscreen platform unless another is chosen.
#include <QApplication>
#include <QDir>
#include <QTranslator>
#include <algorithm>
#include <cstdio>

#include "ShotTable.h"
#include "common/MessageTable.h"

// The icons are a resource of the static GUI library: named here so the
// linker keeps them.
static void RegisterIcons() { Q_INIT_RESOURCE(icons); }

// The offscreen platform says for every window that it cannot pass size
// hints on, and has no notification area to watch; no news for a screenshot.
static QtMessageHandler g_previousHandler = nullptr;
static void QuietOffscreenNotes(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (text.contains(QLatin1String("propagateSizeHints")) || text.contains(QLatin1String("systemTrayWindowChanged")))
        return;
    if (g_previousHandler) g_previousHandler(type, context, text);
    else std::fprintf(stderr, "%s\n", qPrintable(text));
}

using namespace tarnwix;
using namespace tarnwix::gui::shots;

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    RegisterIcons();
    g_previousHandler = qInstallMessageHandler(QuietOffscreenNotes);
    QString out = QStringLiteral("build/screenshots");
    QString only;
    bool audit = false;
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--out")) out = args[i + 1];
        else if (args[i] == QLatin1String("--only")) only = args[i + 1];
        else if (args[i] == QLatin1String("--audit")) audit = args[i + 1] == QLatin1String("yes");
    }
    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(out));
        return 1;
    }

    std::vector<TShot> shots = ShotTable();
    std::sort(shots.begin(), shots.end(), [](const TShot& a, const TShot& b) { return a.name < b.name; });
    int failures = 0;
    const struct {
        int id;
        const char* suffix;
    } languages[] = {{LanguageEnglishUS, "en"}, {LanguageChinesePRC, "zh"}};
    for (const auto& language : languages) {
        ChooseMessageLanguage(language.id);
        // Qt's own texts (OK, Cancel, Yes, No) follow the table.
        QTranslator qtTexts;
        if (language.id == LanguageChinesePRC && qtTexts.load(QStringLiteral("qtbase_zh_CN"), TARNWIX_QT_TRANSLATIONS))
            QCoreApplication::installTranslator(&qtTexts);
        for (const TShot& shot : shots) {
            if (!only.isEmpty() && !shot.name.startsWith(only)) continue;
            if (!shot.perLanguage && language.id != LanguageEnglishUS) continue;
            const QString file = QDir(out).filePath(
                shot.perLanguage ? QStringLiteral("%1-%2.png").arg(shot.name, QLatin1String(language.suffix))
                                 : shot.name + QStringLiteral(".png"));
            const QImage image = shot.render();
            if (image.isNull() || !image.save(file)) {
                std::fprintf(stderr, "FAILED %s\n", qPrintable(file));
                ++failures;
                continue;
            }
            std::printf("%s (%dx%d)\n", qPrintable(file), image.width(), image.height());
        }
        QCoreApplication::removeTranslator(&qtTexts);
    }
    for (const QString& gap : AccessibilityGaps()) std::fprintf(stderr, "ACCESSIBILITY %s\n", qPrintable(gap));
    if (audit && !AccessibilityGaps().isEmpty()) ++failures;
    return failures == 0 ? 0 : 1;
}
