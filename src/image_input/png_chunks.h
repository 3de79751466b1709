// A PNG file's structure followed chunk by chunk before any decoding, so that a damaged file fails at once
// with a reason a user understands, instead of after a decode (and the repeat that takes its message).
#pragma once

#include <optional>
#include <string>

namespace chenglan {

class InputFile;

// The damage found up to the end of the image data, as an item's message; nullopt when the chunks up to
// there are whole. Judged as the decoder judges: the file ends inside or before its image data (IDAT), or
// a critical chunk before the end of the image data (IHDR, PLTE, IDAT) fails its checksum. What follows
// the image data (IEND, text, a missing end) is left to the decoder, which draws such files whole.
// Not a PNG file: nullopt.
std::optional<std::string> png_damage(const InputFile& file);

} // namespace chenglan
