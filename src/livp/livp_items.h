// Which archives and motion photos the LIVP tab lists, and where it proposes to unpack them.
#pragma once

#include "base/paths.h"

#include <string>
#include <string_view>
#include <vector>

namespace chenglan {

// The LIVP archives and motion photos under a folder: top-down, depth first, file system order, links to
// folders not entered. A ".livp" file counts by its name, a photo only when it holds a video.
std::vector<std::string> collect_livp_in_dir(const std::string& dirpath);
// The candidates a cleaned, existing path gives: a folder what collect_livp_in_dir finds in it, a ".livp"
// file or a motion photo itself, else nothing.
std::vector<std::string> admit_livp_path(const std::string& path);
// "{common folder of the archives' folders}/LIVP解包输出", "" for an empty list.
std::string default_livp_output(const std::vector<std::string>& archives,
                                PathStyle style = native_path_style());

} // namespace chenglan
