// The task list of a tab as a table model: one row per task item, in the order of adding, the last column
// being the row status ("待处理", "已完成", "失败"). A column with the id "size" shows what a done item's
// file came to ("3.2 MB → 410 KB，−87%"), empty until a run reports it. Rows are keyed by the item's
// normalised key, so that no item is listed twice and a run can find a row again by any spelling of its path.
// UI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace chenglan {

struct PanelColumn {
    std::string id; // "name", "kind", "location", "status"
    QString heading;
    int width = 100;    // pixels
    int min_width = 40; // pixels
    Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
    bool stretch = false; // takes a share of the list's extra width
};

// A row as admission makes it, off the UI thread: everything but its status.
struct TaskRow {
    std::string path;  // the item as admitted: cleaned, not normalised
    std::string key;   // task_key(path)
    QStringList texts; // one per column but the status
};

class TaskListModel : public QAbstractTableModel {
    Q_OBJECT

public:
    explicit TaskListModel(std::vector<PanelColumn> columns, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    // Display: the column's text; alignment: the column's; tooltip: the whole item path, and under it the
    // message of a failed row.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    int status_column() const { return status_column_; }
    int size_column() const { return size_column_; } // -1: the list shows no sizes

    // Appends, in order and with the status "待处理", the rows whose key is neither listed nor met earlier
    // in `rows`. Returns how many were appended.
    int append(std::vector<TaskRow> rows);
    // Removes the rows at these positions (any order, repeats allowed).
    void remove_rows(std::vector<int> rows);
    void clear();

    // The task items, in the order of adding.
    std::vector<std::string> items() const;
    int size() const { return static_cast<int>(rows_.size()); }
    const std::string& path_at(int row) const { return rows_.at(static_cast<std::size_t>(row)).entry.path; }
    QString text_at(int row, int column) const; // what the cell shows
    // The row of a path, found by its normalised key; -1 when it has none.
    int row_of(const std::string& path) const;
    // The status of a path's row; empty when the path has no row.
    QString status_of(const std::string& path) const;

    // Sets the status of a path's row, found by its key now; false (nothing changes) when it has none.
    bool mark(const std::string& path, const QString& status);
    // A failed row's message, shown in its tooltip under the path; false when the path has no row.
    bool set_message(const std::string& path, const QString& message);
    QString message_of(const std::string& path) const;
    // Every row's status; messages are forgotten.
    void reset_statuses(const QString& status);
    // The sizes of a path's file before and after, shown in the "size" column; false when it has no row.
    bool set_sizes(const std::string& path, std::uint64_t bytes_in, std::uint64_t bytes_out);
    // Empties the "size" column.
    void clear_sizes();

private:
    struct Row {
        TaskRow entry;
        QString status;
        QString sizes;
        QString message; // why the row failed; empty otherwise
    };
    void reindex();

    std::vector<PanelColumn> columns_;
    int status_column_ = 0;
    int size_column_ = -1;
    std::vector<Row> rows_;
    std::unordered_map<std::string, int> row_by_key_; // key → position in rows_
};

} // namespace chenglan
