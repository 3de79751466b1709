// Reading an SVG file's bytes: an SVGZ file (gzip) is unpacked, within the size limit of one drawing.
#pragma once

#include "image_input/svg_limits.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace chenglan {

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

} // namespace chenglan
