// The batch task panel, offscreen: its list model, the admission that fills it off the window's thread,
// its run controller, and the widgets they drive.
#include "app/panel_configs.h"
#include "app/path_display.h"
#include "app/task_panel.h"
#include "app/widgets.h"
#include "base/fs_utils.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "convert/conversion_run.h"
#include "imaging/capabilities.h"
#include "livp/livp_items.h"
#include "panel_helpers.h"
#include "support/test_support.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <QTreeView>
#include <QUrl>
#include <QtTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <unordered_set>

using namespace chenglan;
using chenglan::testing::add_now;
using chenglan::testing::ScratchDir;
using chenglan::testing::select_rows;
using chenglan::testing::wait_admitted;
using chenglan::testing::write_bytes;

namespace {

// One recorded message box. The members stand in the order in which the hook in Fixture lists them
// in braces, so a reordering here must be matched there.
struct Message {
    QMessageBox::Icon kind;
    QString title, text;
};

// A converter-configured panel whose boxes are recorded and whose default output rule counts its calls.
struct Fixture {
    // Filled in the constructor's body, because the panel takes the configuration by move and the
    // hooks can be set only once it exists.
    std::unique_ptr<TaskPanel> panel;
    std::vector<Message> messages;
    int rule_calls = 0;

    // Both hooks hold this, so a Fixture has to stay where it was built: after a move they would
    // still write into the old object. The tests keep it as a plain local for that reason. Pass
    // livp_panel_config() to test the other table.
    explicit Fixture(PanelConfig config = converter_panel_config()) {
        panel = std::make_unique<TaskPanel>(std::move(config));
        // With the hook in place a box becomes an entry in messages, in the order raised, so a
        // test can check the kind, the title and the text afterwards and nobody has to close a
        // dialog.
        panel->message_hook = [this](QMessageBox::Icon kind, const QString& title, const QString& text) {
            messages.push_back({kind, title, text});
        };
        // This rule only counts. It sets no folder, so output_folder() stays empty until the test
        // sets one, and tests rely on that to reach the "输出目录为空。" refusal.
        panel->default_output_rule = [this] { ++rule_calls; };
    }
};

// Builds what a file manager would drop. The caller passes the temporary straight to on_drop,
// where it dies at the end of that statement, so the panel has to take the paths out before
// on_drop returns, even though the admission goes on later.
std::unique_ptr<QMimeData> url_drop(const std::vector<std::string>& paths) {
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const std::string& p : paths) {
        // fromLocalFile escapes what a URL needs escaped, so a name with a blank such as "b c.png"
        // comes through as one path.
        urls << QUrl::fromLocalFile(QString::fromStdString(p));
    }
    data->setUrls(urls);
    return data;
}

// A drop with plain text and no URLs, which makes the panel read the paths out of the text itself.
// Paths are parted by blanks, and one that holds a blank needs braces around it.
std::unique_ptr<QMimeData> text_drop(const QString& text) {
    auto data = std::make_unique<QMimeData>();
    data->setText(text);
    return data;
}

// Columns are those of the panel's table. For the converter they are name, type, location, size
// and status, 0 to 4; the LIVP table has three, with the location in column 1.
QString cell(const TaskPanel& panel, int row, int column) {
    return panel.model()->text_at(row, column);
}

