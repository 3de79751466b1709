#include "convert/capability_probe.h"
#include "convert/writers.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace chenglan {
namespace {

TEST(Capabilities, ThisInstallationHasEveryOptionalWriter) {
    testing::ensure_core_started();
    const CapabilityFlags& flags = capability_flags();
    EXPECT_TRUE(flags.HEIF_ENABLED);
    EXPECT_TRUE(flags.SVG_ENGINE_BUILTIN);
    EXPECT_TRUE(flags.AVIF_SAVE_ENABLED);
    EXPECT_TRUE(flags.PDF_SAVE_ENABLED);
    EXPECT_TRUE(flags.GIF_SAVE_ENABLED);
    EXPECT_TRUE(flags.BMP_SAVE_ENABLED);
    EXPECT_TRUE(flags.ICO_SAVE_ENABLED);
    EXPECT_FALSE(flags.DND_AVAILABLE) << "drag and drop is the toolkit's to report, not the core probe's";
}

TEST(Capabilities, CanSaveFormatReadsTheRegistryByUpperCasedName) {
    testing::ensure_core_started();
    for (const char* name : {"JPEG", "png", "Webp", "TIFF", "gif", "ico", "pdf", "avif", "HEIF"}) {
        EXPECT_TRUE(can_save_format(name)) << name;
    }
    for (const char* name : {"", "JXL", "xyz", "HEIC"}) {
        EXPECT_FALSE(can_save_format(name)) << name;
    }
}

} // namespace
} // namespace chenglan
