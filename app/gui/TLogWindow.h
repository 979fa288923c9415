// The error log window (View > Error): every error line of the log with its
// date and time, oldest first, in a read-only text that scrolls and whose
// lines can be selected and copied; "Copy all", "Save as...", Clear and
// Close. Clear is the main window's error clear: the log and the status text
// are emptied, the error count stays. While shown, new lines appear as they
// are written (checked twice a second).
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>

class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace tarnwix::gui {

class IMessageBoxes;

class TLogWindow : public QDialog {
    Q_OBJECT
public:
    TLogWindow(IMessageBoxes& boxes, std::function<void()> clear, QWidget* parent = nullptr);

    // Shows the window (or brings it to the front) with the lines as they are now.
    void Open();
    // Takes in the lines written since the last look; starts again after a clear.
    void Refresh();
    // Where "Save as..." writes: a file dialog, or what a test gives ("" cancels).
    void SetSaveAsChooser(std::function<QString()> choose) { m_chooseFile = std::move(choose); }
    // Writes the log's dated lines to path; false (after an error box) when it could not.
    bool SaveTo(const QString& path);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void Reload();
    void SaveAsClick();
    void FitIntoWorkArea();

    IMessageBoxes& m_boxes;
    std::function<void()> m_clear;
    std::function<QString()> m_chooseFile;
    QPlainTextEdit* m_text = nullptr;
    QTimer* m_refresh = nullptr;
    std::uint64_t m_clears = 0;      // the log's clear count the text was loaded at
    std::uint64_t m_lastNumber = 0;  // the newest line shown
};

}  // namespace tarnwix::gui
