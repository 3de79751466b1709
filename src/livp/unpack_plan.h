// What unpacking an archive would write, named before anything is written.
#pragma once

#include "livp/unpack_settings.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace chenglan {

// The files unpacking `livp_path` would put into the output folders, named as they would be now: its
// clips and images (folders of the archive in the order the unpacking walks them), then the cover. Only
// the archive's directory (of a motion photo, what find_motion_video reads) is read; nothing is extracted
// or created. `taken` holds the names that archives planned before this one would take, and gains this
// one's. Throws ItemError with "解包失败：{reason}" when the archive cannot be read.
std::vector<std::string> plan_unpack(const std::string& livp_path, const UnpackSettings& settings,
                                     std::unordered_set<std::string>& taken);

} // namespace chenglan
