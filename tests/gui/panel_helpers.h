// What the window's tests do with a task panel: add and wait for the rows, select rows.
#pragma once

#include "app/task_panel.h"

#include <QItemSelectionModel>
#include <QtTest>

#include <initializer_list>
#include <string>
#include <vector>

namespace chenglan::testing {

// Adds and waits until every path given so far has been looked at; the number of rows the list gained,
// or -1 when the adding did not end in time.
inline int add_now(TaskPanel& panel, const std::vector<std::string>& paths, bool replace = false) {
    const int before = replace ? 0 : panel.model()->size();
    panel.add_paths(paths, replace);
    if (!QTest::qWaitFor([&] { return !panel.adding(); }, 60000)) {
        return -1;
    }
    return panel.model()->size() - before;
}

// Waits until every path given so far has been looked at (after a drop, say).
inline bool wait_admitted(TaskPanel& panel) {
    return QTest::qWaitFor([&] { return !panel.adding(); }, 60000);
}

// Adds these rows to the list's selection, as clicks with Ctrl held would.
inline void select_rows(TaskPanel& panel, std::initializer_list<int> rows) {
    for (int row : rows) {
        panel.selection()->select(panel.model()->index(row, 0),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

} // namespace chenglan::testing
