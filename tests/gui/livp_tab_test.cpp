// The LIVP page driven through its real widgets, offscreen: admission, the default output folder, the
// settings a run captures, and a run from Start to the unpacked files.
#include <vips/vips8> // before Qt: GLib's headers use the word "signals"
#include <zip.h>

#include "app/livp_tab.h"
#include "app/task_panel.h"
#include "app/widgets.h"
#include "base/fs_utils.h"
#include "base/job_runner.h"
#include "panel_helpers.h"
#include "support/test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <algorithm>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <memory>

using namespace chenglan;
using chenglan::testing::add_now;
using chenglan::testing::read_bytes;
using chenglan::testing::ScratchDir;
using chenglan::testing::select_rows;
using chenglan::testing::write_bytes;

namespace {

// Members are destroyed in reverse order, so the tab goes before the host widget it was built on.
// Each test makes its own Fixture, so no list, typed entry or message carries over from one test
// to the next.
struct Fixture {
    QWidget host;
    std::unique_ptr<LivpUnpackTab> tab;
    QStringList messages;

    Fixture() {
        tab = std::make_unique<LivpUnpackTab>(&host);
        // Takes the panel's messages into a list instead of showing them, so a test can assert
        // that none came, or print them on failure. The hook keeps this pointer, so the Fixture
        // must stay in place while the tab lives; the QWidget member already rules out copying and
        // moving it.
        tab->panel->message_hook = [this](QMessageBox::Icon, const QString& title, const QString& text) {
            messages << title + "：" + text;
        };
    }
    TaskPanel& panel() { return *tab->panel; }
};

// Sends key events rather than calling setText(), so the entry emits textEdited as it does for a
// user. An empty text sends no keys after Delete and leaves the entry empty, which the "empty
// gives the default" row relies on.
void type_into(QLineEdit* entry, const QString& text) {
    entry->selectAll();
    QTest::keyClick(entry, Qt::Key_Delete);
    QTest::keyClicks(entry, text);
}

std::vector<std::string> listed(const std::string& folder) {
    std::vector<std::string> names;
    // A folder that was never created reads as an empty list; directory_iterator would throw on
    // it.
    if (!is_dir(folder)) {
        return names;
    }
    for (const auto& entry : std::filesystem::directory_iterator(fs_path(folder))) {
        names.push_back(utf8_path(entry.path().filename()));
    }
    // The iterator's order is unspecified, so names are sorted by their bytes. Expected lists must
    // follow that order, with capitals before small letters: "PXL_0001.MP.mp4" comes before
    // "clip.mov".
    std::sort(names.begin(), names.end());
    return names;
}

// A small JPEG as libvips writes it.
std::string encoded(const char* suffix) {
    // Adding three constants to the one-band black image gives a three-band float image, hence the
    // cast back to 8 bits and the explicit sRGB tag before it is saved.
    vips::VImage still = (vips::VImage::black(24, 16) + std::vector<double>{90, 120, 150})
                             .cast(VIPS_FORMAT_UCHAR)
                             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buf = nullptr;
    size_t size = 0;
    still.write_to_buffer(suffix, &buf, &size);
    std::string bytes(static_cast<const char*>(buf), size);
    // The buffer was allocated by libvips through GLib, so it is released with g_free(), after the
    // string has taken its copy.
    g_free(buf);
    return bytes;
}

// A small live photo: a JPEG still of the given size and colour and a few bytes standing in for the clip.
void write_livp(const std::string& path, const std::string& still_name, int width, int height,
                std::vector<double> colour, const std::string& clip) {
    vips::VImage still = (vips::VImage::black(width, height) + colour)
                             .cast(VIPS_FORMAT_UCHAR)
                             .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buf = nullptr;
    size_t size = 0;
    still.write_to_buffer(".jpg", &buf, &size);
    std::string jpeg(static_cast<const char*>(buf), size);
    g_free(buf);

    int err = 0;
    // ZIP_CREATE allows a path that does not exist yet, and ZIP_TRUNCATE drops whatever an
    // existing archive held, so the result has exactly the two members below.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // A failed check in this helper returns from the helper only. The calling test is marked as
    // failed but runs on, so its later failures may just be consequences of this one.
    QVERIFY(za != nullptr);
    // libzip reads the members' bytes only when the archive is closed: they must live until then.
    const std::vector<std::pair<std::string, std::string>> members{{still_name, jpeg}, {"clip.mov", clip}};
    for (const auto& [name, data] : members) {
        // The last argument 0 leaves ownership of the bytes with the caller, so libzip does not
        // try to free memory that belongs to the strings in members.
        zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
        QVERIFY(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) >= 0);
    }
    // The archive is written to disk here, not by the zip_file_add() calls, so a write error shows
    // up only in this result.
    QCOMPARE(zip_close(za), 0);
}

} // namespace

