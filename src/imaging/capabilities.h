// Optional capabilities, probed once at start-up before any window or worker exists, read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace chenglan {

struct CapabilityFlags {
    bool HEIF_ENABLED = false;       // HEVC pictures read and written through libheif
    bool SVG_ENGINE_BUILTIN = false; // the in-process SVG rasteriser works
    bool DND_AVAILABLE = false;      // the toolkit takes drops of files (the window's to say)
    // The output format keys whose writer works on this installation, as the format table's probes found
    // them (convert/format_table.h); a format's "save enabled" flag is its presence here.
    std::vector<std::string> writable;

    bool can_write(std::string_view key) const;
    void set_writable(std::string_view key, bool on);
};

// The process-wide flags. Written only by start-up (and by tests that play other installations).
const CapabilityFlags& capability_flags();
void set_capability_flags(const CapabilityFlags& flags);

} // namespace chenglan
