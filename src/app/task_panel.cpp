// The panel's page: the layout, the task list view over its model with the editing operations and drops,
// and the output folder row. The list's filling and the run are in task_panel_run.cpp.
#include "app/task_panel.h"

#include "app/widgets.h"
#include "base/task_list.h"

#include "app/drop_paths.h"
#include "base/error_text.h"
#include "base/fs_utils.h"
#include "base/open_folder.h"
#include "base/paths.h"
#include "base/text.h"
#include "imaging/capabilities.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <filesystem>

namespace chenglan {

namespace {

// QString::fromStdString reads the bytes as UTF-8 and toStdString writes UTF-8, so a path in
// Chinese survives the way into a widget and back.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QPushButton* make_button(const QString& text, int chars, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setMinimumWidth(char_width(button, chars) + 12);
    return button;
}

// Builds the filter string of Qt's file dialogs: a filter named "图片" with "*.jpg;*.png" becomes
// "图片 (*.jpg *.png)", and several filters are joined by ";;". A stray or trailing ';' in the
// patterns adds no empty pattern, and an empty list gives an empty string.
QString dialog_filter(const std::vector<FileFilter>& filters) {
    QStringList parts;
    for (const FileFilter& f : filters) {
        QStringList patterns = f.patterns.split(';', Qt::SkipEmptyParts);
        for (QString& p : patterns) {
            // "*.*" means every file; outside Windows names without a dot would not match it.
            if (p == "*.*") {
                p = "*";
            }
        }
        parts << f.name + " (" + patterns.join(' ') + ")";
    }
    return parts.join(";;");
}

// Height of one list row as the view draws it, measured on a stand-in list of one row in the same font.
int list_row_height(QTreeView* tree) {
    // The view does not own its model. Declared before the probe, the model is destroyed after it,
    // so the probe never holds a dead model.
    QStandardItemModel rows;
    rows.appendRow(new QStandardItem(QStringLiteral("名称")));
    QTreeView probe;
    probe.setFont(tree->font());
    probe.setRootIsDecorated(false);
    probe.setModel(&rows);
    // sizeHintForRow answers -1 where it has no row to measure; the font's height is the floor, so
    // the list's minimum height cannot shrink below readable rows.
    return std::max(probe.sizeHintForRow(0), tree->fontMetrics().height());
}

// The admission's row texts from the tab's table, computed on the walk thread.
TaskAdmitter::RowValues row_texts(std::function<std::vector<std::string>(const std::string&)> values) {
    // An unset function has to stay unset: wrapped in the lambda below it would look set, and
    // calling it would throw std::bad_function_call.
    if (!values) {
        return {};
    }
    // The lambda owns its copy of the function, so the walk thread does not reach into the panel's
    // config_ for it.
    return [values = std::move(values)](const std::string& item) {
        QStringList texts;
        for (const std::string& value : values(item)) {
            texts << qs(value);
        }
        return texts;
    };
}

// Takes focus from Tab and is not a part inside a combo box (its line edit, its list).
bool takes_tab_focus(const QWidget* widget, const QWidget* root) {
    // The policies are bit sets: StrongFocus and WheelFocus contain the TabFocus bit and pass,
    // ClickFocus and NoFocus do not.
    if ((widget->focusPolicy() & Qt::TabFocus) != Qt::TabFocus) {
        return false;
    }
    // The walk starts at the parent, so a combo box itself still counts as a stop while the
    // widgets inside it are turned down.
    for (const QWidget* w = widget->parentWidget(); w != nullptr && w != root; w = w->parentWidget()) {
        if (qobject_cast<const QComboBox*>(w) != nullptr) {
            return false;
        }
    }
    return true;
}

// The widgets under `root` that Tab should reach, parents before children, siblings in the order made.
void collect_tab_stops(QWidget* root, QWidget* parent, std::vector<QWidget*>& out) {
    for (QObject* child : parent->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        // The cast gives null for layouts and other children that are not widgets. A child that is
        // a window of its own is left out with all it holds, since setTabOrder links widgets
        // within one window.
        if (widget == nullptr || widget->isWindow()) {
            continue;
        }
        if (takes_tab_focus(widget, root)) {
            out.push_back(widget);
        }
        // Goes down whether or not the widget itself was taken: a group box takes no focus, but
        // the fields in it do. Hidden and disabled widgets are collected too.
        collect_tab_stops(root, widget, out);
    }
}

// The task list. An empty list has no row to show the focus on: while it has the focus, a frame in the
// highlight colour goes round its area, so that Tab onto it is seen.
class TaskListView : public QTreeView {
public:
    using QTreeView::QTreeView;

protected:
    void paintEvent(QPaintEvent* event) override {
        // The base class paints first; drawn before it, the frame would be covered by the list's
        // background.
        QTreeView::paintEvent(event);
        if (hasFocus() && (model() == nullptr || model()->rowCount() == 0)) {
            QPainter painter(viewport());
            painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
            painter.setBrush(Qt::NoBrush);
            // A 2 px pen is centred on the line it draws. Moved in by 1 px, the whole stroke stays
            // inside: in a viewport 200 px wide the left edge covers 0 to 2 and the right edge 198
            // to 200.
            painter.drawRect(QRectF(viewport()->rect()).adjusted(1, 1, -1, -1));
        }
    }
    // The frame depends on the focus alone while the list is empty, so gaining and losing focus
    // both repaint the whole viewport; without that the frame could appear late or stay behind.
    void focusInEvent(QFocusEvent* event) override {
        QTreeView::focusInEvent(event);
        viewport()->update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QTreeView::focusOutEvent(event);
        viewport()->update();
    }
};

} // namespace

