#include "imaging/pixel_ops.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace chenglan {

bool has_alpha_band(const vips::VImage& img);

namespace {

// Metadata by which the loaders mark a palette source (PNG, GIF).
constexpr const char* PALETTE_FIELDS[] = {"palette-bit-depth", "gif-palette"};

bool is_palette_source(const vips::VImage& img) {
    for (const char* field : PALETTE_FIELDS) {
        if (img.get_typeof(field) != 0) {
            return true;
        }
    }
    return false;
}

// 16-bit samples come down to 8 bits with rounding; everything else is clipped into 0..255.
vips::VImage to_uchar(const vips::VImage& img) {
    if (img.format() == VIPS_FORMAT_UCHAR) {
        return img;
    }
    if (img.format() == VIPS_FORMAT_USHORT) {
        return (img.cast(VIPS_FORMAT_DOUBLE) / 257.0)
            .round(VIPS_OPERATION_ROUND_RINT)
            .cast(VIPS_FORMAT_UCHAR);
    }
    return img.cast(VIPS_FORMAT_UCHAR);
}

vips::VImage colour_bands_as_rgb(const vips::VImage& img) {
    vips::VImage colour =
        has_alpha_band(img) ? img.extract_band(0, vips::VImage::option()->set("n", img.bands() - 1)) : img;
    if (colour.interpretation() == VIPS_INTERPRETATION_CMYK) {
        colour = colour.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    colour = to_uchar(colour);
    if (colour.bands() == 1) {
        colour = vips::VImage::bandjoin({colour, colour, colour});
    } else if (colour.bands() == 2) {
        colour = colour.bandjoin(colour.extract_band(1));
    } else if (colour.bands() > 3) {
        colour = colour.extract_band(0, vips::VImage::option()->set("n", 3));
    }
    return colour;
}

// A fresh header stating sRGB and no palette, so the result classifies by its bands alone.
vips::VImage as_plain_srgb(const vips::VImage& img) {
    vips::VImage out = img.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    for (const char* field : PALETTE_FIELDS) {
        out.remove(field);
    }
    return out;
}

// bg×(1−a) + c×a with a = alpha/255, rounded to nearest, in integers: no exact halves occur because
// 255 is odd, so floor((sum + 127) / 255) rounds every value correctly.
int mix_on(int colour, int alpha, int bg) {
    return (colour * alpha + bg * (255 - alpha) + 127) / 255;
}

// 8-bit RGBA: each band's result depends on its colour and the alpha only, so it is looked up in a
// table indexed by alpha × 256 + colour, one table band per background band.
vips::VImage flatten_by_table(const vips::VImage& rgba, const RgbColour& bg) {
    std::vector<std::uint8_t> table(65536 * 3);
    const int bg_int[3] = {static_cast<int>(std::lround(bg[0])), static_cast<int>(std::lround(bg[1])),
                           static_cast<int>(std::lround(bg[2]))};
    for (int alpha = 0; alpha < 256; ++alpha) {
        for (int colour = 0; colour < 256; ++colour) {
            for (int band = 0; band < 3; ++band) {
                table[(alpha * 256 + colour) * 3 + band] =
                    static_cast<std::uint8_t>(mix_on(colour, alpha, bg_int[band]));
            }
        }
    }
    vips::VImage lut(
        vips_image_new_from_memory_copy(table.data(), table.size(), 65536, 1, 3, VIPS_FORMAT_UCHAR));
    vips::VImage alpha_high = rgba.extract_band(3).cast(VIPS_FORMAT_USHORT) << 8;
    vips::VImage index =
        rgba.extract_band(0, vips::VImage::option()->set("n", 3)).cast(VIPS_FORMAT_USHORT) | alpha_high;
    return as_plain_srgb(index.maplut(lut));
}

// Any other depth, in floating point: every integer of the sum is at most 255 × 255 and exact in
// single precision; (sum + 127.5) / 255 keeps the quotient at least 0.5/255 away from a whole number,
// far more than the rounding error of the product, so its floor is floor((sum + 127) / 255).
vips::VImage flatten_by_arithmetic(const vips::VImage& rgba, const RgbColour& bg) {
    vips::VImage deep = rgba.cast(VIPS_FORMAT_FLOAT);
    vips::VImage alpha = deep.extract_band(3);
    vips::VImage colour = deep.extract_band(0, vips::VImage::option()->set("n", 3));
    std::vector<double> bg_int{std::round(bg[0]), std::round(bg[1]), std::round(bg[2])};
    vips::VImage sum = colour * alpha + alpha.linear(-1.0, 255.0).linear(bg_int, {0.0, 0.0, 0.0});
    return as_plain_srgb(sum.linear(1.0 / 255.0, 127.5 / 255.0).floor().cast(VIPS_FORMAT_UCHAR));
}

} // namespace

bool has_alpha_band(const vips::VImage& img) {
    int bands = img.bands();
    if (img.interpretation() == VIPS_INTERPRETATION_CMYK) {
        return bands == 5;
    }
    return bands == 2 || bands == 4;
}

Layout layout_of(const vips::VImage& img) {
    const int bands = img.bands();
    const VipsBandFormat format = img.format();
    if (img.interpretation() == VIPS_INTERPRETATION_CMYK) {
        return Layout::CMYK;
    }
    // 16-bit colour and grey with alpha count as their 8-bit layouts: libvips and the writers bring
    // them down where a writer needs 8 bits.
    if (format == VIPS_FORMAT_UCHAR || (format == VIPS_FORMAT_USHORT && bands > 1)) {
        bool palette = is_palette_source(img);
        switch (bands) {
        case 1:
            return Layout::L;
        case 2:
            return Layout::LA;
        case 3:
            return palette ? Layout::P : Layout::RGB;
        case 4:
            return palette ? Layout::P_TRANS : Layout::RGBA;
        default:
            return Layout::OTHER;
        }
    }
    if (bands == 1 && format == VIPS_FORMAT_USHORT) {
        return Layout::I16;
    }
    if (bands == 1 && (format == VIPS_FORMAT_INT || format == VIPS_FORMAT_UINT)) {
        return Layout::I32;
    }
    return Layout::OTHER;
}

bool layout_has_alpha(Layout layout) {
    return layout == Layout::RGBA || layout == Layout::LA || layout == Layout::P_TRANS;
}

vips::VImage to_rgb(const vips::VImage& img) {
    return as_plain_srgb(colour_bands_as_rgb(img));
}

vips::VImage to_rgba(const vips::VImage& img) {
    vips::VImage alpha =
        has_alpha_band(img)
            ? to_uchar(img.extract_band(img.bands() - 1))
            : vips::VImage::black(img.width(), img.height()).linear(0, 255).cast(VIPS_FORMAT_UCHAR);
    return as_plain_srgb(colour_bands_as_rgb(img).bandjoin(alpha));
}

vips::VImage flatten_alpha(const vips::VImage& img, const RgbColour& bg) {
    const Layout layout = layout_of(img);
    if (layout_has_alpha(layout)) {
        vips::VImage rgba = to_rgba(img);
        return rgba.format() == VIPS_FORMAT_UCHAR ? flatten_by_table(rgba, bg)
                                                  : flatten_by_arithmetic(rgba, bg);
    }
    if (layout == Layout::P || layout == Layout::I16 || layout == Layout::I32) {
        return to_rgb(img);
    }
    return img;
}

vips::VImage pad_to(const vips::VImage& img, int width, int height, std::string_view mode) {
    const bool white = mode == "white";
    // On transparency the pixels are copied as they are; on white each is laid over white, opaque.
    vips::VImage rgba = to_rgba(img);
    if (white) {
        rgba = flatten_alpha(rgba, WHITE).bandjoin_const({255.0});
    }
    const std::vector<double> canvas =
        white ? std::vector<double>{255, 255, 255, 255} : std::vector<double>{0, 0, 0, 0};
    const int x = (width - rgba.width()) / 2;
    const int y = (height - rgba.height()) / 2;
    vips::VImage out =
        rgba.embed(x, y, width, height,
                   vips::VImage::option()->set("extend", VIPS_EXTEND_BACKGROUND)->set("background", canvas));
    return as_plain_srgb(out);
}

// ---------------------------------------------------------------------------------------------------
// Icon sizes

namespace {

// Characters that are digits without being decimal digits: superscripts, subscripts, circled and
// similar forms. Taken from the Unicode numeric type "Digit".
constexpr std::pair<gunichar, gunichar> NON_DECIMAL_DIGITS[] = {
    {0x00B2, 0x00B3}, {0x00B9, 0x00B9},   {0x1369, 0x1371},   {0x19DA, 0x19DA},   {0x2070, 0x2070},
    {0x2074, 0x2079}, {0x2080, 0x2089},   {0x2460, 0x2468},   {0x2474, 0x247C},   {0x2488, 0x2490},
    {0x24EA, 0x24EA}, {0x24F5, 0x24FD},   {0x24FF, 0x24FF},   {0x2776, 0x277E},   {0x2780, 0x2788},
    {0x278A, 0x2792}, {0x10A40, 0x10A43}, {0x10E60, 0x10E68}, {0x11052, 0x1105A}, {0x1F100, 0x1F10A},
};

bool is_digit_char(gunichar c) {
    if (g_unichar_isdigit(c)) {
        return true;
    }
    return std::any_of(std::begin(NON_DECIMAL_DIGITS), std::end(NON_DECIMAL_DIGITS),
                       [c](const auto& range) { return c >= range.first && c <= range.second; });
}

bool is_white(gunichar c) {
    return g_unichar_isspace(c) || c == 0x0B || (c >= 0x1C && c <= 0x1F) || c == 0x85;
}

std::u32string decode(std::string_view text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::u32string out;
    for (const gchar* p = valid; *p != '\0'; p = g_utf8_next_char(p)) {
        out.push_back(g_utf8_get_char(p));
    }
    g_free(valid);
    return out;
}

std::u32string trim(const std::u32string& s) {
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && is_white(s[begin])) {
        ++begin;
    }
    while (end > begin && is_white(s[end - 1])) {
        --end;
    }
    return s.substr(begin, end - begin);
}

// The digit characters of `part`, read as one decimal number; nothing when there are none or one of
// them is not a decimal digit. Large values saturate: they are out of range anyway.
std::optional<long> read_digits(const std::u32string& part) {
    bool any = false;
    long value = 0;
    for (char32_t c : part) {
        if (!is_digit_char(c)) {
            continue;
        }
        any = true;
        int digit = g_unichar_digit_value(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = std::min(value * 10 + digit, 1'000'000L);
    }
    if (!any) {
        return std::nullopt;
    }
    return value;
}

std::optional<long> entry_size(const std::u32string& entry) {
    std::size_t x = entry.find(U'x');
    if (x == std::u32string::npos) {
        return read_digits(entry);
    }
    std::optional<long> left = read_digits(entry.substr(0, x));
    std::optional<long> right = read_digits(entry.substr(x + 1));
    if (!left || !right) {
        return std::nullopt;
    }
    return std::max(*left, *right);
}

} // namespace

std::vector<int> parse_ico_sizes(std::string_view text) {
    std::u32string s = trim(decode(text));
    std::vector<int> sizes;
    for (char32_t& c : s) {
        if (c == U'，') {
            c = U',';
        } else if (c == U'×' || c == U'X') {
            c = U'x';
        }
    }
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t comma = s.find(U',', start);
        if (comma == std::u32string::npos) {
            comma = s.size();
        }
        std::u32string piece = trim(s.substr(start, comma - start));
        start = comma + 1;
        std::replace(piece.begin(), piece.end(), U';', U' ');
        std::u32string entry;
        auto flush = [&] {
            if (entry.empty()) {
                return;
            }
            std::optional<long> side = entry_size(entry);
            if (side && *side >= 8 && *side <= 512) {
                sizes.push_back(static_cast<int>(*side));
            }
            entry.clear();
        };
        for (char32_t c : piece) {
            if (is_white(c)) {
                flush();
            } else {
                entry.push_back(c);
            }
        }
        flush();
    }
    if (sizes.empty()) {
        return {256};
    }
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
}

} // namespace chenglan
