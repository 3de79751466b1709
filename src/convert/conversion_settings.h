// The settings record of one conversion run: captured once when Start is accepted, read-only afterwards.
#pragma once

#include <string>
#include <vector>

namespace chenglan {

struct ConversionSettings {
    std::string fmt = "jpg";
    std::string out_dir;
    bool preserve_tree = false;
    std::vector<std::string> task_roots;
    bool keep_metadata = true;
    bool progressive_jpeg = true;
    bool webp_lossless = false;
    int jpeg_quality = 95;
    int webp_quality = 90;
    int avif_quality = 85;
    bool avif_lossless = false;
    int gif_colors = 256;
    bool gif_dither = true;
    std::string ico_sizes = "16,32,48,256";
    std::string ico_square_mode = "透明留边(居中)";
    std::string tiff_compression = "tiff_deflate"; // tiff_deflate, tiff_lzw or raw
    long long resize_longer = 0;
    bool bg_white = true;
    bool keep_dates = false; // each output gets its input's modification time
    int workers = 4;
};

} // namespace chenglan
