#include "convert/size_limit.h"

#include "base/fs_utils.h"
#include "base/numbers.h"
#include "convert/convert_one.h"
#include "convert/format_table.h"
#include "imaging/capabilities.h"
#include "imaging/metadata.h"
#include "support/test_support.h"

#include <vips/vips8>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace chenglan {
namespace {

class SizeLimit : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensure_core_started(); }
    testing::ScratchDir dir;
};

// A photo-like picture: a gradient under fine noise, which lossy codecs cannot make small for free.
vips::VImage photo(int width, int height, double noise_sigma = 28.0) {
    vips::VImage xyz = vips::VImage::xyz(width, height);
    vips::VImage x = xyz.extract_band(0) * (255.0 / std::max(1, width - 1));
    vips::VImage y = xyz.extract_band(1) * (255.0 / std::max(1, height - 1));
    vips::VImage noise =
        vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", noise_sigma));
    return (vips::VImage::bandjoin({x, y, (x + y) / 2}) + noise)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

// A flat graphic: four blocks of solid colour.
vips::VImage graphic(int width, int height) {
    vips::VImage xyz = vips::VImage::xyz(width, height);
    vips::VImage left = xyz.extract_band(0) < width / 2;
    vips::VImage top = xyz.extract_band(1) < height / 2;
    vips::VImage r = left.ifthenelse(230, 20);
    vips::VImage g = top.ifthenelse(180, 60);
    return vips::VImage::bandjoin({r, g, (r + g) / 2})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

// EXIF (a camera make) and an sRGB profile, as a camera's JPEG brings them.
CapturedMetadata camera_metadata(testing::ScratchDir& dir) {
    vips::VImage tagged =
        photo(16, 16).icc_transform("srgb", vips::VImage::option()->set("input_profile", "srgb"));
    tagged = tagged.cast(VIPS_FORMAT_UCHAR).copy();
    tagged.set("exif-ifd0-Make", "ChenglanCam");
    const std::string path = dir.file("camera.jpg");
    tagged.jpegsave(path.c_str());
    CapturedMetadata meta = CapturedMetadata::capture(vips::VImage::new_from_file(path.c_str()));
    EXPECT_TRUE(meta.exif && meta.icc);
    return meta;
}

enum class Outcome { AT_CHOSEN, SEARCHED, SCALED, IMPOSSIBLE };

std::string name_of(Outcome outcome) {
    switch (outcome) {
    case Outcome::AT_CHOSEN:
        return "at the chosen quality";
    case Outcome::SEARCHED:
        return "a lower quality";
    case Outcome::SCALED:
        return "a smaller picture";
    case Outcome::IMPOSSIBLE:
        return "impossible";
    }
    return "";
}

// Runs the search and checks what holds whatever the outcome: the file within the limit and readable
// as the format at the picture's size; a lower quality only when the chosen one is too large, and the
// highest that fits (one step higher does not); a smaller picture only when even the lowest quality
// is too large at full size, at that quality and the same shape; failure only when even the smallest
// picture is too large, with the message saying so.
Outcome fit_and_check(const FormatSpec& format, const vips::VImage& prepared, const SaveParams& params,
                      std::uint64_t limit) {
    const SizeSearch& search = *format.writer->size_search;
    const int top = chosen_quality(format, params.options);
    const int lowest = std::min(search.lowest_quality, top);
    std::optional<SizeFit> fit;
    const std::string message =
        testing::message_of([&] { fit = fit_to_size(format, prepared, params, limit); });
    if (!fit) {
        EXPECT_NE(message.find("无法满足“不超过 " + byte_size_text(limit) + "”"), std::string::npos)
            << message;
        EXPECT_GT(search.encode(prepared, params, lowest).size(), limit);
        return Outcome::IMPOSSIBLE;
    }
    EXPECT_LE(fit->bytes.size(), limit);
    EXPECT_GE(fit->encodes, 1);
    EXPECT_LE(fit->encodes, 12) << "a handful of encodes";
    vips::VImage back = vips::VImage::new_from_buffer(fit->bytes.data(), fit->bytes.size(), "");
    EXPECT_EQ(back.width(), fit->picture.width());
    EXPECT_EQ(back.height(), fit->picture.height());
    if (fit->scaled) {
        EXPECT_EQ(fit->quality, lowest);
        EXPECT_GT(search.encode(prepared, params, lowest).size(), limit);
        EXPECT_LT(fit->picture.width(), prepared.width());
        const double shape = static_cast<double>(prepared.width()) / prepared.height();
        EXPECT_NEAR(fit->picture.width(), fit->picture.height() * shape, shape + 1.0);
        return Outcome::SCALED;
    }
    EXPECT_EQ(fit->picture.width(), prepared.width());
    EXPECT_LE(fit->quality, top);
    EXPECT_GE(fit->quality, lowest);
    if (fit->quality == top) {
        return Outcome::AT_CHOSEN;
    }
    EXPECT_GT(search.encode(prepared, params, fit->quality + 1).size(), limit)
        << "quality " << fit->quality + 1 << " fits too";
    return Outcome::SEARCHED;
}

struct Fixture {
    const char* name;
    vips::VImage picture;
    bool metadata;
};

// Every lossy format over a photo, a flat graphic and a tiny picture, each with and without metadata;
// the limits are set from each one's own sizes so that every outcome is reached where the picture allows.
TEST_F(SizeLimit, EveryLossyFormatMeetsItsLimitWithTheHighestQualityThatFits) {
    const CapturedMetadata camera = camera_metadata(dir);
    // Small pictures: what the search must do is the same at any size, and the HEVC and AV1 encoders take
    // their time per pixel.
    const std::vector<Fixture> fixtures = {
        {"photo", photo(160, 120), false},     {"photo+metadata", photo(160, 120), true},
        {"graphic", graphic(160, 120), false}, {"graphic+metadata", graphic(160, 120), true},
        {"tiny", photo(24, 16), false},        {"tiny+metadata", photo(24, 16), true},
    };
    int checked = 0;
    for (const FormatSpec& format : format_table()) {
        if (format.writer->size_search == nullptr) {
            ASSERT_EQ(find_option(format, MAX_SIZE_OPTION.name), nullptr) << format.key;
            continue;
        }
        ASSERT_NE(find_option(format, MAX_SIZE_OPTION.name), nullptr) << format.key;
        if (!capability_flags().can_write(format.key)) {
            continue;
        }
        for (const Fixture& fixture : fixtures) {
            SCOPED_TRACE(std::string(format.key) + " " + fixture.name);
            const vips::VImage prepared = format.writer->prepare(fixture.picture, true);
            const FormatOptions options = FormatOptions().completed(format.options);
            const SaveParams params{options, fixture.metadata ? &camera : nullptr};
            const SizeSearch& search = *format.writer->size_search;
            const int top = chosen_quality(format, options);
            const std::size_t top_size = search.encode(prepared, params, top).size();
            const std::size_t low_size = search.encode(prepared, params, search.lowest_quality).size();
            std::vector<std::pair<std::uint64_t, std::optional<Outcome>>> limits;
            limits.emplace_back((top_size / 1024 + 1) * 1024, Outcome::AT_CHOSEN);
            const std::uint64_t between = (low_size + top_size) / 2 / 1024 * 1024;
            if (between >= low_size && between < top_size) {
                limits.emplace_back(between, Outcome::SEARCHED);
            }
            if (low_size / 3 >= 1024) {
                // Whether a third of the size is reached before the smallest picture depends on the
                // codec's overhead: either outcome must hold its own rules.
                limits.emplace_back(low_size / 3 / 1024 * 1024, std::nullopt);
            }
            for (const auto& [limit, expected] : limits) {
                SCOPED_TRACE("limit " + byte_size_text(limit));
                const Outcome outcome = fit_and_check(format, prepared, params, limit);
                if (expected) {
                    EXPECT_EQ(name_of(outcome), name_of(*expected));
                } else {
                    EXPECT_TRUE(outcome == Outcome::SCALED || outcome == Outcome::IMPOSSIBLE);
                }
                ++checked;
            }
        }
        // A photo that needs a smaller picture, and a grainier one with its metadata that cannot become
        // small enough at all.
        SCOPED_TRACE(std::string(format.key) + " large photo");
        const FormatOptions options = FormatOptions().completed(format.options);
        const vips::VImage large = format.writer->prepare(photo(400, 300), true);
        const SaveParams bare{options, nullptr};
        const std::size_t low_size =
            format.writer->size_search->encode(large, bare, format.writer->size_search->lowest_quality)
                .size();
        EXPECT_EQ(name_of(fit_and_check(format, large, bare, low_size / 4 / 1024 * 1024)),
                  name_of(Outcome::SCALED));
        const vips::VImage grainy = format.writer->prepare(photo(400, 300, 100.0), true);
        const Outcome smallest = fit_and_check(format, grainy, {options, &camera}, 1024);
        if (format.key == "jxl") {
            // JPEG XL at its lowest quality smooths grain away: a tenth of the picture may well fit.
            EXPECT_TRUE(smallest == Outcome::SCALED || smallest == Outcome::IMPOSSIBLE);
        } else {
            EXPECT_EQ(name_of(smallest), name_of(Outcome::IMPOSSIBLE));
        }
    }
    EXPECT_GT(checked, 0);
}

ConversionSettings jpeg_settings(const std::string& out_dir, int max_kb, bool keep_metadata) {
    ConversionSettings s;
    s.fmt = "jpg";
    s.out_dir = out_dir;
    s.keep_metadata = keep_metadata;
    s.options = FormatOptions().completed(format_spec("jpg").options);
    s.options.set(MAX_SIZE_OPTION.name, max_kb);
    return s;
}

// The whole conversion: the file on disk is the one the search found, with its metadata; the result
// says what was done; an impossible limit fails the item and leaves nothing.
TEST_F(SizeLimit, ConversionWritesTheFittedFileAndSaysWhatWasDone) {
    vips::VImage picture = photo(1200, 900);
    picture.set("exif-ifd0-Make", "ChenglanCam");
    const std::string in = dir.file("in/photo.jpg");
    picture.jpegsave(in.c_str(), vips::VImage::option()->set("Q", 98));
    const std::atomic<bool> no_stop{false};

    struct Case {
        int max_kb;
        bool scaled;
    };
    for (const Case& c : {Case{150, false}, Case{30, true}}) {
        SCOPED_TRACE(std::to_string(c.max_kb) + " KB");
        const std::string out = dir.file("out/photo_" + std::to_string(c.max_kb) + ".jpg");
        const ItemResult result =
            convert_one_file(in, out, jpeg_settings(dir.file("out"), c.max_kb, true), no_stop);
        ASSERT_TRUE(result.ok);
        const std::uint64_t size = std::filesystem::file_size(out);
        EXPECT_LE(size, static_cast<std::uint64_t>(c.max_kb) * 1024);
        vips::VImage back = vips::VImage::new_from_file(out.c_str());
        EXPECT_TRUE(std::string(back.get_string("exif-ifd0-Make")).starts_with("ChenglanCam"))
            << "metadata is kept and counted";
        ASSERT_FALSE(result.facts.empty());
        EXPECT_EQ(result.facts[0].first, "quality");
        const std::string quality = std::to_string(result.facts[0].second);
        std::string note = "质量 " + quality + "，";
        if (c.scaled) {
            ASSERT_EQ(result.facts.size(), 3u);
            EXPECT_EQ(result.facts[0].second, format_spec("jpg").writer->size_search->lowest_quality);
            EXPECT_EQ(result.facts[1].second, back.width());
            EXPECT_EQ(result.facts[2].second, back.height());
            EXPECT_LT(back.width(), 1200);
            note += "缩小到 " + std::to_string(back.width()) + "×" + std::to_string(back.height()) + "，";
        } else {
            EXPECT_EQ(result.facts.size(), 1u);
            EXPECT_EQ(back.width(), 1200);
        }
        EXPECT_EQ(result.note, "（" + note + byte_size_text(size) + "）");
    }

    const std::string out = dir.file("out/impossible.jpg");
    const std::string message = testing::message_of(
        [&] { convert_one_file(in, out, jpeg_settings(dir.file("out"), 1, true), no_stop); });
    EXPECT_EQ(message.find("无法满足“不超过 1 KB”：以质量 40 缩小到 "), 0u) << message;
    EXPECT_FALSE(exists_entry(out));
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.file("out"))) {
        ++left;
    }
    EXPECT_EQ(left, 2u) << "only the two fitted files";

    // Lossless ignores the limit; without a limit nothing is noted.
    ConversionSettings plain = jpeg_settings(dir.file("out"), 0, false);
    const ItemResult result = convert_one_file(in, dir.file("out/plain.jpg"), plain, no_stop);
    ASSERT_TRUE(result.ok);
    EXPECT_TRUE(result.note.empty());
    EXPECT_TRUE(result.facts.empty());
    FormatOptions webp = FormatOptions().completed(format_spec("webp").options);
    webp.set("lossless", true);
    webp.set(MAX_SIZE_OPTION.name, 1);
    EXPECT_EQ(size_limit_of(format_spec("webp"), webp), 0u);
    webp.set("lossless", false);
    EXPECT_EQ(size_limit_of(format_spec("webp"), webp), 1024u);
}

} // namespace
} // namespace chenglan
