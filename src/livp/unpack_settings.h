// The settings record of one LIVP run: captured once when Start is accepted, read-only afterwards.
#pragma once

#include <string>

namespace chenglan {

struct UnpackSettings {
    std::string out_dir;
    bool export_cover_jpg = true;
    long long cover_longer = 0;
    int jpeg_quality = 95;
    // Clips and images get their ZIP entry's modification time, the cover the archive's.
    bool keep_dates = false;
    int workers = 4;
};

} // namespace chenglan
