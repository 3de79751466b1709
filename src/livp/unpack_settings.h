// The settings record of one LIVP run: captured once when Start is accepted, read-only afterwards.
#pragma once

#include <string>

namespace chenglan {

struct UnpackSettings {
    std::string out_dir;
    bool export_cover_jpg = true;
    long long cover_longer = 0;
    int jpeg_quality = 95;
    int workers = 4;
};

} // namespace chenglan
