/*
 * Shows the error history in a read-only text and keeps that text current while the window is
 * visible. Opening loads everything afresh; after that a timer, started by the show event and
 * stopped by the hide event, appends what has been added. Two numbers carry the state between
 * looks: the clear count the text was loaded at and the number of the newest line shown. A changed
 * clear count restarts the text from empty. Saving reads the history again and does not use the
 * text on show.
 */
#include "app/gui/TLogWindow.h"

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "app/gui/DialogSupport.h"
#include "app/gui/IMessageBoxes.h"
#include "common/ErrorLog.h"
#include "common/MessageTable.h"

namespace tarnwix::gui {

namespace {

constexpr int kNoErrorMessage = 78;
constexpr int kRefreshMs = 500;

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A line as the window shows it: an error text that holds CR LF shows as lines.
QString Shown(const DatedErrorLine& line) {
    return Q(DatedText(line)).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

}  // namespace

TLogWindow::TLogWindow(IMessageBoxes& boxes, std::function<void()> clear, QWidget* parent)
    : QDialog(parent), m_boxes(boxes), m_clear(std::move(clear)) {
    setObjectName(QStringLiteral("LogWindow"));
    setWindowTitle(Q(OwnText("Error log", "错误日志")));
    setSizeGripEnabled(true);

    m_text = new QPlainTextEdit(this);
    m_text->setObjectName(QStringLiteral("LogText"));
    m_text->setAccessibleName(Q(OwnText("Error lines with their date and time", "错误信息及其日期和时间")));
    m_text->setReadOnly(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The limit counts text blocks, and an entry that holds line breaks takes one block for each
    // of its lines. Past the limit Qt drops the oldest blocks from the top.
    m_text->setMaximumBlockCount(static_cast<int>(ErrorHistoryLines) * 2);
    m_text->setPlaceholderText(QStringLiteral("[") + Entry(kNoErrorMessage) + QStringLiteral("]"));

    auto button = [this](const char* name, const std::string& text) {
        auto* b = new QPushButton(Q(text), this);
        b->setObjectName(QString::fromLatin1(name));
        // Push buttons in a dialog are auto-default unless told otherwise, and Enter would then
        // press one of them.
        b->setAutoDefault(false);
        return b;
    };
    QPushButton* copyAll = button("CopyAllButton", OwnText("&Copy all", "全部复制(&C)"));
    QPushButton* saveAs = button("SaveAsButton", OwnText("&Save as...", "另存为(&S)..."));
    QPushButton* clearButton = button("ClearButton", OwnText("C&lear", "清除(&L)"));
    QPushButton* close = button("CloseButton", OwnText("Close", "关闭"));
    connect(copyAll, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(m_text->toPlainText()); });
    connect(saveAs, &QPushButton::clicked, this, [this] { SaveAsClick(); });
    // An empty clear function is allowed; the reload then just shows the history again. Reloading
    // here spares the user the wait for the next timer tick.
    connect(clearButton, &QPushButton::clicked, this, [this] {
        if (m_clear) m_clear();
        Reload();
    });
    connect(close, &QPushButton::clicked, this, &QDialog::close);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(copyAll);
    buttons->addWidget(saveAs);
    buttons->addWidget(clearButton);
    buttons->addStretch(1);
    buttons->addWidget(close);
    auto* column = new QVBoxLayout(this);
    column->addWidget(m_text, 1);
    column->addLayout(buttons);

    // The default chooser, which SetSaveAsChooser can replace. getSaveFileName gives an empty
    // string on cancel, and SaveAsClick takes that as nothing to save.
    m_chooseFile = [this] {
        return QFileDialog::getSaveFileName(
            this, Q(OwnText("Save the error log", "保存错误日志")),
            QDir::home().filePath(QStringLiteral("tarnwix-errors.txt")),
            Q(OwnText("Text files (*.txt);;All files (*)", "文本文件 (*.txt);;所有文件 (*)")));
    };

    m_refresh = new QTimer(this);
    m_refresh->setInterval(kRefreshMs);
    connect(m_refresh, &QTimer::timeout, this, [this] { Refresh(); });
}

void TLogWindow::Open() {
    Reload();
    // Only a hidden window is sized and placed, so opening one that is already up leaves it where
    // the user put it.
    if (!isVisible()) FitIntoWorkArea();
    show();
    raise();
    activateWindow();
}

void TLogWindow::FitIntoWorkArea() {
    // Room for a long line at the fonts in use, never beyond the work area of
    // the owner's screen; centred there.
    QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    const QFontMetrics metrics = m_text->fontMetrics();
    // Aims at 90 columns by 18 lines. With an x of 8 pixels and a line spacing of 16 that is 720
    // by 288. The bound is applied last, so it wins over the minimum hint: a work area of 1000 by
    // 700 caps the size at 900 by 630.
    QSize size(metrics.horizontalAdvance(QLatin1Char('x')) * 90, metrics.lineSpacing() * 18);
    size = size.expandedTo(minimumSizeHint()).boundedTo(area.size() * 9 / 10);
    resize(size);
    // Uses the width and height after the resize, so the two calls must stay in this order.
    move(area.center() - QPoint(width() / 2, height() / 2));
}

void TLogWindow::Reload() {
    // The clear count first: a clear that comes between the two reads is seen
    // at the next look.
    m_clears = ErrorLogClears();
    // Refresh skips numbers up to and including this one, so 0 lets in every line numbered from 1.
    m_lastNumber = 0;
    m_text->clear();
    Refresh();
}

void TLogWindow::Refresh() {
    // Reload ends in Refresh, so the two call each other until the count read here equals the one
    // Reload stored.
    if (ErrorLogClears() != m_clears) {
        Reload();
        return;
    }
    const std::vector<DatedErrorLine> lines = ReadErrorHistory();
    QScrollBar* bar = m_text->verticalScrollBar();
    // Must be read before appending, because new lines raise the maximum and the bar would no
    // longer count as being at its end.
    const bool atEnd = bar->value() == bar->maximum();
    for (const DatedErrorLine& line : lines) {
        // With 7 as the last number and a history of 6, 7, 8 and 9, only 8 and 9 are appended and
        // 9 is remembered. This relies on ascending numbers: a lower one after a higher one would
        // be skipped.
        if (line.number <= m_lastNumber) continue;
        m_text->appendPlainText(Shown(line));
        m_lastNumber = line.number;
    }
    // Follows the newest line unless the user has scrolled back to read.
    if (atEnd) bar->setValue(bar->maximum());
}

void TLogWindow::SaveAsClick() {
    const QString path = m_chooseFile ? m_chooseFile() : QString();
    if (!path.isEmpty()) SaveTo(path);
}

bool TLogWindow::SaveTo(const QString& path) {
    std::string text;
    for (const DatedErrorLine& line : ReadErrorHistory()) text += DatedText(line) + "\n";
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // open or a short write leaves an existing file as it was.
    QSaveFile file(path);
    const auto size = static_cast<qint64>(text.size());
    if (file.open(QIODevice::WriteOnly) && file.write(text.data(), size) == size && file.commit()) return true;
    m_boxes.Show(this, IMessageBoxes::Kind::Error, ApplicationTitle(),
                 Q(OwnText("The error log could not be saved to ", "无法将错误日志保存到 ")) + path +
                     QStringLiteral(" (") + file.errorString() + QStringLiteral(")"));
    return false;
}

void TLogWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Ticks are needed only while the window can be seen; Open reloads the text before it shows
    // the window again.
    m_refresh->start();
}

void TLogWindow::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    m_refresh->stop();
}

}  // namespace tarnwix::gui
