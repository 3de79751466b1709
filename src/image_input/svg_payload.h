// SVG bytes: reading (SVGZ unpacked), finding the drawing in whatever wraps it, estimating the drawing's
// extent and re-framing its viewBox. Pure functions of their arguments (and of a file's content).
#pragma once

#include <cstdint>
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

// The most text one drawing may hold: an SVG file, or what an SVGZ file inflates to. Real drawings stay far
// below it; a document beyond it would hold hundreds of megabytes in every renderer's tree.
inline constexpr std::size_t MAX_SVG_BYTES = std::size_t{64} << 20;
// The most text that entity references in one document may expand to. Real drawings use entities for a
// few namespace names; a document that multiplies a large entity would make every renderer lay out (or
// hold) gigabytes.
inline constexpr std::uint64_t MAX_ENTITY_EXPANSION = std::uint64_t{4} << 20;
// The most pixels a drawing may declare (width × height at 96 pixels per inch, the most any renderer uses).
inline constexpr double MAX_SVG_PIXELS = double(1LL << 28);
// The longest side a drawing may declare, in pixels: the image library cannot describe a longer one.
inline constexpr double MAX_SVG_SIDE = 10'000'000;

// The whole file; for a name ending in ".svgz" (any case) its gzip content, every member in turn with CRC
// and length checked, bytes after the last whole member ignored. When no member inflates, the bytes are
// returned as read. Read errors throw; so does a file or an inflated content beyond MAX_SVG_BYTES
// (ItemError), which is never read or inflated whole.
std::string read_file_bytes(const std::string& path);

// gzip (RFC 1952) decompression of every member; zero bytes between or after members are skipped, and
// whatever follows the last member that inflates whole is ignored. nullopt when the first member does not
// inflate. Throws ItemError once the content passes `limit`. Exposed for the tests and for fuzzing.
std::optional<std::string> gunzip_all_members(std::string_view data, std::size_t limit = MAX_SVG_BYTES);
// One gzip member.
std::string gzip_compress(std::string_view data);

// Finds the payload handed to renderers and the XML parser. Throws ItemError ("文件为空。" or the
// no-<svg> message).
std::string extract_svg_bytes(std::string_view raw);

// True when `bytes` are an SVG document as they stand: after an optional UTF-8 byte-order mark, white space,
// the XML declaration, processing instructions, comments and the document type, the first element is
// `svg` (with any prefix), with no text before it.
bool starts_as_svg_document(std::string_view bytes);

// One of the six text decodings tried by extract_svg_bytes, as UTF-8: `text` drops what does not decode,
// `clean` tells whether nothing had to be dropped (for ISO-8859-1: no C1 control codes, which no text in
// that encoding holds).
struct TextDecoding {
    std::string text;
    bool clean = true;
};
// Index 0 … 5: UTF-8; UTF-8 without its byte-order mark; UTF-16 by its byte-order mark (little-endian
// without one); UTF-16LE; UTF-16BE; ISO-8859-1.
inline constexpr int TEXT_DECODING_COUNT = 6;
TextDecoding decode_text(std::string_view raw, int decoding);

// The base64 text that follows a data URI marker, decoded (see extract_svg_bytes); nullopt when it does not
// decode.
std::optional<std::string> data_uri_payload(std::string_view after_marker);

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

// ---- checks made before any renderer sees a document ----------------------------------------------------

// How many bytes the entity references of `document` expand to (saturating; a reference loop counts as
// without end). Encodings are detected as the renderers' XML parser detects them. 0 when the document
// declares no entity.
std::uint64_t svg_entity_expansion(std::string_view document);

// The canvas size that `document` declares, in pixels at 96 per inch: width and height of its first element,
// a side given in percent or missing taken from the viewBox. nullopt when it declares no size.
struct SvgDeclaredSize {
    double width = 0;
    double height = 0;
};
std::optional<SvgDeclaredSize> svg_declared_size(std::string_view document);

// Refuses a document that no renderer should be given: entity references expanding past
// MAX_ENTITY_EXPANSION, or a declared canvas beyond MAX_SVG_PIXELS or MAX_SVG_SIDE. Throws ItemError with
// the reason; a document that is not XML passes (the renderers judge it).
void check_svg_document(std::string_view document);

// Every other file that `document` refers to: href attributes (any prefix) and url(…) in style attributes and
// style elements, without fragment or query, percent-escapes decoded; data: URLs and references within the
// document left out.
std::vector<std::string> svg_file_references(std::string_view document);
// True when a reference names a file in the drawing's folder or below it: relative, without a scheme, a
// drive, a home folder or a ".." step.
bool reference_stays_in_folder(std::string_view reference);

} // namespace chenglan
