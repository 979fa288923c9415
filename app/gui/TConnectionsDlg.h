// The connections window: the open local connections (the program and its
// pid, the service, the target, bytes and speed both ways, the duration),
// sortable by any column; the selected one can be closed. Below, the speeds
// of the last five minutes. Refreshed once a second while shown, from the
// latest snapshot of the connections monitor (app/TConnectionsMonitor.h),
// whose own thread does the looking: a refresh here only copies and shows.
#pragma once

#include <QDialog>
#include <cstdint>
#include <functional>

class QLabel;
class QPushButton;
class QTableView;
class QTimer;

namespace tarnwix {
class TConnectionsMonitor;
}

namespace tarnwix::gui {

class TConnectionsTable;
class TSpeedGraph;

class TConnectionsDlg : public QDialog {
    Q_OBJECT
public:
    // close: ends the connection with this id (false when it has ended).
    TConnectionsDlg(TConnectionsMonitor& monitor, std::function<bool(std::uint64_t)> close,
                    QWidget* parent = nullptr);

    // The timer's step: the latest snapshot into the table, the graph and
    // the totals; the selected connection stays selected.
    void Refresh();
    TConnectionsTable& Table() { return *m_model; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void CloseSelected();
    void UpdateButtons();
    std::uint64_t SelectedId() const;  // 0: none
    void SizeColumns();
    // A size for the table's columns, inside the screen's work area.
    void PlaceOnScreen();

    TConnectionsMonitor& m_monitor;
    std::function<bool(std::uint64_t)> m_close;
    TConnectionsTable* m_model = nullptr;
    QTableView* m_view = nullptr;
    TSpeedGraph* m_graph = nullptr;
    QLabel* m_totals = nullptr;
    QPushButton* m_closeConnection = nullptr;
    QPushButton* m_closeButton = nullptr;
    QTimer* m_timer = nullptr;
    bool m_placed = false;
};

}  // namespace tarnwix::gui
