// Small controls both tabs size the same way: entries and combo boxes "n characters wide", grey notes, and
// the combo box click behaviour.
#pragma once

#include "base/workers.h"

#include <QLabel>
#include <QString>

#include <string>
#include <vector>

class QComboBox;
class QLineEdit;
class QWidget;

namespace chenglan {

// Width of n characters of the widget's font, as the toolkit's "n characters wide" sizes controls.
int char_width(const QWidget* widget, int n);

// A click anywhere on a read-only combo box leaves its list open: on the next idle moment the list is
// opened unless it is already shown. An editable box keeps clicks on its text for the entry (placing the
// cursor, taking the typing) and opens its list from the arrow. Bind a box after making it editable.
void bind_combobox_click_to_post(QComboBox* combo);

// A single-line entry wide enough for n characters of its font.
QLineEdit* make_entry(int chars, QWidget* parent);

// A combo box n characters wide with these values, the panel's click behaviour bound; read-only unless
// `editable`. An editable box keeps what is typed as typed: no completion from its suggestions.
QComboBox* make_combo(const std::vector<std::string>& values, int chars, bool editable, QWidget* parent);

// A label in the given colour ("#666666" for notes), text aligned left.
QLabel* make_grey_label(const QString& text, const char* colour, QWidget* parent);

// The worker-count boxes of both tabs: their entries in this order, the first (also the one chosen at start)
// the machine's recommendation.
extern const std::vector<std::string> WORKER_CHOICES;
// A box's entry as a count: its recommendation, or a number (text that is none: the default count).
Workers workers_of_choice(const QString& choice);

// A grey note for beside a worker-count box: "本机 {n} 核", shown only while the box's choice asks for more
// workers than the machine has cores (more then only take turns), hidden otherwise. `cores` 0 means
// this machine's count.
QLabel* make_cores_note(QComboBox* worker_combo, QWidget* parent, unsigned cores = 0);

// Makes `label` the visible name of `field`: its buddy (a click on an underlined letter's Alt shortcut moves
// the focus there) and the name a screen reader says for the field, the label's text as it is shown.
void label_field(QLabel* label, QWidget* field);
// The name a screen reader says for a control that has no label of its own (a list, an area).
void name_control(QWidget* control, const QString& name);
// A label's text as it is shown: without the "&" that marks its shortcut letter.
QString shown_label_text(const QString& text);
// "&" before a label's first letter where that is a Latin letter ("JPEG质量" → "&JPEG质量"): Alt with that
// letter then reaches its field, and only an underline shows it. Chinese labels are left as they are.
QString with_shortcut(const QString& label);

// A one-line label that asks for the width of its whole text (at least `min_chars` characters), gives up
// width when the row has none to spare, then shows the text shortened in the middle, and always carries
// the whole text as its tooltip. Set the text with set_text() so that the tooltip follows.
class ElidingLabel : public QLabel {
public:
    ElidingLabel(const QString& text, int min_chars, QWidget* parent = nullptr);

    // `droppable_from` ≥ 0: where the room is short, the text from there on (a run's totals after its
    // end message) is left out whole before the rest is shortened.
    void set_text(const QString& text, qsizetype droppable_from = -1);
    // What is drawn: the text, shortened in the middle to the label's current width.
    QString shown_text() const;
    // An explanation after a unit ("KB，0 表示不限"): the first `kept` characters (the unit) are always
    // drawn whole and the label never gets narrower than they are; the rest is shortened at its end, and
    // left out altogether once no more than an ellipsis of it would fit.
    void keep_prefix(int kept);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int min_chars_;
    int kept_ = -1; // -1: shortened in the middle, nothing kept
    qsizetype droppable_from_ = -1;
};

} // namespace chenglan
