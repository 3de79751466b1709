// The converter page driven through its real widgets, offscreen: defaults, the options area per format,
// settings that survive rebuilds, the default output folder, and a run from Start to the files on disk.
#include <vips/vips8> // before Qt: GLib's headers use the word "signals"

#include "app/converter_tab.h"
#include "app/preview_dialog.h"
#include "app/task_panel.h"
#include "app/widgets.h"
#include "base/fs_utils.h"
#include "base/numbers.h"
#include "convert/conversion_run.h"
#include "convert/format_table.h"
#include "convert/formats.h"
#include "convert/general_options.h"
#include "convert/planning.h"
#include "convert/resize_rule.h"
#include "imaging/capabilities.h"
#include "panel_helpers.h"
#include "support/test_support.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

using namespace chenglan;
using chenglan::testing::add_now;
using chenglan::testing::read_bytes;
using chenglan::testing::ScratchDir;
using chenglan::testing::select_rows;
using chenglan::testing::write_bytes;

namespace {

// One message box as the panel's hook receives it. The tests look at the collected list to show
// that a flow ended without any box.
struct Message {
    QMessageBox::Icon kind;
    QString title, text;
};

// The tab built into a host widget, with message boxes recorded instead of shown.
struct Fixture {
    // Declared before tab because members are destroyed in reverse order: the tab goes while its
    // host widget still exists.
    QWidget host;
    std::unique_ptr<ImageConverterTab> tab;
    std::vector<Message> messages;

    // The hook captures this and writes into messages, so it is valid as long as the fixture keeps
    // its address. The QWidget member, which can be neither copied nor moved, pins it there.
    Fixture() {
        tab = std::make_unique<ImageConverterTab>(&host);
        tab->panel->message_hook = [this](QMessageBox::Icon kind, const QString& title, const QString& text) {
            messages.push_back({kind, title, text});
        };
    }
    TaskPanel& panel() { return *tab->panel; }
    // Picks by the visible label, as a user would. A read-only combo box ignores a text that is
    // not in its list, so the comparison catches a format that is not offered. QCOMPARE returns
    // from this helper alone: the failure is recorded, but the calling test goes on.
    void choose_format(std::string_view key) {
        tab->format_combo->setCurrentText(QString::fromStdString(display_format_label(key)));
        QCOMPARE(tab->get_format(), std::string(key));
    }
};

QStringList combo_items(const QComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) {
        items << combo->itemText(i);
    }
    return items;
}

// What the options area shows, left to right, row after row: labels as their text, check boxes as
// "[x] text" or "[ ] text", entries as "[value]", combo boxes as "{value|item,item…}" ("{*…" if editable).
QStringList options_shown(const ImageConverterTab& tab) {
    // The order comes from the child lists, which findChildren follows, so it is the order in
    // which the widgets were added and not a measurement of their positions.
    QStringList shown;
    auto describe = [&shown](QWidget* w) {
        if (auto* check = qobject_cast<QCheckBox*>(w)) {
            shown << QString(check->isChecked() ? "[x] " : "[ ] ") + check->text();
        } else if (auto* entry = qobject_cast<QLineEdit*>(w)) {
            shown << "[" + entry->text() + "]";
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            shown << QString("{") + (combo->isEditable() ? "*" : "") + combo->currentText() + "|" +
                         combo_items(combo).join(",") + "}";
        } else if (auto* label = qobject_cast<QLabel*>(w)) {
            shown << shown_label_text(label->text());
        }
    };
    // Goes down exactly three levels: the group's content widget, its rows, and the controls of a
    // row. Direct children are asked for at each level, so the line edit inside an editable combo
    // box is not listed a second time as an entry.
    for (QWidget* content : tab.fmt_specific->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        for (QWidget* row : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // A label placed straight into the content is a row by itself, such as a format's
            // closing hint; it has no controls below it to visit.
            if (qobject_cast<QLabel*>(row)) {
                describe(row);
                continue;
            }
            for (QWidget* control : row->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                describe(control);
            }
        }
    }
    return shown;
}

// Returns the first descendant of type W whose text equals the given one exactly, or null. The
// type is part of the search, so a label and a check box with equal text are not mixed up.
template <typename W> W* find_by_text(QWidget* root, const QString& text) {
    for (W* w : root->findChildren<W*>()) {
        QString shown;
        // The branch has to be chosen at compile time: QGroupBox has title() and no text(), while
        // labels and check boxes have it the other way round, so a plain if would not compile.
        if constexpr (std::is_same_v<W, QGroupBox>) {
            shown = w->title();
        } else {
            shown = w->text();
        }
        if (shown == text) {
            return w;
        }
    }
    return nullptr;
}

// The index-th line edit of the options area, counted from 0, or null past the end. An editable
// combo box owns a line edit too; it is left out by its parent, so index 0 is the quality entry
// for JPG and WEBP.
QLineEdit* option_entry(const ImageConverterTab& tab, int index = 0) {
    QList<QLineEdit*> entries;
    for (QLineEdit* e : tab.fmt_specific->findChildren<QLineEdit*>()) {
        if (qobject_cast<QComboBox*>(e->parentWidget()) == nullptr) {
            entries << e;
        }
    }
    return index < entries.size() ? entries[index] : nullptr;
}

// Replaces the content through key events, so the entry emits the signals of real typing, which
// setText would not all do. With an empty text the Delete key alone acts and the entry ends up
// empty.
void type_into(QLineEdit* entry, const QString& text) {
    entry->selectAll();
    QTest::keyClick(entry, Qt::Key_Delete);
    QTest::keyClicks(entry, text);
}

// The number of values sets the number of bands: {0, 0, 200} gives three, {255, 0, 0, 255} four
// with the last as alpha. Adding to the black image yields floats, so the result is cast back to 8
// bits, and the copy marks it as sRGB.
vips::VImage solid(int width, int height, std::vector<double> value) {
    vips::VImage img = (vips::VImage::black(width, height) + value).cast(VIPS_FORMAT_UCHAR);
    return img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Random access lets a test read pixels in any order with getpoint; sequential access would allow
// one pass from top to bottom.
vips::VImage load(const std::string& path) {
    return vips::VImage::new_from_file(path.c_str(),
                                       vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM));
}

