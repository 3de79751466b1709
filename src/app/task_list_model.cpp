/*
 * Keeps a list of task rows for a Qt view, together with a map from each row's key to its position
 * in the list. Adding, removing and clearing rows change both, and the list itself changes only
 * between Qt's begin and end calls, so that attached views stay in step. Later updates take a
 * path, turn it into a key, look up the position, change one field of the row and emit dataChanged
 * for the cells and roles concerned. Status and size texts live in fields of their own, apart from
 * the texts a row arrived with.
 */
#include "app/task_list_model.h"
#include "app/path_display.h"

#include "base/job_runner.h"
#include "base/numbers.h"
#include "base/task_list.h"

#include <algorithm>

namespace chenglan {

TaskListModel::TaskListModel(std::vector<PanelColumn> columns, QObject* parent)
    : QAbstractTableModel(parent), columns_(std::move(columns)) {
    status_column_ = columns_.empty() ? 0 : static_cast<int>(columns_.size()) - 1;
    // With no column of this id, size_column_ stays -1 and the size setters do nothing; with
    // several, the last one counts.
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (columns_[i].id == "size") {
            size_column_ = static_cast<int>(i);
        }
    }
}

int TaskListModel::rowCount(const QModelIndex& parent) const {
    // A table's cells have no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : size();
}

int TaskListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

// Status and size are answered before the row's own texts, so a text supplied at the size column's
// place is never shown. A row out of range throws from at(); a column out of range gives an empty
// string.
QString TaskListModel::text_at(int row, int column) const {
    const Row& r = rows_.at(static_cast<std::size_t>(row));
    if (column == status_column_) {
        return r.status;
    }
    if (column == size_column_) {
        return r.sizes;
    }
    return column >= 0 && column < r.entry.texts.size() ? r.entry.texts[column] : QString();
}

QVariant TaskListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= size() || index.column() >= columnCount()) {
        return {};
    }
    switch (role) {
    case Qt::DisplayRole:
        return text_at(index.row(), index.column());
    case Qt::TextAlignmentRole:
        return static_cast<int>(columns_[static_cast<std::size_t>(index.column())].alignment);
    case Qt::ToolTipRole: {
        // Long locations are shortened in the list; the whole path is always at hand, and a failed row
        // says why where the user sees it fail.
        const Row& r = rows_[static_cast<std::size_t>(index.row())];
        QString path = QString::fromStdString(r.entry.path);
        return r.message.isEmpty() ? path : path + QLatin1Char('\n') + r.message;
    }
    default:
        return {};
    }
}

QVariant TaskListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Vertical headers, other roles and sections out of range go to the base class, which numbers
    // the sections from 1 for display.
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount() || role != Qt::DisplayRole) {
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    return columns_[static_cast<std::size_t>(section)].heading;
}

// Accepted rows are packed at the front of the batch while their keys are entered with their final
// positions. With 5 rows listed and a batch of keys A, A, B, the first A gets position 5, the
// second is refused, and B gets 6 and moves to slot 1.
int TaskListModel::append(std::vector<TaskRow> rows) {
    const int first = size();
    int count = 0;
    for (TaskRow& row : rows) {
        // The key claims its position at once, so a later row of the batch with the same key is refused.
        if (row_by_key_.try_emplace(row.key, first + count).second) {
            // Until a row has been refused, each row is already in its slot; moving it onto itself
            // could lose its contents.
            if (count != &row - rows.data()) {
                rows[static_cast<std::size_t>(count)] = std::move(row);
            }
            ++count;
        }
    }
    // Qt's insertion range must hold at least one row, so a batch of nothing but duplicates ends
    // here.
    if (count == 0) {
        return 0;
    }
    const QString pending = QString::fromUtf8(STATUS_PENDING);
    // One insertion for the whole batch keeps large drops quick.
    beginInsertRows({}, first, first + count - 1);
    for (int i = 0; i < count; ++i) {
        TaskRow& row = rows[static_cast<std::size_t>(i)];
        // Short rows are padded so that each column before the status has a text.
        while (row.texts.size() < status_column_) {
            row.texts << QString();
        }
        rows_.push_back({std::move(row), pending, {}, {}});
    }
    endInsertRows();
    return count;
}

