#include "app/widgets.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTimer>

#include "base/numbers.h"
#include "base/text.h"

#include <algorithm>
#include <thread>

namespace chenglan {

namespace {

// Opens a read-only combo box's list on the next idle moment unless it is already shown. An editable box
// is left to the toolkit, which opens its list from the arrow only.
class ComboClickFilter : public QObject {
public:
    ComboClickFilter(QComboBox* combo) : QObject(combo), combo_(combo) {}

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress && !combo_->isEditable() &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            QPointer<QComboBox> combo = combo_;
            QTimer::singleShot(0, combo_, [combo] {
                try {
                    if (combo && combo->isEnabled() && !(combo->view() && combo->view()->isVisible())) {
                        combo->showPopup();
                    }
                } catch (...) {
                }
            });
        }
        return false; // the combo box's own handling of the click still runs
    }

private:
    QComboBox* combo_;
};

// A combo box as a screen reader meets it: named by its label like every other field, its current choice
// as its value. The toolkit's own interface names a combo box by its current choice on Linux.
class NamedComboAccessible : public QAccessibleWidget {
public:
    explicit NamedComboAccessible(QComboBox* combo) : QAccessibleWidget(combo, QAccessible::ComboBox) {}

    QComboBox* combo() const { return static_cast<QComboBox*>(object()); }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) {
            return combo()->isEditable() && combo()->lineEdit() ? combo()->lineEdit()->text()
                                                                : combo()->currentText();
        }
        return QAccessibleWidget::text(t); // the name: the accessible name, else the buddy label's text
    }
    int childCount() const override { return combo()->isEditable() ? 2 : 1; }
    QAccessibleInterface* child(int index) const override {
        if (index == 0) {
            return QAccessible::queryAccessibleInterface(combo()->view());
        }
        if (index == 1 && combo()->isEditable()) {
            return QAccessible::queryAccessibleInterface(combo()->lineEdit());
        }
        return nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (child == nullptr) {
            return -1;
        }
        if (child->object() == combo()->view()) {
            return 0;
        }
        return combo()->isEditable() && child->object() == combo()->lineEdit() ? 1 : -1;
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = combo()->view() != nullptr && combo()->view()->isVisible();
        s.editable = combo()->isEditable();
        s.readOnly = !combo()->isEditable();
        return s;
    }
    QStringList actionNames() const override {
        return {QAccessibleActionInterface::showMenuAction(), QAccessibleActionInterface::pressAction()};
    }
    void doAction(const QString& name) override {
        if (name != QAccessibleActionInterface::showMenuAction() &&
            name != QAccessibleActionInterface::pressAction()) {
            return;
        }
        if (combo()->view() != nullptr && combo()->view()->isVisible()) {
            combo()->hidePopup();
        } else {
            combo()->showPopup();
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
};

QAccessibleInterface* combo_accessible(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String("QComboBox") && object != nullptr && object->isWidgetType()) {
        return new NamedComboAccessible(static_cast<QComboBox*>(object));
    }
    return nullptr;
}

// Before the first combo box is made, so that no box gets the toolkit's interface first.
void install_accessible_combos() {
    static const bool installed = [] {
        QAccessible::installFactory(combo_accessible);
        return true;
    }();
    (void)installed;
}

} // namespace

QString shown_label_text(const QString& text) {
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) {
            ++i; // "&&" shows one "&"
        }
        shown += text[i];
    }
    return shown;
}

QString with_shortcut(const QString& label) {
    if (!label.isEmpty() && label[0].unicode() < 0x80 && label[0].isLetter()) {
        return QLatin1Char('&') + label;
    }
    return label;
}

void label_field(QLabel* label, QWidget* field) {
    label->setBuddy(field);
    // Said as it is shown, colon included: the same words a sighted user reads beside the field.
    field->setAccessibleName(shown_label_text(label->text()));
}

void name_control(QWidget* control, const QString& name) {
    control->setAccessibleName(name);
}

int char_width(const QWidget* widget, int n) {
    return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * n;
}

void bind_combobox_click_to_post(QComboBox* combo) {
    if (combo == nullptr) {
        return;
    }
    // Only the box itself, never an editable box's line edit: a click on the text stays there, so that
    // typing goes into the entry rather than into an open list.
    combo->installEventFilter(new ComboClickFilter(combo));
}

QLineEdit* make_entry(int chars, QWidget* parent) {
    auto* entry = new QLineEdit(parent);
    // The text area plus the frame and the line edit's own side margins.
    QMargins m = entry->textMargins();
    entry->setFixedWidth(char_width(entry, chars) + m.left() + m.right() + 10);
    return entry;
}

