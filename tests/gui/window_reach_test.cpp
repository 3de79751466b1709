// The whole window as a user meets it, offscreen: at the usual and at the smallest size, with the log
// shown, every control can be clicked at its centre and has at least its minimum size; Tab walks each
// page in reading order.
#include <vips/vips8> // before Qt: GLib's headers use the word "signals"

#include "app/converter_tab.h"
#include "app/livp_tab.h"
#include "app/main_window.h"
#include "app/task_panel.h"
#include "app/widgets.h"
#include "convert/format_table.h"
#include "imaging/capabilities.h"
#include "support/test_support.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTreeView>
#include <QtTest>

#include <algorithm>
#include <memory>

using namespace chenglan;

namespace {

struct Window {
    QMainWindow root;
    MainApp app{&root};

    TaskPanel* page(int tab) { return tab == 0 ? app.tab_img->panel.data() : app.tab_livp->panel.data(); }

    // Shows the window with the tab's page current and its log shown, at 840 × 700 or at its smallest.
    TaskPanel* show(int tab, bool smallest = false) {
        app.notebook->setCurrentIndex(tab);
        TaskPanel* panel = page(tab);
        panel->log_toggle->setChecked(true);
        root.show();
        if (!QTest::qWaitForWindowExposed(&root)) {
            return nullptr;
        }
        if (smallest) {
            root.resize(1, 1); // the window stops at its minimum size
        }
        QCoreApplication::processEvents();
        return panel;
    }
};

QString describe(const QWidget* w) {
    if (w == nullptr) {
        return "nothing";
    }
    QString text;
    if (auto* button = qobject_cast<const QAbstractButton*>(w)) {
        text = button->text();
    } else if (auto* combo = qobject_cast<const QComboBox*>(w)) {
        text = combo->currentText();
    } else if (auto* entry = qobject_cast<const QLineEdit*>(w)) {
        text = "[" + entry->text() + "]";
    } else if (auto* label = qobject_cast<const QLabel*>(w)) {
        text = label->text();
    }
    QPoint at = w->mapTo(w->window(), QPoint(0, 0));
    return QString("%1 \"%2\" at %3,%4 %5x%6")
        .arg(w->metaObject()->className(), text)
        .arg(at.x())
        .arg(at.y())
        .arg(w->width())
        .arg(w->height());
}

// Entries (not the one inside a combo box), check boxes, combo boxes and buttons shown on the page.
QList<QWidget*> input_controls(QWidget* page) {
    QList<QWidget*> controls;
    for (QWidget* w : page->findChildren<QWidget*>()) {
        if (!w->isVisible()) {
            continue;
        }
        bool entry =
            qobject_cast<QLineEdit*>(w) != nullptr && qobject_cast<QComboBox*>(w->parentWidget()) == nullptr;
        if (entry || qobject_cast<QCheckBox*>(w) || qobject_cast<QComboBox*>(w) ||
            qobject_cast<QPushButton*>(w)) {
            controls << w;
        }
    }
    return controls;
}

// What stands between a user and each control: another widget over its centre, a size below its
// minimum, a frame that cuts it off.
QStringList obstacles(QWidget* page) {
    QStringList found;
    for (QWidget* control : input_controls(page)) {
        QWidget* window = control->window();
        QWidget* hit = window->childAt(control->mapTo(window, control->rect().center()));
        if (hit != control && !control->isAncestorOf(hit)) {
            found << describe(control) + " is covered by " + describe(hit);
        }
        QSize least = control->minimumSizeHint();
        if (control->width() < least.width() || control->height() < least.height()) {
            found << describe(control) +
                         QString(" is smaller than %1x%2").arg(least.width()).arg(least.height());
        }
        for (QWidget* outer = control->parentWidget(); outer != nullptr && outer != page->parentWidget();
             outer = outer->parentWidget()) {
            if (!outer->rect().contains(QRect(control->mapTo(outer, QPoint(0, 0)), control->size()))) {
                found << describe(control) + " is cut off by " + describe(outer);
                break;
            }
        }
    }
    return found;
}

// Full rows the list can show below its headings, a row measured in a list of the same font and style.
int list_rows_shown(QTreeView* tree) {
    QStandardItemModel rows;
    rows.appendRow(new QStandardItem("x"));
    QTreeView probe;
    probe.setFont(tree->font());
    probe.setRootIsDecorated(false);
    probe.setModel(&rows);
    int row = probe.sizeHintForRow(0);
    return row > 0 ? tree->viewport()->height() / row : 0;
}

QWidget* check_box(QWidget* root, const QString& text) {
    for (QCheckBox* c : root->findChildren<QCheckBox*>()) {
        if (c->text() == text) {
            return c;
        }
    }
    return nullptr;
}

// The option entries of the converter's options area (not the entries inside its combo boxes).
QList<QWidget*> option_controls(ImageConverterTab* tab) {
    QList<QWidget*> controls;
    for (QWidget* w : tab->fmt_specific->findChildren<QWidget*>()) {
        bool entry =
            qobject_cast<QLineEdit*>(w) != nullptr && qobject_cast<QComboBox*>(w->parentWidget()) == nullptr;
        if (entry || qobject_cast<QCheckBox*>(w) || qobject_cast<QComboBox*>(w)) {
            controls << w;
        }
    }
    return controls;
}

QWidget* focused_control() {
    QWidget* w = QApplication::focusWidget();
    // An editable combo box has focus in its line edit; the control is the box.
    if (w != nullptr && qobject_cast<QComboBox*>(w->parentWidget()) != nullptr) {
        return w->parentWidget();
    }
    return w;
}

// Tab (or Shift+Tab) from `first` until focus leaves the page or comes back to `first`.
QList<QWidget*> walk(QWidget* page, QWidget* first, Qt::KeyboardModifiers modifiers) {
    QList<QWidget*> visited;
    first->setFocus(Qt::TabFocusReason);
    for (QWidget* at = focused_control(); at != nullptr && page->isAncestorOf(at) && visited.size() < 60;
         at = focused_control()) {
        if (!visited.isEmpty() && (at == first || at == visited.back())) {
            break; // back at the start, or stuck where Tab does not move on
        }
        visited << at;
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, modifiers);
    }
    return visited;
}

