#include "livp/livp_items.h"

#include "base/fs_utils.h"
#include "base/text.h"
#include "livp/motion_photo.h"

namespace chenglan {

namespace {

bool has_livp_extension(std::string_view name) {
    return ends_with_ascii_ci(name, ".livp");
}

// An archive by its name; a photo only when its content holds a video.
bool unpackable(const std::string& path, std::string_view name) {
    return has_livp_extension(name) || (has_photo_extension(name) && is_motion_photo(path));
}

} // namespace

std::vector<std::string> collect_livp_in_dir(const std::string& dirpath) {
    std::vector<std::string> found;
    walk_files(dirpath, {}, [&found](const std::string& path, const std::string& name) {
        if (unpackable(path, name)) {
            found.push_back(path);
        }
    });
    return found;
}

std::vector<std::string> admit_livp_path(const std::string& path) {
    if (is_dir(path)) {
        return collect_livp_in_dir(path);
    }
    if (is_regular_file(path) && unpackable(path, paths::last_component(path))) {
        return {path};
    }
    return {};
}

std::string default_livp_output(const std::vector<std::string>& archives, PathStyle style) {
    if (archives.empty()) {
        return {};
    }
    std::vector<std::string> folders;
    for (const std::string& archive : archives) {
        folders.push_back(paths::parent(archive, style));
    }
    std::string base = folders.front();
    if (folders.size() > 1) {
        if (std::optional<std::string> common = paths::common_folder(folders, style)) {
            base = *common;
        }
    }
    return paths::join(base, "LIVP解包输出", style);
}

} // namespace chenglan
