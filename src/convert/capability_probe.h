// The start-up probe: which optional codecs, renderers and writers work on this installation. Each output
// format's probe comes from its row of the format table.
#pragma once

#include "imaging/capabilities.h"

namespace chenglan {

// HEIF codec, in-process SVG rasteriser, every format's writer. Drag and drop is the toolkit's affair and
// is left false here.
CapabilityFlags probe_capabilities();
// The image library and the probe, for every program; exits with status 1 when the image library is missing.
void start_core_or_exit(const char* argv0);

} // namespace chenglan
