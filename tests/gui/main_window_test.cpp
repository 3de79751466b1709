// libvips (through GIO) must come before Qt, whose "signals" keyword clashes with a GIO field name.
#include <vips/vips8>
#include <zip.h>

#include "app/converter_tab.h"
#include "app/livp_tab.h"
#include "app/main_window.h"
#include "app/task_panel.h"
#include "app/translations.h"
#include "base/fs_utils.h"
#include "panel_helpers.h"
#include "support/test_support.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTest>

namespace chenglan {

// Each test builds its own window. QMainWindow is declared before MainApp, so the app object is
// destroyed first, while the window it was given still exists.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { testing::ensure_core_started(); }

    void window_title_sizes_and_tabs() {
        QMainWindow root;
        MainApp app(&root);
        root.show();
        // Sizes and margins are read only once the window is really on screen, as layouts may
        // still change them before that.
        QVERIFY(QTest::qWaitForWindowExposed(&root));

        QCOMPARE(root.windowTitle(),
                 QString::fromUtf8(
                     "澄峦图片格式批量转换工具  https://chenglan.example.com - v2.0 多线程成品化优化版"));
        QCOMPARE(root.size(), QSize(840, 700));
        // 760 × 640, taller only where the fonts need more room to show every control with the log.
        QCOMPARE(root.minimumSize().width(), 760);
        QVERIFY(root.minimumSize().height() >= 640);
        // The minimum may not pass the starting height of 700, or the window could not open at 840
        // × 700.
        QVERIFY(root.minimumSize().height() <= 700);
        // Qt holds a resize to the minimum size, so asking for 300 × 200 must end at exactly that
        // minimum.
        root.resize(300, 200);
        QCOMPARE(root.size(), root.minimumSize());

        QCOMPARE(app.notebook->count(), 2);
        QCOMPARE(app.notebook->tabText(0), QString::fromUtf8("图片格式转换"));
        QCOMPARE(app.notebook->tabText(1), QString::fromUtf8("LIVP 解包"));
        QCOMPARE(app.notebook->widget(0), app.tab_img->frame);
        QCOMPARE(app.notebook->widget(1), app.tab_livp->frame);
        QCOMPARE(app.notebook->currentWidget(), app.tab_img->frame);
        QCOMPARE(app.tab_img->frame->layout()->contentsMargins(), QMargins(10, 10, 10, 10));
        QCOMPARE(app.tab_livp->frame->layout()->contentsMargins(), QMargins(10, 10, 10, 10));

        // This toolkit offers "Windows" and "Fusion": the walk settles on "clam", played by Fusion.
        if (QStyleFactory::keys().contains("Fusion", Qt::CaseInsensitive) &&
            !QStyleFactory::keys().contains("windowsvista", Qt::CaseInsensitive)) {
            // The theme is drawn through a proxy that adds the focus frame.
            auto* proxy = qobject_cast<QProxyStyle*>(QApplication::style());
            // The application's style may be the wrapper, so the name is read from the style
            // beneath it.
            QStyle* theme = proxy != nullptr ? proxy->baseStyle() : QApplication::style();
            QCOMPARE(theme->name().toLower(), QString("fusion"));
        }

        // The notebook fills the window, 10 px in from the sides and 8 px from top and bottom.
        // The content sits in an area that scrolls only when a window manager makes the window smaller
        // than its minimum.
        auto* area = qobject_cast<QScrollArea*>(root.centralWidget());
        QVERIFY(area != nullptr);
        QWidget* central = area->widget();
        QVERIFY(central != nullptr);
        QCOMPARE(central->layout()->contentsMargins(), QMargins(10, 8, 10, 8));
        root.resize(1000, 900);
        // Retried because a layout follows a resize through posted events. A content area of 1000
        // × 900 leaves the notebook 980 × 884.
        QTRY_COMPARE(app.notebook->geometry(), central->rect().adjusted(10, 8, -10, -8));
    }