// What a screen reader says a widget is called.
QString accessible_name(QWidget* w) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(w);
    return face != nullptr ? face->text(QAccessible::Name) : QString();
}

// Every field, box, button, list and area of the page whose name a screen reader needs, hidden ones too;
// the entry inside an editable combo box belongs to its box.
QList<QWidget*> named_controls(QWidget* page) {
    QList<QWidget*> controls;
    for (QWidget* w : page->findChildren<QWidget*>()) {
        if (qobject_cast<QComboBox*>(w->parentWidget()) != nullptr) {
            continue;
        }
        if (qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractButton*>(w) ||
            qobject_cast<QTreeView*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
            qobject_cast<QProgressBar*>(w)) {
            controls << w;
        }
    }
    return controls;
}

// The name each control must have: a field its label's text as shown, a button or check box its own
// text, the list its frame's title, the log its frame's title. Problems as lines.
QStringList naming_problems(QWidget* page) {
    QStringList found;
    for (QWidget* control : named_controls(page)) {
        const QString name = accessible_name(control);
        QString expected;
        if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            expected = shown_label_text(button->text());
        } else if (qobject_cast<QLineEdit*>(control) || qobject_cast<QComboBox*>(control)) {
            QList<QLabel*> labels;
            for (QLabel* label : page->findChildren<QLabel*>()) {
                if (label->buddy() == control) {
                    labels << label;
                }
            }
            if (labels.size() != 1) {
                found << describe(control) + QString(" has %1 labels").arg(labels.size());
                continue;
            }
            expected = shown_label_text(labels.front()->text());
        } else if (auto* tree = qobject_cast<QTreeView*>(control)) {
            expected = qobject_cast<QGroupBox*>(tree->parentWidget())->title();
        } else if (qobject_cast<QPlainTextEdit*>(control)) {
            expected = "处理日志";
        } else {
            expected = "进度";
        }
        if (name.isEmpty() || name != expected) {
            found << describe(control) + " is called \"" + name + "\", not \"" + expected + "\"";
        }
    }
    return found;
}

QStringList names(const QList<QWidget*>& widgets) {
    QStringList out;
    for (const QWidget* w : widgets) {
        out << describe(w);
    }
    return out;
}

} // namespace

class WindowReachTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { chenglan::testing::ensure_core_started(); }

    void every_control_is_reachable_with_the_log_shown_data() {
        QTest::addColumn<int>("tab");
        QTest::addColumn<bool>("smallest");
        QTest::newRow("converter 840x700") << 0 << false;
        QTest::newRow("converter smallest") << 0 << true;
        QTest::newRow("livp 840x700") << 1 << false;
        QTest::newRow("livp smallest") << 1 << true;
    }

    void every_control_is_reachable_with_the_log_shown() {
        QFETCH(int, tab);
        QFETCH(bool, smallest);
        Window w;
        TaskPanel* page = w.show(tab, smallest);
        QVERIFY(page != nullptr);
        QCOMPARE(w.root.minimumSize().width(), 760);
        QVERIFY(w.root.minimumSize().height() >= 640);
        QCOMPARE(w.root.size(), smallest ? w.root.minimumSize() : QSize(840, 700));

        QStringList problems = obstacles(page);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        QVERIFY2(list_rows_shown(page->tree) >= 3, qPrintable(QString::number(list_rows_shown(page->tree))));
        QVERIFY(page->log_text->isVisible());

        // The converter's options area differs per format: each one must fit as well.
        if (tab == 0) {
            QComboBox* formats = w.app.tab_img->format_combo;
            for (int i = 0; i < formats->count(); ++i) {
                formats->setCurrentIndex(i);
                QCoreApplication::processEvents();
                problems = obstacles(page);
                QVERIFY2(problems.isEmpty(),
                         qPrintable(formats->currentText() + ":\n" + problems.join('\n')));
                QVERIFY(list_rows_shown(page->tree) >= 3);
            }
        }
    }

    void a_format_change_moves_nothing_outside_the_options_area_data() {
        QTest::addColumn<bool>("smallest");
        QTest::newRow("840x700") << false;
        QTest::newRow("smallest") << true;
    }

    // Choosing a format rebuilds the options area only: the list, the rows below it and the window keep
    // their places and sizes for every format, and the common options sit beside the basic settings
    // without leaving an empty band below them.
    void a_format_change_moves_nothing_outside_the_options_area() {
        QFETCH(bool, smallest);
        CapabilityFlags saved = capability_flags();
        CapabilityFlags all = saved;
        for (const FormatSpec& format : format_table()) {
            all.set_writable(format.key, true);
        }
        set_capability_flags(all);
        {
            Window w;
            // The most workers offered: on most machines the cores note shows beside the box, and must
            // not widen the window either.
            w.app.tab_img->worker_combo->setCurrentText("16");
            w.app.tab_livp->worker_combo->setCurrentText("16");
            TaskPanel* page = w.show(0, smallest);
            QVERIFY(page != nullptr);
            QCOMPARE(w.root.minimumSize().width(), 760);
            ImageConverterTab* img = w.app.tab_img;
            auto place = [&](const QWidget* widget) {
                return QRect(widget->mapTo(&w.root, QPoint(0, 0)), widget->size());
            };
            auto layout_now = [&] {
                QCoreApplication::processEvents();
                return QList<QRect>{QRect(QPoint(), w.root.size()), place(page->tree),
                                    place(img->fmt_specific),       place(page->log_text),
                                    place(page->btn_start),         place(page->status_label)};
            };
            QComboBox* formats = img->format_combo;
            QCOMPARE(formats->count(), static_cast<int>(format_table().size()));
            formats->setCurrentIndex(0);
            const QList<QRect> first = layout_now();
            for (int i = 0; i < formats->count(); ++i) {
                formats->setCurrentIndex(i);
                QList<QRect> now = layout_now();
                for (int k = 0; k < now.size(); ++k) {
                    QVERIFY2(now[k] == first[k],
                             qPrintable(formats->currentText() + QString(": part %1 moved").arg(k)));
                }
                // The content is drawn whole inside the area.
                for (QWidget* control : img->fmt_specific->findChildren<QWidget*>()) {
                    if (control->isVisible() && !control->isWindow()) {
                        QVERIFY2(place(img->fmt_specific).contains(place(control)),
                                 qPrintable(formats->currentText() + ": " + describe(control)));
                    }
                }
            }
            QGroupBox* common = nullptr;
            for (QGroupBox* box : img->frame->findChildren<QGroupBox*>()) {
                if (box->title() == "通用选项") {
                    common = box;
                }
            }
            QVERIFY(common != nullptr);
            // Beside the basic block and the options area, as tall as the two give or take a row's
            // spacing: no empty band opens in either column.
            int left_bottom = place(img->fmt_specific).bottom();
            QVERIFY2(std::abs(place(common).bottom() - left_bottom) <= 24,
                     qPrintable(QString("%1 vs %2").arg(place(common).bottom()).arg(left_bottom)));
            QVERIFY(place(common).left() > place(img->fmt_specific).right());
        }
        set_capability_flags(saved);
    }

    void tab_walks_each_page_in_reading_order_data() {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("format");
        QTest::newRow("converter, jpg") << 0 << "jpg";
        QTest::newRow("converter, ico") << 0 << "ico";
        QTest::newRow("livp") << 1 << "";
    }

    void tab_walks_each_page_in_reading_order() {
        QFETCH(int, tab);
        QFETCH(QString, format);
        Window w;
        ImageConverterTab* img = w.app.tab_img;
        if (tab == 0) {
            int index = -1;
            for (int i = 0; i < img->format_combo->count(); ++i) {
                if (img->format_combo->itemText(i).startsWith(format.toUpper())) {
                    index = i;
                }
            }
            if (index < 0) {
                QSKIP("this build cannot write the format");
            }
            img->format_combo->setCurrentIndex(index);
        }
        TaskPanel* page = w.show(tab);
        QVERIFY(page != nullptr);
        QApplication::setActiveWindow(&w.root);
        QVERIFY(QTest::qWaitForWindowActive(&w.root));

        QList<QWidget*> expected{page->btn_add_files,  page->btn_add_dir, page->btn_remove,
                                 page->btn_clear,      page->tree,        page->out_entry,
                                 page->btn_pick_output};
        if (tab == 0) {
            // The left column down (basic block, options area), then "通用选项" at the right.
            expected << img->format_combo << img->worker_combo << img->resize_entry << option_controls(img)
                     << check_box(page, "保留子目录结构") << check_box(page, "保留元数据")
                     << check_box(page, "透明转白底") << check_box(page, "保留文件时间");
        } else {
            LivpUnpackTab* livp = w.app.tab_livp;
            expected << livp->cover_check << livp->cover_entry << livp->quality_entry << livp->worker_combo
                     << livp->keep_dates_check;
        }
        // Stop is disabled while no run is on, so Tab passes over it.
        expected << page->log_toggle;
        if (tab == 0) {
            expected << img->more_toggle; // "更多选项", beside the log toggle
        }
        expected << page->log_text << page->btn_start << page->btn_open;

        QList<QWidget*> forward = walk(page, page->btn_add_files, Qt::NoModifier);
        QCOMPARE(names(forward), names(expected));

        // Reading order on the screen: each next stop lies to the right of the previous one or below it.
        for (int i = 1; i < forward.size(); ++i) {
            QRect a(forward[i - 1]->mapTo(&w.root, QPoint(0, 0)), forward[i - 1]->size());
            QRect b(forward[i]->mapTo(&w.root, QPoint(0, 0)), forward[i]->size());
            QVERIFY2(b.left() >= a.right() || b.top() >= a.bottom(),
                     qPrintable(describe(forward[i - 1]) + " → " + describe(forward[i])));
        }

        // Shift+Tab walks the same stops backwards.
        QList<QWidget*> backward = walk(page, page->btn_open, Qt::ShiftModifier);
        std::reverse(backward.begin(), backward.end());
        QCOMPARE(names(backward), names(expected));
    }

    // A screen reader names every control as its label shows it, on both pages and for every format.
    void every_control_is_named_as_its_label_shows() {
        CapabilityFlags saved = capability_flags();
        CapabilityFlags all = saved;
        for (const FormatSpec& format : format_table()) {
            all.set_writable(format.key, true);
        }
        set_capability_flags(all);
        {
            Window w;
            QVERIFY(w.show(0) != nullptr);
            ImageConverterTab* img = w.app.tab_img;
            QCOMPARE(accessible_name(img->format_combo), QString("输出格式："));
            QCOMPARE(accessible_name(img->worker_combo), QString("并发数量："));
            QCOMPARE(accessible_name(img->resize_entry), QString("长边限制："));
            QCOMPARE(accessible_name(img->fmt_specific), QString("当前格式参数"));
            // The value a combo box holds is its value, not its name.
            QAccessibleInterface* box = QAccessible::queryAccessibleInterface(img->format_combo);
            QCOMPARE(box->text(QAccessible::Value), img->format_combo->currentText());
            QCOMPARE(box->role(), QAccessible::ComboBox);
            QCOMPARE(box->child(0)->object(), static_cast<QObject*>(img->format_combo->view()));
            for (int i = 0; i < img->format_combo->count(); ++i) {
                img->format_combo->setCurrentIndex(i);
                QCoreApplication::processEvents();
                QStringList problems = naming_problems(w.page(0));
                QVERIFY2(problems.isEmpty(),
                         qPrintable(img->format_combo->currentText() + ":\n" + problems.join('\n')));
            }
            QStringList problems = naming_problems(w.page(1));
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
            QCOMPARE(accessible_name(w.app.tab_livp->quality_entry), QString("JPG质量："));
            QCOMPARE(accessible_name(w.page(1)->tree), QString(".LIVP 文件列表 / 拖入区"));
        }
        set_capability_flags(saved);
    }

    void units_stay_whole_beside_their_entries_data() {
        QTest::addColumn<int>("width");
        QTest::newRow("760") << 760;
        QTest::newRow("840") << 840;
    }

    // At the smallest width and the usual one, for every format: a unit is drawn whole right after its
    // entry; an explanation is shown whole, or its beginning with an ellipsis, or not at all, and its
    // tooltip holds it whole.
    void units_stay_whole_beside_their_entries() {
        QFETCH(int, width);
        CapabilityFlags saved = capability_flags();
        CapabilityFlags all = saved;
        for (const FormatSpec& format : format_table()) {
            all.set_writable(format.key, true);
        }
        set_capability_flags(all);
        {
            Window w;
            QVERIFY(w.show(0) != nullptr);
            w.root.resize(width, 700);
            QComboBox* formats = w.app.tab_img->format_combo;
            int units = 0;
            for (int i = 0; i < formats->count(); ++i) {
                formats->setCurrentIndex(i);
                QCoreApplication::processEvents();
                QCOMPARE(w.root.width(), width);
                const QString where = formats->currentText() + ": ";
                for (QLabel* label : w.app.tab_img->fmt_specific->findChildren<QLabel*>()) {
                    auto* hint = dynamic_cast<ElidingLabel*>(label);
                    if (hint == nullptr) {
                        continue;
                    }
                    const QString whole = hint->text();
                    const QString shown = hint->shown_text();
                    QCOMPARE(hint->toolTip(), whole);
                    if (whole.startsWith("KB")) {
                        ++units;
                        QVERIFY2(shown.startsWith("KB"), qPrintable(where + shown));
                        QLineEdit* entry = nullptr; // the nearest entry on its left
                        for (QLineEdit* e : hint->parentWidget()->findChildren<QLineEdit*>()) {
                            if (e->x() < hint->x() && (entry == nullptr || e->x() > entry->x())) {
                                entry = e;
                            }
                        }
                        QVERIFY(entry != nullptr);
                        const int gap = hint->x() - (entry->x() + entry->width());
                        QVERIFY2(gap >= 0 && gap <= 16, qPrintable(where + QString::number(gap)));
                        QVERIFY2(hint->width() >= hint->minimumSizeHint().width(), qPrintable(where + shown));
                    }
                    const QString kept = shown.endsWith(QChar(0x2026)) ? shown.chopped(1) : shown;
                    QVERIFY2(whole.startsWith(kept), qPrintable(where + shown));
                }
            }
            QVERIFY(units >= 3); // JPG, WEBP and the other lossy formats have the size limit
        }
        set_capability_flags(saved);
    }

    // Tab onto the empty list shows where the focus went: a frame in the highlight colour, gone when the
    // focus leaves.
    void an_empty_list_shows_its_focus() {
        Window w;
        TaskPanel* page = w.show(0);
        QVERIFY(page != nullptr);
        QApplication::setActiveWindow(&w.root);
        QVERIFY(QTest::qWaitForWindowActive(&w.root));
        const QColor highlight = page->tree->palette().color(QPalette::Highlight);
        auto framed = [&] {
            QImage shot = page->tree->viewport()->grab().toImage();
            const int y = shot.height() / 2;
            return shot.pixelColor(1, y) == highlight && shot.pixelColor(shot.width() - 2, y) == highlight;
        };
        page->btn_clear->setFocus(Qt::TabFocusReason);
        QVERIFY(!framed());
        QTest::keyClick(page->btn_clear, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(page->tree));
        QVERIFY(framed());
        QTest::keyClick(page->tree, Qt::Key_Tab);
        QVERIFY(!framed());
    }

    // A window manager that makes the window smaller than its minimum gets scroll bars: the page keeps its
    // minimum size, so no control is drawn over another.
    void a_window_below_its_minimum_scrolls_instead_of_overlapping() {
        Window w;
        TaskPanel* page = w.show(0);
        QVERIFY(page != nullptr);
        const QSize least = w.root.minimumSize();
        w.root.setMinimumSize(1, 1); // what such a window manager does
        w.root.resize(least.width() - 200, least.height() - 200);
        QCoreApplication::processEvents();
        QCOMPARE(w.root.width(), least.width() - 200);
        QVERIFY2(page->width() >= page->minimumSizeHint().width() &&
                     page->height() >= page->minimumSizeHint().height(),
                 qPrintable(QString("%1x%2").arg(page->width()).arg(page->height())));
        auto* area = qobject_cast<QScrollArea*>(w.root.centralWidget());
        QVERIFY(area != nullptr);
        QVERIFY(area->horizontalScrollBar()->isVisible() && area->verticalScrollBar()->isVisible());
        // Back at its usual size, nothing scrolls.
        w.root.resize(840, 700);
        QCoreApplication::processEvents();
        QVERIFY(!area->horizontalScrollBar()->isVisible() && !area->verticalScrollBar()->isVisible());
        QStringList problems = obstacles(page);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    // Greyed text (Stop before a run) reads at 4.5 : 1 or more against what it is drawn on.
    void disabled_text_is_readable() {
        Window w;
        QVERIFY(w.show(0) != nullptr);
        QVERIFY(!w.page(0)->btn_stop->isEnabled());
        const QPalette palette = w.page(0)->btn_stop->palette();
        const std::pair<QPalette::ColorRole, QPalette::ColorRole> pairs[] = {
            {QPalette::ButtonText, QPalette::Button},
            {QPalette::WindowText, QPalette::Window},
            {QPalette::Text, QPalette::Base},
        };
        for (const auto& [text, ground] : pairs) {
            const double ratio = contrast_ratio(palette.color(QPalette::Disabled, text),
                                                palette.color(QPalette::Disabled, ground));
            QVERIFY2(ratio >= 4.5, qPrintable(QString::number(ratio)));
            // Still told apart from enabled text.
            QVERIFY(palette.color(QPalette::Disabled, text) != palette.color(QPalette::Active, text));
        }
        QCOMPARE(contrast_ratio(Qt::black, Qt::white), 21.0);
    }

    // Alt with the underlined letter of a label moves the focus to its field; the label shows no "&".
    void a_labels_shortcut_reaches_its_field() {
        Window w;
        TaskPanel* page = w.show(1);
        QVERIFY(page != nullptr);
        QApplication::setActiveWindow(&w.root);
        QVERIFY(QTest::qWaitForWindowActive(&w.root));
        page->btn_start->setFocus();
        QTest::keyClick(&w.root, Qt::Key_J, Qt::AltModifier);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.app.tab_livp->quality_entry));
    }

    // The log is read, not typed into: Tab leaves it and keys change nothing.
    void tab_leaves_the_read_only_log() {
        Window w;
        TaskPanel* page = w.show(0);
        QVERIFY(page != nullptr);
        QApplication::setActiveWindow(&w.root);
        QVERIFY(QTest::qWaitForWindowActive(&w.root));
        page->controller()->log("第一行");
        QTRY_COMPARE(page->log_contents(), QString("第一行"));
        page->log_text->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(page->log_text, "ab");
        QTest::keyClick(page->log_text, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(page->btn_start));
        QCOMPARE(page->log_contents(), QString("第一行"));
    }
};

QTEST_MAIN(WindowReachTest)
#include "window_reach_test.moc"
