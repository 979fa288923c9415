// The connections window's graph: the speeds both ways over the last five
// minutes (one sample a second, the newest on the right), two lines on a
// scale that fits the highest speed shown, drawn with plain QPainter calls.
// The samples come from the core (app/TConnectionsMonitor.h).
#pragma once

#include <QWidget>
#include <vector>

#include "app/TConnectionsMonitor.h"

namespace tarnwix::gui {

class TSpeedGraph : public QWidget {
    Q_OBJECT
public:
    explicit TSpeedGraph(QWidget* parent = nullptr);
    // samples: oldest first; capacity: how many the full width shows.
    void SetSamples(std::vector<TRateSample> samples, std::size_t capacity);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<TRateSample> m_samples;
    std::size_t m_capacity = 300;
};

}  // namespace tarnwix::gui