void TaskListModel::remove_rows(std::vector<int> rows) {
    // Sorting comes first because unique drops only neighbouring repeats and the runs below need
    // ascending order. In a list of 8, the input 5, 3, 2, 3, 9 becomes 2, 3, 5: row 5 goes first,
    // then rows 2 to 3 together.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::erase_if(rows, [this](int r) { return r < 0 || r >= size(); });
    if (rows.empty()) {
        return;
    }
    // From the end, one removal per run of adjacent rows, so that the positions still to remove hold.
    std::size_t end = rows.size();
    while (end > 0) {
        std::size_t begin = end - 1;
        while (begin > 0 && rows[begin - 1] == rows[begin] - 1) {
            --begin;
        }
        int first = rows[begin], last = rows[end - 1];
        beginRemoveRows({}, first, last);
        rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
        endRemoveRows();
        end = begin;
    }
    // Rows behind a removed one have moved up, so their mapped positions must be worked out again.
    reindex();
}

void TaskListModel::clear() {
    if (rows_.empty()) {
        return;
    }
    beginResetModel();
    rows_.clear();
    row_by_key_.clear();
    endResetModel();
}

void TaskListModel::reindex() {
    row_by_key_.clear();
    for (int i = 0; i < size(); ++i) {
        row_by_key_.emplace(rows_[static_cast<std::size_t>(i)].entry.key, i);
    }
}

std::vector<std::string> TaskListModel::items() const {
    std::vector<std::string> out;
    out.reserve(rows_.size());
    for (const Row& row : rows_) {
        out.push_back(row.entry.path);
    }
    return out;
}

int TaskListModel::row_of(const std::string& path) const {
    // The lookup works only while each stored key is what task_key gives for that row's path.
    auto found = row_by_key_.find(task_key(path));
    return found == row_by_key_.end() ? -1 : found->second;
}

QString TaskListModel::status_of(const std::string& path) const {
    int row = row_of(path);
    return row < 0 ? QString() : rows_[static_cast<std::size_t>(row)].status;
}

bool TaskListModel::mark(const std::string& path, const QString& status) {
    int row = row_of(path);
    if (row < 0) {
        return false;
    }
    rows_[static_cast<std::size_t>(row)].status = status;
    QModelIndex cell = index(row, status_column_);
    emit dataChanged(cell, cell, {Qt::DisplayRole});
    return true;
}

bool TaskListModel::set_message(const std::string& path, const QString& message) {
    int row = row_of(path);
    if (row < 0) {
        return false;
    }
    rows_[static_cast<std::size_t>(row)].message = message;
    // The tooltip is the same in each column, so the whole row is announced.
    emit dataChanged(index(row, 0), index(row, columnCount() - 1), {Qt::ToolTipRole});
    return true;
}

QString TaskListModel::message_of(const std::string& path) const {
    int row = row_of(path);
    return row < 0 ? QString() : rows_[static_cast<std::size_t>(row)].message;
}

// Sizes stay as they are; clear_sizes empties them separately.
void TaskListModel::reset_statuses(const QString& status) {
    if (rows_.empty()) {
        return;
    }
    for (Row& row : rows_) {
        row.status = status;
        row.message.clear();
    }
    emit dataChanged(index(0, 0), index(size() - 1, columnCount() - 1), {Qt::DisplayRole, Qt::ToolTipRole});
}

} // namespace chenglan

namespace chenglan {

bool TaskListModel::set_sizes(const std::string& path, std::uint64_t bytes_in, std::uint64_t bytes_out) {
    int row = row_of(path);
    if (row < 0 || size_column_ < 0) {
        return false;
    }
    // Only the finished text is kept, not the byte counts.
    rows_[static_cast<std::size_t>(row)].sizes =
        QString::fromStdString(size_change_text(bytes_in, bytes_out));
    QModelIndex cell = index(row, size_column_);
    emit dataChanged(cell, cell, {Qt::DisplayRole});
    return true;
}

void TaskListModel::clear_sizes() {
    if (rows_.empty() || size_column_ < 0) {
        return;
    }
    for (Row& row : rows_) {
        row.sizes.clear();
    }
    emit dataChanged(index(0, size_column_), index(size() - 1, size_column_), {Qt::DisplayRole});
}

} // namespace chenglan
