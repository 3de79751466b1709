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

// The image library, started once per process. Returns false when it cannot be initialised.
bool init_image_library(const char* argv0);

} // namespace chenglan
