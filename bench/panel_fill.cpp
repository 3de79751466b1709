// How long the task panel takes to fill a large list, mark every row and take a long log, offscreen. The
// fill is the whole admission: its walk thread and every batch of rows the window takes.
// Usage: bench_panel_fill [items]   (default 20000; goal: under a second for each step)
#include "app/panel_configs.h"
#include "app/path_display.h"
#include "app/task_panel.h"
#include "base/fs_utils.h"
#include "imaging/capabilities.h"

#include <QApplication>
#include <QCheckBox>
#include <QPlainTextEdit>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs posted steps until none is left.
void drain() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    QApplication app(argc, argv);

    chenglan::TempDir dir("bench_panel_fill_");
    std::vector<std::string> files;
    files.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        files.push_back(dir.path() + "/照片_" + std::to_string(i) + ".jpg");
        std::ofstream(chenglan::fs_path(files.back())) << 'x';
    }

    chenglan::TaskPanel panel(chenglan::converter_panel_config());
    panel.resize(840, 700);
    panel.show();
    drain();

    auto t0 = std::chrono::steady_clock::now();
    panel.add_paths(files);
    while (panel.adding()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    int added = panel.model()->size();
    double fill = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    for (const std::string& f : files) {
        panel.controller()->mark_row(f, chenglan::STATUS_DONE);
    }
    drain();
    double mark = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        panel.controller()->log("完成：照片_" + std::to_string(i) + ".jpg → 照片_" + std::to_string(i) +
                                ".png");
    }
    drain();
    double log = seconds_since(t0);

    // The same with the log shown, where every line is laid out at once.
    panel.log_text->clear();
    panel.log_toggle->setChecked(true);
    drain();
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        panel.controller()->log("完成：照片_" + std::to_string(i) + ".jpg → 照片_" + std::to_string(i) +
                                ".png");
    }
    drain();
    double shown_log = seconds_since(t0);

    bool all_marked = panel.model()->status_of(files.front()) == "已完成" &&
                      panel.model()->status_of(files.back()) == "已完成";
    std::printf("items %d (added %d)\n", count, added);
    std::printf("fill list      %.3f s\n", fill);
    std::printf("mark every row %.3f s%s\n", mark, all_marked ? "" : "  (marks missing!)");
    std::printf("append log     %.3f s hidden, %.3f s shown (%d lines)\n", log, shown_log,
                panel.log_text->blockCount());
    return 0;
}