// QtTest runs the private slots in the order they are declared. A slot ending in _data is no test
// itself: it supplies the rows for the slot of the same name. Tests that touch files each use a
// ScratchDir of their own.
class LivpTabTest : public QObject {
    Q_OBJECT

private slots:
    // Called once, before the first test.
    void initTestCase() { chenglan::testing::ensure_core_started(); }

    void settings_frame_and_defaults() {
        Fixture f;
        QCOMPARE(f.panel().btn_start->text(), QString("开始解包"));
        QCOMPARE(f.panel().btn_add_files->text(), QString("添加 .LIVP"));
        auto* box = f.tab->frame->findChild<QGroupBox*>();
        QVERIFY(box != nullptr);
        QStringList groups;
        for (QGroupBox* g : f.tab->frame->findChildren<QGroupBox*>()) {
            groups << g->title();
        }
        QVERIFY2(groups.contains("解包设置"), qPrintable(groups.join(",")));
        QStringList labels;
        // cores_note is left out because its text depends on the machine. The others are compared
        // as an ordered list, so adding, removing or reordering a label beside the cover entry
        // changes the result.
        for (QLabel* l : f.tab->cover_entry->parentWidget()->findChildren<QLabel*>()) {
            if (l != f.tab->cores_note) {
                labels << shown_label_text(l->text());
            }
        }
        QCOMPARE(labels, QStringList({"封面长边：", "像素，0 不缩放", "JPG质量：", "并发："}));

        // Beside the worker box, the machine's cores, only while the choice asks for more workers.
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        QCOMPARE(f.tab->cores_note->text(), QString("本机 %1 核").arg(cores));
        f.tab->worker_combo->setCurrentText("16");
        // With 8 cores the choice 16 asks for more than there are and the note shows; with 16 or
        // more it stays hidden. isHidden() is used because the host is never shown, and
        // isVisible() would be false for every child whatever the tab decided.
        QCOMPARE(f.tab->cores_note->isHidden(), cores >= 16);
        f.tab->worker_combo->setCurrentText("1");
        QVERIFY(f.tab->cores_note->isHidden());
        // Puts the first choice back, since the checks of the defaults below read the same box.
        f.tab->worker_combo->setCurrentText("自动推荐");

        QCOMPARE(f.tab->cover_check->text(), QString("同时导出封面 JPG"));
        QVERIFY(f.tab->cover_check->isChecked());
        QCOMPARE(f.tab->cover_entry->text(), QString("0"));
        QCOMPARE(f.tab->quality_entry->text(), QString("95"));
        QCOMPARE(f.tab->worker_combo->currentText(), QString("自动推荐"));
        QVERIFY(!f.tab->worker_combo->isEditable());
        QStringList choices;
        for (int i = 0; i < f.tab->worker_combo->count(); ++i) {
            choices << f.tab->worker_combo->itemText(i);
        }
        QCOMPARE(choices, QStringList({"自动推荐", "1", "2", "4", "6", "8", "12", "16"}));
        // Left to right in one line: check box, the cover side, its note, the quality, the worker box.
        QVERIFY(f.tab->cover_check->x() < f.tab->cover_entry->x());
        QVERIFY(f.tab->cover_entry->x() < f.tab->quality_entry->x());
        QVERIFY(f.tab->quality_entry->x() < f.tab->worker_combo->x());

        // "保留文件时间" on a line of its own, under the cover check box, off.
        QCOMPARE(f.tab->keep_dates_check->text(), QString("保留文件时间"));
        QVERIFY(!f.tab->keep_dates_check->isChecked());
        QVERIFY(f.tab->keep_dates_check->y() > f.tab->cover_check->y());

        // This copy is taken before the check box is clicked, and the remaining defaults are read
        // from it. The two clicks only affect fresh snapshots, and the second click returns the
        // box to off.
        UnpackSettings s = f.tab->snapshot_settings("/out");
        QVERIFY(!s.keep_dates);
        f.tab->keep_dates_check->click();
        QVERIFY(f.tab->snapshot_settings("/out").keep_dates);
        f.tab->keep_dates_check->click();
        QVERIFY(s.export_cover_jpg);
        QCOMPARE(s.cover_longer, 0);
        QCOMPARE(s.jpeg_quality, 95);
        // The automatic count is not a literal here: the expected number comes from a default
        // Workers, resolved the same way.
        QCOMPARE(s.workers, Workers{}.resolve());
    }

