/*
 * Shows a text shortened with an ellipsis to the present width, worked out anew at each paint,
 * while the tool tip keeps the full text.
 */
#include "app/gui/TStatusText.h"

#include <QPainter>
#include <QStyle>

namespace tarnwix::gui {

TStatusText::TStatusText(const QString& text, QWidget* parent) : QLabel(parent) {
    // The ignored width and the zero width hints keep a long text from widening the window around
    // it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
    SetFullText(text);
}

void TStatusText::SetFullText(const QString& text) {
    setText(text);
    setToolTip(text);
}

QString TStatusText::ShownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

QSize TStatusText::sizeHint() const { return {0, QLabel::sizeHint().height()}; }

QSize TStatusText::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void TStatusText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, palette(), isEnabled(),
                          ShownText(), foregroundRole());
}

}  // namespace tarnwix::gui
