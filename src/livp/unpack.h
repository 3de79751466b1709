// Unpacking of one LIVP archive (a ZIP archive holding a live photo's still image and its MOV clip)
// into the MOV and Images folders of the output folder, with an optional JPEG cover.
#pragma once

#include "base/job_types.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "livp/unpack_settings.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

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
// a symbolic-link member becomes a plain file holding the link text. With `keep_dates` each file gets
// its entry's modification time (the extended timestamp when there is one, else the DOS time read as
// local time). Throws ItemError with the reason on a damaged, encrypted or unsupported member; members
// extracted before it stay.
void safe_extract_zip(zip_t* zf, const std::string& target_dir, bool keep_dates = false);

// Size of the cover for an upright width × height image: unchanged when `cover_longer` is 0 or the
// longer side already fits, else both sides scaled by cover_longer / longer side, rounded half to even.
// A side that would round to 0 is raised to 1.
std::pair<int, int> cover_size(int width, int height, long long cover_longer);

// The most members an archive may have. A live photo holds its still image and its clip (a few more
// files at most); an archive far beyond that is refused before anything is extracted.
inline constexpr std::size_t MAX_ARCHIVE_MEMBERS = 1000;

// The files unpacking `livp_path` would put into the output folders, named as they would be now: its
// clips and images (folders of the archive in the order the unpacking walks them), then the cover. Only
// the archive's directory is read; nothing is extracted or created. `taken` holds the names that
// archives planned before this one would take, and gains this one's. Throws ItemError with
// "解包失败：{reason}" when the archive cannot be read.
std::vector<std::string> plan_unpack(const std::string& livp_path, const UnpackSettings& settings,
                                     std::unordered_set<std::string>& taken);

// The per-item operation of a LIVP run. Returns the unpacked or the skipped result; throws ItemError
// with "解包失败：{reason}" when the archive or its cover fails, or with the plain message when the
// output folders or the temporary folder cannot be created. `names`, shared by the run's items and used
// only under `output_lock`, remembers the free names found so far (each call keeps its own when null).
// Every file put into the output folders is listed in the result's `written` (on a failure, in the
// ItemError's): they stay whatever the outcome.
ItemResult unpack_one_file(const std::string& livp_path, const UnpackSettings& settings,
                           const std::atomic<bool>& stop_event, std::mutex& output_lock,
                           FreeNames* names = nullptr);

} // namespace chenglan
