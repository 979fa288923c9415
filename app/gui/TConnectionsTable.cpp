/*
 * Holds the connection rows in display order and turns them into localised text for the view. The
 * rows are physically sorted, so a view row is an index into the vector, and callers that need to
 * follow a connection look it up by id. New rows and a new sort order both go through a model
 * reset, while a single closed connection is taken out as a row removal.
 */
#include "app/gui/TConnectionsTable.h"

#include <algorithm>

#include "common/MessageTable.h"

namespace tarnwix::gui {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

QString ServiceText(const std::string& service) {
    if (service == "Mapping") return Q(OwnText("Mapping", "端口映射"));
    return Q(service);
}

// A pid of 0 marks a program that could not be identified; its name is then not shown, and the pid
// cell stays empty.
QString ProgramText(const TLocalProgram& program) {
    return program.pid == 0 ? Q(OwnText("unknown", "未知")) : Q(program.name);
}

}  // namespace

TConnectionsTable::TConnectionsTable(QObject* parent) : QAbstractTableModel(parent) {
    setObjectName(QStringLiteral("ConnectionsTable"));
}

void TConnectionsTable::SetRows(std::vector<TConnectionRow> rows) {
    beginResetModel();
    m_rows = std::move(rows);
    // Sorted inside the reset, so the view never reads the rows in the wrong order.
    SortRows();
    endResetModel();
}

// The pointer leads into the vector and is valid only until the rows are next replaced, sorted or
// removed.
const TConnectionRow* TConnectionsTable::RowAt(int row) const {
    return row >= 0 && row < static_cast<int>(m_rows.size()) ? &m_rows[static_cast<std::size_t>(row)] : nullptr;
}

// A row removal leaves the view's other state alone, unlike a reset. An id that is no longer
// listed is ignored.
void TConnectionsTable::RemoveConnection(std::uint64_t id) {
    const int row = RowOf(id);
    if (row < 0) return;
    beginRemoveRows({}, row, row);
    m_rows.erase(m_rows.begin() + row);
    endRemoveRows();
}

int TConnectionsTable::RowOf(std::uint64_t id) const {
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].info.id == id) return static_cast<int>(i);
    return -1;
}

// A flat table: a valid parent is a cell, and cells have no children.
int TConnectionsTable::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int TConnectionsTable::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant TConnectionsTable::data(const QModelIndex& index, int role) const {
    const TConnectionRow* row = RowAt(index.row());
    if (!row) return {};
    if (role == Qt::TextAlignmentRole) {
        // Relies on the enum's order: every column from Sent on is right-aligned, so a text column
        // belongs before it.
        const bool number = index.column() == Pid || index.column() >= Sent;
        return QVariant::fromValue(Qt::AlignVCenter | (number ? Qt::AlignRight : Qt::AlignLeft));
    }
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    switch (index.column()) {
        case Program: return ProgramText(row->program);
        case Pid: return row->program.pid == 0 ? QString() : QString::number(row->program.pid);
        case Service: return ServiceText(row->info.service);
        case Target: return Q(row->info.target);
        case Sent: return Q(FormatSize(double(row->info.bytesSent)));
        case Received: return Q(FormatSize(double(row->info.bytesReceived)));
        case SendSpeed: return Q(FormatSize(row->rate.sent) + "/s");
        case ReceiveSpeed: return Q(FormatSize(row->rate.received) + "/s");
        case Duration: return Q(FormatDuration(row->duration));
        default: return {};
    }
}

QVariant TConnectionsTable::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case Program: return Q(OwnText("Program", "程序"));
        case Pid: return Q(OwnText("PID", "进程号"));
        case Service: return Q(OwnText("Service", "服务"));
        case Target: return Q(OwnText("Target", "目标"));
        case Sent: return Q(OwnText("Sent", "已发送"));
        case Received: return Q(OwnText("Received", "已接收"));
        case SendSpeed: return Q(OwnText("Send speed", "发送速度"));
        case ReceiveSpeed: return Q(OwnText("Receive speed", "接收速度"));
        case Duration: return Q(OwnText("Duration", "时长"));
        default: return {};
    }
}

// The view calls this on a header click. With column -1 the rows stay as they stand, and the next
// SetRows brings the service's order back.
void TConnectionsTable::sort(int column, Qt::SortOrder order) {
    m_sortColumn = column;
    m_sortOrder = order;
    beginResetModel();
    SortRows();
    endResetModel();
}

void TConnectionsTable::SortRows() {
    if (m_sortColumn < 0 || m_sortColumn >= ColumnCount) return;
    // Ties keep the service's order (oldest first), so rows do not jump
    // between refreshes.
    const int column = m_sortColumn;
    // Compares the raw values and not the displayed texts, so sizes and speeds sort by amount. The
    // default case is Duration, since the check above lets no other column through.
    auto less = [column](const TConnectionRow& a, const TConnectionRow& b) {
        switch (column) {
            case Program: return a.program.name < b.program.name;
            case Pid: return a.program.pid < b.program.pid;
            case Service: return a.info.service < b.info.service;
            case Target: return a.info.target < b.info.target;
            case Sent: return a.info.bytesSent < b.info.bytesSent;
            case Received: return a.info.bytesReceived < b.info.bytesReceived;
            case SendSpeed: return a.rate.sent < b.rate.sent;
            case ReceiveSpeed: return a.rate.received < b.rate.received;
            default: return a.duration < b.duration;
        }
    };
    if (m_sortOrder == Qt::DescendingOrder) {
        // Swapping the arguments keeps ties in order, where reversing an ascending sort would not:
        // A=5, B=5, C=9 becomes C, A, B and not C, B, A.
        std::stable_sort(m_rows.begin(), m_rows.end(), [&](const auto& a, const auto& b) { return less(b, a); });
    } else {
        std::stable_sort(m_rows.begin(), m_rows.end(), less);
    }
}

}  // namespace tarnwix::gui
