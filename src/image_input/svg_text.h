// The text decodings an SVG payload is looked for in, and the lenient base64 of data URIs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace chenglan {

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

// Lenient base64: ASCII only, characters outside the alphabet skipped, ends at the "=" that completes a
// group. nullopt on non-ASCII text or an incomplete last group.
std::optional<std::string> decode_base64_lenient(std::string_view text);

} // namespace chenglan
