#include "convert/format_table.h"

#include "base/job_types.h"
#include "convert/writers/little_endian.h"
#include "imaging/output_target.h"
#include "imaging/pixel_ops.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace chenglan {

// BMP: 8-bit with a grey palette for one-band images, 24-bit otherwise; bottom-up rows, no alpha.
void save_bmp(const vips::VImage& img, OutputFile& file, const SaveParams&) {
    vips::VImage src = (img.bands() == 1 && img.format() == VIPS_FORMAT_UCHAR) ? img : to_rgb(img);
    const int bands = src.bands();
    const std::uint64_t width = static_cast<std::uint64_t>(src.width());
    const std::uint64_t height = static_cast<std::uint64_t>(src.height());
    const std::uint64_t stride = (width * bands + 3) / 4 * 4;
    const std::uint32_t palette_bytes = bands == 1 ? 256 * 4 : 0;
    const std::uint64_t offset = 14 + 40 + palette_bytes;
    const std::uint64_t file_size = offset + stride * height;
    if (file_size > 0xFFFFFFFFull || width > 0x7FFFFFFF || height > 0x7FFFFFFF) {
        throw ItemError("图片过大，无法保存为 BMP");
    }
    std::vector<std::uint8_t> header;
    header.push_back('B');
    header.push_back('M');
    put_le(header, static_cast<std::uint32_t>(file_size), 4);
    put_le(header, 0, 4);
    put_le(header, static_cast<std::uint32_t>(offset), 4);
    put_le(header, 40, 4);
    put_le(header, static_cast<std::uint32_t>(width), 4);
    put_le(header, static_cast<std::uint32_t>(height), 4); // positive: rows run bottom-up
    put_le(header, 1, 2);
    put_le(header, bands == 1 ? 8 : 24, 2);
    put_le(header, 0, 4); // no compression
    put_le(header, static_cast<std::uint32_t>(stride * height), 4);
    put_le(header, 2835, 4); // 72 dpi
    put_le(header, 2835, 4);
    put_le(header, bands == 1 ? 256 : 0, 4);
    put_le(header, 0, 4);
    for (std::uint32_t i = 0; bands == 1 && i < 256; ++i) {
        std::uint8_t grey = static_cast<std::uint8_t>(i);
        header.insert(header.end(), {grey, grey, grey, 0});
    }

    std::size_t length = 0;
    std::unique_ptr<std::uint8_t, decltype(&g_free)> pixels(
        static_cast<std::uint8_t*>(src.write_to_memory(&length)), &g_free);
    file.write(header.data(), header.size());
    std::vector<std::uint8_t> row(stride, 0);
    for (std::uint64_t y = height; y-- > 0;) {
        const std::uint8_t* in = pixels.get() + y * width * bands;
        if (bands == 1) {
            std::memcpy(row.data(), in, width);
        } else {
            for (std::uint64_t x = 0; x < width; ++x) {
                row[x * 3] = in[x * 3 + 2];
                row[x * 3 + 1] = in[x * 3 + 1];
                row[x * 3 + 2] = in[x * 3];
            }
        }
        file.write(row.data(), row.size());
    }
}

// ICO: one PNG-coded entry per size, each the image fitted into s×s (Lanczos, aspect kept) and centred:
// on transparency, or for a picture that is not square and IconSquare::WHITE, laid on opaque white. Each
// entry is scaled first and filled out after, so that time and memory follow the entry, not the square of

void check_bmp(OutputFile& file, const vips::VImage& img, const SaveParams&) {
    const std::string head = read_at(file, 0, 26);
    if (head.size() < 26 || head[0] != 'B' || head[1] != 'M') {
        throw ItemError("文件头不是 BMP");
    }
    if (le_at(head, 2, 4) != file.size()) {
        throw ItemError("文件长度与文件头不符");
    }
    const std::uint32_t width = le_at(head, 18, 4);
    const std::uint32_t height = le_at(head, 22, 4);
    if (width != static_cast<std::uint32_t>(img.width()) ||
        height != static_cast<std::uint32_t>(img.height())) {
        throw ItemError("读回的尺寸为 " + size_text(width, height));
    }
}

} // namespace chenglan