    // Each tab has its own pool, stop flag, progress, log and report, so both can run at once.
    void both_tabs_run_at_the_same_time() {
        testing::ScratchDir dir;
        // Six readable pictures in greys from 0 to 150; together with broken.png the run has both
        // successes and exactly one failure.
        for (int i = 0; i < 6; ++i) {
            vips::VImage img = (vips::VImage::black(64, 48, vips::VImage::option()->set("bands", 3)) + 30 * i)
                                   .cast(VIPS_FORMAT_UCHAR);
            img.write_to_file(dir.file("pics/p" + std::to_string(i) + ".png").c_str());
        }
        testing::write_bytes(dir.file("pics/broken.png"), "not a png");
        const std::string archive = dir.file("live/a.livp");
        {
            int error = 0;
            zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
            QVERIFY(za != nullptr);
            // Static, so the bytes outlive zip_close(), which is when libzip reads them. This
            // archive holds a clip and no still, and must still unpack without an error.
            static const std::string clip = "clip bytes";
            zip_file_add(za, "a.mov", zip_source_buffer(za, clip.data(), clip.size(), 0), ZIP_FL_ENC_UTF_8);
            QCOMPARE(zip_close(za), 0);
        }

        QMainWindow root;
        MainApp app(&root);
        TaskPanel* convert = app.tab_img->panel;
        TaskPanel* unpack = app.tab_livp->panel;
        // Returns 1 although the folder holds seven files: the converter lists a folder as one
        // entry. The LIVP page finds the single archive in its folder.
        QCOMPARE(testing::add_now(*convert, {dir.path() + "/pics"}), 1);
        QCOMPARE(testing::add_now(*unpack, {dir.path() + "/live"}), 1);
        convert->start();
        unpack->start();
        // Checked right after both calls: start() returns while its run is still going, and the
        // second run must not wait for the first.
        QVERIFY(convert->running() && unpack->running());
        QTRY_VERIFY_WITH_TIMEOUT(!convert->running() && !unpack->running(), 60000);

        // Only the fixed beginning is compared. The one error is broken.png, and it must not count
        // against the other tab, whose status reports full success.
        QVERIFY(convert->status_text().startsWith(QString::fromUtf8("完成，有 1 个错误。共 ")));
        QCOMPARE(unpack->status_text(), QString::fromUtf8("全部解包完成。"));
        QCOMPARE(convert->controller()->progress(), 100.0);
        QCOMPARE(unpack->controller()->progress(), 100.0);
        QVERIFY(convert->log_contents().contains(QString::fromUtf8("完成：p0.png → p0.jpg")));
        // Neither log may name the other tab's files, which would happen if the two shared a log.
        QVERIFY(!convert->log_contents().contains(QString::fromUtf8("a.livp")));
        QVERIFY(unpack->log_contents().contains(QString::fromUtf8("完成：a.livp")));
        QVERIFY(!unpack->log_contents().contains(QString::fromUtf8("p0.png")));
        const std::string convert_out = convert->output_folder();
        const std::string unpack_out = unpack->output_folder();
        // The report is written only where something failed: the converter has one, the unpacker
        // has none. Neither folder was set here, so both are defaults.
        QVERIFY(is_regular_file(convert_out + "/convert_errors.txt"));
        QVERIFY(!exists_entry(unpack_out + "/livp_errors.txt"));
        QVERIFY(is_regular_file(unpack_out + "/MOV/a.mov"));
    }

    // Qt's own dialogs speak Chinese like the rest of the window.
    void qt_dialogs_are_chinese() {
        // Must come before the dialogs are built, since they take their button and label texts
        // when created.
        QVERIFY(install_qt_translations(qApp));
        QMessageBox box(QMessageBox::Information, "提示", "请先设置输出目录。", QMessageBox::Ok);
        QCOMPARE(box.button(QMessageBox::Ok)->text(), QString("确定"));

        QFileDialog dialog(nullptr, "选择图片文件");
        // A native dialog has no Qt labels or buttons inside, so the searches below would find
        // nothing.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setFileMode(QFileDialog::ExistingFiles);
        QStringList shown;
        // These are the object names Qt gives the labels inside its own file dialog.
        for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
            auto* label = dialog.findChild<QLabel*>(name);
            QVERIFY(label != nullptr);
            shown << label->text();
        }
        for (QPushButton* button : dialog.findChild<QDialogButtonBox*>()->findChildren<QPushButton*>()) {
            shown << button->text();
        }
        // "查找范围：", "文件名称(&N)：", "文件类型：", "打开(&O)", "取消" with this system's catalogue.
        QCOMPARE(shown.size(), 5);
        QVERIFY(shown.contains("取消"));
        for (const QString& text : shown) {
            // A single letter is allowed, because shortcuts such as (&O) stay in translated text;
            // two in a row mean a word left in English.
            bool latin_word = text.contains(QRegularExpression("[A-Za-z]{2,}"));
            QVERIFY2(!latin_word, qPrintable(text));
        }
    }

    void theme_walk_data() {
        QTest::addColumn<QStringList>("offered");
        QTest::addColumn<QString>("theme");
        // Windows is listed first yet Fusion wins, so the walk follows its own order of preference
        // and not the order offered. Together the rows give vista, then clam, then default.
        QTest::newRow("fusion before windows") << QStringList{"Windows", "Fusion"} << "clam";
        QTest::newRow("windows only") << QStringList{"Windows"} << "default";
        // An empty name means no known style was offered, as for the unknown styles in the next
        // row.
        QTest::newRow("none") << QStringList{} << QString();
        QTest::newRow("unknown styles only") << QStringList{"macOS", "Breeze"} << QString();
        QTest::newRow("vista first") << QStringList{"windowsvista", "Windows", "Fusion"} << "vista";
        QTest::newRow("letter case ignored") << QStringList{"fusion"} << "clam";
    }

    void theme_walk() {
        QFETCH(QStringList, offered);
        QFETCH(QString, theme);
        QCOMPARE(choose_theme(offered), theme);
    }
};

} // namespace chenglan

// The class lives in a namespace, so the macro, placed outside it, needs the qualified name.
QTEST_MAIN(chenglan::MainWindowTest)
#include "main_window_test.moc"
