/*
 * Shows the monitor's latest snapshot as a sortable table, a speed graph and a line of totals, and
 * ends the selected connection through a callback. Showing the window turns the monitor's watching
 * on and starts a one-second timer; hiding it undoes both. Each tick hands the rows to the table
 * model, whose reset drops the view's selection, so the chosen connection is followed by its id
 * and not by its row number. The same id decides whether the close button is enabled.
 */
#include "app/gui/TConnectionsDlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "app/TConnectionsMonitor.h"
#include "app/gui/TConnectionsTable.h"
#include "app/gui/TSpeedGraph.h"
#include "common/MessageTable.h"

namespace tarnwix::gui {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// The monitor is held by reference and used on show, hide and refresh, so it must outlive this
// window. The widgets, the model and the timer are children of the dialog and are deleted with it.
TConnectionsDlg::TConnectionsDlg(TConnectionsMonitor& monitor, std::function<bool(std::uint64_t)> close,
                                 QWidget* parent)
    : QDialog(parent), m_monitor(monitor), m_close(std::move(close)) {
    setObjectName(QStringLiteral("TConnectionsDlg"));
    setWindowTitle(Q(OwnText("Connections", "连接")));
    setSizeGripEnabled(true);

    m_model = new TConnectionsTable(this);
    m_view = new QTableView(this);
    m_view->setObjectName(QStringLiteral("ConnectionsView"));
    m_view->setAccessibleName(Q(OwnText("Open connections", "当前连接")));
    m_view->setModel(m_model);
    // Unsorted at first (the service's order, oldest first); a click on a
    // header sorts, a third click on it returns to that order.
    m_view->horizontalHeader()->setSortIndicatorClearable(true);
    // Set before sorting is enabled, because enabling it sorts at once by the header's current
    // section; -1 makes the model leave the rows as they are.
    m_view->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    m_view->setSortingEnabled(true);
    m_view->verticalHeader()->hide();
    // SelectedId asks for wholly selected rows, so a click on one cell has to select its entire
    // row.
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::SingleSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setWordWrap(false);
    // Rows of one height: the view then lays out 2,000 rows without asking each.
    m_view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_view->verticalHeader()->setDefaultSectionSize(m_view->fontMetrics().height() + 6);
    SizeColumns();

    m_graph = new TSpeedGraph(this);
    m_totals = new QLabel(this);
    m_totals->setObjectName(QStringLiteral("Totals"));
    m_totals->setAccessibleName(Q(OwnText("Connections and speed now", "当前连接数与速度")));
    m_closeConnection = new QPushButton(Q(OwnText("Close connection", "关闭连接")), this);
    m_closeConnection->setObjectName(QStringLiteral("CloseConnection"));
    // Push buttons in a dialog are auto-default, so without this Enter could press the button and
    // end a connection.
    m_closeConnection->setAutoDefault(false);
    m_closeButton = new QPushButton(Q(OwnText("Close", "关闭")), this);
    m_closeButton->setObjectName(QStringLiteral("CloseButton"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_totals, 1);
    buttons->addWidget(m_closeConnection);
    buttons->addWidget(m_closeButton);
    auto* column = new QVBoxLayout(this);
    column->addWidget(m_view, 1);
    column->addWidget(m_graph);
    column->addLayout(buttons);

    connect(m_closeConnection, &QPushButton::clicked, this, [this] { CloseSelected(); });
    connect(m_closeButton, &QPushButton::clicked, this, &QDialog::hide);
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateButtons(); });
    // A model reset clears the selection without emitting selectionChanged, so the button has to
    // follow this signal as well.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] { UpdateButtons(); });

    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("RefreshTimer"));
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, [this] { Refresh(); });
    UpdateButtons();
}

void TConnectionsDlg::showEvent(QShowEvent* event) {
    m_monitor.SetWatching(true);
    // Fills the window at once; the timer's first tick comes a second later.
    Refresh();
    m_timer->start();
    // Only the first showing sizes and centres the window, so a later one keeps the size the user
    // gave it.
    if (!m_placed) {
        PlaceOnScreen();
        m_placed = true;
    }
    QDialog::showEvent(event);
}

void TConnectionsDlg::hideEvent(QHideEvent* event) {
    m_timer->stop();
    m_monitor.SetWatching(false);
    QDialog::hideEvent(event);
}

