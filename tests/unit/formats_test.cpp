#include "convert/formats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chenglan {
namespace {

using Keys = std::vector<std::string>;

CapabilityFlags with(bool bmp, bool gif, bool ico, bool pdf, bool avif, bool heif) {
    CapabilityFlags f;
    f.BMP_SAVE_ENABLED = bmp;
    f.GIF_SAVE_ENABLED = gif;
    f.ICO_SAVE_ENABLED = ico;
    f.PDF_SAVE_ENABLED = pdf;
    f.AVIF_SAVE_ENABLED = avif;
    f.HEIF_ENABLED = heif;
    return f;
}

TEST(Catalogue, OptionalFormatsJoinInFixedOrderWhenTheirWriterExists) {
    struct Row {
        CapabilityFlags flags;
        Keys keys;
    };
    CapabilityFlags unrelated; // flags that offer no format change nothing
    unrelated.SVG_ENGINE_BUILTIN = true;
    unrelated.DND_AVAILABLE = true;
    const Row rows[] = {
        {CapabilityFlags{}, {"jpg", "png", "webp", "tiff"}},
        {unrelated, {"jpg", "png", "webp", "tiff"}},
        {with(true, true, true, true, true, true),
         {"jpg", "png", "webp", "tiff", "bmp", "gif", "ico", "pdf", "avif", "heic", "heif"}},
        {with(true, true, true, true, false, true),
         {"jpg", "png", "webp", "tiff", "bmp", "gif", "ico", "pdf", "heic", "heif"}},
        {with(false, false, false, false, false, true), {"jpg", "png", "webp", "tiff", "heic", "heif"}},
        {with(false, false, false, false, true, false), {"jpg", "png", "webp", "tiff", "avif"}},
        {with(false, true, false, true, false, false), {"jpg", "png", "webp", "tiff", "gif", "pdf"}},
        {with(true, false, true, false, true, false), {"jpg", "png", "webp", "tiff", "bmp", "ico", "avif"}},
    };
    for (const auto& row : rows) {
        Keys got = available_output_formats(row.flags);
        EXPECT_EQ(got, row.keys);
        Keys labels;
        for (const auto& key : row.keys) {
            labels.push_back(display_format_label(key));
        }
        EXPECT_EQ(available_format_labels(row.flags), labels);
    }
    EXPECT_EQ(available_format_labels(CapabilityFlags{}),
              (Keys{"JPG / JPEG（常用，体积小）", "PNG（无损，支持透明）", "WEBP（更小，支持透明）",
                    "TIFF（归档/印刷）"}));
}

TEST(Catalogue, EveryLabelLeadsBackToItsKey) {
    for (const auto& [key, label] : FORMAT_LABEL_TEXT) {
        EXPECT_EQ(display_format_label(key), label);
        EXPECT_EQ(format_from_label(display_format_label(key)), key) << label;
    }
    EXPECT_EQ(display_format_label("jxl"), "JXL");
    EXPECT_EQ(display_format_label(""), "");
}

TEST(Catalogue, FormatFromLabel) {
    const std::pair<const char*, const char*> cases[] = {
        {"PNG", "png"},
        {"png", "png"},
        {"   png （anything）", "png"},
        {"\u3000PNG（无损，支持透明）\t", "png"}, // ideographic space is white space too
        {"HEIF（高效格式）", "heif"},
        {"heic", "heic"},
        {"xyz", "jpg"},
        {"", "jpg"},
        {"   ", "jpg"},
        {"avif whatever", "avif"},
        {"TIFF", "tiff"},
        {"tif", "jpg"},
        {"jpeg", "jpg"},
        {"ICO 图标", "ico"},
        {"pdf（单页）", "pdf"},
    };
    for (const auto& [label, key] : cases) {
        EXPECT_EQ(format_from_label(label), key) << '"' << label << '"';
    }
}

TEST(Catalogue, TiffCompressionLabels) {
    EXPECT_EQ(TIFF_COMPRESSION_LABELS[0].second, "tiff_deflate") << "the first row is the default choice";
    EXPECT_EQ(tiff_compression_from_label("体积较小（Deflate，推荐）"), "tiff_deflate");
    EXPECT_EQ(tiff_compression_from_label("兼容压缩（LZW）"), "tiff_lzw");
    EXPECT_EQ(tiff_compression_from_label("不压缩（体积较大）"), "raw");
    EXPECT_EQ(tiff_compression_from_label(""), "tiff_deflate");
    EXPECT_EQ(tiff_compression_from_label("LZW"), "tiff_deflate");
}

} // namespace
} // namespace chenglan
