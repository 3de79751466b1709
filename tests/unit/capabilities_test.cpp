#include "convert/capability_probe.h"
#include "convert/convert_one.h"
#include "convert/format_table.h"
#include "convert/formats.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <atomic>

namespace chenglan {
namespace {

// The formats offered before any probe are always written; an optional writer is there when its codec is
// installed, and a machine without one skips what it cannot show.
TEST(Capabilities, ThisInstallationHasEveryOptionalWriter) {
    testing::ensure_core_started();
    const CapabilityFlags& flags = capability_flags();
    EXPECT_TRUE(flags.SVG_ENGINE_BUILTIN);
    EXPECT_FALSE(flags.DND_AVAILABLE) << "drag and drop is the toolkit's to report, not the core probe's";
    for (const FormatSpec& format : format_table()) {
        if (format.always_offered) {
            EXPECT_TRUE(flags.can_write(format.key)) << format.key;
        }
    }
    const std::string missing =
        testing::missing_writers({"bmp", "gif", "ico", "pdf", "avif", "heic", "heif", "jxl"});
    if (!missing.empty()) {
        GTEST_SKIP() << "not installed here: " << missing;
    }
}

// The flags are the format table's probes, by key: nothing else is writable.
TEST(Capabilities, WritableFormatsAreTheKeysOfTheTableWhoseProbePasses) {
    testing::ensure_core_started();
    const CapabilityFlags& flags = capability_flags();
    for (const FormatSpec& format : format_table()) {
        EXPECT_EQ(flags.can_write(format.key), format.writer->probe()) << format.key;
    }
    for (const char* key : {"", "JPG", "xyz", "jpeg", "HEIC"}) {
        EXPECT_FALSE(flags.can_write(key)) << key;
    }
}

// The probe offers a writer by the presence of its encoder; what it offers must then write a picture that
// reads back as that format, lossy and lossless settings alike.
TEST(Capabilities, EveryOfferedFormatWritesAPictureThatReadsBack) {
    testing::ensure_core_started();
    testing::ScratchDir dir;
    const std::string input = dir.file("in.png");
    vips::VImage gradient = (vips::VImage::xyz(40, 24)[0] * 6).cast(VIPS_FORMAT_UCHAR);
    gradient.bandjoin({gradient, gradient})
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .pngsave(input.c_str());
    const std::atomic<bool> stop{false};
    for (const bool lossless : {false, true}) {
        for (const std::string& fmt : available_output_formats()) {
            ConversionSettings settings;
            settings.fmt = fmt;
            if (find_option(format_spec(fmt), "lossless") != nullptr) {
                settings.options.set("lossless", lossless);
            }
            const std::string out = dir.file(fmt + (lossless ? "_lossless." : ".") + fmt);
            ItemResult result = convert_one_file(input, out, settings, stop);
            ASSERT_TRUE(result.ok) << fmt;
            if (fmt == "ico" || fmt == "bmp") {
                continue; // read by the program's own checks, not by libvips' loaders
            }
            vips::VImage back = vips::VImage::new_from_file(out.c_str());
            EXPECT_EQ(back.width(), 40) << fmt;
            EXPECT_EQ(back.height(), 24) << fmt;
        }
    }
}

} // namespace
} // namespace chenglan
