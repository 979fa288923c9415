// The four icons of the program (running, connecting, stopped, the application) at the
// sizes a notification area, a task bar and a launcher use, on a light and on
// a dark panel.
#include <QIcon>
#include <QPainter>
#include <iterator>

#include "ShotTable.h"

namespace tarnwix::gui::shots {
namespace {

QImage IconSheet() {
    const int sizes[] = {16, 22, 32, 48, 256};
    const char* icons[] = {":/icons/running.svg", ":/icons/connecting.svg", ":/icons/stopped.svg",
                           ":/icons/tarnwix.svg"};
    const QColor panels[] = {QColor("#f2f2f2"), QColor("#2b2b2b")};
    const int gap = 12;
    int width = gap;
    for (int size : sizes) width += size + gap;
    const int row = 256 + 2 * gap;
    QImage sheet(width, row * 2 * static_cast<int>(std::size(icons)), QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&sheet);
    int y = 0;
    for (const QColor& panel : panels) {
        for (const char* name : icons) {
            painter.fillRect(0, y, width, row, panel);
            const QIcon icon(QString::fromLatin1(name));
            int x = gap;
            for (int size : sizes) {
                // Small sizes sit on the row's middle line, as in a panel.
                painter.drawPixmap(x, y + (row - size) / 2, icon.pixmap(size, size));
                x += size + gap;
            }
            y += row;
        }
    }
    return sheet;
}

TShotRegistration icons({QStringLiteral("icons"), false, IconSheet});

}  // namespace
}  // namespace tarnwix::gui::shots
