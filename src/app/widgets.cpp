#include "app/widgets.h"

#include "app/task_panel.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionComboBox>

namespace chenglan {

QLineEdit* make_entry(int chars, QWidget* parent) {
    auto* entry = new QLineEdit(parent);
    // The text area plus the frame and the line edit's own side margins.
    QMargins m = entry->textMargins();
    entry->setFixedWidth(char_width(entry, chars) + m.left() + m.right() + 10);
    return entry;
}

QComboBox* make_combo(const std::vector<std::string>& values, int chars, bool editable, QWidget* parent) {
    auto* combo = new QComboBox(parent);
    combo->setEditable(editable);
    if (editable) {
        // Typed text is the value; it must not be added to the suggestions.
        combo->setInsertPolicy(QComboBox::NoInsert);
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

QLabel* make_grey_label(const QString& text, const char* colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setStyleSheet(QString("color: %1;").arg(QLatin1String(colour)));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

} // namespace chenglan