// The order of the body matters. The model, the admitter and the controller come first because
// build_ui puts the model into the list; connect_parts and init_dnd then work on finished widgets,
// and refresh_count writes the empty-list text into the label. The parameter `config` is moved
// from here, so the body reads config_.
TaskPanel::TaskPanel(PanelConfig config, QWidget* parent) : QWidget(parent), config_(std::move(config)) {
    // With no admission given, each path stands for itself as one item.
    if (!config_.admit) {
        config_.admit =
            admission_walk([](const std::string& path) { return std::vector<std::string>{path}; });
    }
    model_ = new TaskListModel(config_.columns, this);
    admitter_ = new TaskAdmitter(config_.admit, row_texts(config_.row_values), this);
    controller_ = new RunController(config_.run_texts, this);
    if (config_.totals_text) {
        controller_->show_sizes(config_.totals_text);
    }
    // These three hooks start with working defaults and can be replaced after construction. The
    // message and dialog hooks stay empty, and the methods that use them then open the real boxes
    // and dialogs.
    folder_opener = [](const std::string& folder) { return open_folder(folder); };
    url_opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    end_notice = [](QWidget* window) { QApplication::alert(window); };
    build_ui();
    connect_parts();
    init_dnd();
    refresh_count();
}

TaskPanel::~TaskPanel() {
    // Runs in the destructor's body, while the members and child widgets still exist.
    shut_down();
    // The walk thread is done with before the widgets go.
    delete admitter_;
    admitter_ = nullptr;
}