    // The worker box's entries as counts; a typed text that is no count gives the default.
    void worker_box_entries_are_read_as_counts() {
        QCOMPARE(WORKER_CHOICES.front(), std::string("自动推荐"));
        struct Case {
            const char* choice;
            std::optional<int> count;
        };
        // No value stands for the automatic choice, also with blanks around it, the full-width one
        // included. Numbers are held to 1 through 32, so "0" gives 1 and "64" gives 32. An empty
        // or non-numeric text falls back to DEFAULT_WORKERS, not to automatic.
        for (const Case& c : std::vector<Case>{{"自动推荐", std::nullopt},
                                               {" 自动推荐　", std::nullopt},
                                               {"1", 1},
                                               {"16", 16},
                                               {"0", 1},
                                               {"64", 32},
                                               {"", DEFAULT_WORKERS},
                                               {"abc", DEFAULT_WORKERS}}) {
            QCOMPARE(workers_of_choice(QString::fromUtf8(c.choice)).count, c.count);
        }
    }

    void entries_are_read_as_numbers_when_captured_data() {
        // The column names and types must match the QFETCH lines of the test exactly, or the fetch
        // fails at run time.
        QTest::addColumn<QString>("cover");
        QTest::addColumn<QString>("quality");
        QTest::addColumn<long long>("cover_longer");
        QTest::addColumn<int>("jpeg_quality");
        // Both entries differ from their defaults: 800.7 loses its fraction and gives 800, and a
        // quality of 0 is lifted to the lowest allowed value, 1.
        QTest::newRow("fraction truncated, quality raised to 1") << "800.7"
                                                                 << "0" << 800LL << 1;
        QTest::newRow("empty gives the default, quality lowered to 100") << ""
                                                                         << "150" << 0LL << 100;
        // The two fallbacks differ: -5 is a number and is clamped to 0, while "abc" is no number
        // and gives the default quality of 95, not a limit of the range.
        QTest::newRow("negative clamped to 0, text gives the default") << "-5"
                                                                       << "abc" << 0LL << 95;
        QTest::newRow("white space around a number") << " 1200 "
                                                     << " 80 " << 1200LL << 80;
    }

    void entries_are_read_as_numbers_when_captured() {
        QFETCH(QString, cover);
        QFETCH(QString, quality);
        QFETCH(long long, cover_longer);
        QFETCH(int, jpeg_quality);
        Fixture f;
        type_into(f.tab->cover_entry, cover);
        type_into(f.tab->quality_entry, quality);
        // The check box and the worker box are also moved off their defaults, so a snapshot that
        // ignored the widgets would not pass.
        f.tab->cover_check->setChecked(false);
        f.tab->worker_combo->setCurrentText("6");
        UnpackSettings s = f.tab->snapshot_settings("/some/out");
        // QCOMPARE wants the same type on both sides, and the column holds long long.
        QCOMPARE(static_cast<long long>(s.cover_longer), cover_longer);
        QCOMPARE(s.jpeg_quality, jpeg_quality);
        QVERIFY(!s.export_cover_jpg);
        QCOMPARE(s.workers, 6);
        // The output folder comes from the argument, not from the panel's own entry.
        QCOMPARE(s.out_dir, std::string("/some/out"));
    }

