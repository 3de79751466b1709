// Reading an SVG document's values: numbers and lengths of attributes, element names, and the other files
// a document refers to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chenglan {

// Every number of `text` by the pattern [-+]?(?:\d*\.\d+|\d+)(?:[eE][-+]?\d+)?, in order; too large reads
// as infinite.
std::vector<double> svg_numbers(std::string_view text);
// The first number of `value`; nullopt when there is no value or no number.
std::optional<double> parse_svg_length(std::optional<std::string_view> value);

// Every other file that `document` refers to: href attributes (any prefix) and url(…) in style attributes and
// style elements, without fragment or query, percent-escapes decoded; data: URLs and references within the
// document left out.
std::vector<std::string> svg_file_references(std::string_view document);
// True when a reference names a file in the drawing's folder or below it: relative, without a scheme, a
// drive, a home folder or a ".." step.
bool reference_stays_in_folder(std::string_view reference);

} // namespace chenglan