QComboBox* make_combo(const std::vector<std::string>& values, int chars, bool editable, QWidget* parent) {
    install_accessible_combos();
    auto* combo = new QComboBox(parent);
    combo->setEditable(editable);
    if (editable) {
        // Typed text is the value; it must not be added to the suggestions.
        combo->setInsertPolicy(QComboBox::NoInsert);
        // Inline completion would turn a typed "16,32,48" into the suggestion "16,32,48,256".
        combo->setCompleter(nullptr);
    }
    for (const std::string& v : values) {
        combo->addItem(QString::fromStdString(v));
    }
    // The text part is n characters wide; the arrow comes on top, as the style draws it.
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = editable;
    QSize text_size(char_width(combo, chars), combo->fontMetrics().height());
    QSize full = combo->style()->sizeFromContents(QStyle::CT_ComboBox, &option, text_size, combo);
    combo->setFixedWidth(full.width());
    bind_combobox_click_to_post(combo);
    return combo;
}

const std::vector<std::string> WORKER_CHOICES{"自动推荐", "1", "2", "4", "6", "8", "12", "16"};

Workers workers_of_choice(const QString& choice) {
    const std::string text(trim_blanks(choice.toStdString()));
    if (text == WORKER_CHOICES.front()) {
        return {};
    }
    return {static_cast<int>(clamp_int(text, DEFAULT_WORKERS, 1, MAX_WORKERS))};
}

QLabel* make_cores_note(QComboBox* worker_combo, QWidget* parent, unsigned cores) {
    if (cores == 0) {
        cores = std::max(1u, std::thread::hardware_concurrency());
    }
    auto* note = make_grey_label(QString("本机 %1 核").arg(cores), "#666666", parent);
    note->setContentsMargins(6, 0, 0, 0);
    note->setObjectName("cores_note");
    auto follow = [note, cores](const QString& choice) {
        note->setVisible(workers_of_choice(choice).resolve() > static_cast<int>(cores));
    };
    QObject::connect(worker_combo, &QComboBox::currentTextChanged, note, follow);
    follow(worker_combo->currentText());
    return note;
}

QLabel* make_grey_label(const QString& text, const char* colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QString("color: %1;").arg(QLatin1String(colour)));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

ElidingLabel::ElidingLabel(const QString& text, int min_chars, QWidget* parent)
    : QLabel(parent), min_chars_(min_chars) {
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    set_text(text);
}

void ElidingLabel::set_text(const QString& text, qsizetype droppable_from) {
    droppable_from_ = droppable_from >= 0 && droppable_from < text.size() ? droppable_from : -1;
    setText(text);
    setToolTip(text);
}

void ElidingLabel::keep_prefix(int kept) {
    kept_ = std::max(0, kept);
    updateGeometry();
    update();
}

QString ElidingLabel::shown_text() const {
    const int width = contentsRect().width();
    if (kept_ < 0) {
        if (droppable_from_ >= 0 && fontMetrics().horizontalAdvance(text()) > width) {
            return fontMetrics().elidedText(text().left(droppable_from_), Qt::ElideMiddle, width);
        }
        return fontMetrics().elidedText(text(), Qt::ElideMiddle, width);
    }
    const QString prefix = text().left(kept_);
    const QString rest = text().mid(kept_);
    const int room = width - fontMetrics().horizontalAdvance(prefix);
    if (rest.isEmpty() || fontMetrics().horizontalAdvance(rest) <= room) {
        return text();
    }
    const QString shortened = fontMetrics().elidedText(rest, Qt::ElideRight, room);
    // An ellipsis after at most one character says nothing: the tooltip has it all.
    return shortened.size() <= 2 ? prefix : prefix + shortened;
}

QSize ElidingLabel::sizeHint() const {
    QMargins m = contentsMargins();
    int text_width = fontMetrics().horizontalAdvance(text()) + 2; // a little air against rounding
    int width = std::max(char_width(this, min_chars_), text_width) + m.left() + m.right();
    return {width, QLabel::sizeHint().height()};
}

QSize ElidingLabel::minimumSizeHint() const {
    QMargins m = contentsMargins();
    if (kept_ >= 0) {
        // The kept characters, whole, and nothing more.
        return {fontMetrics().horizontalAdvance(text().left(kept_)) + 2 + m.left() + m.right(),
                QLabel::minimumSizeHint().height()};
    }
    // Enough for a few characters around the ellipsis (fewer for a label that asks for fewer).
    return {char_width(this, std::min(6, std::max(2, min_chars_))) + m.left() + m.right(),
            QLabel::minimumSizeHint().height()};
}

void ElidingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(), isEnabled(),
                          shown_text(), foregroundRole());
}

} // namespace chenglan