    void admission_and_default_output() {
        ScratchDir dir;
        std::string photos = dir.path() + "/相册";
        // One letter is enough content: a .livp file is admitted by its name, in any letter case,
        // without being opened as an archive. c.jpg must stay out, as it carries no video.
        for (const char* name : {"a.livp", "B.LIVP", "c.jpg", "sub/d.livp"}) {
            write_bytes(photos + "/" + name, "x");
        }
        write_bytes(dir.file("x.zip"), "x");
        write_bytes(dir.file("x.mov"), "x");
        write_bytes(dir.file("2023/e.livp"), "x");
        write_bytes(dir.file("2024/f.livp"), "x");

        Fixture f;
        QCOMPARE(add_now(f.panel(), {dir.path() + "/x.zip", dir.path() + "/x.mov"}), 0);
        QCOMPARE(f.panel().count_text(), QString("未添加文件"));
        // With an empty list there is no default output folder at all.
        QCOMPARE(f.panel().output_folder(), std::string());

        QCOMPARE(add_now(f.panel(), {photos + "/a.livp"}), 1);
        QCOMPARE(f.panel().output_folder(), photos + "/LIVP解包输出");
        f.panel().clear_list();
        QCOMPARE(f.panel().output_folder(), std::string());

        // Three of the four files count: the folder is searched with its subfolders and c.jpg is
        // passed over.
        QCOMPARE(add_now(f.panel(), {photos}), 3);
        std::vector<std::string> items = f.panel().task_items();
        std::sort(items.begin(), items.end());
        QCOMPARE(items,
                 (std::vector<std::string>{photos + "/B.LIVP", photos + "/a.livp", photos + "/sub/d.livp"}));
        QCOMPARE(f.panel().count_text(), QString("已添加 3 个 LIVP"));
        QCOMPARE(f.panel().model()->rowCount(), 3);
        // Adding the same folder again finds only files already listed, so nothing is added and
        // the list stays at three.
        QCOMPARE(add_now(f.panel(), {photos}), 0);
        QCOMPARE(f.panel().output_folder(), photos + "/LIVP解包输出"); // common folder of 相册 and 相册/sub

        f.panel().clear_list();
        // The files lie in 2023 and 2024, so the default output folder moves up to the parent they
        // share.
        QCOMPARE(add_now(f.panel(), {dir.path() + "/2023/e.livp", dir.path() + "/2024/f.livp"}), 2);
        QCOMPARE(f.panel().output_folder(), dir.path() + "/LIVP解包输出");

        // Typed by hand: replaced at the next change. Picked: kept, also when the list is emptied.
        type_into(f.panel().out_entry, "/typed/folder");
        // Row 1 is 2024/f.livp. With it gone only 2023/e.livp is left, and the default is worked
        // out anew from that folder, which replaces the typed text.
        select_rows(f.panel(), {1});
        f.panel().remove_selected();
        QCOMPARE(f.panel().output_folder(), dir.path() + "/2023/LIVP解包输出");
        // Stands in for the folder dialog, which would otherwise wait for a user.
        f.panel().choose_dir_dialog = [&](const QString&) {
            return QString::fromStdString(dir.path() + "/mine");
        };
        f.panel().pick_output_dir();
        f.panel().clear_list();
        QCOMPARE(f.panel().output_folder(), dir.path() + "/mine");
        QCOMPARE(add_now(f.panel(), {photos}), 3);
        QCOMPARE(f.panel().output_folder(), dir.path() + "/mine");
        // Files that were not admitted and repeated adds are passed over without a message.
        QVERIFY(f.messages.isEmpty());
    }

