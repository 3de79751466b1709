// GIF image data whose LZW stream lacks its end code, mended so that the decoder draws it whole.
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

} // namespace chenglan