// Empty files named p00000.livp … in one folder, made quickly.
void make_empty_files(const std::string& folder, int count) {
    // Made first, since open() below creates files but not the folder they go in.
    std::filesystem::create_directories(fs_path(folder));
    char name[32];
    for (int i = 0; i < count; ++i) {
        // Five digits with leading zeros make the order by name the same as the order by number: 7
        // gives "/p00007.livp". The slash is part of the name, so the folder is passed without one
        // at its end.
        std::snprintf(name, sizeof name, "/p%05d.livp", i);
        // No O_EXCL: a file that is there already is opened and left as it is, so a second call
        // for the same folder does no harm.
        int fd = ::open((folder + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        // In a helper QVERIFY returns from the helper only. The test is marked as failed, but its
        // caller goes on with fewer files than it asked for.
        QVERIFY(fd >= 0);
        ::close(fd);
    }
}

// A run that hands the list to a stand-in operation: names containing "bad" fail.
RunJob stand_in_run(TaskPanel* panel, std::function<void(const WorkItem&)> during = {}) {
    // Built anew by each call of a test's capture_run, so every run takes the list and the output
    // folder as they are at that moment. A test may then replace single parts of the job, such as
    // prepare, before handing it over.
    RunJob job;
    job.out_dir = panel->output_folder();
    // Two workers at most: tests that count started items, or hold them back, depend on no more
    // than two being under way at once.
    job.workers = 2;
    job.fields = {{"FMT", "PNG"}};
    // A copy of the list, which prepare captures by value. The preparation therefore never reaches
    // into the panel, and rows removed after the capture do not change the run's work.
    std::vector<std::string> items = panel->task_items();
    job.prepare = [items](const std::atomic<bool>&) {
        std::vector<WorkItem> work;
        for (const std::string& i : items) {
            // The output name is the whole input path with ".png" added, so "good.png" is reported
            // as "good.png.png". No such file is ever written.
            work.push_back({i, i + ".png"});
        }
        return work;
    };
    // Called on the run's workers, possibly two at a time, so whatever during touches must bear
    // that; the tests use atomics. It runs before the outcome is decided, which lets a test hold
    // an item back or slow it down.
    job.process = [during](const WorkItem& item, const std::atomic<bool>&) {
        if (during) {
            during(item);
        }
        if (item.in_file.find("bad") != std::string::npos) {
            // An ItemError fails this one item with its text as the reason. The other items go on,
            // and the text turns up in the log, the row's tooltip and the error report.
            throw ItemError("无法识别的图片");
        }
        ItemResult result = ItemResult::success(item.in_file, item.out_path);
        // The size is read from the real input, so the file must exist. The size of the output is
        // left alone, which is why the totals in the status end in "→ 0 B".
        result.bytes_in = std::filesystem::file_size(fs_path(item.in_file)); // nothing is written
        return result;
    };
    return job;
}

} // namespace

// Each private slot but initTestCase is one test with its own scratch folder and objects. Mind the
// two kinds of check: a plain QCOMPARE right after a call states that the effect is there when the
// call returns, while QTRY_ runs the event loop until a posted effect arrives. Turning one into
// the other changes what is tested. The ScratchDir is declared before the Fixture, so the panel is
// gone before its folder is.
class TaskPanelTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this once, before the first test. It starts from the present flags and changes
    // only the one for drag and drop, so the panels built later all see it set.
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
        // Only "photos" is added; the "x" inside it merely makes it a folder that is not empty.
        folder = paths::parent(folder);
        // The working directory belongs to the whole process and is needed here because "a.txt"
        // and "./photos/" are resolved against it. It is kept so that it can be put back for the
        // tests that follow.
        std::filesystem::path old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(fs_path(dir.path()));

        Fixture f;
        QCOMPARE(f.panel->count_text(), QString("未添加文件"));
        QCOMPARE(add_now(*f.panel, {file, folder}), 2);
        // Two items were added in one go, yet the rule ran once: it follows a batch, not an item.
        QCOMPARE(f.rule_calls, 1);
        // Seven spellings of the two listed paths, with dots, doubled or trailing slashes or
        // relative to the working directory, and one path that does not exist. None may add a row,
        // so the gain is 0.
        QCOMPARE(add_now(*f.panel, {"a.txt", "./a.txt", dir.path() + "/./a.txt", dir.path() + "//a.txt",
                                    folder + "/", "photos", "./photos/", "missing.png"}),
                 0);
        QCOMPARE(f.rule_calls, 1); // nothing added: neither count nor default output is refreshed
        std::filesystem::current_path(old_cwd);

        QCOMPARE(f.panel->count_text(), QString("已添加 2 项"));
        // The list keeps the paths as first given, in the order given; the cleaned form serves
        // only to compare them.
        QCOMPARE(f.panel->task_items(), (std::vector<std::string>{file, folder}));
        const TaskListModel* model = f.panel->model();
        QCOMPARE(model->rowCount(), 2);
        QCOMPARE(cell(*f.panel, 0, 0), QString("a.txt"));
        QCOMPARE(cell(*f.panel, 0, 1), QString("文件"));
        // For a file the location is the folder that holds it, whereas for a folder, two lines on,
        // it is the folder itself.
        QCOMPARE(cell(*f.panel, 0, 2), QString::fromStdString(shorten_path(dir.path())));
        QCOMPARE(cell(*f.panel, 1, 1), QString("文件夹"));
        QCOMPARE(cell(*f.panel, 1, 2), QString::fromStdString(shorten_path(folder)));
        QCOMPARE(cell(*f.panel, 1, 3), QString());
        QCOMPARE(cell(*f.panel, 1, 4), QString("待处理"));
        // Each item has its one row, found by any spelling of its path.
        QCOMPARE(model->row_of(file), 0);
        QCOMPARE(model->row_of(folder + "/"), 1);
        QCOMPARE(model->status_of(dir.path() + "/./a.txt"), QString("待处理"));
        // A shortened location keeps both ends; the whole path is the row's tooltip.
        QCOMPARE(f.panel->tree->textElideMode(), Qt::ElideMiddle);
        // The tooltip is asked for on every column, because the pointer may rest on any cell of
        // the row.
        for (int column = 0; column < model->columnCount(); ++column) {
            QCOMPARE(model->index(0, column).data(Qt::ToolTipRole).toString(), QString::fromStdString(file));
            QCOMPARE(model->index(1, column).data(Qt::ToolTipRole).toString(),
                     QString::fromStdString(folder));
        }
    }

    void quotes_and_blanks_are_cleaned() {
        ScratchDir dir;
        std::string spaced = dir.file("with space/照片 1.png");
        write_bytes(spaced, "x");
        std::string dangling = dir.path() + "/dangling";
        // A link whose target does not exist. The name is there in the folder, but it leads to
        // nothing, so it must be refused like a missing path.
        std::filesystem::create_symlink(fs_path(dir.path() + "/nowhere"), fs_path(dangling));

        Fixture f;
        // Of the five entries only the first remains: the blanks, the tab and the quotes around it
        // are taken off, while the blank inside "with space" stays. The next three are empty once
        // cleaned, and the last is the broken link.
        QCOMPARE(add_now(*f.panel, {"  \"" + spaced + "\"\t", "\"\"", "   ", "\" \"", dangling}), 1);
        QCOMPARE(f.panel->task_items(), (std::vector<std::string>{spaced}));
        QCOMPARE(cell(*f.panel, 0, 0), QString("照片 1.png"));
    }

    void drops_replace_the_list() {
        ScratchDir dir;
        std::string a = dir.file("a.png"), b = dir.file("b c.png"), d = dir.file("d.png");
        for (const auto& p : {a, b, d}) {
            write_bytes(p, "x");
        }
        Fixture f;
        add_now(*f.panel, {a});
        // The list held a and now holds b and d only, in the order of the drop. Had the drop been
        // added to the list, a would still come first.
        f.panel->on_drop(*url_drop({b, d}));
        QVERIFY(wait_admitted(*f.panel));
        QCOMPARE(f.panel->task_items(), (std::vector<std::string>{b, d}));

        // A text drop in the list notation, braces around the path with a blank.
        f.panel->on_drop(*text_drop(QString::fromStdString("{" + b + "} " + a)));
        QVERIFY(wait_admitted(*f.panel));
        QCOMPARE(f.panel->task_items(), (std::vector<std::string>{b, a}));

        // Nothing admitted: the list ends up empty.
        f.panel->on_drop(*url_drop({dir.path() + "/missing.png"}));
        QVERIFY(wait_admitted(*f.panel));
        QVERIFY(f.panel->task_items().empty());
        QCOMPARE(f.panel->model()->rowCount(), 0);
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
        add_now(*f.panel, files);
        int calls = f.rule_calls;
        f.panel->remove_selected(); // nothing selected: still recounts and refreshes
        QCOMPARE(f.rule_calls, calls + 1);
        QCOMPARE(f.panel->task_items().size(), 3u);

        // Rows 0 and 2 lie apart, so they cannot be removed as one block. The row between them
        // moves from 1 to 0, and row_of has to answer with its new place.
        select_rows(*f.panel, {0, 2});
        f.panel->remove_selected();
        const TaskListModel* model = f.panel->model();
        QCOMPARE(f.panel->task_items(), (std::vector<std::string>{files[1]}));
        QCOMPARE(f.panel->count_text(), QString("已添加 1 项"));
        QCOMPARE(model->rowCount(), 1);
        QCOMPARE(model->row_of(files[1]), 0);
        QCOMPARE(model->row_of(files[0]), -1);
        QCOMPARE(model->row_of(files[2]), -1);
        QCOMPARE(add_now(*f.panel, {files[0]}), 1); // its key was forgotten
        QCOMPARE(model->row_of(files[0]), 1);

        f.panel->clear_list();
        QVERIFY(f.panel->task_items().empty());
        QCOMPARE(model->rowCount(), 0);
        // files[1] was still listed before the clearing, so a key left behind would show here as a
        // row number instead of -1.
        QCOMPARE(model->row_of(files[1]), -1);
        QCOMPARE(f.panel->count_text(), QString("未添加文件"));
    }

    void output_drop_takes_the_first_folder_or_file_parent() {
        ScratchDir dir;
        std::string file = dir.file("in/x.jpg");
        write_bytes(file, "x");
        std::string folder = dir.file("out/y");
        std::filesystem::create_directories(fs_path(folder));

        Fixture f;
        // A drop without a usable path must leave no trace: the folder stays empty and the output
        // does not count as set by the user, so the default rule keeps its say.
        f.panel->on_drop_output_dir(*url_drop({dir.path() + "/missing"}));
        QVERIFY(!f.panel->user_set_output());
        QCOMPARE(f.panel->output_folder(), std::string());

        // The paths are tried in order. The missing one is passed over, the file is the first that
        // exists and gives its parent, and the folder after it is no longer looked at.
        f.panel->on_drop_output_dir(*url_drop({dir.path() + "/missing", file, folder}));
        QCOMPARE(f.panel->output_folder(), paths::parent(file));
        QVERIFY(f.panel->user_set_output());

        f.panel->on_drop_output_dir(*text_drop(QString::fromStdString(folder + " " + file)));
        QCOMPARE(f.panel->output_folder(), folder);

        // From now on the default output rule is not consulted.
        int calls = f.rule_calls;
        // Adding and clearing would each call the rule in a fresh panel. Here the count has to
        // stand still through both, and the chosen folder has to survive them.
        QCOMPARE(add_now(*f.panel, {file}), 1);
        f.panel->clear_list();
        QCOMPARE(f.rule_calls, calls);
        QCOMPARE(f.panel->output_folder(), folder);
    }

    void log_toggle_keeps_the_text_and_shortens_the_list() {
        Fixture f;
        f.panel->resize(800, 600);
        f.panel->show();
        // Heights mean something only after the window has been laid out, so the test waits for it
        // to be exposed before it measures the list.
        QVERIFY(QTest::qWaitForWindowExposed(f.panel.get()));
        QVERIFY(!f.panel->show_log());
        QVERIFY(!f.panel->log_frame->isVisibleTo(f.panel.get()));
        int list_height = f.panel->tree->height();

        // log() only posts the line, even from this thread. The text is therefore waited for
        // rather than compared at once.
        f.panel->controller()->log("第一行");
        f.panel->controller()->log("第二行");
        QTRY_COMPARE(f.panel->log_contents(), QString("第一行\n第二行"));
        f.panel->log_toggle->click();
        QVERIFY(f.panel->show_log());
        QTRY_VERIFY(f.panel->log_frame->isVisible());
        // The log takes its room from the list and not from the window, whose height is checked to
        // be 600 still.
        QTRY_VERIFY(f.panel->tree->height() < list_height);
        QCOMPARE(f.panel->height(), 600);
        QCOMPARE(f.panel->log_contents(), QString("第一行\n第二行"));

        f.panel->log_toggle->click();
        // Written while the log is hidden. The line must be kept all the same, since hiding the
        // frame is a matter of display only.
        f.panel->controller()->log("隐藏时的行");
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
        add_now(*f.panel, {a});
        RunController* run = f.panel->controller();
        // Values are held between 0 and 100: -5 becomes 0 and 150 becomes 100. The bar counts in
        // whole numbers, while progress() keeps fractions such as 42.5.
        run->set_progress(-5);
        QTRY_COMPARE(run->progress(), 0.0);
        run->set_progress(150);
        QTRY_COMPARE(run->progress(), 100.0);
        QCOMPARE(f.panel->progress_bar->value(), 100);
        run->set_progress(42.5);
        QTRY_COMPARE(run->progress(), 42.5);

        // The mark finds its row by another spelling of the path. The one after it names a path
        // that is not listed and must neither fail nor make a new row.
        run->mark_row(dir.path() + "/./a.png", true);
        run->mark_row(dir.path() + "/none.png", false);
        QTRY_COMPARE(f.panel->model()->status_of(a), QString("已完成"));
        QCOMPARE(f.panel->model()->rowCount(), 1);
        // A mark posted for a row removed before it runs changes nothing.
        run->mark_row(a, false);
        f.panel->clear_list();
        // Delivers the mark posted above, now that its row is gone. Without this pass the check
        // below would be made before the mark had a chance to do harm.
        QCoreApplication::processEvents();
        QCOMPARE(f.panel->model()->rowCount(), 0);
    }

    void start_refusals_change_nothing() {
        ScratchDir dir;
        std::string a = dir.file("a.png");
        write_bytes(a, "x");
        Fixture f;
        int captures = 0;
        f.panel->capture_run = [&](const std::string&) {
            ++captures;
            return stand_in_run(f.panel.get());
        };
        // The list and the output folder are both empty here, and the message is about the list,
        // so that check comes first. The next two calls each get one step further: a folder name
        // of blanks only, then one that cannot be made.
        f.panel->start();
        add_now(*f.panel, {a});
        f.panel->set_output_folder("   ");
        f.panel->start();
        // a is a regular file, so no folder can be made below it, whoever runs the test.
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
        // Longer than the fixed opening alone, so a cause follows it. The wording of the cause is
        // left open here.
        QVERIFY(f.messages[2].text.size() > QString("无法创建输出目录：").size());
        // No refusal got as far as capture_run. The settings are read for a run only after the
        // list and the folder have passed.
        QCOMPARE(captures, 0);
        QVERIFY(f.panel->btn_start->isEnabled());
        QVERIFY(!f.panel->btn_stop->isEnabled());
        QCOMPARE(f.panel->status_text(), QString("待机"));

        f.panel->set_output_folder("");
        // Opening the folder without having set one is answered with a plain note, not with the
        // error box that start() uses for the same lack.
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
        // Two levels that do not exist yet. start() has to make both before it returns, as is
        // checked right after the call without waiting.
        std::string out = dir.path() + "/out/nested";

        Fixture f;
        add_now(*f.panel, {good, bad});
        // The blanks around the path must be taken off, or the folder would be made under a name
        // that begins or ends with them.
        f.panel->set_output_folder("  " + out + " ");
        f.panel->capture_run = [&](const std::string&) { return stand_in_run(f.panel.get()); };
        // A line from before the run, there to show that start() empties the log; it must be
        // missing from the run's log below.
        f.panel->controller()->log("旧日志");
        QTRY_COMPARE(f.panel->log_contents(), QString("旧日志"));
        f.panel->start();
        QVERIFY(!f.panel->btn_start->isEnabled());
        QVERIFY(f.panel->btn_stop->isEnabled());
        QVERIFY(is_dir(out));
        QTRY_VERIFY(!f.panel->running());

        // The end text, then what the done file came to.
        QCOMPARE(f.panel->status_text(),
                 QString("完成，有 1 个错误。共 ") +
                     QString::fromStdString(byte_size_text(std::filesystem::file_size(fs_path(good)))) +
                     " → 0 B");
        QVERIFY(f.panel->btn_start->isEnabled());
        QVERIFY(!f.panel->btn_stop->isEnabled());
        QCOMPARE(f.panel->model()->status_of(good), QString("已完成"));
        QCOMPARE(f.panel->model()->status_of(bad), QString("失败"));
        // The failed item counts as handled, so progress reaches 100 although only one of two
        // files was done.
        QCOMPARE(f.panel->controller()->progress(), 100.0);
        QString log = f.panel->log_contents();
        QVERIFY2(!log.contains("旧日志"), qPrintable(log));
        QVERIFY(log.startsWith("输出格式：PNG；并发数量：2；待处理：2 个文件\n"));
        QVERIFY(log.contains("完成：good.png → good.png.png"));
        QVERIFY(log.contains("失败：bad.png｜无法识别的图片"));
        // One entry of the report: the input path, the reason and an empty line. The successful
        // file does not appear in it.
        QCOMPARE(chenglan::testing::read_bytes(out + "/convert_errors.txt"), bad + "\n无法识别的图片\n\n");

        // Second run, all good: rows start again from "待处理" and end "全部转换完成。".
        f.panel->remove_selected();
        select_rows(*f.panel, {1});
        f.panel->remove_selected();
        f.panel->start();
        // Checked straight after start(), before the event loop runs again: statuses and progress
        // are set back within the call. Left for later, the marks of the first run would still
        // show here.
        QCOMPARE(f.panel->model()->status_of(good), QString("待处理"));
        QCOMPARE(f.panel->controller()->progress(), 0.0);
        QTRY_VERIFY(!f.panel->running());
        QVERIFY(f.panel->status_text().startsWith("全部转换完成。共 "));
        QCOMPARE(f.panel->model()->status_of(good), QString("已完成"));
    }

    // Space on Start, then Space again: the second press stops the run (focus went to Stop, not on to
    // "打开输出目录"), and when the run ends the focus is back on Start.
    void keyboard_start_gives_stop_the_focus_and_takes_it_back() {
        ScratchDir dir;
        std::string a = dir.file("in/a.png"), b = dir.file("in/b.png");
        write_bytes(a, "x");
        write_bytes(b, "x");
        Fixture f;
        add_now(*f.panel, {a, b});
        f.panel->set_output_folder(dir.path() + "/out");
        // Holds both items in the workers until the test lets go. The second key press is thus
        // sure to come during the run, however fast the machine is.
        std::atomic<bool> release{false};
        f.panel->capture_run = [&](const std::string&) {
            return stand_in_run(f.panel.get(), [&](const WorkItem&) {
                while (!release.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            });
        };
        // If the focus slid on past Stop, the second Space would press the button that opens the
        // folder. This count would show it.
        int folders_opened = 0;
        f.panel->folder_opener = [&](const std::string&) {
            ++folders_opened;
            return true;
        };
        f.panel->show();
        // Only the active window has a focus widget, so without this focusWidget() below could
        // give nothing to press.
        QApplication::setActiveWindow(f.panel.get());
        QVERIFY(QTest::qWaitForWindowActive(f.panel.get()));
        f.panel->btn_start->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), f.panel->btn_start);

        // The key goes to whatever has the focus, not to a named button, so the test follows the
        // same path as a user at the keyboard.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QVERIFY(f.panel->running());
        QCOMPARE(QApplication::focusWidget(), f.panel->btn_stop);
        QVERIFY(!f.panel->btn_start->isEnabled());

        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        // Only the wish to stop is recorded so far: both workers still wait for release, so the
        // run cannot have ended yet.
        QVERIFY(f.panel->controller()->stop_event().load());
        QCOMPARE(folders_opened, 0);
        // Has to come before the wait below. The workers look only at this flag and not at the
        // stop event, so the run would otherwise never end.
        release = true;
        QTRY_VERIFY(!f.panel->running());
        QVERIFY(f.panel->status_text().startsWith("已停止"));
        QCOMPARE(QApplication::focusWidget(), f.panel->btn_start);
        QVERIFY(!f.panel->btn_stop->isEnabled());
        QVERIFY(!f.panel->report_slot->isVisible()); // a stopped run writes no report
    }

    // A failed row says why in its tooltip, the log opens at the first failure, and after the run a button
    // opens the error report with the desktop's viewer; openings the desktop refuses are told.
    void failures_are_explained_where_they_show() {
        ScratchDir dir;
        std::string good = dir.file("in/good.png"), bad = dir.file("in/bad.png");
        write_bytes(good, "x");
        write_bytes(bad, "x");
        std::string out = dir.path() + "/out";
        Fixture f;
        add_now(*f.panel, {good, bad});
        f.panel->set_output_folder(out);
        f.panel->capture_run = [&](const std::string&) { return stand_in_run(f.panel.get()); };
        QList<QUrl> opened;
        bool desktop_answers = true;
        // Both variables are captured by reference, so the test can change the desktop's answer
        // between two clicks and read the requests in order.
        f.panel->url_opener = [&](const QUrl& url) {
            opened << url;
            return desktop_answers;
        };
        f.panel->show();
        QVERIFY(!f.panel->show_log());
        QVERIFY(!f.panel->report_slot->isVisible());

        f.panel->start();
        QTRY_VERIFY(!f.panel->running());
        QVERIFY(f.panel->status_text().startsWith("完成，有 1 个错误。共 "));
        // Looks the row up by path at every call, so it stays right after row 1 has been removed
        // further down.
        auto tooltip = [&](const std::string& path, int column) {
            return f.panel->model()
                ->data(f.panel->model()->index(f.panel->model()->row_of(path), column), Qt::ToolTipRole)
                .toString();
        };
        for (int column = 0; column < f.panel->model()->columnCount(); ++column) {
            QCOMPARE(tooltip(bad, column), QString::fromStdString(bad) + "\n无法识别的图片");
            QCOMPARE(tooltip(good, column), QString::fromStdString(good));
        }
        // The log was closed before the run and nobody clicked the toggle: the failure opened it.
        QVERIFY(f.panel->show_log());
        QVERIFY(f.panel->log_text->isVisible());
        QVERIFY(f.panel->report_slot->isVisible());
        QCOMPARE(f.panel->btn_report->text(), QString("打开错误报告"));

        f.panel->btn_report->click();
        QCOMPARE(opened,
                 QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(out + "/convert_errors.txt"))});
        QVERIFY(f.messages.empty());
        // The address is the same as before, but now the opener answers false. That answer alone
        // makes the difference between no box and one that names the file.
        desktop_answers = false;
        f.panel->btn_report->click();
        QCOMPARE(f.messages.size(), 1u);
        QCOMPARE(f.messages.back().kind, QMessageBox::Information);
        QCOMPARE(f.messages.back().title, QString("提示"));
        QCOMPARE(f.messages.back().text,
                 "无法打开错误报告：" + QString::fromStdString(out + "/convert_errors.txt"));

        // The output folder likewise, and one that cannot be made names its cause in Chinese.
        f.panel->folder_opener = [](const std::string&) { return false; };
        f.panel->open_output_dir();
        QCOMPARE(f.messages.back().text, "无法打开输出目录：" + QString::fromStdString(out));
        // good is a file, so a folder below it cannot be made. The reason in brackets tells that
        // case, a part of the path that is no folder, from others such as a lack of permission.
        f.panel->set_output_folder(good + "/sub");
        f.panel->open_output_dir();
        QCOMPARE(f.messages.back().text, "无法创建输出目录：" + QString::fromStdString(good + "/sub") +
                                             "（路径中有一部分不是文件夹）");

        // The next run forgets the messages and hides the button until it has failures of its own.
        f.panel->set_output_folder(out);
        select_rows(*f.panel, {1});
        f.panel->remove_selected();
        f.panel->start();
        // Hidden by start() itself, before any result of the new run can arrive. The report of the
        // last run is therefore not on offer while the next one works.
        QVERIFY(!f.panel->report_slot->isVisible());
        QCOMPARE(tooltip(good, 0), QString::fromStdString(good));
        QTRY_VERIFY(!f.panel->running());
        QVERIFY(f.panel->status_text().startsWith("全部转换完成。共 "));
        QVERIFY(!f.panel->report_slot->isVisible());
    }

    void failing_preparation_gives_start_back() {
        ScratchDir dir;
        std::string a = dir.file("a.png");
        write_bytes(a, "x");
        Fixture f;
        add_now(*f.panel, {a});
        f.panel->set_output_folder(dir.path() + "/out");

        f.panel->capture_run = [&](const std::string&) {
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
        // No item was begun, so the row keeps its first status, and no error report is written
        // either: that file is for failed items only.
        QCOMPARE(f.panel->model()->status_of(a), QString("待处理"));
        QVERIFY(!exists_entry(dir.path() + "/out/convert_errors.txt"));

        // Here the capture itself throws, before there is a job at all. The outcome must look the
        // same as for a failed preparation, with Start usable again. The log holds the new message
        // alone, since each start empties it.
        f.panel->capture_run = [](const std::string&) -> RunJob { throw std::runtime_error("设置无效"); };
        f.panel->start();
        QTRY_VERIFY(!f.panel->running());
        QCOMPARE(f.panel->status_text(), QString("准备失败：设置无效"));
        QTRY_COMPARE(f.panel->log_contents(), QString("准备失败：设置无效"));
        QVERIFY(f.panel->btn_start->isEnabled());
        QVERIFY(!f.panel->btn_stop->isEnabled());

        // A preparation that finds nothing is no failure: status only, the log stays empty.
        f.panel->capture_run = [&](const std::string&) {
            RunJob job = stand_in_run(f.panel.get());
            job.prepare = [](const std::atomic<bool>&) { return std::vector<WorkItem>{}; };
            return job;
        };
        f.panel->start();
        QTRY_VERIFY(!f.panel->running());
        QCOMPARE(f.panel->status_text(), QString("未发现可处理的图片文件。"));
        // Gives any line still on its way the chance to arrive, so that the empty log checked next
        // is truly empty and not just early.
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
        // The width of the bar beside a short status. It serves twice: the bar must be narrower
        // under a long message and return to exactly this width after it.
        const int bar_alone = f.panel->progress_bar->width();
        QCOMPARE(status->toolTip(), QString("待机"));
        QVERIFY(status->width() >= char_width(status, 24));

        const QString failure =
            "准备失败：无法创建输出目录：/home/用户/照片/2024年/旅行/第三天/处理后：权限不够";
        f.panel->controller()->set_status(failure.toStdString());
        QTRY_COMPARE(f.panel->status_text(), failure);
        QTRY_VERIFY(status->width() > char_width(status, 24));
        QCOMPARE(status->toolTip(), failure);
        QVERIFY(f.panel->progress_bar->width() < bar_alone);
        // The bar gives way to the text, but only down to the width of ten characters, so progress
        // stays visible under any message.
        QVERIFY(f.panel->progress_bar->width() >= char_width(f.panel->progress_bar, 10));
        // The whole row is used: buttons at their widths, the bar at its least, the status the rest.
        QRect row = f.panel->btn_start->geometry().united(status->geometry());
        QVERIFY(status->geometry().right() >= f.panel->contentsRect().right() - 10);
        QVERIFY(row.width() > 700);
        QString shown = status->shown_text();
        // 0x2026 is the single ellipsis character, not three dots. status_text() still gives the
        // whole message; only shown_text() is the shortened form.
        QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
        QVERIFY2(shown.startsWith("准备失败：") && shown.endsWith("权限不够"), qPrintable(shown));

        // A short message gives the width back to the bar.
        f.panel->controller()->set_status("已处理 3/10");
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
        add_now(*f.panel, files);
        f.panel->set_output_folder(dir.path() + "/out");
        std::atomic<int> begun{0}, ended{0};
        // Six items at 150 ms on two workers need about 450 ms, so a stop right after the first
        // one begins leaves items that were never started.
        auto slow = [&](const WorkItem&) {
            ++begun;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            ++ended;
        };
        f.panel->capture_run = [&](const std::string&) { return stand_in_run(f.panel.get(), slow); };

        f.panel->start();
        QTRY_VERIFY(begun.load() > 0);
        f.panel->stop();
        QTRY_VERIFY(!f.panel->running());
        // Skipped items count as handled too, hence 6/6 and a progress of 100, although fewer than
        // six were converted.
        QVERIFY(f.panel->status_text().startsWith("已停止，已处理 6/6 个文件。共 "));
        QCOMPARE(f.panel->controller()->progress(), 100.0);
        QVERIFY(begun.load() < 6);
        int marked = 0;
        for (const std::string& p : files) {
            // The comparison gives 0 or 1, so this counts the finished rows. The number must equal
            // begun: an item under way at the stop is completed and marked, and a skipped one is
            // not marked as done.
            marked += f.panel->model()->status_of(p) == "已完成";
        }
        QCOMPARE(marked, begun.load());
        QVERIFY(f.panel->log_contents().contains("已跳过："));

        // Window close: shut_down waits for the running items and skips the rest.
        begun = 0;
        ended = 0;
        f.panel->start();
        QTRY_VERIFY(begun.load() > 0);
        f.panel->shut_down();
        // Compared without a wait. When shut_down returns, no item may still be at work, or a
        // worker could go on using what the closing window destroys.
        QCOMPARE(ended.load(), begun.load());
        QVERIFY(begun.load() < 6);
        // shut_down ends the work itself, while the final status comes through the event loop, so
        // the test lets that run before it reads the text.
        QTRY_VERIFY(!f.panel->running());
        QVERIFY(f.panel->status_text().startsWith("已停止，已处理 6/6 个文件。共 "));
    }

    // Once a few items are handled the bar tells the pace and the time left, and forgets it at the end; a
    // run longer than the threshold that ends while the window is not active asks for attention.
    void the_progress_tells_the_pace_and_a_long_run_calls_at_its_end() {
        ScratchDir dir;
        std::vector<std::string> files;
        for (int i = 0; i < 12; ++i) {
            files.push_back(dir.file(std::to_string(i).append(".png")));
            write_bytes(files.back(), "x");
        }
        Fixture f;
        add_now(*f.panel, files);
        f.panel->set_output_folder(dir.path() + "/out");
        // Twelve items at 250 ms on two workers take about 1.5 s. That is long enough for several
        // results to come in and an estimate to appear while the run is still on.
        auto slow = [](const WorkItem&) { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };
        f.panel->capture_run = [&](const std::string&) { return stand_in_run(f.panel.get(), slow); };
        std::vector<QWidget*> called;
        f.panel->end_notice = [&](QWidget* window) { called.push_back(window); };
        // With a threshold of 0 any run counts as long. The window has not been shown yet and so
        // is not active, which meets the second condition.
        f.panel->end_notice_after_ms = 0;

        QVERIFY(!f.panel->progress_bar->isTextVisible());
        f.panel->start();
        QTRY_VERIFY_WITH_TIMEOUT(f.panel->progress_bar->isTextVisible(), 20000);
        // The bar may show either the pace or the time left, and both are accepted. The tooltip
        // always has to hold the two together.
        QVERIFY2(f.panel->progress_bar->text().startsWith("每秒 ") ||
                     f.panel->progress_bar->text().startsWith("约剩 "),
                 qPrintable(f.panel->progress_bar->text()));
        QVERIFY2(f.panel->progress_bar->toolTip().contains("个，约剩 "),
                 qPrintable(f.panel->progress_bar->toolTip()));
        QTRY_VERIFY_WITH_TIMEOUT(!f.panel->running(), 20000);
        QVERIFY(!f.panel->progress_bar->isTextVisible());
        QCOMPARE(called, std::vector<QWidget*>{f.panel->window()});

        // Shorter than the threshold: no call; the active window: no call either.
        f.panel->end_notice_after_ms = 60'000;
        f.panel->start();
        QTRY_VERIFY_WITH_TIMEOUT(!f.panel->running(), 20000);
        QCOMPARE(called.size(), 1u);
        f.panel->end_notice_after_ms = 0;
        f.panel->show();
        // Now the threshold is 0 again and the window is active, so this time only its being
        // active can keep the notice back.
        QApplication::setActiveWindow(f.panel->window());
        QVERIFY(QTest::qWaitForWindowActive(f.panel->window()));
        f.panel->start();
        QTRY_VERIFY_WITH_TIMEOUT(!f.panel->running(), 20000);
        QCOMPARE(called.size(), 1u);
    }

    void livp_table_admits_archives_only() {
        ScratchDir dir;
        std::string upper = dir.file("A.LIVP"), zip = dir.file("x.zip"), inner = dir.file("box/c.livp");
        for (const auto& p : {upper, zip, inner}) {
            write_bytes(p, "x");
        }
        std::string box = paths::parent(inner);
        Fixture f(livp_panel_config());
        // Two of three: the ending counts in capitals too, the zip is refused, and the folder is
        // replaced by the one archive in it. The converter's panel, by contrast, lists a folder as
        // a row of its own.
        QCOMPARE(add_now(*f.panel, {upper, zip, box}), 2);
        QCOMPARE(f.panel->task_items(), (std::vector<std::string>{upper, box + "/c.livp"}));
        QCOMPARE(f.panel->count_text(), QString("已添加 2 个 LIVP"));
        QCOMPARE(f.panel->model()->columnCount(), 3);
        QCOMPARE(cell(*f.panel, 1, 1), QString::fromStdString(shorten_path(box)));
        QCOMPARE(f.panel->btn_start->text(), QString("开始解包"));
        // The folder itself is no row, so it is walked again, but the file in it is known by its
        // key and adds nothing.
        QCOMPARE(add_now(*f.panel, {box}), 0);
        f.panel->start();
        QCOMPARE(f.messages.back().text, QString("输出目录为空。"));
        f.panel->clear_list();
        f.panel->start();
        QCOMPARE(f.messages.back().text, QString("请先添加 .LIVP 文件或文件夹。"));
    }

    // The model on its own: headings and cell looks from the table, one row per key, removal of scattered
    // rows keeping every key on its row, marks by any spelling, and a consistent model throughout.
    void model_keeps_one_row_per_key() {
        ScratchDir dir;
        TaskListModel model(converter_panel_config().columns);
        // Watches the model through its signals and reports a broken rule, such as rows changed
        // without notice, as a failure of this test. It has to be attached before the first change
        // to see them all.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(model.columnCount(), 5);
        QStringList headings;
        for (int c = 0; c < model.columnCount(); ++c) {
            headings << model.headerData(c, Qt::Horizontal).toString();
        }
        QCOMPARE(headings, (QStringList{"名称", "类型", "位置", "大小", "状态"}));

        // Gives the key and the first three texts only. The size starts empty and the status
        // starts as "待处理", both supplied by the model.
        auto row = [&](const std::string& name) {
            std::string path = dir.path() + "/" + name;
            return TaskRow{path, task_key(path), {QString::fromStdString(name), "文件", "某处"}};
        };
        // The second "a" repeats a key within the same batch, so three rows are made of four. The
        // next call repeats "b" from the earlier batch and gains two.
        QCOMPARE(model.append({row("a"), row("b"), row("a"), row("c")}), 3);
        QCOMPARE(model.append({row("b"), row("d"), row("e")}), 2);
        QCOMPARE(model.items(),
                 (std::vector<std::string>{dir.path() + "/a", dir.path() + "/b", dir.path() + "/c",
                                           dir.path() + "/d", dir.path() + "/e"}));
        QCOMPARE(model.text_at(4, 4), QString("待处理"));
        QCOMPARE(model.text_at(4, 3), QString());
        QVERIFY(model.set_sizes(dir.path() + "/e", 3355443, 419840));
        // 3355443 bytes over 1048576 is 3.2 MB, and 419840 over 1024 is 410 KB. The output is 12.5
        // % of the input, a saving of 87.49 %, which shows as 87.
        QCOMPARE(model.text_at(4, 3), QString("3.2 MB → 410 KB，−87%"));
        QVERIFY(!model.set_sizes(dir.path() + "/nothing", 1, 1));
        model.clear_sizes();
        QCOMPARE(model.text_at(4, 3), QString());
        QCOMPARE(model.index(0, 1).data(Qt::TextAlignmentRole).toInt(), int(Qt::AlignCenter));
        QCOMPARE(model.index(0, 2).data(Qt::TextAlignmentRole).toInt(),
                 int(Qt::AlignLeft | Qt::AlignVCenter));

        // The rows come unsorted, with 2 given twice and 9 beyond the end. Counted on the list as
        // it was, rows 0, 2 and 4 go, that is a, c and e. Removing them one after another by these
        // numbers would hit the wrong rows once the others had moved up.
        model.remove_rows({4, 0, 2, 2, 9});
        QCOMPARE(model.items(), (std::vector<std::string>{dir.path() + "/b", dir.path() + "/d"}));
        // d has moved from row 3 to row 1, and its key must have moved with it.
        QCOMPARE(model.row_of(dir.path() + "/./d"), 1);
        QCOMPARE(model.row_of(dir.path() + "/a"), -1);
        QVERIFY(model.mark(dir.path() + "//d", "失败"));
        // A removed path is answered with false, and its status reads as an empty text, so a late
        // mark can be told from one that took hold.
        QVERIFY(!model.mark(dir.path() + "/a", "失败"));
        QCOMPARE(model.status_of(dir.path() + "/d"), QString("失败"));
        QCOMPARE(model.status_of(dir.path() + "/b"), QString("待处理"));
        QCOMPARE(model.status_of(dir.path() + "/a"), QString());
        model.reset_statuses("待处理");
        QCOMPARE(model.status_of(dir.path() + "/d"), QString("待处理"));
        QCOMPARE(model.append({row("a")}), 1); // a removed key may come back
        model.clear();
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.row_of(dir.path() + "/b"), -1);
    }

    // The controller on its own, no window: what a run says arrives as signals on the UI thread, in the
    // order posted, never during the call that posted it.
    void controller_reports_a_run_through_its_signals() {
        ScratchDir dir;
        RunController run(converter_run_texts());
        // One list for all signals, so that their order against each other can be checked and not
        // just their content.
        QStringList heard;
        connect(&run, &RunController::started, [&] { heard << "started"; });
        connect(&run, &RunController::status_changed, [&](const QString& t) { heard << "status " + t; });
        connect(&run, &RunController::logged,
                [&](const QStringList& lines) { heard << "log " + lines.join("/"); });
        connect(&run, &RunController::progress_changed,
                [&](double p) { heard << "progress " + QString::number(p); });
        connect(&run, &RunController::row_marked, [&](const std::string& path, const QString& status) {
            heard << "mark " + QString::fromStdString(paths::last_component(path)) + " " + status;
        });
        connect(&run, &RunController::finished, [&](const QString& m) { heard << "finished " + m; });

        run.set_status("一");
        run.log("第一行");
        QVERIFY(heard.isEmpty()); // a post from the UI thread runs on the next pass of the event loop
        QTRY_COMPARE(heard, (QStringList{"status 一", "log 第一行"}));
        heard.clear();

        // Refusals: nothing is started, nothing is captured.
        int captures = 0;
        // Outside the range of nice values, -20 to 19, so a worker that never ran cannot pass for
        // one with a real value.
        std::atomic<int> worker_nice{-100};
        auto capture = [&](const std::string&) {
            ++captures;
            RunJob job;
            job.workers = 1;
            job.fields = {{"FMT", "PNG"}};
            job.prepare = [&dir](const std::atomic<bool>&) {
                return std::vector<WorkItem>{{dir.path() + "/good.png", dir.path() + "/out/good.png"},
                                             {dir.path() + "/bad.png", dir.path() + "/out/bad.png"}};
            };
            job.process = [&worker_nice](const WorkItem& item, const std::atomic<bool>&) {
                // On Linux the nice value belongs to the single thread, so the kernel's id of this
                // worker is asked for. The process id would give the value of the main thread
                // instead.
                worker_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
                if (item.in_file.find("bad") != std::string::npos) {
                    throw ItemError("坏了");
                }
                return ItemResult::success(item.in_file, item.out_path);
            };
            return job;
        };
        // A refusal comes back as its text and an accepted start as nullopt, so the caller decides
        // how to show it. The item "x" need not exist, because this capture brings a work list of
        // its own.
        QCOMPARE(run.start({}, dir.path(), capture), std::optional<std::string>("请先添加文件或文件夹。"));
        QCOMPARE(run.start({"x"}, "  ", capture), std::optional<std::string>("输出目录为空。"));
        QVERIFY(!run.running());
        QCOMPARE(captures, 0);

        QCOMPARE(run.start({"x"}, dir.path() + "/out", capture), std::nullopt);
        QVERIFY(run.running());
        QCOMPARE(heard, QStringList{"started"});                                // the rest is posted
        // Also nullopt, but without effect: the capture count of 1 below shows that no second run
        // was made.
        QCOMPARE(run.start({"x"}, dir.path() + "/out", capture), std::nullopt); // while on: nothing
        QTRY_VERIFY(!run.running());
        QCOMPARE(captures, 1);
        QCOMPARE(heard.first(), QString("started"));
        QCOMPARE(heard[1], QString("status 准备中…"));
        QCOMPARE(heard.last(), QString("finished 完成，有 1 个错误。"));
        QVERIFY(heard.contains("mark good.png 已完成"));
        QVERIFY(heard.contains("mark bad.png 失败"));
        QVERIFY(heard.contains("status 已处理 2/2"));
        QVERIFY(heard.contains("progress 100"));
        QCOMPARE(run.progress(), 100.0);
        // Lines may reach the window in several batches, so all the log signals are joined before
        // they are searched, and the test does not depend on how they were grouped.
        QString log = heard.filter(QRegularExpression("^log ")).join("/");
        QVERIFY2(log.startsWith("log 输出格式：PNG；并发数量：1；待处理：2 个文件/"), qPrintable(log));
        QVERIFY2(log.contains("失败：bad.png｜坏了"), qPrintable(log));
        QCOMPARE(chenglan::testing::read_bytes(dir.path() + "/out/convert_errors.txt"),
                 dir.path() + "/bad.png\n坏了\n\n");
        // The window's workers run below the window's thread, whatever the capture asked for.
        const int window_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        // The step comes from the number of workers and of processors, so it is computed and not
        // written down. It is added to this thread's own value, since the tests may themselves run
        // at a lowered priority, and the sum is held at 19, the kernel's upper end.
        const int step = worker_nice_step(1, std::thread::hardware_concurrency());
        QCOMPARE(worker_nice.load(), std::min(window_nice + step, 19));
    }

    // A folder of 30,000 files: the window keeps answering while the walk goes on, the rows arrive in
    // batches, all of them, in the order a synchronous admission gives. Adds made meanwhile queue behind
    // the walk; what is listed already is refused again.
    void a_large_folder_fills_the_list_while_the_window_answers() {
        ScratchDir dir;
        const std::string big = dir.path() + "/big";
        make_empty_files(big, 30000);
        const std::string single = dir.file("single.livp");
        write_bytes(single, "");
        const std::string small = dir.path() + "/small";
        write_bytes(small + "/s1.livp", "");
        write_bytes(small + "/s2.LIVP", "");

        Fixture f(livp_panel_config());
        // The tab's own rule, which looks at every item after every batch.
        f.panel->default_output_rule = [&f] {
            ++f.rule_calls;
            f.panel->set_output_folder(default_livp_output(f.panel->task_items()));
        };
        f.panel->resize(840, 600);
        f.panel->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.panel.get()));
        int batches = 0;
        connect(f.panel->model(), &QAbstractItemModel::rowsInserted, [&] { ++batches; });

        // A 0 ms timer fires whenever the event loop gets round to it: the longest gap between two firings
        // is the longest the window did not answer.
        QElapsedTimer clock;
        qint64 last = 0, longest = 0;
        QTimer ticker;
        ticker.setInterval(0);
        connect(&ticker, &QTimer::timeout, [&] {
            qint64 now = clock.elapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        clock.start();
        ticker.start();
        QEventLoop loop;
        connect(f.panel.get(), &TaskPanel::adding_finished, &loop, &QEventLoop::quit);
        // A way out should the walk never end: the loop stops after two minutes, and the check
        // that adding is over then fails.
        QTimer::singleShot(120000, &loop, &QEventLoop::quit);
        f.panel->add_paths({big});
        // Queued while the walk of big goes on. Only single and the two files in small are new;
        // p00007 and the second big are known by then. That makes 30000 + 1 + 2 = 30003 rows.
        f.panel->add_paths({single, big + "/p00007.livp", small, big});
        QVERIFY(f.panel->adding());
        loop.exec();
        ticker.stop();
        QVERIFY(!f.panel->adding());

        std::unordered_set<std::string> known;
        // The same paths admitted in one go on this thread, with a fresh set of known keys. The
        // panel's list has to match it in order as well as in content.
        std::vector<std::string> expected =
            admit_task_paths({big, single, big + "/p00007.livp", small, big}, known, admit_livp_path);
        QCOMPARE(expected.size(), std::size_t{30003});
        QCOMPARE(f.panel->model()->rowCount(), 30003);
        QVERIFY(f.panel->task_items() == expected);
        QCOMPARE(f.panel->count_text(), QString("已添加 30003 个 LIVP"));
        QCOMPARE(f.panel->output_folder(), dir.path() + "/LIVP解包输出");
        // At least two insertions: rows put in all at once at the end would give 1 and leave the
        // window empty during the walk.
        QVERIFY2(batches >= 2, qPrintable(QString::number(batches)));
#if !defined(__SANITIZE_ADDRESS__) // the address sanitizer slows every allocation of the model's rows tenfold
        QVERIFY2(longest < 200, qPrintable(QString("the window did not answer for %1 ms").arg(longest)));
#endif
    }

    // While a walk runs: clearing ends it with an empty list, a drop replaces it with the drop alone,
    // and Start waits for it, so that the run takes the whole list.
    void clear_drop_and_start_while_a_walk_runs() {
        ScratchDir dir;
        const std::string big = dir.path() + "/big";
        make_empty_files(big, 5000);
        const std::string single = dir.file("single.livp");
        write_bytes(single, "");
        Fixture f(livp_panel_config());

        f.panel->add_paths({big});
        // Comes while the walk is probably still on. Whatever it has found by then must not be
        // added after the clearing, which is why the count is checked only once the adding is
        // over.
        f.panel->clear_list();
        QVERIFY(wait_admitted(*f.panel));
        QCOMPARE(f.panel->model()->rowCount(), 0);
        QCOMPARE(f.panel->count_text(), QString("未添加文件"));

        f.panel->add_paths({big});
        f.panel->add_paths({single});
        // Takes the place of the running walk and of the add queued behind it. single was in that
        // queue too, and still must appear just once.
        f.panel->on_drop(*url_drop({single}));
        QVERIFY(wait_admitted(*f.panel));
        QCOMPARE(f.panel->task_items(), std::vector<std::string>{single});

        std::size_t captured = 0;
        f.panel->capture_run = [&](const std::string&) {
            // Read at the moment of capture: 5001 is the dropped file and the 5000 of the walk, so
            // the capture waited for the last batch.
            captured = f.panel->task_items().size();
            RunJob job = stand_in_run(f.panel.get());
            job.prepare = [](const std::atomic<bool>&) { return std::vector<WorkItem>{}; };
            return job;
        };
        f.panel->set_output_folder(dir.path() + "/out");
        f.panel->add_paths({big});
        f.panel->start();
        // Both are needed: while start() waits for the walk, running() may still be false, and
        // once the walk is over the run has yet to end.
        QTRY_VERIFY(!f.panel->adding() && !f.panel->running());
        QCOMPARE(captured, std::size_t{5001});
        QCOMPARE(f.panel->status_text(), QString("未发现可处理的 LIVP 文件。"));
        QVERIFY(f.messages.empty());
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
        // An editable box completes what is typed by default, and "32" would turn into "32x32".
        // Without the completer the text is exactly what the keys gave.
        typed->setCompleter(nullptr);
        bind_combobox_click_to_post(typed);
        layout->addWidget(fixed);
        layout->addWidget(typed);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));

        typed->setEditText("");
        QTest::mouseClick(typed->lineEdit(), Qt::LeftButton);
        // Lets a list that was posted to open do so now, so that the check after it cannot pass
        // merely by being early.
        QCoreApplication::processEvents();
        QVERIFY(!typed->view()->isVisible());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(typed)); // it hands keys to its entry
        QTest::keyClicks(QApplication::focusWidget(), "32");
        QCOMPARE(typed->currentText(), QString("32"));
        QVERIFY(!typed->view()->isVisible());

        // Asks the style where it draws the arrow, since that differs between styles. The option
        // must say that the box is editable, as the arrow's area may depend on it.
        QStyleOptionComboBox option;
        option.initFrom(typed);
        option.editable = true;
        QRect arrow =
            typed->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, typed);
        QTest::mouseClick(typed, Qt::LeftButton, {}, arrow.center());
        QTRY_VERIFY(typed->view()->isVisible());
        // Closed and waited for, because an open popup takes the mouse and would swallow the click
        // on the other box.
        typed->hidePopup();
        QTRY_VERIFY(!typed->view()->isVisible());

        // Close to the left edge, far from the arrow, to show that a read-only box opens from a
        // click on its text.
        QTest::mouseClick(fixed, Qt::LeftButton, {}, QPoint(8, fixed->height() / 2));
        QTRY_VERIFY(fixed->view()->isVisible());
        fixed->hidePopup();
    }
};

// Supplies main() with an application object for widgets and runs the private slots in the order
// declared. The include after it is needed because the class with Q_OBJECT stands in this source
// file and not in a header.
QTEST_MAIN(TaskPanelTest)
#include "task_panel_test.moc"
