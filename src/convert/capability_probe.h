// The start-up probe: which optional codecs, renderers and writers work on this installation. It fills
// the writer registry and the capability flags; the flags themselves live in base/capabilities.h.
#pragma once

#include "base/capabilities.h"

namespace chenglan {

// HEIF codec, in-process SVG rasteriser, writer registration, writer probes.
// Drag and drop is the toolkit's affair and is left false here.
CapabilityFlags probe_capabilities();
// The image library and the probe, for every program; exits with status 1 when the image library is missing.
void start_core_or_exit(const char* argv0);

} // namespace chenglan
