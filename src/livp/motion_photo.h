// Motion photos: a JPEG or HEIF still that carries a short video after its image data. Google's Motion
// Photo names the video in the XMP (Container:Directory, or the older GCamera:MicroVideoOffset), Samsung
// lists it in the trailer after the JPEG ("MotionPhoto_Data" in its SEFH/SEFT directory), and a HEIF file
// holds it in a top-level "mpvd" box.
#pragma once

#include "base/fs_utils.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace chenglan {

// Where the parts of a motion photo lie in its file.
struct MotionPhotoLayout {
    // The still is the file's first `still_end` bytes. A JPEG ends before the video (and before Samsung's
    // trailer). A HEIF file ends before the mpvd box unless an mdat box follows it: the image's data is
    // addressed by absolute offsets, so a box before it cannot be cut out, and such a file is kept whole.
    std::uint64_t still_end = 0;
    // The video: the bytes [video_start, video_end), an MP4 (or QuickTime) file.
    std::uint64_t video_start = 0;
    std::uint64_t video_end = 0;
};

// The names a motion photo has: ".jpg", ".jpeg", ".heic" or ".heif", in any case.
bool has_photo_extension(std::string_view name);

// The layout of the motion photo in `file`; nothing when the file does not say that it holds a video.
// Throws ItemError when it says so but the video lies outside the file or does not start as an MP4 file
// does (an "ftyp" box). Reads the JPEG's segments before its image data (or the HEIF file's top-level box
// headers), the trailer's directory and a few bytes where the video starts: never the whole file.
std::optional<MotionPhotoLayout> find_motion_video(const InputFile& file);

// Whether `path` is a motion photo whose video can be found; false for anything unreadable.
bool is_motion_photo(const std::string& path);

// The message of a photo to unpack that holds no video.
inline constexpr const char* NOT_A_MOTION_PHOTO = "不是动态照片：文件中没有视频";

} // namespace chenglan
