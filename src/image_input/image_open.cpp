#include "image_input/image_open.h"

#include "shell/fs_utils.h"
#include "shell/job_types.h"

namespace chenglan {

vips::VImage open_raster(const std::string& path) {
    try {
        return vips::VImage::new_from_file(
            path.c_str(), vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    } catch (const vips::VError& e) {
        std::string message = e.what();
        vips_error_clear();
        throw ItemError(message);
    }
}

vips::VImage open_image_any(const std::string& path) { return open_raster(path); }

} // namespace chenglan
