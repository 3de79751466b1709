// What the pieces of LIVP unpacking share and nothing else needs: where a member goes by its name, and
// how the output folders' names are chosen during a run.
#pragma once

#include "base/fs_utils.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "base/text.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// An archive's members by the folder they land in, folders in the order first met, each folder's members
// in the archive's order. Visited top-down and depth first, a folder's members before its subfolders: the
// order in which a walk of the extracted tree would meet them. An unpacking and its plan both go this way,
// so that the plan names what the unpacking writes.
template <typename Member> class MemberTree {
public:
    // `folder`: the member's folder below the archive's root, "" for the root itself.
    void add(const std::string& folder, Member member) {
        for (std::string at = folder; !at.empty();) {
            std::string up = paths::parent(at);
            up = up == at || up == "." ? "" : up;
            if (linked_.insert(at).second) {
                folders_[up].subfolders.push_back(at);
            }
            at = up;
        }
        folders_[folder].members.push_back(std::move(member));
    }

    // visit_folder() before each folder's members; false from it ends the walk, and then so does this.
    template <typename VisitFolder, typename VisitMember>
    bool walk(VisitFolder&& visit_folder, VisitMember&& visit_member) const {
        std::vector<std::string> pending{""};
        while (!pending.empty()) {
            const std::string folder = std::move(pending.back());
            pending.pop_back();
            if (!visit_folder()) {
                return false;
            }
            const auto found = folders_.find(folder);
            if (found == folders_.end()) {
                continue;
            }
            for (const Member& member : found->second.members) {
                visit_member(member);
            }
            pending.insert(pending.end(), found->second.subfolders.rbegin(), found->second.subfolders.rend());
        }
        return true;
    }

private:
    struct Folder {
        std::vector<Member> members;
        std::vector<std::string> subfolders; // keys into `folders_`
    };
    std::unordered_map<std::string, Folder> folders_;
    std::unordered_set<std::string> linked_; // folders already listed under their parent
};

// Chooses names in the output folders for one run. Guarded by the tab's output lock.
struct Naming {
    std::mutex& output_lock;
    FreeNames& names;
    std::uint64_t written_bytes = 0; // of every file named through commit()

    // The first free name for `wanted` (under the lock) and the chooser for when it is taken at the moment
    // of naming. Both must be used with the lock held.
    std::string first(const std::string& wanted) {
        return names.next(wanted, [](const std::string& p) { return exists_entry(p); });
    }
    NextName after(const std::string& wanted) {
        return [this, wanted](const std::string&) { return first(wanted); };
    }
    // Gives `out` its name: `wanted` or the next free one. The file is synced first, outside the lock, so
    // that one worker's disk never holds up another's naming; only the choice of the name and the naming
    // itself are under the lock. Returns the path taken.
    std::string commit(OutputFile& out, const std::string& wanted) {
        out.sync();
        written_bytes += out.size();
        std::lock_guard<std::mutex> lock(output_lock);
        return out.commit(after(wanted), first(wanted));
    }
};

} // namespace chenglan::livp_detail
