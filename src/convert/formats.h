// The catalogue of output formats: which formats of the table this installation offers, their labels, and
// a label chosen in the format box turned back into a format key.
#pragma once

#include "imaging/capabilities.h"

#include <string>
#include <string_view>
#include <vector>

namespace chenglan {

// The offered format keys in table order: the basic formats always, the others where their writer works.
std::vector<std::string> available_output_formats(const CapabilityFlags& flags = capability_flags());
// A key's label in the format box; the key in upper case for a key outside the table.
std::string display_format_label(std::string_view fmt);
std::vector<std::string> available_format_labels(const CapabilityFlags& flags = capability_flags());
// The first key, in table order, whose label equals the trimmed, lower-cased text or that the text
// begins with; "jpg" when none does.
std::string format_from_label(std::string_view label);

} // namespace chenglan
