// The JPEG cover made from a live photo's still image.
#pragma once

#include "base/fs_utils.h"
#include "livp/unpack_internal.h"
#include "livp/unpack_settings.h"

#include <optional>
#include <string>
#include <utility>

namespace chenglan {

// Size of the cover for an upright width × height image: unchanged when `cover_longer` is 0 or the
// longer side already fits, else both sides scaled by cover_longer / longer side, rounded half to even.
// A side that would round to 0 is raised to 1.
std::pair<int, int> cover_size(int width, int height, long long cover_longer);

// Makes "{base}_cover.jpg" (or the next free name) in `img_dir` from `src_img_path`: upright, scaled to
// the cover side, flattened on white, progressive optimised JPEG without metadata, carrying the time
// `modified` (none: the time of its writing). The cover is decoded, encoded, written unnamed, synced and
// read back without the lock; the output lock is held only to choose the free name and give it to the
// file, which never replaces anything. Must be called without the lock. Returns the path the cover got;
// throws on failure and leaves no file behind.
std::string export_cover(const std::string& src_img_path, const std::string& base, const std::string& img_dir,
                         const UnpackSettings& settings, livp_detail::Naming& naming,
                         const std::optional<FileTime>& modified = std::nullopt);

} // namespace chenglan
