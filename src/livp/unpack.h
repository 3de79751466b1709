// Unpacking of one LIVP archive (a ZIP archive holding a live photo's still image and its MOV clip)
// into the MOV and Images folders of the output folder, with an optional JPEG cover.
#pragma once

#include "base/job_types.h"
#include "base/path_utils.h"
#include "livp/unpack_settings.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

typedef struct zip zip_t; // libzip's archive handle

namespace chenglan {

// Where an archive member named `name` lands below `target` (absolute and normalised in `style`), or
// nothing when the member must not be extracted: an empty name, a name with a NUL byte, an absolute name,
// a name on another drive (on Windows any colon, which also names streams), or one that resolves to the
// target itself or to anything outside it.
std::optional<std::string> member_destination(std::string_view target, std::string_view name,
                                              PathStyle style = native_path_style());

// Extracts every member of `zf` whose destination stays inside `target_dir`; the others are skipped
// without a trace. Member names are decoded strictly by the ZIP rules (UTF-8 when flagged, else
// code page 437); contents are streamed to disk and checked against their CRC. Links are never created:
// a symbolic-link member becomes a plain file holding the link text. Throws ItemError with the reason
// on a damaged, encrypted or unsupported member; members extracted before it stay.
void safe_extract_zip(zip_t* zf, const std::string& target_dir);

// Size of the cover for an upright width × height image: unchanged when `cover_longer` is 0 or the
// longer side already fits, else both sides scaled by cover_longer / longer side, rounded half to even.
// A side that would round to 0 is raised to 1.
std::pair<int, int> cover_size(int width, int height, long long cover_longer);

// Makes "{base}_cover.jpg" (or the next free name) in `img_dir` from `src_img_path`: upright, scaled to
// the cover side, flattened on white, progressive optimised JPEG without metadata. Takes `output_lock`
// for the whole export; must be called without it. Throws on failure and leaves no file behind.
void export_cover_as_jpg(const std::string& src_img_path, const std::string& base, const std::string& img_dir,
                         const UnpackSettings& settings, std::mutex& output_lock);

// Moves a file: a rename on the same volume, else a copy beside the destination, renamed into place,
// and the removal of the source. Throws std::runtime_error on failure.
void move_file(const std::string& src, const std::string& dst);

// The per-item operation of a LIVP run. Returns the unpacked or the skipped result; throws ItemError
// with "解包失败：{reason}" when the archive or its cover fails, or with the plain message when the
// output folders or the temporary folder cannot be created.
ItemResult unpack_one_file(const std::string& livp_path, const UnpackSettings& settings,
                           const std::atomic<bool>& stop_event, std::mutex& output_lock);

} // namespace chenglan
