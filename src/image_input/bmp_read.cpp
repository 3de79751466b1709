#include "image_input/bmp_read.h"

#include "base/byte_order.h"
#include "base/fs_utils.h"
#include "base/job_types.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

namespace chenglan {

namespace {

constexpr std::size_t FILE_HEADER = 14;

std::uint32_t le(std::string_view bytes, std::size_t at, int count) {
    return le_at(bytes, at, count);
}

std::string size_text(long long width, long long height) {
    return std::to_string(width) + "×" + std::to_string(height);
}

// A channel of `mask` scaled to 8 bits.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t most = 0; // the channel's largest value

    explicit Channel(std::uint32_t m) : mask(m) {
        if (mask != 0) {
            shift = std::countr_zero(mask);
            most = mask >> shift;
        }
    }
    std::uint8_t operator()(std::uint32_t pixel) const {
        if (most == 0) {
            return 0;
        }
        const std::uint64_t value = (pixel & mask) >> shift;
        return static_cast<std::uint8_t>((value * 255 + most / 2) / most);
    }
};

struct BmpSource {
    BmpHeader header;
    int fd = -1;
    int bands = 3;
    std::array<Channel, 4> channels{Channel(0), Channel(0), Channel(0), Channel(0)};
    // A run-length encoded picture, decoded whole at its first pixel.
    std::once_flag decode_once;
    std::vector<std::uint8_t> decoded;
    std::string decode_failure;

    ~BmpSource() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    std::array<std::uint8_t, 3> colour(std::size_t index) const {
        return index < header.palette.size() ? header.palette[index] : std::array<std::uint8_t, 3>{0, 0, 0};
    }

    // Columns `left` to `left + count` of stored row `row` into `out` (`bands` bytes a pixel).
    void convert_row(const std::string& stored, long long left, int count, std::uint8_t* out) const {
        const auto* in = reinterpret_cast<const std::uint8_t*>(stored.data());
        const int bits = header.bit_count;
        for (int i = 0; i < count; ++i) {
            const long long x = left + i;
            std::uint8_t* px = out + static_cast<std::size_t>(i) * bands;
            if (bits <= 8) {
                // `stored` starts at the byte holding column `left`.
                const long long bit = x * bits - (left * bits / 8) * 8;
                const std::uint8_t byte = in[bit / 8];
                const int index = (byte >> (8 - bits - bit % 8)) & ((1 << bits) - 1);
                const std::array<std::uint8_t, 3> c = colour(static_cast<std::size_t>(index));
                std::memcpy(px, c.data(), 3);
            } else if (bits == 24) {
                const std::uint8_t* p = in + static_cast<std::size_t>(i) * 3;
                px[0] = p[2];
                px[1] = p[1];
                px[2] = p[0];
            } else {
                const std::size_t size = static_cast<std::size_t>(bits / 8);
                const std::uint32_t pixel =
                    le_at(stored, static_cast<std::size_t>(i) * size, static_cast<int>(size));
                for (int b = 0; b < bands; ++b) {
                    px[b] = channels[static_cast<std::size_t>(b)](pixel);
                }
            }
        }
    }