void TConnectionsDlg::SizeColumns() {
    // Wide enough for typical values and the header with its sort arrow, in
    // the fonts in use; the target takes what the window has beyond that.
    const QFontMetrics cells = m_view->fontMetrics();
    const QFontMetrics headers = m_view->horizontalHeader()->fontMetrics();
    const QString samples[TConnectionsTable::ColumnCount] = {
        QStringLiteral("firefox-esr"),
        QStringLiteral("4194304"),
        Q(OwnText("Mapping", "端口映射")) + QStringLiteral("  "),
        QStringLiteral("example.org:443"),
        QStringLiteral("999.9 MB"),
        QStringLiteral("999.9 MB"),
        QStringLiteral("999.9 KB/s"),
        QStringLiteral("999.9 KB/s"),
        QStringLiteral("99:59:59"),
    };
    QHeaderView* header = m_view->horizontalHeader();
    for (int c = 0; c < TConnectionsTable::ColumnCount; ++c) {
        const QString title = m_model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        // The widest of the sample, the "unknown" text and the title with 16 pixels for its arrow,
        // plus 12 of padding. With 70, 50 and 60 pixels that is max(70, 50, 76) + 12 = 88.
        const int width = std::max({cells.horizontalAdvance(samples[c]), cells.horizontalAdvance(Q(OwnText("unknown", "未知"))),
                                    headers.horizontalAdvance(title) + 16}) +
                          12;
        header->resizeSection(c, width);
    }
    header->setSectionResizeMode(TConnectionsTable::Target, QHeaderView::Stretch);
}

// Needs the column widths from SizeColumns. The height is 30 text lines, so a 16-pixel font asks
// for 480 pixels before the work area limits it.
void TConnectionsDlg::PlaceOnScreen() {
    int width = 0;
    for (int c = 0; c < m_model->columnCount(); ++c) width += m_view->horizontalHeader()->sectionSize(c);
    width += m_view->verticalScrollBar()->sizeHint().width() + 2 * m_view->frameWidth() + 24;
    QSize wanted(std::max(width, sizeHint().width()), fontMetrics().height() * 30);
    const QScreen* where = parentWidget() ? parentWidget()->screen() : screen();
    const QRect area = where ? where->availableGeometry() : QRect(0, 0, 1024, 768);
    // Never larger than the work area, even with large fonts.
    wanted = wanted.boundedTo(area.size() - QSize(40, 60));
    resize(wanted);
    // Centres the window: in a 1920 x 1080 area at the origin the centre is (959, 539), so a 900 x
    // 480 window goes to (509, 299).
    move(area.center() - QPoint(wanted.width() / 2, wanted.height() / 2));
}

void TConnectionsDlg::Refresh() {
    // Holding the pointer for the whole refresh keeps the rows, the history and the totals from
    // one and the same snapshot.
    const std::shared_ptr<const TConnectionsSnapshot> snapshot = m_monitor.Latest();
    // Read before SetRows, whose reset empties the selection. The connection may come back at
    // another row, or not at all; then nothing is selected and the close button stays disabled.
    const std::uint64_t selected = SelectedId();
    m_model->SetRows(snapshot->rows);
    if (selected != 0) {
        const int row = m_model->RowOf(selected);
        if (row >= 0) m_view->selectRow(row);
    }
    m_graph->SetSamples(snapshot->history, 300);
    m_totals->setText(Q(OwnText("Connections", "连接数")) + QStringLiteral(": %1   ").arg(snapshot->rows.size()) +
                      Q(OwnText("Sending", "发送")) + QStringLiteral(" %1/s   ").arg(Q(FormatSize(snapshot->total.sent))) +
                      Q(OwnText("Receiving", "接收")) +
                      QStringLiteral(" %1/s").arg(Q(FormatSize(snapshot->total.received))));
}

std::uint64_t TConnectionsDlg::SelectedId() const {
    const QModelIndexList rows = m_view->selectionModel()->selectedRows();
    if (rows.isEmpty()) return 0;
    const TConnectionRow* row = m_model->RowAt(rows.first().row());
    // Id 0 stands for "no selection" throughout this class.
    return row ? row->info.id : 0;
}

void TConnectionsDlg::CloseSelected() {
    const std::uint64_t id = SelectedId();
    // Calling an empty std::function would throw, so a dialog built without a callback does
    // nothing here.
    if (id == 0 || !m_close) return;
    m_close(id);
    // Gone now rather than at the next refresh (also when it had just ended).
    m_model->RemoveConnection(id);
    // Nothing else is selected in its place: a second click closes nothing unasked.
    m_view->clearSelection();
    UpdateButtons();
}

void TConnectionsDlg::UpdateButtons() { m_closeConnection->setEnabled(SelectedId() != 0); }

}  // namespace tarnwix::gui
