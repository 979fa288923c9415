// The rows of the connections window: one per open connection, sorted by the
// column the user chose (kept across refreshes). The sorting is done here on
// the rows themselves, so that a refresh of 2,000 rows costs one sort of
// plain values and one reset of the view.
#pragma once

#include <QAbstractTableModel>
#include <vector>

#include "app/TConnectionsMonitor.h"

namespace tarnwix::gui {

class TConnectionsTable : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Program, Pid, Service, Target, Sent, Received, SendSpeed, ReceiveSpeed, Duration, ColumnCount };

    explicit TConnectionsTable(QObject* parent = nullptr);

    // Replaces the rows (a snapshot of the monitor), sorted as chosen.
    void SetRows(std::vector<TConnectionRow> rows);
    const TConnectionRow* RowAt(int row) const;
    // Takes a closed connection's row out before the next refresh.
    void RemoveConnection(std::uint64_t id);
    // The row of a connection now; -1 when it has ended.
    int RowOf(std::uint64_t id) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void sort(int column, Qt::SortOrder order) override;

private:
    void SortRows();

    std::vector<TConnectionRow> m_rows;
    int m_sortColumn = -1;  // -1: as the service lists them (oldest first)
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
};

}  // namespace tarnwix::gui
