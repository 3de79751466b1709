// A WEBP file's structure followed chunk by chunk before any decoding, so that a cut or grown file fails at
// once with a reason a user understands.
#pragma once

#include <optional>
#include <string>

namespace chenglan {

class InputFile;

// The damage found in the RIFF container and the picture's frame header, as an item's message: the file
// is shorter than its header says, a chunk runs past the container's end, or the picture's coded frame
// claims more bytes than its chunk holds. nullopt when they are whole, or when the file is no WEBP.
std::optional<std::string> webp_damage(const InputFile& file);

} // namespace chenglan
