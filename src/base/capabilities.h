// Optional capabilities, probed once at start-up before any window or worker exists, read-only afterwards.
#pragma once

namespace chenglan {

struct CapabilityFlags {
    bool HEIF_ENABLED = false;
    bool SVG_ENGINE_BUILTIN = false;
    bool AVIF_SAVE_ENABLED = false;
    bool PDF_SAVE_ENABLED = false;
    bool GIF_SAVE_ENABLED = false;
    bool BMP_SAVE_ENABLED = false;
    bool ICO_SAVE_ENABLED = false;
    bool DND_AVAILABLE = false;
};

// The process-wide flags. Written only by start-up (and by tests that play other installations).
const CapabilityFlags& capability_flags();
void set_capability_flags(const CapabilityFlags& flags);

// Step 1: the image library. Returns false when it cannot be initialised.
bool init_image_library(const char* argv0);
// Steps 2 to 5: HEIF codec, in-process SVG rasteriser, writer registration, writer probes.
// Drag and drop is the toolkit's affair and is left false here.
CapabilityFlags probe_capabilities();
// Steps 1 to 5 for programs without a window; exits with status 1 when the image library is missing.
void start_core_or_exit(const char* argv0);

} // namespace chenglan
