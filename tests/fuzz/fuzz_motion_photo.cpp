// Finding a motion photo's video in any bytes: it either finds nothing, refuses with its reason, or names
// ranges that lie inside the file with an "ftyp" box where the video starts.
#include "base/fs_utils.h"
#include "base/job_types.h"
#include "livp/motion_photo.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The finder reads a file, as it does in a run; one scratch file per process.
    static const std::string path = "/tmp/fuzz_motion_photo." + std::to_string(getpid());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    chenglan::InputFile file(path);
    try {
        if (auto layout = chenglan::find_motion_video(file)) {
            if (layout->still_end > size || layout->video_start >= layout->video_end ||
                layout->video_end > size ||
                std::string(reinterpret_cast<const char*>(data) + layout->video_start + 4, 4) != "ftyp") {
                std::fprintf(stderr, "layout outside the file or not at an ftyp box\n");
                std::abort();
            }
        }
    } catch (const chenglan::ItemError&) {
        // a claim that does not hold, refused with its reason
    }
    return 0;
}
