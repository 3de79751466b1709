// SVG bytes: reading (SVGZ unpacked), finding the drawing in whatever wraps it, estimating the drawing's
// extent and re-framing its viewBox. Pure functions of their arguments (and of a file's content).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chenglan {

struct SvgBounds {
    double min_x = 0;
    double min_y = 0;
    double max_x = 0;
    double max_y = 0;
    bool operator==(const SvgBounds&) const = default;
};

// The whole file; for a name ending in ".svgz" (any case) its gzip content, every member in turn with CRC
// and length checked. When that decompression fails the bytes are returned as read. Read errors throw.
std::string read_file_bytes(const std::string& path);

// gzip (RFC 1952) decompression of every member; zero bytes between or after members are skipped.
// nullopt on any fault. Exposed for the tests and for fuzzing.
std::optional<std::string> gunzip_all_members(std::string_view data);
// One gzip member.
std::string gzip_compress(std::string_view data);

// Finds the payload handed to renderers and the XML parser. Throws ItemError ("文件为空。" or the
// no-<svg> message).
std::string extract_svg_bytes(std::string_view raw);

// The six text decodings tried by extract_svg_bytes, each dropping invalid sequences; results are UTF-8.
std::vector<std::string> decode_text_candidates(std::string_view raw);

// Lenient base64: ASCII only, characters outside the alphabet skipped, ends at the "=" that completes a
// group. nullopt on non-ASCII text or an incomplete last group.
std::optional<std::string> decode_base64_lenient(std::string_view text);

// Every number of `text` by the pattern [-+]?(?:\d*\.\d+|\d+)(?:[eE][-+]?\d+)?, in order; too large reads
// as infinite.
std::vector<double> svg_numbers(std::string_view text);
// The first number of `value`; nullopt when there is no value or no number.
std::optional<double> parse_svg_length(std::optional<std::string_view> value);

// The local name of an element name: "{ns}rect" and "svg:rect" both give "rect".
std::string svg_local_name(std::string_view tag);

// The extent of what the document draws, from the coordinates written on its elements; nullopt when it
// does not parse or spans no area.
std::optional<SvgBounds> svg_collect_bounds(std::string_view svg_bytes);

// The value written into a repaired viewBox: fixed point, three decimals, correctly rounded (ties to even).
std::string format_viewbox_number(double value);

// The document of `path` with a viewBox framing its drawing plus a margin, as UTF-8 XML with a
// declaration. Throws ItemError with the failure's message.
std::string repair_svg_viewbox_bytes(const std::string& path);
// The same from a payload already in hand.
std::string repair_svg_viewbox_payload(std::string_view payload);

} // namespace chenglan