    void run_unpacks_archives_with_covers() {
        ScratchDir dir;
        std::string a = dir.file("in/a.livp");
        std::string b = dir.file("in/more/b.livp");
        // One wide and one tall still, in different colours: this shows that the cover limit
        // applies to the longer side either way round, and which cover came from which archive.
        // Both archives name their clip clip.mov, which forces a name clash in the shared MOV
        // folder.
        write_livp(a, "IMG_0001.JPG", 120, 60, {200, 30, 30}, "clip-a");
        write_livp(b, "IMG_0002.jpg", 50, 100, {30, 30, 200}, "clip-b");
        std::string out = dir.path() + "/out";

        Fixture f;
        QCOMPARE(add_now(f.panel(), {dir.path() + "/in"}), 2);
        QCOMPARE(f.panel().task_items().size(), std::size_t(2));
        f.panel().set_output_folder(out);
        type_into(f.tab->cover_entry, "40");
        type_into(f.tab->quality_entry, "90");
        f.tab->worker_combo->setCurrentText("2");
        QTest::mouseClick(f.panel().btn_start, Qt::LeftButton);
        // Running must already be true when the click returns; otherwise the wait below could end
        // before the work had begun.
        QVERIFY(f.panel().running());
        // The macro keeps processing events while it waits, so the window's thread can handle what
        // the workers report. A plain sleep would block that.
        QTRY_VERIFY_WITH_TIMEOUT(!f.panel().running(), 60000);

        QVERIFY2(f.panel().status_text() == "全部解包完成。", qPrintable(f.panel().log_contents()));
        QVERIFY2(f.messages.isEmpty(), qPrintable(f.messages.join("\n")));
        QCOMPARE(f.panel().model()->status_of(a), QString("已完成"));
        QCOMPARE(f.panel().model()->status_of(b), QString("已完成"));
        QString log = f.panel().log_contents();
        QVERIFY2(log.contains("完成：a.livp"), qPrintable(log));
        QVERIFY2(log.contains("完成：b.livp"), qPrintable(log));
        QCOMPARE(f.panel().controller()->progress(), 100.0);

        QCOMPARE(listed(out), (std::vector<std::string>{"Images", "MOV"}));
        std::vector<std::string> movs = listed(out + "/MOV");
        QCOMPARE(movs.size(), std::size_t(2)); // the two clips, same member name: one got a free name
        std::vector<std::string> clips;
        // With two workers it is not fixed which clip is written first and keeps its name, so the
        // contents are compared after sorting and not tied to file names.
        for (const std::string& m : movs) {
            clips.push_back(read_bytes(out + "/MOV/" + m));
        }
        std::sort(clips.begin(), clips.end());
        QCOMPARE(clips, (std::vector<std::string>{"clip-a", "clip-b"}));
        // Stills keep their member name with its letter case, while covers are named after the
        // archive.
        QCOMPARE(listed(out + "/Images"),
                 (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.jpg", "a_cover.jpg", "b_cover.jpg"}));

        // Covers: the longer side limited to 40, the colour kept, quality as typed.
        vips::VImage ca = vips::VImage::new_from_file((out + "/Images/a_cover.jpg").c_str());
        // 120 × 60 scaled by 40/120 gives 40 × 20; below, 50 × 100 scaled by 40/100 gives 20 × 40.
        QCOMPARE(ca.width(), 40);
        QCOMPARE(ca.height(), 20);
        // Band 0 is red, written as 200. JPEG is lossy, so the check leaves a margin; band 2,
        // blue, is tested likewise for the other cover.
        QVERIFY(ca.getpoint(20, 10)[0] > 160);
        vips::VImage cb = vips::VImage::new_from_file((out + "/Images/b_cover.jpg").c_str());
        QCOMPARE(cb.width(), 20);
        QCOMPARE(cb.height(), 40);
        QVERIFY(cb.getpoint(10, 20)[2] > 160);
        QVERIFY(!exists_entry(out + "/livp_errors.txt"));
        // The archives themselves stay where they were.
        QVERIFY(exists_entry(a));
        QVERIFY(exists_entry(b));
    }

    // A photo joins the list only when it carries a video; it then unpacks beside the archives.
    void motion_photos_are_admitted_by_their_content() {
        ScratchDir dir;
        std::string jpeg = encoded(".jpg");
        const std::string video = chenglan::testing::minimal_mp4("frames");
        const std::string motion = dir.file("phone/PXL_0001.MP.jpg");
        // The metadata states the length of the video and the video follows the JPEG data at the
        // very end, so the size given must be that of the bytes appended.
        write_bytes(motion,
                    chenglan::testing::with_xmp(jpeg, chenglan::testing::motion_photo_xmp(video.size())) +
                        video);
        // The same JPEG without metadata or video, so the extension alone cannot be what admits
        // the photo.
        write_bytes(dir.file("phone/plain.jpg"), jpeg);
        write_bytes(dir.file("phone/notes.txt"), "x");
        write_livp(dir.file("phone/trip.livp"), "IMG_0001.JPG", 20, 10, {200, 30, 30}, "clip");

        Fixture f;
        QCOMPARE(add_now(f.panel(), {dir.path() + "/phone/plain.jpg"}), 0);
        // Only the motion photo and the archive join; plain.jpg is refused inside a folder just as
        // it was on its own.
        QCOMPARE(add_now(f.panel(), {dir.path() + "/phone"}), 2);
        std::vector<std::string> items = f.panel().task_items();
        std::sort(items.begin(), items.end());
        QCOMPARE(items, (std::vector<std::string>{motion, dir.path() + "/phone/trip.livp"}));
        QCOMPARE(f.panel().count_text(), QString("已添加 2 个 LIVP"));

        const std::string out = dir.path() + "/out";
        f.panel().set_output_folder(out);
        QTest::mouseClick(f.panel().btn_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!f.panel().running(), 60000);
        QVERIFY2(f.panel().status_text() == "全部解包完成。", qPrintable(f.panel().log_contents()));
        QVERIFY2(f.panel().log_contents().contains("完成：PXL_0001.MP.jpg"),
                 qPrintable(f.panel().log_contents()));
        // Only the last extension is replaced, so PXL_0001.MP.jpg gives PXL_0001.MP.mp4. The
        // archive's clip keeps its member name.
        QCOMPARE(listed(out + "/MOV"), (std::vector<std::string>{"PXL_0001.MP.mp4", "clip.mov"}));
        // The video must come out byte for byte, so a cut at the wrong offset would show.
        QCOMPARE(read_bytes(out + "/MOV/PXL_0001.MP.mp4"), video);
        // The cover box was left checked, so the photo gets a cover beside its still, just as the
        // archive does.
        QCOMPARE(listed(out + "/Images"),
                 (std::vector<std::string>{"IMG_0001.JPG", "PXL_0001.MP.jpg", "PXL_0001.MP_cover.jpg",
                                           "trip_cover.jpg"}));
    }
};

// Supplies main() with a QApplication, which the widgets need. The .moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(LivpTabTest)
#include "livp_tab_test.moc"
