// Small controls both tabs size the same way: entries and combo boxes "n characters wide", grey notes.
#pragma once

#include <QString>

#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QWidget;

namespace chenglan {

// A single-line entry wide enough for n characters of its font.
QLineEdit* make_entry(int chars, QWidget* parent);

// A combo box n characters wide with these values, the panel's click behaviour bound; read-only unless
// `editable`.
QComboBox* make_combo(const std::vector<std::string>& values, int chars, bool editable, QWidget* parent);

// A label in the given colour ("#666666" for notes), text aligned left.
QLabel* make_grey_label(const QString& text, const char* colour, QWidget* parent);

} // namespace chenglan