// Creates the widgets behind the header's public pointers, row by row, and wires the buttons at
// the end. Qt's parent links own the widgets, the pointers do not. The page's own spacing is 0:
// gaps are added by hand, and rows that can be hidden carry theirs as a margin inside, so the gap
// goes with the row.
void TaskPanel::build_ui() {
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(10, 10, 10, 10);
    page->setSpacing(0);

    // Row 0: toolbar.
    auto* toolbar = new QHBoxLayout();
    toolbar->setSpacing(0);
    btn_add_files = make_button(config_.add_files_text, 10, this);
    btn_add_dir = make_button("添加文件夹", 10, this);
    btn_remove = make_button("移除所选", 10, this);
    btn_clear = make_button("清空列表", 10, this);
    for (QPushButton* b : {btn_add_files, btn_add_dir, btn_remove, btn_clear}) {
        toolbar->addWidget(b);
        toolbar->addSpacing(8);
    }
    // On top of the 8 px after the last button this leaves 14 px before the count text.
    toolbar->addSpacing(6);
    count_label = new QLabel(this);
    count_label->setStyleSheet("color: #555555;");
    toolbar->addWidget(count_label);
    toolbar->addStretch(1);
    page->addLayout(toolbar);
    page->addSpacing(8);

    // Row 1: task list frame, the only row that takes extra height.
    list_frame = new QGroupBox(config_.list_title, this);
    auto* list_layout = new QVBoxLayout(list_frame);
    list_layout->setContentsMargins(6, 6, 6, 6);
    tree = new TaskListView(list_frame);
    name_control(tree, config_.list_title);
    // The header calls below address columns by index and need the sections to exist, so the model
    // has to be set before them.
    tree->setModel(model_);
    tree->setRootIsDecorated(false);
    tree->setItemsExpandable(false);
    // Lets the view measure one row and use its height for all, which keeps long lists quick; it
    // holds as long as no row is taller than another.
    tree->setUniformRowHeights(true);
    // Long locations keep their informative end; the row's tooltip holds the whole path.
    tree->setTextElideMode(Qt::ElideMiddle);
    tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // With the keyboard in the list, its current row is framed across all columns.
    tree->setAllColumnsShowFocus(true);
    // A scroll bar that is always there keeps the viewport's width steady, so stretched columns do
    // not jump when the rows outgrow the list.
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    tree->verticalScrollBar()->setFixedWidth(18);
    // A header has one minimum for all its sections, so the smallest of the columns' minimums is
    // used: 60, 120 and 80 give 60. A larger value would stop the narrowest column from reaching
    // its own minimum. 1000 is just the starting cap, and without columns 20 is used instead.
    int min_section = 1000;
    for (const PanelColumn& column : config_.columns) {
        min_section = std::min(min_section, column.min_width);
    }
    QHeaderView* header = tree->header();
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(config_.columns.empty() ? 20 : min_section);
    header->setDefaultAlignment(Qt::AlignCenter);
    for (int i = 0; i < static_cast<int>(config_.columns.size()); ++i) {
        header->resizeSection(i, config_.columns[i].width);
        // A stretched column takes the width the others leave and cannot be dragged; the others
        // start at their configured width and can be.
        header->setSectionResizeMode(i, config_.columns[i].stretch ? QHeaderView::Stretch
                                                                   : QHeaderView::Interactive);
    }
    // The list takes whatever height is left, and never less than three full rows: it asks for no more
    // than that, so it is the first to give up room to the log.
    tree->setMinimumHeight(header->sizeHint().height() + 3 * list_row_height(tree) + 2 * tree->frameWidth());
    tree->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    list_layout->addWidget(tree);
    page->addWidget(list_frame, 1);
    page->addSpacing(8);

    // Row 2: output folder.
    output_frame = new QGroupBox("输出目录", this);
    auto* out_layout = new QHBoxLayout(output_frame);
    out_layout->setContentsMargins(8, 8, 8, 8);
    out_layout->setSpacing(0);
    auto* out_label = new QLabel("保存到：", output_frame);
    out_layout->addWidget(out_label);
    out_layout->addSpacing(6);
    out_entry = new QLineEdit(output_frame);
    label_field(out_label, out_entry);
    out_layout->addWidget(out_entry, 1);
    out_layout->addSpacing(8);
    btn_pick_output = make_button("选择目录", 10, output_frame);
    out_layout->addWidget(btn_pick_output);
    page->addWidget(output_frame);
    page->addSpacing(8);

    // Row 3: the tab's settings frame.
    settings_slot = new QWidget(this);
    auto* slot_layout = new QVBoxLayout(settings_slot);
    // The 8 px gap to the next row sits inside the slot, so it disappears while the slot is
    // hidden.
    slot_layout->setContentsMargins(0, 0, 0, 8);
    page->addWidget(settings_slot);
    settings_slot->hide();

    // Row 4: log toggle; row 5: the log, hidden at start.
    log_toggle = new QCheckBox("显示处理日志", this);
    toggle_row = new QHBoxLayout();
    toggle_row->setSpacing(0);
    toggle_row->addWidget(log_toggle);
    // This stretch has to stay the row's last item: add_toggle inserts in front of it by counting
    // from the end.
    toggle_row->addStretch(1);
    page->addLayout(toggle_row);
    log_row = new QWidget(this);
    auto* log_row_layout = new QVBoxLayout(log_row);
    log_row_layout->setContentsMargins(0, 4, 0, 0);
    log_frame = new QGroupBox("处理日志", log_row);
    auto* log_layout = new QVBoxLayout(log_frame);
    log_layout->setContentsMargins(6, 6, 6, 6);
    log_text = new QPlainTextEdit(log_frame);
    name_control(log_text, "处理日志");
    // The log is the run's record: it can be read, selected and copied, not edited, and Tab moves on.
    log_text->setReadOnly(true);
    // Comes after setReadOnly, which sets these flags itself and would otherwise undo the
    // selection by keyboard.
    log_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    log_text->setTabChangesFocus(true);
    log_text->setWordWrapMode(QTextOption::WordWrap);
    log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log_text->verticalScrollBar()->setFixedWidth(18);
    QFont log_font(QStringLiteral("微软雅黑"), 9);
    // Where that family is missing, a CJK family that shows the Chinese texts.
    log_font.setFamilies({QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei"),
                          QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans SC"),
                          QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("PingFang SC")});
    log_text->setFont(log_font);
    // Five lines high; where the window is short it gives up room down to two lines, after the list.
    auto log_height = [this](int lines) {
        return log_text->fontMetrics().lineSpacing() * lines + 2 * log_text->frameWidth() +
               static_cast<int>(log_text->document()->documentMargin() * 2);
    };
    log_text->setMinimumHeight(log_height(2));
    log_text->setMaximumHeight(log_height(5));
    log_layout->addWidget(log_text);
    log_row_layout->addWidget(log_frame);
    page->addWidget(log_row);
    // Matches the unchecked toggle; minimumSizeHint relies on this hidden state too.
    log_row->hide();
    page->addSpacing(8);

    // Row 6: bottom bar.
    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(0);
    btn_start = make_button(config_.start_text, 12, this);
    btn_stop = make_button("停止处理", 12, this);
    btn_stop->setEnabled(false);
    btn_open = make_button("打开输出目录", 14, this);
    report_slot = new QWidget(this);
    auto* report_layout = new QHBoxLayout(report_slot);
    // As with the settings slot, the gap belongs to the slot and is hidden along with the button.
    report_layout->setContentsMargins(8, 0, 0, 0);
    btn_report = make_button("打开错误报告", 14, report_slot);
    report_layout->addWidget(btn_report);
    report_slot->hide();
    progress_bar = new QProgressBar(this);
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->setTextVisible(false);
    name_control(progress_bar, "进度");
    // The status takes the width its message needs (24 characters at least); the bar keeps the rest.
    progress_bar->setSizePolicy(QSizePolicy::Ignored, progress_bar->sizePolicy().verticalPolicy());
    progress_bar->setMinimumWidth(char_width(progress_bar, 10));
    status_label = new ElidingLabel("待机", 24, this);
    status_label->setStyleSheet("color: #555555;");
    bottom->addWidget(btn_start);
    bottom->addSpacing(8);
    bottom->addWidget(btn_stop);
    bottom->addSpacing(8);
    bottom->addWidget(btn_open);
    bottom->addWidget(report_slot);
    bottom->addSpacing(12);
    bottom->addWidget(progress_bar, 1);
    bottom->addSpacing(8);
    bottom->addWidget(status_label);
    page->addLayout(bottom);

    // `this` as the context object ends each connection with the panel, and the lambdas drop the
    // checked flag that clicked passes on.
    connect(btn_add_files, &QPushButton::clicked, this, [this] { add_file(); });
    connect(btn_add_dir, &QPushButton::clicked, this, [this] { add_dir(); });
    connect(btn_remove, &QPushButton::clicked, this, [this] { remove_selected(); });
    connect(btn_clear, &QPushButton::clicked, this, [this] { clear_list(); });
    connect(btn_pick_output, &QPushButton::clicked, this, [this] { pick_output_dir(); });
    // toggled also fires when code changes the box with setChecked, so the log row follows in that
    // case as well.
    connect(log_toggle, &QCheckBox::toggled, this, [this] { toggle_log(); });
    connect(btn_start, &QPushButton::clicked, this, [this] { start(); });
    connect(btn_stop, &QPushButton::clicked, this, [this] { stop(); });
    connect(btn_open, &QPushButton::clicked, this, [this] { open_output_dir(); });
    connect(btn_report, &QPushButton::clicked, this, [this] { open_error_report(); });
    // Needs all the widgets above to exist, so it stays at the end.
    refresh_tab_order();
}

