#include "convert/format_table.h"

#include "base/job_types.h"
#include "convert/writers/little_endian.h"
#include "imaging/geometry.h"
#include "imaging/gobject_ptr.h"
#include "imaging/output_target.h"
#include "imaging/pixel_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace chenglan {

namespace {

// ICO: one PNG-coded entry per size, each the image fitted into s×s (Lanczos, aspect kept) and centred:
// on transparency, or for a picture that is not square and the white fill, laid on opaque white. Each
// entry is scaled first and filled out after, so that time and memory follow the entry, not the square of
// the picture's longer side. Sizes above 256, which a directory entry cannot describe, are written at 256;
// sizes larger than the image are scaled up so that every requested entry exists.
vips::VImage icon_entry(const vips::VImage& rgba, int side, bool white) {
    const double scale = static_cast<double>(side) / std::max(rgba.width(), rgba.height());
    const int width = std::max(1, static_cast<int>(std::lround(rgba.width() * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(rgba.height() * scale)));
    const vips::VImage fitted = resample(rgba, width, height);
    const bool on_white = white && rgba.width() != rgba.height();
    return pad_to(fitted, side, side, on_white ? "white" : "transparent");
}

} // namespace

// The entry sides an ICO gets for the requested sizes: at most 256, ascending, each once.
std::vector<int> icon_sides(const FormatOptions& options) {
    std::vector<int> sides;
    const std::vector<int>& wanted = options.sizes("sizes");
    for (int s : wanted.empty() ? std::vector<int>{256} : wanted) {
        sides.push_back(std::min(s, ICO_MAX_SIDE));
    }
    std::sort(sides.begin(), sides.end());
    sides.erase(std::unique(sides.begin(), sides.end()), sides.end());
    return sides;
}

void save_ico(const vips::VImage& img, OutputFile& file, const SaveParams& params) {
    const std::vector<int> sides = icon_sides(params.options);
    // "none" and "transparent" both leave transparency around a picture that is not square.
    const bool white = params.options.choice("square") == "white";

    // Every entry is resampled from the same pixels: computed once rather than once per size. A drawing is
    // drawn afresh for each entry larger than itself, so that a large entry of a small icon is sharp.
    vips::VImage rgba = to_rgba(img).copy_memory();
    const int own_side = std::max(rgba.width(), rgba.height());
    std::vector<std::string> entries;
    for (int side : sides) {
        vips::VImage source = rgba;
        if (side > own_side && params.drawn_at) {
            try {
                source = to_rgba(params.drawn_at(side)).copy_memory();
            } catch (const ItemError&) {
                // Not drawn again: the entry is scaled up from the picture instead.
            }
        }
        BlobPtr blob(icon_entry(source, side, white)
                         .pngsave_buffer(vips::VImage::option()
                                             ->set("strip", true)
                                             ->set("compression", 9)
                                             ->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL)));
        std::size_t size = 0;
        const void* data = vips_blob_get(blob.get(), &size);
        entries.emplace_back(static_cast<const char*>(data), size);
    }

    std::vector<std::uint8_t> directory;
    put_le(directory, 0, 2);
    put_le(directory, 1, 2); // icon
    put_le(directory, static_cast<std::uint32_t>(entries.size()), 2);
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::uint8_t dim = sides[i] >= 256 ? 0 : static_cast<std::uint8_t>(sides[i]); // 0 stands for 256
        directory.insert(directory.end(), {dim, dim, 0, 0});
        put_le(directory, 1, 2);  // planes
        put_le(directory, 32, 2); // bits per pixel
        put_le(directory, static_cast<std::uint32_t>(entries[i].size()), 4);
        put_le(directory, offset, 4);
        offset += static_cast<std::uint32_t>(entries[i].size());
    }
    file.write(directory.data(), directory.size());
    for (const std::string& entry : entries) {
        file.write(entry.data(), entry.size());
    }
}

void check_ico(OutputFile& file, const vips::VImage&, const SaveParams& params) {
    const std::vector<int> sides = icon_sides(params.options);
    const std::string directory = read_at(file, 0, 6 + 16 * sides.size());
    if (directory.size() != 6 + 16 * sides.size() || le_at(directory, 0, 2) != 0 ||
        le_at(directory, 2, 2) != 1 || le_at(directory, 4, 2) != sides.size()) {
        throw ItemError("图标目录不完整");
    }
    const std::uint64_t length = file.size();
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < sides.size(); ++i) {
        const std::size_t at = 6 + 16 * i;
        const int side =
            static_cast<std::uint8_t>(directory[at]) == 0 ? 256 : static_cast<std::uint8_t>(directory[at]);
        const std::uint64_t size = le_at(directory, at + 8, 4);
        const std::uint64_t offset = le_at(directory, at + 12, 4);
        if (side != sides[i] || offset + size > length ||
            read_at(file, offset, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) {
            throw ItemError("第 " + std::to_string(i + 1) + " 个图标条目损坏");
        }
        end = std::max(end, offset + size);
    }
    if (end != length) {
        throw ItemError("文件长度与图标目录不符");
    }
}

} // namespace chenglan
