// Which archives the LIVP tab lists, where it proposes to unpack them, and its settings snapshot.
#pragma once

#include "base/paths.h"
#include "livp/unpack_settings.h"

#include <string>
#include <string_view>
#include <vector>

namespace chenglan {

// The LIVP archives under a folder: top-down, depth first, file system order, links to folders not entered.
std::vector<std::string> collect_livp_in_dir(const std::string& dirpath);
// The candidates a cleaned, existing path gives: a folder its archives, a ".livp" file itself, else nothing.
std::vector<std::string> admit_livp_path(const std::string& path);
// "{common folder of the archives' folders}/LIVP解包输出", "" for an empty list.
std::string default_livp_output(const std::vector<std::string>& archives,
                                PathStyle style = native_path_style());

// The LIVP settings as the controls hold them.
struct UnpackControls {
    std::string output_folder;
    bool export_cover_jpg = true;
    std::string cover_longer = "0";
    std::string jpeg_quality = "95";
    bool keep_dates = false;
};
UnpackSettings snapshot_unpack_settings(const UnpackControls& controls, int workers);

} // namespace chenglan