// Collects the stops in reading order and links each to the next. Hidden or disabled widgets are
// part of the chain: Qt passes over them while they are so, and they are in the right place once
// shown or enabled.
void TaskPanel::refresh_tab_order() {
    std::vector<QWidget*> chain{btn_add_files, btn_add_dir, btn_remove,     btn_clear,
                                tree,          out_entry,   btn_pick_output};
    collect_tab_stops(settings_slot, settings_slot, chain);
    chain.push_back(log_toggle);
    chain.insert(chain.end(), extra_toggles_.begin(), extra_toggles_.end());
    chain.insert(chain.end(), {log_text, btn_start, btn_stop, btn_open, btn_report});
    // The pairs have to be linked from front to back: for A, B, C first A to B, then B to C. An
    // earlier pair linked later could pull a widget out of the place it was already given.
    for (std::size_t i = 1; i < chain.size(); ++i) {
        QWidget::setTabOrder(chain[i - 1], chain[i]);
    }
}

QSize TaskPanel::minimumSizeHint() const {
    QSize size = QWidget::minimumSizeHint();
    // The layout leaves hidden widgets out of its minimum, so the log's share is added by hand: if
    // the rest needs 420 px and the log row 90, the answer is 510 with the log off or on. isHidden
    // asks about the row's own state; isVisible would also be false while the panel itself is not
    // shown, and the row would be counted twice.
    if (log_row->isHidden()) {
        size.rheight() += log_row->minimumSizeHint().height();
    }
    return size;
}

