// What the pieces of LIVP unpacking share and nothing else needs: where a member goes by its name, and
// how the output folders' names are chosen during a run.
#pragma once

#include "base/fs_utils.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "base/text.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace chenglan::livp_detail {

// Bytes read and written at a time when a member or a file is copied.
inline constexpr std::size_t COPY_CHUNK = 256 * 1024;

// Where a member of a live photo goes by its name's extension (any case): clips into MOV, stills into
// Images, anything else nowhere.
enum class Destination { Clip, Image, Nowhere };

inline Destination classify(std::string_view file_name) {
    const std::string name = ascii_lower(file_name);
    if (name.ends_with(".mov")) {
        return Destination::Clip;
    }
    for (std::string_view ext : {".jpg", ".jpeg", ".heic", ".heif", ".png"}) {
        if (name.ends_with(ext)) {
            return Destination::Image;
        }
    }
    return Destination::Nowhere;
}

// Chooses names in the output folders for one run. Guarded by the tab's output lock.
struct Naming {
    std::mutex& output_lock;
    FreeNames& names;

    // The first free name for `wanted` (under the lock) and the chooser for when it is taken at the moment
    // of naming. Both must be used with the lock held.
    std::string first(const std::string& wanted) {
        return names.next(wanted, [](const std::string& p) { return exists_entry(p); });
    }
    NextName after(const std::string& wanted) {
        return [this, wanted](const std::string&) { return first(wanted); };
    }
};

} // namespace chenglan::livp_detail
