// BMP files, read by the program itself.
//
// The image library reads BMP only through its bridge to ImageMagick, whose own resource policy refused
// pictures far below the program's limits (a 12,000 × 12,000 photo: "cache resources exhausted"). Here the
// header is parsed and checked against the file, and an uncompressed picture's rows are read on demand
// from the file, so that a BMP costs what the conversion asks of it, within the program's own budget.
#pragma once

#include <vips/vips8>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace chenglan {

class InputFile;

// BMP compression methods that the reader takes.
enum class BmpCompression : std::uint32_t { RGB = 0, RLE8 = 1, RLE4 = 2, BITFIELDS = 3, ALPHABITFIELDS = 6 };

// What a BMP file's headers say, checked: a size, a bit depth and a compression the reader takes, a
// palette where the depth needs one, pixel data that starts inside the file.
struct BmpHeader {
    std::uint32_t info_size = 0;    // 12 (OS/2 core), 40, 52, 56, 64, 108 or 124
    std::uint64_t pixel_offset = 0; // where the pixel data starts
    long long width = 0;
    long long height = 0;  // rows, whichever way they run
    bool top_down = false; // rows stored from the top (a negative height in the file)
    int bit_count = 0;     // 1, 4, 8, 16, 24 or 32
    BmpCompression compression = BmpCompression::RGB;
    std::array<std::uint32_t, 4> masks{};             // red, green, blue, alpha: 16- and 32-bit pixels
    std::vector<std::array<std::uint8_t, 3>> palette; // red, green, blue
    double pixels_per_metre_x = 0;
    double pixels_per_metre_y = 0;

    bool has_alpha() const { return masks[3] != 0; }
    bool compressed() const {
        return compression == BmpCompression::RLE8 || compression == BmpCompression::RLE4;
    }
    // Bytes of one stored row of an uncompressed picture (padded to four bytes).
    std::uint64_t row_bytes() const { return (static_cast<std::uint64_t>(width) * bit_count + 31) / 32 * 4; }
    // Bytes the pixel data of an uncompressed picture takes.
    std::uint64_t pixel_bytes() const { return row_bytes() * static_cast<std::uint64_t>(height); }
};

// The headers of a BMP file. Throws ItemError with the reason in Chinese for a file the reader cannot
// take: cut short, an unknown header or compression, a size of zero, pixel data outside the file.
BmpHeader read_bmp_header(const InputFile& file);

// The picture (RGB, or RGBA when its masks give alpha; 8 bits a channel), named "bmpload" as its loader.
// Nothing is decoded yet: an uncompressed picture's rows are read from the file as they are asked for,
// through a duplicate of its descriptor; a run-length encoded one is decoded whole at its first pixel.
vips::VImage open_bmp_file(const InputFile& file, const BmpHeader& header);

} // namespace chenglan
