// Unpacking of one LIVP archive (a ZIP archive holding a live photo's still image and its MOV clip), or of
// one motion photo (a JPEG or HEIF photo carrying its video, livp/motion_photo.h), into the MOV and Images
// folders of the output folder, with an optional JPEG cover.
#pragma once

#include "base/job_types.h"
#include "base/paths.h"
#include "livp/unpack_settings.h"

#include <atomic>
#include <mutex>
#include <string>

namespace chenglan {

// The per-item operation of a LIVP run: a ".jpg", ".jpeg", ".heic" or ".heif" file is a motion photo, whose
// video goes to MOV as "{stem}.mp4" and whose still goes to Images under its own name; anything else is an
// archive. Returns the unpacked or the skipped result; throws ItemError
// with "解包失败：{reason}" when the archive or its cover fails, or with the plain message when the
// output folders cannot be created. Members are written straight into the output folders through
// OutputFile: a failed or killed unpacking leaves no partial or hidden file. `names`, shared by the run's
// items and used only under `output_lock`, remembers the free names found so far (each call keeps its own
// when null). Every file put into the output folders is listed in the result's `written` (on a failure, in
// the ItemError's): they stay whatever the outcome.
ItemResult unpack_one_file(const std::string& livp_path, const UnpackSettings& settings,
                           const std::atomic<bool>& stop_event, std::mutex& output_lock,
                           FreeNames* names = nullptr);

} // namespace chenglan