void TaskPanel::init_dnd() {
    if (!capability_flags().DND_AVAILABLE) {
        return;
    }
    tree->setAcceptDrops(true);
    tree->viewport()->setAcceptDrops(true);
    // An item view receives mouse, drag and drop events on its viewport, so a filter on the tree
    // itself would miss them.
    tree->viewport()->installEventFilter(this);
    out_entry->setAcceptDrops(true);
    out_entry->installEventFilter(this);
}

// Takes over drags and drops on the list and the output entry. Returning true keeps the widget's
// own handler from seeing the event; otherwise the line edit would insert the dropped text at the
// cursor. Other events go on as usual.
bool TaskPanel::eventFilter(QObject* watched, QEvent* event) {
    bool on_list = watched == tree->viewport();
    bool on_output = watched == out_entry;
    if (!on_list && !on_output) {
        return QWidget::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // QDragEnterEvent and QDragMoveEvent both derive from QDropEvent, so this one cast fits
        // both cases.
        auto* drag = static_cast<QDropEvent*>(event);
        // Looks at the kind of data alone. DragMove comes again and again as the pointer moves, so
        // the paths are not read until the drop.
        if (drag->mimeData()->hasUrls() || drag->mimeData()->hasText()) {
            drag->acceptProposedAction();
        } else {
            drag->ignore();
        }
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        if (on_list) {
            on_drop(*drop->mimeData());
        } else {
            on_drop_output_dir(*drop->mimeData());
        }
        drop->acceptProposedAction();
        return true;
    }
    default:
        return QWidget::eventFilter(watched, event);
    }
}

void TaskPanel::add_toggle(QCheckBox* toggle) {
    // After the log toggle and those added before, 18 px apart.
    toggle->setParent(this);
    // Inserts before the closing stretch. From [log, stretch] the spacing goes in at 1, giving
    // [log, 18, stretch]; count() is now 3, so the toggle goes in at 2: [log, 18, toggle,
    // stretch]. The count therefore has to be read anew for the second call.
    toggle_row->insertSpacing(toggle_row->count() - 1, 18);
    toggle_row->insertWidget(toggle_row->count() - 1, toggle);
    extra_toggles_.push_back(toggle);
    refresh_tab_order();
}

