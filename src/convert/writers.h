// The writer registry: format name (upper case) → writer, holding only writers whose encoder is present.
#pragma once

#include <string_view>

namespace chenglan {

struct WriterEntry {
    std::string_view name;   // registry key: "JPEG", "PNG", "WEBP", "TIFF", "BMP", "GIF", "ICO", "PDF", "AVIF", "HEIF"
    bool (*encoder_present)(); // probed once by register_writers()
};

// Fills the registry with the writers whose backing encoder works on this installation.
void register_writers();
// True when the upper-cased name is a key of the registry; any error gives false.
bool can_save_format(std::string_view fmt);
// The registered writer of that name, or nullptr.
const WriterEntry* find_writer(std::string_view name);

} // namespace chenglan
