// Starting the image library once per process.
#pragma once

#include <string_view>
#include <vector>

namespace chenglan {

// Starts libvips with the settings batch work wants. Returns false when it cannot be initialised.
bool init_image_library(const char* argv0);

// Blocks every operation libvips marks untrusted and every loader, then unblocks the loader classes and
// the other operations named: no other decoder can answer a file's content, whatever its name. Called once
// at start-up, before any worker runs.
void admit_only(const std::vector<std::string_view>& operation_classes);

} // namespace chenglan
