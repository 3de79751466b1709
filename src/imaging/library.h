// Starting the image library once per process.
#pragma once

namespace chenglan {

// Starts libvips with the settings batch work wants. Returns false when it cannot be initialised.
bool init_image_library(const char* argv0);

} // namespace chenglan
