// Finding the drawing in whatever wraps it: markup as it stands, a page or note around it, another text
// encoding, a base64 data URI.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace chenglan {

// Finds the payload handed to renderers and the XML parser. Throws ItemError ("文件为空。" or the
// no-<svg> message).
std::string extract_svg_bytes(std::string_view raw);

// True when `bytes` are an SVG document as they stand: after an optional UTF-8 byte-order mark, white space,
// the XML declaration, processing instructions, comments and the document type, the first element is
// `svg` (with any prefix), with no text before it.
bool starts_as_svg_document(std::string_view bytes);

// The base64 text that follows a data URI marker, decoded (see extract_svg_bytes); nullopt when it does not
// decode.
std::optional<std::string> data_uri_payload(std::string_view after_marker);

} // namespace chenglan