void TaskPanel::set_settings_frame(QWidget* frame) {
    auto* slot_layout = static_cast<QVBoxLayout*>(settings_slot->layout());
    // takeAt gives null once the layout is empty. Deleting the item does not delete its widget:
    // the old frame stays a hidden child of the slot and can be set again later.
    while (QLayoutItem* old = slot_layout->takeAt(0)) {
        if (QWidget* w = old->widget()) {
            w->hide();
        }
        delete old;
    }
    if (frame != nullptr) {
        frame->setParent(settings_slot);
        slot_layout->addWidget(frame);
        // A widget is hidden when its parent changes, and the loop above hides a frame that is set
        // a second time, so it has to be shown explicitly.
        frame->show();
    }
    // A null frame empties the slot and hides it together with its bottom margin.
    settings_slot->setVisible(frame != nullptr);
    refresh_tab_order();
}

void TaskPanel::show_message(QMessageBox::Icon kind, const QString& title, const QString& text) {
    // A set hook replaces the box entirely. The real boxes are modal: the call returns once the
    // user has closed them.
    if (message_hook) {
        message_hook(kind, title, text);
        return;
    }
    if (kind == QMessageBox::Critical) {
        QMessageBox::critical(this, title, text);
    } else {
        QMessageBox::information(this, title, text);
    }
}

// ---------------------------------------------------------------- model

std::string TaskPanel::output_folder() const {
    return out_entry->text().toStdString();
}

void TaskPanel::set_output_folder(const std::string& folder) {
    out_entry->setText(qs(folder));
}

bool TaskPanel::show_log() const {
    return log_toggle->isChecked();
}

QString TaskPanel::count_text() const {
    return count_label->text();
}

QString TaskPanel::status_text() const {
    return status_label->text();
}

QString TaskPanel::log_contents() const {
    return log_text->toPlainText();
}

QItemSelectionModel* TaskPanel::selection() const {
    return tree->selectionModel();
}

void TaskPanel::add_file() {
    QStringList files;
    QString filter = dialog_filter(config_.add_files_filters);
    if (open_files_dialog) {
        files = open_files_dialog(config_.add_files_title, filter);
    } else {
        files = QFileDialog::getOpenFileNames(this, config_.add_files_title, QString(), filter);
    }
    // A cancelled dialog gives an empty list, and the task list stays as it was.
    if (files.isEmpty()) {
        return;
    }
    std::vector<std::string> chosen;
    for (const QString& f : files) {
        chosen.push_back(f.toStdString());
    }
    add_paths(chosen, false);
}

void TaskPanel::add_dir() {
    QString folder = choose_dir_dialog ? choose_dir_dialog(config_.add_dir_title)
                                       : QFileDialog::getExistingDirectory(this, config_.add_dir_title);
    if (!folder.isEmpty()) {
        add_paths({folder.toStdString()}, false);
    }
}

// Hands the paths over and returns; the rows follow later. The clearing has to come before the
// submit, because clear_list cancels all pending adds and would otherwise drop these paths as
// well.
void TaskPanel::add_paths(const std::vector<std::string>& paths, bool replace) {
    if (replace) {
        clear_list();
    }
    admitter_->submit(paths);
}

void TaskPanel::remove_selected() {
    // The row numbers are collected before the model changes, and handed over together, since each
    // removal shifts those behind it: with rows 2 and 5 selected, taking out 2 turns 5 into 4. The
    // selection promises no order, so they may arrive unsorted.
    std::vector<int> rows;
    for (const QModelIndex& index : tree->selectionModel()->selectedRows()) {
        rows.push_back(index.row());
    }
    model_->remove_rows(std::move(rows));
    refresh_count();
    refresh_default_output();
}

void TaskPanel::clear_list() {
    // Without this, rows still being found by earlier adds would turn up in the emptied list.
    admitter_->cancel_all();
    model_->clear();
    refresh_count();
    refresh_default_output();
}

void TaskPanel::refresh_count() {
    if (model_->size() == 0) {
        count_label->setText("未添加文件");
    } else {
        // Works on a copy, so that the "{n}" in the config is there for the next count.
        QString text = config_.count_format;
        text.replace("{n}", QString::number(model_->size()));
        count_label->setText(text);
    }
}

