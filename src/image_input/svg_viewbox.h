// Re-framing a drawing whose viewBox misses what it draws: its extent estimated from the coordinates
// written on its elements, a margin around it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace chenglan {

// The value written into a repaired viewBox: fixed point, three decimals, correctly rounded (ties to even).
std::string format_viewbox_number(double value);

// The document of `path` with a viewBox framing its drawing plus a margin, as UTF-8 XML with a
// declaration. Throws ItemError with the failure's message.
std::string repair_svg_viewbox_bytes(const std::string& path);
// The same from a payload already in hand.
std::string repair_svg_viewbox_payload(std::string_view payload);

} // namespace chenglan
