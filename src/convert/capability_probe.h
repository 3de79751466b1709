// The start-up probe: which optional codecs, renderers and writers work on this installation. Each output
// format's probe comes from its row of the format table.
#pragma once

#include "imaging/capabilities.h"

namespace chenglan {

// HEIF codec, in-process SVG rasteriser, every format's writer. Drag and drop is the toolkit's affair and
// is left false here.
CapabilityFlags probe_capabilities();
// Blocks libvips' untrusted operations and every loader but those of the input formats (and the savers the
// format table names): INPUT_FORMATS and format_table() say which.
void admit_meant_operations();
// The image library, the operations it may run, and the probe; false when the image library is missing.
bool start_core(const char* argv0);
// start_core for every program; exits with status 1 when the image library is missing.
void start_core_or_exit(const char* argv0);

} // namespace chenglan