void TaskPanel::refresh_default_output() {
    // The mark and the clock are reset even when the rule does not run below, so a refresh skipped
    // for the user's own folder still counts as done.
    default_output_stale_ = false;
    default_refreshed_.start();
    if (user_set_output_ || !default_output_rule) {
        return;
    }
    // The rule sets the folder through set_output_folder, which leaves user_set_output_ alone, so
    // the next change of the list can propose another one.
    default_output_rule();
}

void TaskPanel::pick_output_dir() {
    QString folder = choose_dir_dialog ? choose_dir_dialog("选择输出目录")
                                       : QFileDialog::getExistingDirectory(this, "选择输出目录");
    if (!folder.isEmpty()) {
        set_output_folder(folder.toStdString());
        // From here on refresh_default_output leaves the folder alone. A cancelled dialog changes
        // neither the folder nor this flag.
        user_set_output_ = true;
    }
}

void TaskPanel::open_output_dir() {
    std::string folder(trim_blanks(out_entry->text().toStdString()));
    if (folder.empty()) {
        show_message(QMessageBox::Information, "提示", "请先设置输出目录。");
        return;
    }
    std::error_code ec;
    // Creates missing parents too. For a folder that already exists it returns false without an
    // error, so the error code is tested and not the return value.
    std::filesystem::create_directories(fs_path(folder), ec);
    if (ec || !is_dir(folder)) {
        // A button that does nothing leaves the user guessing; say what stood in the way.
        QString why = ec ? "（" + qs(system_error_text(ec.value())) + "）" : QString();
        show_message(QMessageBox::Information, "提示", "无法创建输出目录：" + qs(folder) + why);
        return;
    }
    if (folder_opener && !folder_opener(folder)) {
        show_message(QMessageBox::Information, "提示", "无法打开输出目录：" + qs(folder));
    }
}

void TaskPanel::open_error_report() {
    std::string report = controller_->report_path();
    // Covers a run without a report as well as a report that has been moved or deleted since.
    if (report.empty() || !is_regular_file(report)) {
        show_message(QMessageBox::Information, "提示", "错误报告不存在：" + qs(report));
        return;
    }
    // fromLocalFile makes a proper file URL; parsed as a plain URL, the drive letter in "C:/a.txt"
    // would be taken for the scheme.
    if (url_opener && !url_opener(QUrl::fromLocalFile(qs(report)))) {
        show_message(QMessageBox::Information, "提示", "无法打开错误报告：" + qs(report));
    }
}

void TaskPanel::toggle_log() {
    // The list row is the only one that takes extra height, so it gives up the room for the log.
    log_row->setVisible(log_toggle->isChecked());
}

// File URLs come first, and the text is read if they give no local path. A file manager may offer
// the same files in both forms, and using both would give each path twice. Links that are not
// local files are passed over.
std::vector<std::string> TaskPanel::dropped_paths(const QMimeData& data) {
    std::vector<std::string> paths;
    if (data.hasUrls()) {
        for (const QUrl& url : data.urls()) {
            if (url.isLocalFile()) {
                paths.push_back(url.toLocalFile().toStdString());
            }
        }
        if (!paths.empty()) {
            return paths;
        }
    }
    if (data.hasText()) {
        return parse_drop_paths(data.text().toStdString());
    }
    return paths;
}

void TaskPanel::on_drop(const QMimeData& data) {
    add_paths(dropped_paths(data), true);
}

// The first entry that leads to a folder wins: for a missing path, then the file /a/x.jpg, then
// the folder /b, the result is /a. If none fits, the entry keeps its text. A hit counts as the
// user's own choice, as in pick_output_dir.
void TaskPanel::on_drop_output_dir(const QMimeData& data) {
    for (const std::string& given : dropped_paths(data)) {
        std::string path = clean_task_path(given);
        if (path.empty()) {
            continue;
        }
        if (is_dir(path)) {
            set_output_folder(path);
            user_set_output_ = true;
            return;
        }
        if (is_regular_file(path)) {
            std::string folder = paths::parent(path);
            if (!folder.empty() && is_dir(folder)) {
                set_output_folder(folder);
                user_set_output_ = true;
                return;
            }
        }
    }
}

} // namespace chenglan
