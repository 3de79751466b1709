// The batch task panel driven through its real widgets, offscreen.
#include "app/panel_configs.h"
#include "app/task_panel.h"
#include "app/widgets.h"
#include "imaging/capabilities.h"
#include "base/fs_utils.h"
#include "base/path_utils.h"
#include "support/test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTreeWidget>
#include <QUrl>
#include <QtTest>

#include <filesystem>
#include <memory>
#include <thread>

using namespace chenglan;
using chenglan::testing::ScratchDir;
using chenglan::testing::write_bytes;

namespace {

struct Message {
    QMessageBox::Icon kind;
    QString title, text;
};

// A converter-configured panel whose boxes are recorded and whose default output rule counts its calls.
struct Fixture {
    std::unique_ptr<TaskPanel> panel;
    std::vector<Message> messages;
    int rule_calls = 0;

    explicit Fixture(PanelConfig config = converter_panel_config()) {
        panel = std::make_unique<TaskPanel>(std::move(config));
        panel->message_hook = [this](QMessageBox::Icon kind, const QString& title, const QString& text) {
            messages.push_back({kind, title, text});
        };
        panel->default_output_rule = [this] { ++rule_calls; };
    }
};

std::unique_ptr<QMimeData> url_drop(const std::vector<std::string>& paths) {
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const std::string& p : paths) {
        urls << QUrl::fromLocalFile(QString::fromStdString(p));
    }
    data->setUrls(urls);
    return data;
}

std::unique_ptr<QMimeData> text_drop(const QString& text) {
    auto data = std::make_unique<QMimeData>();
    data->setText(text);
    return data;
}

QString cell(QTreeWidget* tree, int row, int column) {
    return tree->topLevelItem(row)->text(column);
}

// A run that hands the list to a stand-in operation: names containing "bad" fail.
RunJob stand_in_run(TaskPanel* panel, std::function<void(const WorkItem&)> during = {}) {
    RunJob job;
    job.out_dir = panel->output_folder();
    job.workers = 2;
    job.fields = {{"FMT", "PNG"}};
    std::vector<std::string> items = panel->task_items;
    job.prepare = [items](const std::atomic<bool>&) {
        std::vector<WorkItem> work;
        for (const std::string& i : items) {
            work.push_back({i, i + ".png"});
        }
        return work;
    };
    job.process = [during](const WorkItem& item, const std::atomic<bool>&) {
        if (during) {
            during(item);
        }
        if (item.in_file.find("bad") != std::string::npos) {
            throw ItemError("无法识别的图片");
        }
        return ItemResult::success(item.in_file, item.out_path);
    };
    return job;
}

} // namespace

class TaskPanelTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        CapabilityFlags flags = capability_flags();
        flags.DND_AVAILABLE = true;
        set_capability_flags(flags);
    }

    void adding_skips_the_same_path_spelled_differently() {
        ScratchDir dir;
        std::string file = dir.file("a.txt");
        write_bytes(file, "not an image");
        std::string folder = dir.file("photos/x");
        std::filesystem::create_directories(fs_path(folder));
        folder = paths::parent(folder);
        std::filesystem::path old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(fs_path(dir.path()));

        Fixture f;
        QCOMPARE(f.panel->count_text(), QString("未添加文件"));
        QCOMPARE(f.panel->add_paths({file, folder}), 2);
        QCOMPARE(f.rule_calls, 1);
        QCOMPARE(f.panel->add_paths({"a.txt", "./a.txt", dir.path() + "/./a.txt", dir.path() + "//a.txt",
                                     folder + "/", "photos", "./photos/", "missing.png"}),
                 0);
        QCOMPARE(f.rule_calls, 1); // nothing added: neither count nor default output is refreshed
        std::filesystem::current_path(old_cwd);

        QCOMPARE(f.panel->count_text(), QString("已添加 2 项"));
        QCOMPARE(f.panel->task_items, (std::vector<std::string>{file, folder}));
        QTreeWidget* tree = f.panel->tree;
        QCOMPARE(tree->topLevelItemCount(), 2);
        QCOMPARE(cell(tree, 0, 0), QString("a.txt"));
        QCOMPARE(cell(tree, 0, 1), QString("文件"));
        QCOMPARE(cell(tree, 0, 2), QString::fromStdString(shorten_path(dir.path())));
        QCOMPARE(cell(tree, 1, 1), QString("文件夹"));
        QCOMPARE(cell(tree, 1, 2), QString::fromStdString(shorten_path(folder)));
        QCOMPARE(cell(tree, 1, 3), QString("待处理"));
        QCOMPARE(f.panel->path_to_iid.size(), 2u);
        QCOMPARE(f.panel->row_paths.size(), 2u);
        QCOMPARE(f.panel->row_status(dir.path() + "/./a.txt"), QString("待处理"));
        // A shortened location keeps both ends; the whole path is the row's tooltip.
        QCOMPARE(tree->textElideMode(), Qt::ElideMiddle);
        for (int column = 0; column < tree->columnCount(); ++column) {
            QCOMPARE(tree->topLevelItem(0)->toolTip(column), QString::fromStdString(file));
            QCOMPARE(tree->topLevelItem(1)->toolTip(column), QString::fromStdString(folder));
        }
    }

    void quotes_and_blanks_are_cleaned() {
        ScratchDir dir;
        std::string spaced = dir.file("with space/照片 1.png");
        write_bytes(spaced, "x");
        std::string dangling = dir.path() + "/dangling";
        std::filesystem::create_symlink(fs_path(dir.path() + "/nowhere"), fs_path(dangling));

        Fixture f;
        QCOMPARE(f.panel->add_paths({"  \"" + spaced + "\"\t", "\"\"", "   ", "\" \"", dangling}), 1);
        QCOMPARE(f.panel->task_items, (std::vector<std::string>{spaced}));
        QCOMPARE(cell(f.panel->tree, 0, 0), QString("照片 1.png"));
    }

    void drops_replace_the_list() {
        ScratchDir dir;
        std::string a = dir.file("a.png"), b = dir.file("b c.png"), d = dir.file("d.png");
        for (const auto& p : {a, b, d}) {
            write_bytes(p, "x");
        }
        Fixture f;
        f.panel->add_paths({a});
        f.panel->on_drop(*url_drop({b, d}));
        QCOMPARE(f.panel->task_items, (std::vector<std::string>{b, d}));

        // A text drop in the list notation, braces around the path with a blank.
        f.panel->on_drop(*text_drop(QString::fromStdString("{" + b + "} " + a)));
        QCOMPARE(f.panel->task_items, (std::vector<std::string>{b, a}));

        // Nothing admitted: the list ends up empty.
        f.panel->on_drop(*url_drop({dir.path() + "/missing.png"}));
        QVERIFY(f.panel->task_items.empty());
        QCOMPARE(f.panel->tree->topLevelItemCount(), 0);
        QCOMPARE(f.panel->count_text(), QString("未添加文件"));
    }

    void removal_keeps_the_model_in_step() {
        ScratchDir dir;
        std::vector<std::string> files;
        for (const char* n : {"1.png", "2.png", "3.png"}) {
            files.push_back(dir.file(n));
            write_bytes(files.back(), "x");
        }
        Fixture f;
        f.panel->add_paths(files);
        int calls = f.rule_calls;
        f.panel->remove_selected(); // nothing selected: still recounts and refreshes
        QCOMPARE(f.rule_calls, calls + 1);
        QCOMPARE(f.panel->task_items.size(), 3u);

        f.panel->tree->topLevelItem(0)->setSelected(true);
        f.panel->tree->topLevelItem(2)->setSelected(true);
        f.panel->remove_selected();
        QCOMPARE(f.panel->task_items, (std::vector<std::string>{files[1]}));
        QCOMPARE(f.panel->count_text(), QString("已添加 1 项"));
        QCOMPARE(f.panel->row_paths.size(), 1u);
        QCOMPARE(f.panel->path_to_iid.size(), 1u);
        QCOMPARE(f.panel->add_paths({files[0]}), 1); // its key was forgotten

        f.panel->clear_list();
        QVERIFY(f.panel->task_items.empty() && f.panel->row_paths.empty() && f.panel->path_to_iid.empty());
        QCOMPARE(f.panel->count_text(), QString("未添加文件"));
    }

    void output_drop_takes_the_first_folder_or_file_parent() {
        ScratchDir dir;
        std::string file = dir.file("in/x.jpg");
        write_bytes(file, "x");
        std::string folder = dir.file("out/y");
        std::filesystem::create_directories(fs_path(folder));

        Fixture f;
        f.panel->on_drop_output_dir(*url_drop({dir.path() + "/missing"}));
        QVERIFY(!f.panel->user_set_output);
        QCOMPARE(f.panel->output_folder(), std::string());

        f.panel->on_drop_output_dir(*url_drop({dir.path() + "/missing", file, folder}));
        QCOMPARE(f.panel->output_folder(), paths::parent(file));
        QVERIFY(f.panel->user_set_output);

        f.panel->on_drop_output_dir(*text_drop(QString::fromStdString(folder + " " + file)));
        QCOMPARE(f.panel->output_folder(), folder);

        // From now on the default output rule is not consulted.
        int calls = f.rule_calls;
        f.panel->add_paths({file});
        f.panel->clear_list();
        QCOMPARE(f.rule_calls, calls);
        QCOMPARE(f.panel->output_folder(), folder);
    }

    void log_toggle_keeps_the_text_and_shortens_the_list() {
        Fixture f;
        f.panel->resize(800, 600);
        f.panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.panel.get()));
        QVERIFY(!f.panel->show_log());
        QVERIFY(!f.panel->log_frame->isVisibleTo(f.panel.get()));
        int list_height = f.panel->tree->height();

        f.panel->log("第一行");
        f.panel->log("第二行");
        QTRY_COMPARE(f.panel->log_contents(), QString("第一行\n第二行"));
        f.panel->log_toggle->click();
        QVERIFY(f.panel->show_log());
        QTRY_VERIFY(f.panel->log_frame->isVisible());
        QTRY_VERIFY(f.panel->tree->height() < list_height);
        QCOMPARE(f.panel->height(), 600);
        QCOMPARE(f.panel->log_contents(), QString("第一行\n第二行"));

        f.panel->log_toggle->click();
        f.panel->log("隐藏时的行");
        QTRY_COMPARE(f.panel->log_contents(), QString("第一行\n第二行\n隐藏时的行"));
        QTRY_COMPARE(f.panel->tree->height(), list_height);
        f.panel->log_toggle->click();
        QTRY_VERIFY(f.panel->log_frame->isVisible());
        QCOMPARE(f.panel->log_contents(), QString("第一行\n第二行\n隐藏时的行"));
    }

    void progress_is_clamped_and_marks_follow_the_list() {
        ScratchDir dir;
        std::string a = dir.file("a.png");
        write_bytes(a, "x");
        Fixture f;
        f.panel->add_paths({a});
        f.panel->set_progress(-5);
        QTRY_COMPARE(f.panel->progress_value(), 0.0);
        f.panel->set_progress(150);
        QTRY_COMPARE(f.panel->progress_value(), 100.0);
        QCOMPARE(f.panel->progress_bar->value(), 100);
        f.panel->set_progress(42.5);
        QTRY_COMPARE(f.panel->progress_value(), 42.5);

        f.panel->mark_row(dir.path() + "/./a.png", "已完成");
        f.panel->mark_row(dir.path() + "/none.png", "失败");
        QTRY_COMPARE(f.panel->row_status(a), QString("已完成"));
        // A mark posted for a row removed before it runs changes nothing.
        f.panel->mark_row(a, "失败");
        f.panel->clear_list();
        QCoreApplication::processEvents();
        QCOMPARE(f.panel->tree->topLevelItemCount(), 0);
    }

    void start_refusals_change_nothing() {
        ScratchDir dir;
        std::string a = dir.file("a.png");
        write_bytes(a, "x");
        Fixture f;
        int captures = 0;
        f.panel->capture_run = [&] {
            ++captures;
            return stand_in_run(f.panel.get());
        };
        f.panel->start();
        f.panel->add_paths({a});
        f.panel->set_output_folder("   ");
        f.panel->start();
        f.panel->set_output_folder(a + "/sub"); // a file stands in the way
        f.panel->start();

        QCOMPARE(f.messages.size(), 3u);
        for (const Message& m : f.messages) {
            QCOMPARE(m.kind, QMessageBox::Critical);
            QCOMPARE(m.title, QString("错误"));
        }
        QCOMPARE(f.messages[0].text, QString("请先添加文件或文件夹。"));
        QCOMPARE(f.messages[1].text, QString("输出目录为空。"));
        QVERIFY2(f.messages[2].text.startsWith("无法创建输出目录："), qPrintable(f.messages[2].text));
        QVERIFY(f.messages[2].text.size() > QString("无法创建输出目录：").size());
        QCOMPARE(captures, 0);
        QVERIFY(f.panel->btn_start->isEnabled());
        QVERIFY(!f.panel->btn_stop->isEnabled());
        QCOMPARE(f.panel->status_text(), QString("待机"));

        f.panel->set_output_folder("");
        f.panel->open_output_dir();
        QCOMPARE(f.messages.back().kind, QMessageBox::Information);
        QCOMPARE(f.messages.back().title, QString("提示"));
        QCOMPARE(f.messages.back().text, QString("请先设置输出目录。"));
    }

    void a_run_reports_through_the_window() {
        ScratchDir dir;
        std::string good = dir.file("in/good.png"), bad = dir.file("in/bad.png");
        write_bytes(good, "x");
        write_bytes(bad, "x");
        std::string out = dir.path() + "/out/nested";

        Fixture f;
        f.panel->add_paths({good, bad});
        f.panel->set_output_folder("  " + out + " ");
        f.panel->capture_run = [&] { return stand_in_run(f.panel.get()); };
        f.panel->log("旧日志");
        QTRY_COMPARE(f.panel->log_contents(), QString("旧日志"));
        f.panel->start();
        QVERIFY(!f.panel->btn_start->isEnabled());
        QVERIFY(f.panel->btn_stop->isEnabled());
        QVERIFY(is_dir(out));
        QTRY_VERIFY(!f.panel->running());

        QCOMPARE(f.panel->status_text(), QString("完成，有 1 个错误。"));
        QVERIFY(f.panel->btn_start->isEnabled());
        QVERIFY(!f.panel->btn_stop->isEnabled());
        QCOMPARE(f.panel->row_status(good), QString("已完成"));
        QCOMPARE(f.panel->row_status(bad), QString("失败"));
        QCOMPARE(f.panel->progress_value(), 100.0);
        QString log = f.panel->log_contents();
        QVERIFY2(!log.contains("旧日志"), qPrintable(log));
        QVERIFY(log.startsWith("输出格式：PNG；并发数量：2；待处理：2 个文件\n"));
        QVERIFY(log.contains("完成：good.png → good.png.png"));
        QVERIFY(log.contains("失败：bad.png｜无法识别的图片"));
        QCOMPARE(chenglan::testing::read_bytes(out + "/convert_errors.txt"), bad + "\n无法识别的图片\n\n");

        // Second run, all good: rows start again from "待处理" and end "全部转换完成。".
        f.panel->remove_selected();
        f.panel->tree->topLevelItem(1)->setSelected(true);
        f.panel->remove_selected();
        f.panel->start();
        QCOMPARE(f.panel->row_status(good), QString("待处理"));
        QTRY_VERIFY(!f.panel->running());
        QCOMPARE(f.panel->status_text(), QString("全部转换完成。"));
        QCOMPARE(f.panel->row_status(good), QString("已完成"));
    }

    void failing_preparation_gives_start_back() {
        ScratchDir dir;
        std::string a = dir.file("a.png");
        write_bytes(a, "x");
        Fixture f;
        f.panel->add_paths({a});
        f.panel->set_output_folder(dir.path() + "/out");

        f.panel->capture_run = [&] {
            RunJob job = stand_in_run(f.panel.get());
            job.prepare = [](const std::atomic<bool>&) -> std::vector<WorkItem> {
                throw std::runtime_error("无法创建子目录");
            };
            return job;
        };
        f.panel->start();
        QTRY_VERIFY(!f.panel->running());
        QCOMPARE(f.panel->status_text(), QString("准备失败：无法创建子目录"));
        // The log keeps the message in full, whatever the status line has room for.
        QTRY_COMPARE(f.panel->log_contents(), QString("准备失败：无法创建子目录"));
        QVERIFY(f.panel->btn_start->isEnabled());
        QVERIFY(!f.panel->btn_stop->isEnabled());
        QCOMPARE(f.panel->row_status(a), QString("待处理"));
        QVERIFY(!exists_entry(dir.path() + "/out/convert_errors.txt"));

        f.panel->capture_run = []() -> RunJob { throw std::runtime_error("设置无效"); };
        f.panel->start();
        QTRY_VERIFY(!f.panel->running());
        QCOMPARE(f.panel->status_text(), QString("准备失败：设置无效"));
        QTRY_COMPARE(f.panel->log_contents(), QString("准备失败：设置无效"));
        QVERIFY(f.panel->btn_start->isEnabled());
        QVERIFY(!f.panel->btn_stop->isEnabled());

        // A preparation that finds nothing is no failure: status only, the log stays empty.
        f.panel->capture_run = [&] {
            RunJob job = stand_in_run(f.panel.get());
            job.prepare = [](const std::atomic<bool>&) { return std::vector<WorkItem>{}; };
            return job;
        };
        f.panel->start();
        QTRY_VERIFY(!f.panel->running());
        QCOMPARE(f.panel->status_text(), QString("未发现可处理的图片文件。"));
        QCoreApplication::processEvents();
        QCOMPARE(f.panel->log_contents(), QString());
        QVERIFY(f.messages.empty()); // nothing during a run opens a box
    }

    // The status takes the free width of the bottom row; a message longer than that is shortened in the
    // middle, so that both its start and its end stay readable, and shows in full as the tooltip.
    void status_line_uses_the_free_width() {
        Fixture f;
        f.panel->resize(800, 600);
        f.panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.panel.get()));
        auto* status = f.panel->status_label;
        const int bar_alone = f.panel->progress_bar->width();
        QCOMPARE(status->toolTip(), QString("待机"));
        QVERIFY(status->width() >= char_width(status, 24));

        const QString failure =
            "准备失败：无法创建输出目录：/home/用户/照片/2024年/旅行/第三天/处理后：权限不够";
        f.panel->set_status(failure.toStdString());
        QTRY_COMPARE(f.panel->status_text(), failure);
        QTRY_VERIFY(status->width() > char_width(status, 24));
        QCOMPARE(status->toolTip(), failure);
        QVERIFY(f.panel->progress_bar->width() < bar_alone);
        QVERIFY(f.panel->progress_bar->width() >= char_width(f.panel->progress_bar, 10));
        // The whole row is used: buttons at their widths, the bar at its least, the status the rest.
        QRect row = f.panel->btn_start->geometry().united(status->geometry());
        QVERIFY(status->geometry().right() >= f.panel->contentsRect().right() - 10);
        QVERIFY(row.width() > 700);
        QString shown = status->shown_text();
        QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
        QVERIFY2(shown.startsWith("准备失败：") && shown.endsWith("权限不够"), qPrintable(shown));

        // A short message gives the width back to the bar.
        f.panel->set_status("已处理 3/10");
        QTRY_COMPARE(f.panel->progress_bar->width(), bar_alone);
        QCOMPARE(status->shown_text(), QString("已处理 3/10"));
        QCOMPARE(status->toolTip(), QString("已处理 3/10"));
    }

    void stop_and_shut_down_end_the_run_cleanly() {
        ScratchDir dir;
        std::vector<std::string> files;
        for (int i = 0; i < 6; ++i) {
            files.push_back(dir.file(std::to_string(i).append(".png")));
            write_bytes(files.back(), "x");
        }
        Fixture f;
        f.panel->add_paths(files);
        f.panel->set_output_folder(dir.path() + "/out");
        std::atomic<int> begun{0}, ended{0};
        auto slow = [&](const WorkItem&) {
            ++begun;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            ++ended;
        };
        f.panel->capture_run = [&] { return stand_in_run(f.panel.get(), slow); };

        f.panel->start();
        QTRY_VERIFY(begun.load() > 0);
        f.panel->stop();
        QTRY_VERIFY(!f.panel->running());
        QCOMPARE(f.panel->status_text(), QString("已停止，已处理 6/6 个文件。"));
        QCOMPARE(f.panel->progress_value(), 100.0);
        QVERIFY(begun.load() < 6);
        int marked = 0;
        for (const std::string& p : files) {
            marked += f.panel->row_status(p) == "已完成";
        }
        QCOMPARE(marked, begun.load());
        QVERIFY(f.panel->log_contents().contains("已跳过："));

        // Window close: shut_down waits for the running items and skips the rest.
        begun = 0;
        ended = 0;
        f.panel->start();
        QTRY_VERIFY(begun.load() > 0);
        f.panel->shut_down();
        QCOMPARE(ended.load(), begun.load());
        QVERIFY(begun.load() < 6);
        QTRY_VERIFY(!f.panel->running());
        QCOMPARE(f.panel->status_text(), QString("已停止，已处理 6/6 个文件。"));
    }

    void livp_table_admits_archives_only() {
        ScratchDir dir;
        std::string upper = dir.file("A.LIVP"), zip = dir.file("x.zip"), inner = dir.file("box/c.livp");
        for (const auto& p : {upper, zip, inner}) {
            write_bytes(p, "x");
        }
        std::string box = paths::parent(inner);
        Fixture f(livp_panel_config());
        QCOMPARE(f.panel->add_paths({upper, zip, box}), 2);
        QCOMPARE(f.panel->task_items, (std::vector<std::string>{upper, box + "/c.livp"}));
        QCOMPARE(f.panel->count_text(), QString("已添加 2 个 LIVP"));
        QCOMPARE(f.panel->tree->columnCount(), 3);
        QCOMPARE(cell(f.panel->tree, 1, 1), QString::fromStdString(shorten_path(box)));
        QCOMPARE(f.panel->btn_start->text(), QString("开始解包"));
        QCOMPARE(f.panel->add_paths({box}), 0);
        f.panel->start();
        QCOMPARE(f.messages.back().text, QString("输出目录为空。"));
        f.panel->clear_list();
        f.panel->start();
        QCOMPARE(f.messages.back().text, QString("请先添加 .LIVP 文件或文件夹。"));
    }

    // A read-only box opens its list from a click anywhere on it. An editable box is an entry first: a
    // click on its text places the cursor there and typing goes in; its list opens from the arrow.
    void combo_click_opens_the_list_of_read_only_boxes_only() {
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        auto* fixed = new QComboBox(&window);
        fixed->addItems({"自动推荐", "1", "2"});
        bind_combobox_click_to_post(fixed);
        auto* typed = new QComboBox(&window);
        typed->setEditable(true);
        typed->addItems({"16x16", "32x32"});
        typed->setCompleter(nullptr);
        bind_combobox_click_to_post(typed);
        layout->addWidget(fixed);
        layout->addWidget(typed);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));

        typed->setEditText("");
        QTest::mouseClick(typed->lineEdit(), Qt::LeftButton);
        QCoreApplication::processEvents();
        QVERIFY(!typed->view()->isVisible());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(typed)); // it hands keys to its entry
        QTest::keyClicks(QApplication::focusWidget(), "32");
        QCOMPARE(typed->currentText(), QString("32"));
        QVERIFY(!typed->view()->isVisible());

        QStyleOptionComboBox option;
        option.initFrom(typed);
        option.editable = true;
        QRect arrow =
            typed->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, typed);
        QTest::mouseClick(typed, Qt::LeftButton, {}, arrow.center());
        QTRY_VERIFY(typed->view()->isVisible());
        typed->hidePopup();
        QTRY_VERIFY(!typed->view()->isVisible());

        QTest::mouseClick(fixed, Qt::LeftButton, {}, QPoint(8, fixed->height() / 2));
        QTRY_VERIFY(fixed->view()->isVisible());
        fixed->hidePopup();
    }
};

QTEST_MAIN(TaskPanelTest)
#include "task_panel_test.moc"
