/*
 * Draws two speed curves on one common scale from the samples last handed over. SetSamples stores
 * them with the capacity and asks for a repaint, and paintEvent works out the scale and both lines
 * afresh from that state at each paint. Without samples only the frame, the scale and the key
 * appear.
 */
#include "app/gui/TSpeedGraph.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "common/MessageTable.h"

namespace tarnwix::gui {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

TSpeedGraph::TSpeedGraph(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("SpeedGraph"));
    setAccessibleName(Q(OwnText("Speed of the last five minutes", "最近五分钟的速度")));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void TSpeedGraph::SetSamples(std::vector<TRateSample> samples, std::size_t capacity) {
    m_samples = std::move(samples);
    // At least 2, because paintEvent divides the width by the capacity minus one.
    m_capacity = std::max<std::size_t>(capacity, 2);
    update();
}

QSize TSpeedGraph::sizeHint() const { return {300, fontMetrics().height() * 5}; }
QSize TSpeedGraph::minimumSizeHint() const { return {120, fontMetrics().height() * 5}; }

void TSpeedGraph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect area = rect().adjusted(1, 1, -2, -2);
    painter.fillRect(area, palette().base());
    painter.setPen(palette().mid().color());
    painter.drawRect(area);

    double peak = 1024;  // the scale never shrinks below 1 KB/s
    // Both directions share this peak, so the two lines can be compared by height.
    for (const TRateSample& s : m_samples) peak = std::max({peak, s.sent, s.received});
    const QColor sentColour(0x1f, 0x77, 0xb4);      // blue
    const QColor receivedColour(0x2c, 0xa0, 0x2c);  // green
    const double step = area.width() / double(m_capacity - 1);
    auto line = [&](double TRateSample::*field, const QColor& colour, Qt::PenStyle style) {
        if (m_samples.size() < 2) return;
        QPainterPath path;
        // The newest sample at the right edge; a history not yet full starts further right.
        const std::size_t shown = std::min(m_capacity, m_samples.size());
        // Only the newest samples that fit are drawn. With capacity 300, 400 samples skip the
        // oldest 100 and start at the left edge; 100 samples get offset 200, so the last one falls
        // on slot 299, the right edge.
        const std::size_t skipped = m_samples.size() - shown;
        const std::size_t offset = m_capacity - shown;
        for (std::size_t i = 0; i < shown; ++i) {
            const TRateSample& s = m_samples[skipped + i];
            // A speed equal to the peak lies the height minus 2 above the bottom, one pixel under
            // the top; half the peak lies half as far up.
            const QPointF p(area.left() + double(offset + i) * step,
                            area.bottom() - (s.*field / peak) * (area.height() - 2));
            if (i == 0) {
                path.moveTo(p);
            } else {
                path.lineTo(p);
            }
        }
        // Dashed for sending, so the two read apart without colour too.
        painter.setPen(QPen(colour, 2, style));
        painter.drawPath(path);
    };
    line(&TRateSample::received, receivedColour, Qt::SolidLine);
    line(&TRateSample::sent, sentColour, Qt::DashLine);

    // The scale and the key, in the corner.
    painter.setPen(palette().text().color());
    const QString scale = Q(FormatSize(peak) + "/s");
    painter.drawText(area.adjusted(4, 2, -4, -2), Qt::AlignLeft | Qt::AlignTop, scale);
    const QString key = Q(OwnText("- - sent   --- received", "- - 发送   --- 接收"));
    painter.drawText(area.adjusted(4, 2, -4, -2), Qt::AlignRight | Qt::AlignTop, key);
}

}  // namespace tarnwix::gui