    void decode_rle() {
        const std::uint64_t available =
            header.pixel_offset < file_size() ? file_size() - header.pixel_offset : 0;
        const std::string data =
            read_descriptor_at(fd, header.pixel_offset, static_cast<std::size_t>(available));
        const auto width = static_cast<std::size_t>(header.width);
        const auto height = static_cast<std::size_t>(header.height);
        decoded.assign(width * height * 3, 0);
        // Pixels the codes skip take the first colour.
        const std::array<std::uint8_t, 3> background = colour(0);
        for (std::size_t i = 0; i < width * height; ++i) {
            std::memcpy(decoded.data() + 3 * i, background.data(), 3);
        }
        const bool four = header.compression == BmpCompression::RLE4;
        std::size_t x = 0;
        std::size_t y = 0; // stored row: the bottom row first
        auto put = [&](std::size_t index) {
            if (x < width && y < height) {
                const std::array<std::uint8_t, 3> c = colour(index);
                std::memcpy(decoded.data() + 3 * ((height - 1 - y) * width + x), c.data(), 3);
            }
            ++x;
        };
        std::size_t at = 0;
        while (at + 1 < data.size() && y < height) {
            const auto count = static_cast<std::uint8_t>(data[at]);
            const auto value = static_cast<std::uint8_t>(data[at + 1]);
            at += 2;
            if (count > 0) {
                for (std::size_t i = 0; i < count; ++i) {
                    put(four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
                }
            } else if (value == 0) {
                x = 0;
                ++y;
            } else if (value == 1) {
                return;
            } else if (value == 2) {
                if (at + 1 >= data.size()) {
                    break;
                }
                x += static_cast<std::uint8_t>(data[at]);
                y += static_cast<std::uint8_t>(data[at + 1]);
                at += 2;
            } else {
                const std::size_t bytes = four ? (value + 1) / 2 : value;
                if (at + bytes > data.size()) {
                    break;
                }
                for (std::size_t i = 0; i < value; ++i) {
                    const auto byte = static_cast<std::uint8_t>(data[at + (four ? i / 2 : i)]);
                    put(four ? (i % 2 == 0 ? byte >> 4 : byte & 0x0F) : byte);
                }
                at += (bytes + 1) / 2 * 2; // runs are padded to 16 bits
            }
        }
        if (y < height) {
            decode_failure = "BMP 图像数据被截断：压缩数据没有写完所有行。";
        }
    }

    std::uint64_t file_size() const {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
};

int generate(VipsRegion* out, void*, void* a, void*, gboolean*) {
    auto* source = static_cast<BmpSource*>(a);
    const VipsRect& r = out->valid;
    const BmpHeader& h = source->header;
    try {
        if (h.compressed()) {
            std::call_once(source->decode_once, [source] { source->decode_rle(); });
            if (!source->decode_failure.empty()) {
                vips_error("bmpload", "%s", source->decode_failure.c_str());
                return -1;
            }
            for (int y = r.top; y < r.top + r.height; ++y) {
                std::memcpy(VIPS_REGION_ADDR(out, r.left, y),
                            source->decoded.data() + 3 * (static_cast<std::size_t>(y) * h.width + r.left),
                            3 * static_cast<std::size_t>(r.width));
            }
            return 0;
        }
        const std::uint64_t first_byte = static_cast<std::uint64_t>(r.left) * h.bit_count / 8;
        const std::uint64_t end_byte = (static_cast<std::uint64_t>(r.left + r.width) * h.bit_count + 7) / 8;
        for (int y = r.top; y < r.top + r.height; ++y) {
            const std::uint64_t stored_row = h.top_down ? y : h.height - 1 - y;
            const std::uint64_t at = h.pixel_offset + stored_row * h.row_bytes() + first_byte;
            const std::string stored =
                read_descriptor_at(source->fd, at, static_cast<std::size_t>(end_byte - first_byte));
            if (stored.size() < end_byte - first_byte) {
                vips_error("bmpload", "%s", "BMP 文件被截断：像素数据读不到了。");
                return -1;
            }
            source->convert_row(stored, r.left, r.width, VIPS_REGION_ADDR(out, r.left, y));
        }
        return 0;
    } catch (const std::exception& e) {
        vips_error("bmpload", "%s", e.what());
        return -1;
    }
}

} // namespace

BmpHeader read_bmp_header(const InputFile& file) {
    const std::string head = file.read_at(0, FILE_HEADER + 124);
    if (head.size() < FILE_HEADER + 12 || !head.starts_with("BM")) {
        throw ItemError("BMP 文件头不完整（文件只有 " + std::to_string(file.size()) + " 字节）。");
    }
    BmpHeader h;
    h.pixel_offset = le(head, 10, 4);
    h.info_size = le(head, 14, 4);
    constexpr std::uint32_t KNOWN[] = {12, 40, 52, 56, 64, 108, 124};
    if (std::find(std::begin(KNOWN), std::end(KNOWN), h.info_size) == std::end(KNOWN)) {
        throw ItemError("不支持的 BMP 信息头（长度 " + std::to_string(h.info_size) + " 字节）。");
    }
    if (head.size() < FILE_HEADER + h.info_size) {
        throw ItemError("BMP 文件头不完整：信息头被截断。");
    }
    std::uint32_t colours_used = 0;
    if (h.info_size == 12) {
        h.width = le(head, 18, 2);
        h.height = le(head, 20, 2);
        h.bit_count = static_cast<int>(le(head, 24, 2));
    } else {
        h.width = static_cast<std::int32_t>(le(head, 18, 4));
        const long long height = static_cast<std::int32_t>(le(head, 22, 4));
        h.top_down = height < 0;
        h.height = height < 0 ? -height : height;
        h.bit_count = static_cast<int>(le(head, 28, 2));
        h.compression = static_cast<BmpCompression>(le(head, 30, 4));
        h.pixels_per_metre_x = static_cast<std::int32_t>(le(head, 38, 4));
        h.pixels_per_metre_y = static_cast<std::int32_t>(le(head, 42, 4));
        colours_used = le(head, 46, 4);
    }
    if (h.width <= 0 || h.height <= 0) {
        throw ItemError("BMP 的尺寸无效：" + size_text(h.width, h.height) + "。");
    }
    if (h.bit_count != 1 && h.bit_count != 4 && h.bit_count != 8 && h.bit_count != 16 && h.bit_count != 24 &&
        h.bit_count != 32) {
        throw ItemError("不支持的 BMP 位深：" + std::to_string(h.bit_count) + " 位。");
    }
    const bool fields =
        h.compression == BmpCompression::BITFIELDS || h.compression == BmpCompression::ALPHABITFIELDS;
    const bool depth_fits = h.compression == BmpCompression::RGB ||
                            (h.compression == BmpCompression::RLE8 && h.bit_count == 8) ||
                            (h.compression == BmpCompression::RLE4 && h.bit_count == 4) ||
                            (fields && (h.bit_count == 16 || h.bit_count == 32));
    if (!depth_fits) {
        const auto code = static_cast<std::uint32_t>(h.compression);
        throw ItemError(code == 4 || code == 5 ? std::string("不支持内嵌 JPEG 或 PNG 数据的 BMP。")
                                               : "不支持的 BMP 压缩方式（" + std::to_string(code) + "，" +
                                                     std::to_string(h.bit_count) + " 位）。");
    }
    if (h.compressed() && h.top_down) {
        throw ItemError("BMP 文件头有误：压缩的图像不能自上而下存储。");
    }
    // Masks follow a 40-byte header (BITFIELDS: three, ALPHABITFIELDS: four) or are part of a longer one.
    if (fields) {
        const int count = h.compression == BmpCompression::ALPHABITFIELDS || h.info_size >= 56 ? 4 : 3;
        const std::string masks = file.read_at(FILE_HEADER + 40, 4 * static_cast<std::size_t>(count));
        for (int i = 0; i < count && masks.size() >= 4 * static_cast<std::size_t>(i + 1); ++i) {
            h.masks[static_cast<std::size_t>(i)] = le(masks, 4 * static_cast<std::size_t>(i), 4);
        }
        if (h.masks[0] == 0 && h.masks[1] == 0 && h.masks[2] == 0) {
            throw ItemError("BMP 文件头有误：位域掩码为空。");
        }
    } else if (h.bit_count == 16) {
        h.masks = {0x7C00, 0x03E0, 0x001F, 0};
    } else if (h.bit_count == 32) {
        h.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0}; // the fourth byte is unused
    }
    if (h.bit_count <= 8) {
        const std::size_t entry = h.info_size == 12 ? 3 : 4;
        std::size_t count =
            colours_used != 0 && colours_used < (1u << h.bit_count) ? colours_used : 1u << h.bit_count;
        const std::uint64_t palette_at =
            FILE_HEADER + h.info_size + (h.compression == BmpCompression::BITFIELDS ? 12 : 0);
        // The palette lies between the headers and the pixels.
        count = h.pixel_offset > palette_at
                    ? std::min<std::uint64_t>(count, (h.pixel_offset - palette_at) / entry)
                    : 0;
        const std::string table = file.read_at(palette_at, count * entry);
        for (std::size_t i = 0; i + entry <= table.size(); i += entry) {
            h.palette.push_back({static_cast<std::uint8_t>(table[i + 2]),
                                 static_cast<std::uint8_t>(table[i + 1]),
                                 static_cast<std::uint8_t>(table[i])});
        }
        if (h.palette.empty()) {
            throw ItemError("BMP 文件头有误：" + std::to_string(h.bit_count) + " 位图像没有调色板。");
        }
    }
    if (h.pixel_offset >= file.size()) {
        throw ItemError("BMP 文件被截断：像素数据的位置（第 " + std::to_string(h.pixel_offset) +
                        " 字节）在文件之外。");
    }
    if (!h.compressed() && h.pixel_offset + h.pixel_bytes() > file.size()) {
        throw ItemError("BMP 文件被截断：" + size_text(h.width, h.height) + " 的图像应有 " +
                        std::to_string(h.pixel_bytes()) + " 字节像素数据，文件中只有 " +
                        std::to_string(file.size() - h.pixel_offset) + " 字节。");
    }
    return h;
}

vips::VImage open_bmp_file(const InputFile& file, const BmpHeader& header) {
    if (header.width > VIPS_MAX_COORD || header.height > VIPS_MAX_COORD) {
        throw ItemError("图像尺寸过大：" + size_text(header.width, header.height) + "。");
    }
    auto source = std::make_unique<BmpSource>();
    source->header = header;
    source->bands = header.has_alpha() ? 4 : 3;
    for (std::size_t i = 0; i < 4; ++i) {
        source->channels[i] = Channel(header.masks[i]);
    }
    source->fd = duplicate_descriptor(file.descriptor());
    if (source->fd < 0) {
        throw ItemError("无法读取 BMP 文件：" + std::string(std::strerror(errno)));
    }
    VipsImage* image = vips_image_new();
    // Pixels per millimetre; 72 per inch where the file gives none.
    auto resolution = [](double per_metre) { return per_metre > 0 ? per_metre / 1000.0 : 72.0 / 25.4; };
    vips_image_init_fields(image, static_cast<int>(header.width), static_cast<int>(header.height),
                           source->bands, VIPS_FORMAT_UCHAR, VIPS_CODING_NONE, VIPS_INTERPRETATION_sRGB,
                           resolution(header.pixels_per_metre_x), resolution(header.pixels_per_metre_y));
    vips_image_pipelinev(image, VIPS_DEMAND_STYLE_THINSTRIP, nullptr);
    BmpSource* raw = source.release();
    g_object_set_data_full(G_OBJECT(image), "chenglan-bmp", raw,
                           [](gpointer p) { delete static_cast<BmpSource*>(p); });
    vips::VImage img(image, vips::STEAL);
    if (vips_image_generate(image, nullptr, generate, nullptr, raw, nullptr) != 0) {
        throw vips::VError();
    }
    img.set("vips-loader", "bmpload");
    if (header.compressed()) {
        img.set("bmp-rle", 1);
    }
    return img;
}

} // namespace chenglan
