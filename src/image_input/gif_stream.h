// GIF image data followed code by code: streams that lack their end code are mended so that the decoder
// draws them whole, and a first picture whose data does not hold all its pixels is damage.
#pragma once

#include <optional>
#include <string>

namespace chenglan {

class InputFile;

// GIF image data is an LZW code stream that should end with its end-of-information code. Encoders that
// leave it out are common enough that every viewer draws such a picture whole; the image library's decoder
// drops the pixels of the last code instead. The stream of every image is followed code by code (only
// the code widths, not the dictionary): where one stops without its end code, the code is added at the
// end, so that the decoder draws what the others draw. nullopt: nothing to mend (or a structure this does
// not follow, which the decoder judges).
std::optional<std::string> gif_with_end_codes(const InputFile& file);

// The damage of the picture a conversion takes (the first), as an item's message: its data cut off or
// ended early (a zeroed or overwritten tail), codes that no encoder can write, or fewer pixels than the
// picture has. The image library's decoder draws such a picture with whatever it got, silently. nullopt
// when the first picture is whole, or when the file is no GIF.
std::optional<std::string> gif_damage(const InputFile& file);

} // namespace chenglan