// Every format of the table offered while it lives, whatever codecs this machine has: for what the window
// shows and captures, which no encoder takes part in.
struct EveryFormatOffered {
    // Initialised before the constructor body runs, so it holds the flags as they were before the
    // change. An instance is declared ahead of the Fixture, so that the tab is built with every
    // writer present and is gone again before the flags return.
    CapabilityFlags saved = capability_flags();
    EveryFormatOffered() {
        CapabilityFlags all = saved;
        for (const FormatSpec& format : format_table()) {
            all.set_writable(format.key, true);
        }
        set_capability_flags(all);
    }
    // Restoring in the destructor also covers a QCOMPARE that leaves the test early; the flags are
    // shared by the whole process and would otherwise reach the tests after it.
    ~EveryFormatOffered() { set_capability_flags(saved); }
    // A copy would put the saved flags back a second time, at the end of its own life.
    EveryFormatOffered(const EveryFormatOffered&) = delete;
    EveryFormatOffered& operator=(const EveryFormatOffered&) = delete;
};

QString jpg_label() {
    return QString::fromStdString(display_format_label("jpg"));
}

} // namespace

// The tests share no widgets: each builds its own Fixture, and those that touch files use a
// ScratchDir, so settings and list rows do not carry over. The capability flags are the state they
// do share, which is why a test that changes them also puts them back.
class ConverterTabTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls a slot of this name once, before the first test function.
    void initTestCase() { chenglan::testing::ensure_core_started(); }

    void defaults_at_start() {
        Fixture f;
        QCOMPARE(f.tab->frame, static_cast<QWidget*>(f.tab->panel.data()));
        QCOMPARE(f.panel().btn_start->text(), QString("开始转换"));
        QVERIFY(find_by_text<QGroupBox>(f.tab->frame, "转换设置") != nullptr);
        QVERIFY(find_by_text<QGroupBox>(f.tab->frame, "通用选项") != nullptr);
        QCOMPARE(f.tab->fmt_specific->title(), QString("当前格式参数"));
        QCOMPARE(f.tab->format_combo->objectName(), QString("format_combo"));

        QCOMPARE(f.tab->format_combo->currentText(), jpg_label());
        QVERIFY(!f.tab->format_combo->isEditable());
        QStringList labels;
        // The expected labels are asked for at run time and not spelled out, because the formats
        // on offer depend on which writers this machine has.
        for (const std::string& l : available_format_labels()) {
            labels << QString::fromStdString(l);
        }
        QCOMPARE(combo_items(f.tab->format_combo), labels);
        QCOMPARE(f.tab->get_format(), std::string("jpg"));

        QCOMPARE(f.tab->worker_combo->currentText(), QString("自动推荐"));
        QVERIFY(!f.tab->worker_combo->isEditable());
        QCOMPARE(combo_items(f.tab->worker_combo),
                 QStringList({"自动推荐", "1", "2", "4", "6", "8", "12", "16"}));

        QCOMPARE(f.tab->resize_entry->text(), QString("0"));
        QVERIFY(find_by_text<QLabel>(f.tab->frame, "长边限制：") != nullptr);
        QVERIFY(find_by_text<QLabel>(f.tab->frame, "像素，0 表示不缩放") != nullptr);
        QVERIFY(!find_by_text<QCheckBox>(f.tab->frame, "保留子目录结构")->isChecked());
        QVERIFY(find_by_text<QCheckBox>(f.tab->frame, "保留元数据")->isChecked());
        QVERIFY(find_by_text<QCheckBox>(f.tab->frame, "透明转白底")->isChecked());
        QCheckBox* keep_dates = find_by_text<QCheckBox>(f.tab->frame, "保留文件时间");
        QVERIFY(keep_dates != nullptr && !keep_dates->isChecked());
        // The fourth of "通用选项", under the other three.
        QCOMPARE(keep_dates->parentWidget(),
                 find_by_text<QCheckBox>(f.tab->frame, "透明转白底")->parentWidget());
        QCOMPARE(keep_dates->parentWidget(), find_by_text<QGroupBox>(f.tab->frame, "通用选项"));

        // The comparison covers hint labels as well as controls, so rewording a hint or reordering
        // a row fails here and in the per-format table below.
        QCOMPARE(options_shown(*f.tab), QStringList({"JPEG质量：", "[95]", "数值越高越清晰，体积也更大",
                                                     "[x] 渐进式JPG", "不超过：", "[0]", "KB，0 表示不限"}));
        // With nothing in the list there is no place to derive a folder from, so the proposal is
        // empty.
        QCOMPARE(f.panel().output_folder(), std::string());
    }

    // Qt Test runs this before options_area_per_format and then calls that test once per row added
    // here.
    void options_area_per_format_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("shown");
        const QString tiff_items = "体积较小（Deflate，推荐）,兼容压缩（LZW）,不压缩（体积较大）";
        // One entry per format, matched to format_table() by position alone. A format added to or
        // moved in the table needs the same change here.
        const QStringList rows[] = {
            {"JPEG质量：", "[95]", "数值越高越清晰，体积也更大", "[x] 渐进式JPG", "不超过：", "[0]",
             "KB，0 表示不限"},
            {"当前格式使用默认保存参数。"},
            {"WEBP质量：", "[90]", "[ ] 无损WEBP", "不超过：", "[0]", "KB，0 表示不限"},
            {"TIFF压缩：", "{体积较小（Deflate，推荐）|" + tiff_items + "}"},
            {"BMP 兼容性强但体积较大；透明区域会按白底处理。"},
            {"颜色数：", "[256]", "仅导出第一帧", "[x] 启用抖动"},
            {"ICO尺寸：", "{*16,32,48,256|16x16,32x32,48x48,64x64,128x128,256x256,16,32,48,256}",
             "补正方形：", "{透明留边(居中)|不补正方形,透明留边(居中),白底留边(居中)}",
             "推荐输出多尺寸 ICO，兼容桌面图标。"},
            {"每张图片输出为一个单页 PDF；透明区域会按白底处理。"},
            {"AVIF质量：", "[85]", "[ ] 无损AVIF", "不超过：", "[0]", "KB，0 表示不限"},
            {"不超过：", "[0]", "KB，0 表示不限", "HEIC/HEIF 会按质量 90 输出，适合苹果设备场景。"},
            {"不超过：", "[0]", "KB，0 表示不限", "HEIC/HEIF 会按质量 90 输出，适合苹果设备场景。"},
            {"JXL质量：", "[90]", "[ ] 无损JXL", "编码强度：", "[7]", "越高越小，越慢", "不超过：", "[0]",
             "KB，0 表示不限"},
        };
        const std::span<const FormatSpec> table = format_table();
        // Checked before the loop, since a table longer than the array would make rows[i] read
        // past its end. It also makes a newly added format fail until its expected area is written
        // down.
        QCOMPARE(table.size(), std::size(rows));
        for (std::size_t i = 0; i < table.size(); ++i) {
            // The key is converted with its explicit length, because a string view does not
            // promise a terminating NUL.
            QString key = QString::fromUtf8(table[i].key.data(), static_cast<qsizetype>(table[i].key.size()));
            QTest::newRow(qPrintable(key)) << key << rows[i];
        }
    }

    // Every format of the catalogue is offered here (all writers present), and the area is rebuilt for each.
    void options_area_per_format() {
        QFETCH(QString, key);
        QFETCH(QStringList, shown);
        CapabilityFlags saved = capability_flags();
        CapabilityFlags all = saved;
        for (const FormatSpec& format : format_table()) {
            all.set_writable(format.key, true);
        }
        // Has to come before the tab is built: the count below expects the format box to list
        // every entry of the table.
        set_capability_flags(all);
        {
            // The inner block destroys the tab while all writers are still reported as present;
            // the flags go back after it.
            Fixture f;
            QCOMPARE(f.tab->format_combo->count(), static_cast<int>(format_table().size()));
            // The tab starts on JPG, so the row for jpg goes jpg, gif, jpg and is rebuilt twice.
            // For the gif row this first call makes the switch and the second one changes nothing.
            f.choose_format("gif"); // from another format, so the area really is rebuilt
            f.choose_format(key.toStdString());
            QCOMPARE(options_shown(*f.tab), shown);
            // Only the current format's controls exist: nothing of the previous one is left behind.
            QCOMPARE(f.tab->fmt_specific->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size(), 1);
        }
        set_capability_flags(saved);
    }

    // With the writer gone the area says so instead of offering options it cannot honour.
    void missing_writers_replace_the_options_with_a_note() {
        // Works in two steps: the tab is built while the three formats are writable, so its format
        // box lists them, and then the writers are withdrawn. The other way round they could not
        // be chosen at all.
        CapabilityFlags saved = capability_flags();
        CapabilityFlags all = saved;
        for (const char* key : {"avif", "heic", "heif"}) {
            all.set_writable(key, true);
        }
        set_capability_flags(all);
        Fixture f;
        CapabilityFlags none = all;
        for (const char* key : {"avif", "heic", "heif"}) {
            none.set_writable(key, false);
        }
        // Changed after the tab exists. The box keeps its entries, and the options area is
        // expected to follow the flags as they stand when the format is chosen.
        set_capability_flags(none);
        f.choose_format("avif");
        QStringList shown = options_shown(*f.tab);
        // A single item means that no entry, check box or further hint remains beside the note.
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].contains("AVIF") && shown[0].contains("WEBP") && shown[0].contains("JPG"),
                 qPrintable(shown[0]));
        f.choose_format("heic");
        shown = options_shown(*f.tab);
        QCOMPARE(shown.size(), 1);
        // The usual HEIC hint also contains "HEIF", so the contains check alone could not tell the
        // note from it; hence the second condition.
        QVERIFY2(shown[0].contains("HEIF") && shown[0] != "HEIC/HEIF 会按质量 90 输出，适合苹果设备场景。",
                 qPrintable(shown[0]));
        set_capability_flags(saved);
    }

    void settings_survive_rebuilds_of_the_options_area() {
        // Must stand before the Fixture, as the formats visited below are looked up in the box the
        // tab was built with.
        const EveryFormatOffered offered;
        Fixture f;
        // Index 0 is the quality entry, so the JPG quality goes from 95 to 80; the size limit
        // further down the area is left at 0.
        type_into(option_entry(*f.tab), "80");
        find_by_text<QCheckBox>(f.tab->fmt_specific, "渐进式JPG")->setChecked(false);
        f.choose_format("webp");
        QCOMPARE(options_shown(*f.tab),
                 QStringList({"WEBP质量：", "[90]", "[ ] 无损WEBP", "不超过：", "[0]", "KB，0 表示不限"}));
        // The entry is looked up again after each switch, because the controls of the previous
        // format are gone once the area is rebuilt.
        type_into(option_entry(*f.tab), "70");
        find_by_text<QCheckBox>(f.tab->fmt_specific, "无损WEBP")->setChecked(true);
        f.choose_format("jpg");
        QCOMPARE(options_shown(*f.tab), QStringList({"JPEG质量：", "[80]", "数值越高越清晰，体积也更大",
                                                     "[ ] 渐进式JPG", "不超过：", "[0]", "KB，0 表示不限"}));
        f.choose_format("webp");
        QCOMPARE(options_shown(*f.tab),
                 QStringList({"WEBP质量：", "[70]", "[x] 无损WEBP", "不超过：", "[0]", "KB，0 表示不限"}));

        f.choose_format("tiff");
        f.tab->fmt_specific->findChild<QComboBox*>()->setCurrentText("兼容压缩（LZW）");
        // PNG has no options at all, so the TIFF choice has to be held outside the widgets to come
        // back on the return.
        f.choose_format("png");
        f.choose_format("tiff");
        QCOMPARE(f.tab->fmt_specific->findChild<QComboBox*>()->currentText(), QString("兼容压缩（LZW）"));

        // What a run reads is what the controls show, the hidden ones included.
        type_into(f.tab->resize_entry, "800.7");
        // The snapshot is taken without starting a run, so "/out" is just a value passed through
        // and nothing is written there.
        ConversionSettings s = f.tab->snapshot_settings("/out");
        QCOMPARE(s.fmt, std::string("tiff"));
        // The settings carry the stored value of a choice and not its label: the LZW text in the
        // box is read as "tiff_lzw".
        QCOMPARE(s.options.choice("compression"), std::string("tiff_lzw"));
        f.choose_format("jpg");
        s = f.tab->snapshot_settings("/out");
        // JPG and WEBP both use the option name "quality", yet give 80 here and 70 below: values
        // are kept per format and not per option name.
        QCOMPARE(s.options.integer("quality"), 80);
        QVERIFY(!s.options.boolean("progressive"));
        f.choose_format("webp");
        s = f.tab->snapshot_settings("/out");
        QCOMPARE(s.options.integer("quality"), 70);
        QVERIFY(s.options.boolean("lossless"));
        // The entry still holds "800.7"; the fraction is dropped and not rounded up, giving 800.
        QCOMPARE(s.resize_longer, 800LL);

        // The size limit is read in KB from its entry, the last of the area.
        f.choose_format("heic");
        type_into(f.tab->fmt_specific->findChildren<QLineEdit*>().last(), "200");
        QCOMPARE(f.tab->snapshot_settings("/out").options.integer("max_kb"), 200);
    }

    void ico_boxes_keep_typed_sizes_and_take_typing_after_a_click() {
        // This test uses the flags of the machine, and choose_format could not select ICO when the
        // box does not list it, so it is skipped there.
        if (!capability_flags().can_write("ico")) {
            QSKIP("no ICO writer, so the format box does not offer ICO");
        }
        Fixture f;
        f.host.resize(900, 700);
        f.host.show();
        // The clicks and list popups further down need a window that is really on screen, even if
        // that screen is the offscreen platform's.
        QVERIFY(QTest::qWaitForWindowExposed(&f.host));
        f.choose_format("ico");
        QList<QComboBox*> boxes = f.tab->fmt_specific->findChildren<QComboBox*>();
        // The order matters below: the first box is the editable one for the sizes, the second the
        // read-only one for filling up to a square.
        QCOMPARE(boxes.size(), 2);
        QComboBox* sizes = boxes[0];
        QVERIFY(sizes->isEditable());
        type_into(sizes->lineEdit(), "32,64");
        boxes[1]->setCurrentText("白底留边(居中)");
        // Leaving ICO and returning replaces both combo boxes, so sizes and boxes from above must
        // not be used after this; they are fetched anew below.
        f.choose_format("png");
        f.choose_format("ico");
        QCOMPARE(f.tab->controls.text("ico", "sizes"), std::string("32,64"));
        // Of the five items shown for ICO, index 1 is the sizes box and index 3 the square-fill
        // box; 0 and 2 are their labels and 4 is the hint. The typed "32,64" is the current text
        // without having joined the list of suggestions.
        QCOMPARE(options_shown(*f.tab)[1],
                 QString("{*32,64|16x16,32x32,48x48,64x64,128x128,256x256,16,32,48,256}"));
        QCOMPARE(options_shown(*f.tab)[3],
                 QString("{白底留边(居中)|不补正方形,透明留边(居中),白底留边(居中)}"));

        // A click on the sizes box's text leaves its list closed and the typing goes into the entry, as
        // typed: "16,32,48" is not completed to the suggestion "16,32,48,256".
        sizes = f.tab->fmt_specific->findChildren<QComboBox*>()[0];
        // Key events below go to the application's focus widget, and there is one only while a
        // window is active.
        QApplication::setActiveWindow(&f.host);
        QVERIFY(QTest::qWaitForWindowActive(&f.host));
        QTest::mouseClick(sizes->lineEdit(), Qt::LeftButton);
        // Lets queued events run first, so that a list opened with a delay would be seen by the
        // check.
        QCoreApplication::processEvents();
        QVERIFY(!sizes->view()->isVisible());
        // The keys go to whatever holds the focus and not to the known line edit; this is what
        // proves that the click put the focus there. Ctrl+A selects the old sizes so that the
        // typing replaces them.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(QApplication::focusWidget(), "16,32,48");
        QCOMPARE(sizes->currentText(), QString("16,32,48"));
        QCOMPARE(f.tab->controls.text("ico", "sizes"), std::string("16,32,48"));
        QVERIFY(!sizes->view()->isVisible());

        // The square-fill box is read-only: a click anywhere on it opens its list.
        QComboBox* square = f.tab->fmt_specific->findChildren<QComboBox*>()[1];
        // Aims 8 pixels from the left edge at half height, on the text and away from the arrow.
        QTest::mouseClick(square, Qt::LeftButton, {}, QPoint(8, square->height() / 2));
        QTRY_VERIFY(square->view()->isVisible());
        // Closed by hand so that no popup is open when the fixture is torn down.
        square->hidePopup();
    }

    void default_output_follows_list_and_format() {
        ScratchDir dir;
        std::string x = dir.file("a/x.jpg");
        // One byte is enough for content: no conversion is started in this test, and the folder is
        // derived from paths alone.
        write_bytes(x, "x");
        std::string photos = dir.path() + "/Photos";
        std::string b = dir.path() + "/b";
        std::filesystem::create_directories(fs_path(photos));
        std::filesystem::create_directories(fs_path(b));

        Fixture f;
        f.choose_format("png");
        QCOMPARE(add_now(f.panel(), {x}), 1);
        // For a single file the proposal lies in the file's own folder, with the format key as
        // suffix.
        QCOMPARE(f.panel().output_folder(), dir.path() + "/a/转换输出_png");
        f.choose_format("webp");
        QCOMPARE(f.panel().output_folder(), dir.path() + "/a/转换输出_webp");

        f.panel().clear_list();
        QCOMPARE(f.panel().output_folder(), std::string());
        f.choose_format("jpg");
        QCOMPARE(add_now(f.panel(), {photos}), 1);
        QCOMPARE(f.panel().output_folder(), dir.path() + "/Photos_转换输出_jpg"); // beside it, not inside

        QCOMPARE(add_now(f.panel(), {x}), 1);
        // The list now has Photos, which lies in the scratch folder, and x.jpg, which lies in its
        // subfolder a. The nearest folder above both is the scratch folder, and the proposal goes
        // there without the name prefix.
        QCOMPARE(f.panel().output_folder(), dir.path() + "/转换输出_jpg");
        f.panel().clear_list();
        QCOMPARE(add_now(f.panel(), {x, b}), 2);
        // The same rule for a file in a and the folder b beside it: they too meet in the scratch
        // folder.
        QCOMPARE(f.panel().output_folder(), dir.path() + "/转换输出_jpg");

        // A folder typed by hand is only a proposal: the next change of the list or the format replaces it.
        type_into(f.panel().out_entry, "/somewhere/typed");
        QCOMPARE(add_now(f.panel(), {photos}), 1);
        QCOMPARE(f.panel().output_folder(), dir.path() + "/转换输出_jpg");
        type_into(f.panel().out_entry, "/somewhere/typed");
        f.choose_format("png");
        QCOMPARE(f.panel().output_folder(), dir.path() + "/转换输出_png");

        // A folder the user picked stays through every later change.
        std::string picked = dir.path() + "/picked";
        // Takes the place of the folder dialog, which would block the test, and answers with the
        // prepared path.
        f.panel().choose_dir_dialog = [&](const QString&) { return QString::fromStdString(picked); };
        f.panel().pick_output_dir();
        QCOMPARE(f.panel().output_folder(), picked);
        // Adding a while x.jpg from inside it is already listed still counts as a new item: a
        // folder is no duplicate of a file it contains.
        QCOMPARE(add_now(f.panel(), {dir.path() + "/a"}), 1);
        // From here each kind of change that moved the proposal earlier is made once more, now
        // with a picked folder: adding, removing a row, a new format and clearing.
        select_rows(f.panel(), {0});
        f.panel().remove_selected();
        f.choose_format("webp");
        f.panel().clear_list();
        // The same clearing emptied the field earlier in this test, when the folder was merely
        // proposed.
        QCOMPARE(f.panel().output_folder(), picked);
        QCOMPARE(add_now(f.panel(), {x}), 1);
        QCOMPARE(f.panel().output_folder(), picked);
        QVERIFY(f.messages.empty());
    }

    // Opening a pipe for reading blocks until somebody writes to it, and here nobody ever does.
    // The pipe is offered in both ways, by itself and inside the added folder.
    void a_named_pipe_neither_hangs_the_run_nor_counts() {
        ScratchDir dir;
        solid(12, 8, {0, 0, 200}).write_to_file(dir.file("in/a.png").c_str());
        const std::string pipe = dir.path() + "/in/p.png";
        QCOMPARE(mkfifo(pipe.c_str(), 0600), 0);
        Fixture f;
        QCOMPARE(add_now(f.panel(), {dir.path() + "/in", pipe}), 1);
        QCOMPARE(f.panel().task_items().size(), std::size_t{1}); // the pipe itself is not admitted
        f.panel().set_output_folder(dir.path() + "/out");
        QTest::mouseClick(f.panel().btn_start, Qt::LeftButton);
        // The limit turns a hang into a failed check instead of a test program that never ends.
        QTRY_VERIFY_WITH_TIMEOUT(!f.panel().running(), 60000);
        // This wording is the one for a run without errors, so the pipe found in the folder was
        // passed over and not counted as a failure.
        QVERIFY(f.panel().status_text().startsWith("全部转换完成。共 "));
        QVERIFY2(!f.panel().log_contents().contains("p.png"), qPrintable(f.panel().log_contents()));
        QVERIFY(std::filesystem::exists(dir.path() + "/out/a.jpg"));
    }

    // A full-width space (one keystroke with a Chinese input method) or a no-break space after the folder
    // is not part of it: outputs, the error report and "打开输出目录" all use the folder without them.
    void blanks_after_the_output_folder_are_not_part_of_it() {
        ScratchDir dir;
        solid(12, 8, {0, 0, 200}).write_to_file(dir.file("in/a.png").c_str());
        write_bytes(dir.file("in/bad.png"), "not a picture");
        for (const char* blanks : {"\u3000", "\u00a0", " \u3000\u00a0\t"}) {
            // The UTF-8 length of the blanks names the folder: 3 bytes for the full-width space, 2
            // for the no-break space and 7 for the mix, giving out3, out2 and out7. Each pass thus
            // starts with a folder of its own.
            const std::string out = dir.path() + "/out" + std::to_string(std::strlen(blanks));
            Fixture f;
            QCOMPARE(add_now(f.panel(), {dir.path() + "/in"}), 1);
            f.panel().out_entry->setText(QString::fromStdString(out + blanks));
            std::vector<std::string> opened;
            // Records the folder instead of opening a file manager; the hook for the report below
            // does the same with its URL.
            f.panel().folder_opener = [&](const std::string& folder) {
                opened.push_back(folder);
                return true;
            };
            std::vector<QUrl> reports;
            f.panel().url_opener = [&](const QUrl& url) {
                reports.push_back(url);
                return true;
            };
            QTest::mouseClick(f.panel().btn_start, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!f.panel().running(), 60000);
            // The one error is bad.png. It is there on purpose, because the report and its button
            // need a failure.
            QVERIFY2(f.panel().status_text().startsWith("完成，有 1 个错误。"),
                     qPrintable(f.panel().status_text()));
            std::vector<std::string> made;
            for (const auto& entry : std::filesystem::directory_iterator(fs_path(out))) {
                made.push_back(utf8_path(entry.path().filename()));
            }
            // A directory iterator gives entries in no particular order, so the names are sorted
            // before they are compared.
            std::sort(made.begin(), made.end());
            QCOMPARE(made, (std::vector<std::string>{"a.jpg", "convert_errors.txt"}));
            // The path with its blanks would be a different, valid folder name, so its absence is
            // checked separately.
            QVERIFY(!std::filesystem::exists(fs_path(out + blanks)));
            QTest::mouseClick(f.panel().btn_open, Qt::LeftButton);
            QCOMPARE(opened, std::vector<std::string>{out});
            QTest::mouseClick(f.panel().btn_report, Qt::LeftButton);
            QCOMPARE(reports.size(), std::size_t{1});
            QCOMPARE(reports[0].toLocalFile(), QString::fromStdString(out + "/convert_errors.txt"));
        }
    }

    // Ticked, each output carries its input's modification time; left off, the time it was written.
    void keep_dates_box_gives_outputs_their_inputs_time() {
        ScratchDir dir;
        solid(8, 8, {10, 20, 30}).write_to_file(dir.file("in/a.png").c_str());
        // Access and modification time, in that order. The 5000 nanoseconds are there so that a
        // copy which keeps whole seconds alone would not pass as equal.
        const struct timespec times[2] = {{981173106, 5000}, {981173106, 5000}};
        QCOMPARE(utimensat(AT_FDCWD, dir.file("in/a.png").c_str(), times, 0), 0);
        for (bool keep : {true, false}) {
            Fixture f;
            QCOMPARE(add_now(f.panel(), {dir.path() + "/in"}), 1);
            // A folder per pass, so the second run does not meet the a.jpg of the first.
            const std::string out = dir.path() + (keep ? "/kept" : "/plain");
            f.panel().set_output_folder(out);
            if (keep) {
                // The box starts unticked, as defaults_at_start checks, so one click turns it on.
                find_by_text<QCheckBox>(f.tab->frame, "保留文件时间")->click();
            }
            QTest::mouseClick(f.panel().btn_start, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!f.panel().running(), 60000);
            QVERIFY(f.panel().status_text().startsWith("全部转换完成。共 "));
            std::optional<FileTime> written = modification_time(out + "/a.jpg");
            QVERIFY(written.has_value());
            // Compares the outcome of the comparison with keep: the times must be equal when the
            // box is ticked and must differ when it is not, so an output that carried the time
            // regardless would fail the second pass.
            QCOMPARE(*written == (FileTime{981173106, 5000}), keep);
        }
    }

    void run_converts_a_folder_tree_from_start_to_finish() {
        ScratchDir dir;
        // a.png: left half transparent, right half red; b.jpg in a subfolder, wider than the limit.
        vips::VImage rgba = solid(40, 30, {255, 0, 0, 255}).copy_memory();
        // Without "fill" just the outline of the 20 by 30 area would be cleared; with it the whole
        // left half gets alpha 0.
        rgba.draw_rect({0, 0, 0, 0}, 0, 0, 20, 30, vips::VImage::option()->set("fill", true));
        rgba.write_to_file(dir.file("src/a.png").c_str());
        solid(80, 40, {0, 0, 200}).write_to_file(dir.file("src/sub/b.jpg").c_str());
        write_bytes(dir.file("src/notes.txt"), "not an image");
        solid(10, 10, {0, 255, 0}).write_to_file(dir.file("other/c.png").c_str());
        std::string whole = read_bytes(dir.file("src/sub/b.jpg"));
        std::string bad = dir.file("other/bad.jpg");
        // Half of a valid JPEG keeps a proper start and ends in the middle of its data, so the
        // failure comes from decoding and not from an unknown file type.
        write_bytes(bad, whole.substr(0, whole.size() / 2));
        std::string src = dir.path() + "/src";
        std::string c = dir.path() + "/other/c.png";
        std::string out = dir.path() + "/out";

        Fixture f;
        QCOMPARE(add_now(f.panel(), {src, c, bad}), 3);
        f.panel().set_output_folder(out);
        f.tab->worker_combo->setCurrentText("2");
        // A limit of 40 touches one picture: b.jpg goes from 80×40 to 40×20, while a.png at 40×30
        // and c.png at 10×10 keep their size.
        type_into(f.tab->resize_entry, "40");
        QTest::mouseClick(f.panel().btn_start, Qt::LeftButton);
        // Checked straight after the click: the handler has returned while the run is still going,
        // so the window stays usable.
        QVERIFY(f.panel().running());
        QTRY_VERIFY_WITH_TIMEOUT(!f.panel().running(), 60000);

        // The end text, then the sizes of every converted file before and after.
        auto size = [](const std::string& path) { return std::filesystem::file_size(fs_path(path)); };
        // The totals leave bad.jpg out on the input side as well, because it has no output to be
        // compared with.
        const std::uint64_t in_total = size(src + "/a.png") + size(src + "/sub/b.jpg") + size(c);
        const std::uint64_t out_total = size(out + "/a.jpg") + size(out + "/b.jpg") + size(out + "/c.jpg");
        QCOMPARE(f.panel().status_text(),
                 QString::fromStdString("完成，有 1 个错误。" + conversion_totals_text(in_total, out_total)));
        QVERIFY(f.messages.empty());
        const TaskListModel& rows = *f.panel().model();
        // A folder's row counts the images found under it and adds up their sizes.
        QCOMPARE(rows.status_of(src), QString("2/2 完成"));
        QCOMPARE(rows.status_of(c), QString("已完成"));
        QCOMPARE(rows.status_of(bad), QString("失败"));
        // A file item's row shows what its file came to; a failure's shows nothing.
        QCOMPARE(rows.text_at(rows.row_of(c), 3),
                 QString::fromStdString(size_change_text(size(c), size(out + "/c.jpg"))));
        QCOMPARE(rows.text_at(rows.row_of(src), 3),
                 QString::fromStdString(size_change_text(size(src + "/a.png") + size(src + "/sub/b.jpg"),
                                                         size(out + "/a.jpg") + size(out + "/b.jpg"))));
        // Column 3 is the size column read in the checks above; it stays empty for the failed
        // file.
        QCOMPARE(rows.text_at(rows.row_of(bad), 3), QString());
        QString log = f.panel().log_contents();
        QVERIFY2(log.startsWith("输出格式：JPG；并发数量：2；"), qPrintable(log));
        QVERIFY2(log.contains("完成：a.png → a.jpg"), qPrintable(log));
        QVERIFY2(log.contains("完成：b.jpg → b.jpg"), qPrintable(log));
        QVERIFY2(log.contains("完成：c.png → c.jpg"), qPrintable(log));
        QVERIFY2(log.contains("失败：bad.jpg｜"), qPrintable(log));
        QVERIFY2(!log.contains("notes"), qPrintable(log));

        std::string report = read_bytes(out + "/convert_errors.txt");
        // The report opens with the path of the failed file on a line of its own. The length check
        // asks for at least three more bytes after that line break, so that a reason follows.
        QVERIFY2(report.rfind(bad + "\n", 0) == 0 && report.size() > bad.size() + 3, report.c_str());
        std::vector<std::string> made;
        for (const auto& entry : std::filesystem::directory_iterator(fs_path(out))) {
            made.push_back(utf8_path(entry.path().filename()));
        }
        std::sort(made.begin(), made.end());
        // The picture from src/sub lands directly in the output folder, as keeping the subfolder
        // structure is off by default. The text file left no trace.
        QCOMPARE(made, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "convert_errors.txt"}));

        vips::VImage a = load(out + "/a.jpg");
        QCOMPARE(a.width(), 40);
        QCOMPARE(a.height(), 30);
        QCOMPARE(a.bands(), 3);
        // The two points lie 15 pixels either side of the edge at x = 20, clear of the smearing
        // that JPEG causes there. For the same reason colours are tested against limits and not
        // exact values.
        std::vector<double> left = a.getpoint(5, 15), right = a.getpoint(35, 15);
        QVERIFY(left[0] > 240 && left[1] > 240 && left[2] > 240); // transparency flattened onto white
        QVERIFY(right[0] > 200 && right[1] < 40 && right[2] < 40);
        vips::VImage bj = load(out + "/b.jpg");
        QCOMPARE(bj.width(), 40); // the longer side limited to 40
        QCOMPARE(bj.height(), 20);
        QVERIFY(bj.getpoint(20, 10)[2] > 160);
        QCOMPARE(load(out + "/c.jpg").width(), 10);
    }

    // A folder row says how its images went, and where to read why some failed; an image listed twice
    // (by itself and in its folder) is converted once and counts for both rows.
    void folder_rows_count_their_images_and_each_image_converts_once() {
        ScratchDir dir;
        solid(12, 8, {0, 128, 0}).write_to_file(dir.file("album/good.png").c_str());
        solid(12, 8, {0, 0, 128}).write_to_file(dir.file("album/deeper/also.png").c_str());
        // Begins with the bytes of a JPEG start, so it is taken for an image and fails in the run;
        // a file not taken for one would be missing from the count of 3.
        write_bytes(dir.file("album/bad.jpg"), "\xFF\xD8\xFF not a picture");
        const std::string album = dir.path() + "/album";
        const std::string good = album + "/good.png";
        const std::string out = dir.path() + "/out";

        Fixture f;
        // The three rows overlap: good.png is reached through album and by itself, also.png
        // through album and through deeper.
        QCOMPARE(add_now(f.panel(), {album, good, album + "/deeper"}), 3);
        f.panel().set_output_folder(out);
        QTest::mouseClick(f.panel().btn_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!f.panel().running(), 60000);

        std::vector<std::string> made;
        for (const auto& entry : std::filesystem::directory_iterator(fs_path(out))) {
            made.push_back(utf8_path(entry.path().filename()));
        }
        std::sort(made.begin(), made.end());
        QCOMPARE(made, (std::vector<std::string>{"also.jpg", "convert_errors.txt", "good.jpg"}));
        QVERIFY2(f.panel().status_text().startsWith("完成，有 1 个错误。共 "),
                 qPrintable(f.panel().status_text()));

        const TaskListModel& rows = *f.panel().model();
        // Three images lie under album, counting the one in the subfolder; bad.jpg is the one that
        // failed.
        QCOMPARE(rows.status_of(album), QString("2/3，1 个失败"));
        QCOMPARE(rows.status_of(good), QString("已完成"));
        QCOMPARE(rows.status_of(album + "/deeper"), QString("1/1 完成"));
        QVERIFY(!rows.text_at(rows.row_of(album), 3).isEmpty());
        const QString tip = rows.data(rows.index(rows.row_of(album), 0), Qt::ToolTipRole).toString();
        QVERIFY2(tip.contains("1 个文件失败") &&
                     tip.contains(QString::fromStdString(out + "/convert_errors.txt")),
                 qPrintable(tip));
        // The status column makes room for the count rather than cut it.
        QTreeView* tree = f.panel().tree;
        // Measured in the tree's own font, so the check does not depend on the fonts of the
        // machine.
        QVERIFY(tree->header()->sectionSize(rows.status_column()) >=
                tree->fontMetrics().horizontalAdvance("2/3，1 个失败"));
        QVERIFY(tree->header()->sectionSize(rows.size_column()) >=
                tree->fontMetrics().horizontalAdvance(rows.text_at(rows.row_of(album), rows.size_column())));
    }

    // "更多选项": hidden until asked for; a resize rule, an output-name pattern and dropping the location,
    // each read back beside its control, then a run that does all three, and a rule that cannot be used
    // stopping Start with what is wrong.
    void more_options_resize_rename_and_drop_the_location() {
        ScratchDir dir;
        vips::VImage photo = solid(400, 300, {90, 90, 90});
        // Fields named like this are written into the file's EXIF block on saving: one ordinary
        // tag that has to survive and one GPS tag that has to go.
        photo.set("exif-ifd0-Make", "Cam");
        photo.set("exif-ifd3-GPSLatitudeRef", "N");
        const std::string big = dir.file("in/big.jpg"), small = dir.file("in/small.png");
        photo.jpegsave(big.c_str());
        solid(40, 30, {0, 128, 0}).write_to_file(small.c_str());
        // Makes sure the input really carries a location; otherwise its absence from the output
        // would prove nothing.
        QVERIFY(load(big).get_typeof("exif-ifd3-GPSLatitudeRef") != 0);
        const std::string out = dir.path() + "/out";

        Fixture f;
        // Needed for the isVisible checks: a child of a window that is not shown reports false
        // whatever its own state is.
        f.host.show();
        ImageConverterTab& tab = *f.tab;
        QVERIFY(!tab.more_toggle->isChecked());
        QVERIFY(!tab.more_frame->isVisible());
        QTest::mouseClick(tab.more_toggle, Qt::LeftButton);
        QVERIFY(tab.more_frame->isVisible());
        QCOMPARE(tab.resize_note->text(), QString::fromStdString(std::string(RESIZE_OPTION.hint)));
        QCOMPARE(tab.more_toggle->text(), QString("更多选项"));

        QCOMPARE(add_now(f.panel(), {big, small}), 2);
        // Limits the shorter side: 400×300 is to become 200×150, while 40×30 is already below 150
        // and stays as it is.
        type_into(tab.resize_rule_entry, "short:150");
        QCOMPARE(tab.resize_note->text(), QString("短边 150 像素，不放大"));
        QTest::mouseClick(tab.enlarge_check, Qt::LeftButton);
        QCOMPARE(tab.resize_note->text(), QString("短边 150 像素，可放大"));
        // Clicked a second time to switch enlarging off again; left on, small.png would grow in
        // the run below.
        QTest::mouseClick(tab.enlarge_check, Qt::LeftButton);
        type_into(tab.rename_entry, "{n:2}_{name}");
        // The example uses the two listed files in list order: {n:2} is the running number padded
        // to two digits, and the extension is that of the chosen format, so small.png appears as
        // 02_small.jpg.
        QCOMPARE(tab.rename_note->text(), QString("示例：01_big.jpg、02_small.jpg"));
        type_into(tab.rename_entry, "{nmae}");
        // An unknown placeholder is named in the note, so a typing slip is seen before Start is
        // pressed.
        QVERIFY2(tab.rename_note->text().contains("{nmae}"), qPrintable(tab.rename_note->text()));
        type_into(tab.rename_entry, "{n:2}_{name}");

        // Dropping the location is only offered while metadata is kept.
        QCheckBox* keep = find_by_text<QCheckBox>(tab.frame, "保留元数据");
        QVERIFY(tab.strip_location_check->isEnabled());
        QTest::mouseClick(keep, Qt::LeftButton);
        QVERIFY(!tab.strip_location_check->isEnabled());
        // Metadata has to be switched on again first, since a click on a disabled check box would
        // have no effect.
        QTest::mouseClick(keep, Qt::LeftButton);
        QTest::mouseClick(tab.strip_location_check, Qt::LeftButton);

        // Hidden again, the choices still count, and the toggle says so.
        QCOMPARE(tab.more_toggle->text(), QString("更多选项（已设置）"));
        QTest::mouseClick(tab.more_toggle, Qt::LeftButton);
        QVERIFY(!tab.more_frame->isVisible());
        f.panel().set_output_folder(out);
        QTest::mouseClick(f.panel().btn_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!f.panel().running(), 60000);
        QVERIFY2(f.panel().status_text().startsWith("全部转换完成。"), qPrintable(f.panel().status_text()));
        vips::VImage first = load(out + "/01_big.jpg");
        QCOMPARE(first.width(), 200);
        QCOMPARE(first.height(), 150);
        // The camera maker is still there, which shows that the location alone was removed and not
        // the whole EXIF block.
        QVERIFY(first.get_typeof("exif-ifd0-Make") != 0);
        QCOMPARE(first.get_typeof("exif-ifd3-GPSLatitudeRef"), GType(0));
        QCOMPARE(load(out + "/02_small.jpg").width(), 40); // smaller than the rule: never enlarged

        // A rule that cannot be used: its note says why, and Start ends before anything is written.
        type_into(tab.resize_rule_entry, "huge");
        std::string why;
        // Asks the parser itself for the reason, so the note and the status line are held to its
        // wording without repeating it here.
        QVERIFY(!parse_resize("huge", &why));
        QCOMPARE(tab.resize_note->text(), QString::fromStdString(why));
        QTest::mouseClick(f.panel().btn_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!f.panel().running(), 60000);
        QCOMPARE(f.panel().status_text(), QString::fromStdString("准备失败：缩放：" + why));
        // Still the two pictures of the first run: the stopped start added neither an output nor
        // an error report.
        QCOMPARE(std::distance(std::filesystem::directory_iterator(fs_path(out)),
                               std::filesystem::directory_iterator{}),
                 2);
    }

    // A double-click on a row opens the preview: the picture, what the current settings make of it and the
    // size the run would write; it follows the current row, a folder showing its first picture.
    void preview_shows_the_current_row_at_the_current_settings() {
        ScratchDir dir;
        const std::string photo = dir.file("photo.png"), album = dir.path() + "/album";
        solid(60, 40, {200, 30, 30}).write_to_file(photo.c_str());
        solid(20, 10, {30, 30, 200}).write_to_file(dir.file("album/only.png").c_str());
        write_bytes(dir.file("empty/notes.txt"), "no picture");
        Fixture f;
        f.host.resize(900, 700);
        f.host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.host));
        QCOMPARE(add_now(f.panel(), {photo, album, dir.path() + "/empty"}), 3);
        f.tab->more_toggle->click();
        // Half of each side, so the 60×40 picture should come out as 30×20.
        type_into(f.tab->resize_rule_entry, "50%");

        QTreeView* tree = f.panel().tree;
        // The rectangle is in viewport coordinates, which is why the mouse events below are sent
        // to the viewport and not to the tree.
        const QRect first = tree->visualRect(f.panel().model()->index(0, 0));
        QVERIFY(!first.isEmpty());
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, first.center());
        QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, first.center());
        PreviewDialog* preview = f.tab->preview;
        QVERIFY(preview != nullptr && preview->isVisible());
        // Waits for the work to end and for an empty status, since a finished attempt that failed
        // would leave its message there.
        QTRY_VERIFY_WITH_TIMEOUT(!preview->busy() && preview->status->text().isEmpty(), 30000);
        const std::uint64_t in = std::filesystem::file_size(fs_path(photo));
        QCOMPARE(preview->before_text->text(), QString::fromStdString("60×40，" + byte_size_text(in)));
        QVERIFY2(preview->after_text->text().startsWith("30×20，" +
                                                        QString::fromStdString(byte_size_text(in)) + " → "),
                 qPrintable(preview->after_text->text()));
        // Both pictures are small enough for the dialog and are shown pixel for pixel, not blown
        // up to fill the space.
        QCOMPARE(preview->before_picture->pixmap().size(), QSize(60, 40));
        QCOMPARE(preview->after_picture->pixmap().size(), QSize(30, 20));
        const QImage after = preview->after_picture->pixmap().toImage();
        QVERIFY(qRed(after.pixel(15, 10)) > 150 && qBlue(after.pixel(15, 10)) < 100);
        // The output size shown is worked out without leaving a file in the folder where the
        // conversion would have put it.
        QVERIFY2(!std::filesystem::exists(fs_path(dir.path() + "/photo.jpg")), "nothing beside the input");

        // The current row moves: a folder shows its first picture, one without any says so.
        f.panel().selection()->setCurrentIndex(f.panel().model()->index(1, 0),
                                               QItemSelectionModel::ClearAndSelect);
        // Waits for the new text as well as for the end of the work: not being busy would also
        // hold while the previous picture is still on show.
        QTRY_VERIFY_WITH_TIMEOUT(!preview->busy() && preview->before_text->text().startsWith("20×10，"),
                                 30000);
        QVERIFY(preview->status->text().contains("only.png"));
        f.panel().selection()->setCurrentIndex(f.panel().model()->index(2, 0),
                                               QItemSelectionModel::ClearAndSelect);
        QTRY_VERIFY_WITH_TIMEOUT(!preview->busy() && preview->status->text().startsWith("无法预览："), 30000);
        // The details of the previous row must be gone, or they would appear to belong to the
        // folder without pictures.
        QVERIFY(preview->before_text->text().isEmpty());

        // Changed settings count once the preview is made again.
        f.panel().selection()->setCurrentIndex(f.panel().model()->index(0, 0),
                                               QItemSelectionModel::ClearAndSelect);
        QTRY_VERIFY_WITH_TIMEOUT(!preview->busy() && preview->after_text->text().startsWith("30×20，"),
                                 30000);
        // Without a rule nothing is scaled, so the result returns to 60×40 once the refresh button
        // is pressed.
        type_into(f.tab->resize_rule_entry, "");
        QTest::mouseClick(preview->refresh_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!preview->busy() && preview->after_text->text().startsWith("60×40，"),
                                 30000);
    }

    // Where the status line has no room for the whole end text, the totals give way and the cause stays.
    void the_end_text_keeps_its_cause_before_the_totals() {
        ScratchDir dir;
        solid(12, 8, {0, 128, 0}).write_to_file(dir.file("in/good.png").c_str());
        write_bytes(dir.file("in/bad.jpg"), "\xFF\xD8\xFF not a picture");
        Fixture f;
        QCOMPARE(add_now(f.panel(), {dir.path() + "/in"}), 1);
        f.panel().set_output_folder(dir.path() + "/out");
        QTest::mouseClick(f.panel().btn_start, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!f.panel().running(), 60000);
        ElidingLabel* status = f.panel().status_label;
        const QString whole = status->text();
        QVERIFY2(whole.startsWith("完成，有 1 个错误。共 "), qPrintable(whole));
        // The tooltip carries the full text, so what the narrow label leaves out can still be
        // read.
        QCOMPARE(status->toolTip(), whole);
        // Room for the cause and 4 pixels more: too little for any of the totals.
        status->resize(status->fontMetrics().horizontalAdvance("完成，有 1 个错误。") + 4, status->height());
        // The totals are dropped as a whole; no ellipsis or cut-off number follows the cause.
        QCOMPARE(status->shown_text(), QString("完成，有 1 个错误。"));
        // Widened again, the label shows everything, so the shortening affects the display and not
        // the stored text.
        status->resize(status->fontMetrics().horizontalAdvance(whole) + 4, status->height());
        QCOMPARE(status->shown_text(), whole);
    }
};

// Supplies main() with a QApplication, which the widgets need. The .moc include after it is
// required because the class with Q_OBJECT is defined in a .cpp file and not in a header.
QTEST_MAIN(ConverterTabTest)
#include "converter_tab_test.moc"
