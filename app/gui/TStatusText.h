// Status panel 1 of the main window: one line whose text may be anything from
// "System Started,Port:1080,8080" to a long error line. It takes the width
// the status bar leaves it and never asks for more, so a long text never
// widens the window: what does not fit ends in "...", and the whole text is
// its tool tip (and what screen readers read).
#pragma once

#include <QLabel>

namespace tarnwix::gui {

class TStatusText : public QLabel {
    Q_OBJECT
public:
    explicit TStatusText(const QString& text, QWidget* parent = nullptr);

    // Sets the whole text; the panel shows as much of it as fits.
    void SetFullText(const QString& text);
    // The text as shown now: the whole one, or its start and "...".
    QString ShownText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tarnwix::gui
