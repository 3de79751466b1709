#include "convert/converter_tab.h"
#include "livp/livp_tab.h"
#include "shell/main_window.h"
#include "support/test_support.h"

#include <QApplication>
#include <QLayout>
#include <QMainWindow>
#include <QStyle>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTest>

namespace chenglan {

class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { testing::ensure_core_started(); }

    void window_title_sizes_and_tabs() {
        QMainWindow root;
        MainApp app(&root);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));

        QCOMPARE(root.windowTitle(),
                 QString::fromUtf8(
                     "澄峦图片格式批量转换工具  https://chenglan.example.com - v2.0 多线程成品化优化版"));
        QCOMPARE(root.size(), QSize(840, 700));
        QCOMPARE(root.minimumSize(), QSize(760, 640));
        root.resize(300, 200);
        QCOMPARE(root.size(), QSize(760, 640));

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
            QCOMPARE(QApplication::style()->name().toLower(), QString("fusion"));
        }

        // The notebook fills the window, 10 px in from the sides and 8 px from top and bottom.
        QWidget* central = root.centralWidget();
        QVERIFY(central != nullptr);
        QCOMPARE(central->layout()->contentsMargins(), QMargins(10, 8, 10, 8));
        root.resize(1000, 900);
        QTRY_COMPARE(app.notebook->geometry(), central->rect().adjusted(10, 8, -10, -8));
    }

    void theme_walk_data() {
        QTest::addColumn<QStringList>("offered");
        QTest::addColumn<QString>("theme");
        QTest::newRow("fusion before windows") << QStringList{"Windows", "Fusion"} << "clam";
        QTest::newRow("windows only") << QStringList{"Windows"} << "default";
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

QTEST_MAIN(chenglan::MainWindowTest)
#include "main_window_test.moc"
