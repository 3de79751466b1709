#include "livp/unpack_plan.h"

#include "base/fs_utils.h"
#include "base/job_types.h"
#include "base/paths.h"
#include "image_input/image_open.h"
#include "livp/motion_photo.h"
#include "livp/unpack_internal.h"
#include "livp/zip_extract.h"

#include <zip.h>

#include <optional>
#include <unordered_map>

namespace chenglan {

using livp_detail::classify;
using livp_detail::Destination;

std::vector<std::string> plan_unpack(const std::string& livp_path, const UnpackSettings& settings,
                                     std::unordered_set<std::string>& taken) {
    // The names of the clips and images by the folder they would be extracted to, met in the order the
    // unpacking meets them.
    struct Planned {
        std::string file;
        bool clip;
    };
    livp_detail::MemberTree<Planned> tree;
    const std::string file_name = paths::last_component(livp_path);
    try {
        if (has_photo_extension(file_name)) {
            InputFile file(livp_path);
            if (!find_motion_video(file)) {
                throw ItemError(NOT_A_MOTION_PHOTO);
            }
            // The video first, then the still: the order of the unpacking.
            tree.add("", {paths::split_ext(file_name).stem + ".mp4", true});
            tree.add("", {file_name, false});
        } else {
            ZipHandle zf = open_archive(livp_path);
            check_member_count(zf.get());
            for (const PlacedMember& m : placed_members(zf.get())) {
                const Destination where = classify(m.file);
                if (where != Destination::Nowhere) {
                    tree.add(m.folder, {m.file, where == Destination::Clip});
                }
            }
        }
    } catch (const std::exception& e) {
        throw ItemError("解包失败：" + failure_message(e));
    }

    auto claim = [&taken](const std::string& wanted) {
        const paths::StemExt parts = paths::split_ext(wanted);
        std::string name = wanted;
        for (unsigned long long n = 1; exists_entry(name) || taken.contains(paths::norm_key(name)); ++n) {
            name = numbered_name(parts, n);
        }
        taken.insert(paths::norm_key(name));
        return name;
    };
    const std::string mov_dir = paths::join(settings.out_dir, "MOV");
    const std::string img_dir = paths::join(settings.out_dir, "Images");
    std::vector<std::string> planned;
    bool has_image = false;
    tree.walk([] { return true; },
              [&](const Planned& p) {
                  has_image = has_image || !p.clip;
                  planned.push_back(claim(paths::join(p.clip ? mov_dir : img_dir, p.file)));
              });
    if (settings.export_cover_jpg && has_image) {
        const std::string stem = paths::split_ext(file_name).stem;
        planned.push_back(claim(paths::join(img_dir, stem + "_cover.jpg")));
    }
    return planned;
}

} // namespace chenglan
