#include "livp/unpack.h"
#include "base/error_text.h"

#include "base/fs_utils.h"
#include "base/job_types.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "image_input/image_open.h"
#include "livp/cover.h"
#include "livp/motion_photo.h"
#include "livp/unpack_internal.h"
#include "livp/zip_extract.h"

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace chenglan {

namespace fs = std::filesystem;

using livp_detail::classify;
using livp_detail::Destination;
using livp_detail::Naming;

namespace {

void create_folder(const std::string& path) {
    std::error_code ec;
    fs::create_directories(fs_path(path), ec);
    if (ec) {
        throw ItemError("无法创建文件夹“" + path + "”：" + system_error_text(ec));
    }
}

struct ArchiveMember {
    zip_uint64_t index;
    std::string name; // as the archive spells it, for messages
    std::string file; // the last component of its destination
};
using MemberTree = livp_detail::MemberTree<ArchiveMember>;

MemberTree member_tree(zip_t* zf) {
    MemberTree tree;
    for (PlacedMember& m : placed_members(zf)) {
        tree.add(m.folder, {m.index, std::move(m.name), std::move(m.file)});
    }
    return tree;
}

// Writes member `m` straight into `folder` through OutputFile and names it under the output lock with its
// own name or the next free one; never replaces anything. Returns the path it got.
std::string extract_into(zip_t* zf, const ArchiveMember& m, const std::string& folder, bool keep_dates,
                         Naming& naming) {
    const std::string wanted = paths::join(folder, m.file);
    OutputFile out(wanted);
    extract_member_into(zf, m.index, m.name, out, keep_dates);
    return naming.commit(out, wanted);
}

struct WalkState {
    const std::string& mov_dir;
    const std::string& img_dir;
    bool keep_dates;
    const std::atomic<bool>& stop_event;
    Naming& naming;
    std::optional<std::string> cover_candidate;
    std::vector<std::string> written; // every file put into MOV and Images so far
};

// Folder by folder, each checked for a stop before its first member. Members that go nowhere are read
// through all the same: a damaged one fails the archive as before. Returns false when a stop was noticed.
bool extract_all(zip_t* zf, const MemberTree& tree, WalkState& state) {
    return tree.walk(
        [&state] { return !state.stop_event.load(); },
        [&](const ArchiveMember& m) {
            switch (classify(m.file)) {
            case Destination::Clip:
                state.written.push_back(extract_into(zf, m, state.mov_dir, state.keep_dates, state.naming));
                break;
            case Destination::Image: {
                std::string moved = extract_into(zf, m, state.img_dir, state.keep_dates, state.naming);
                state.written.push_back(moved);
                if (!state.cover_candidate) {
                    state.cover_candidate = std::move(moved);
                }
                break;
            }
            case Destination::Nowhere:
                check_member(zf, m.index, m.name);
                break;
            }
        });
}

// Writes the bytes [from, to) of `in` into a file named `wanted` (or the next free name), through
// OutputFile as every member is. Returns the path it got.
std::string write_part(const InputFile& in, std::uint64_t from, std::uint64_t to, const std::string& wanted,
                       const std::optional<FileTime>& modified, Naming& naming) {
    OutputFile out(wanted);
    for (std::uint64_t at = from; at < to;) {
        const std::string chunk = in.read_at(
            at, static_cast<std::size_t>(std::min<std::uint64_t>(livp_detail::COPY_CHUNK, to - at)));
        if (chunk.empty()) {
            throw ItemError("文件在读取时变短了");
        }
        out.write(chunk.data(), chunk.size());
        at += chunk.size();
    }
    if (modified) {
        out.set_modified_time(*modified);
    }
    return naming.commit(out, wanted);
}

// A motion photo unpacks as a live photo does: its video into MOV as "{stem}.mp4", its still (without the
// video) into Images under the photo's own name, which then gives the cover. Both carry the photo's time
// when dates are kept. Returns false when a stop was noticed before anything was written.
bool unpack_motion_photo(const std::string& path, const std::optional<FileTime>& photo_time,
                         WalkState& state) {
    InputFile file(path);
    const std::optional<MotionPhotoLayout> layout = find_motion_video(file);
    if (!layout) {
        throw ItemError(NOT_A_MOTION_PHOTO);
    }
    if (state.stop_event.load()) {
        return false;
    }
    const std::string name = paths::last_component(path);
    state.written.push_back(write_part(file, layout->video_start, layout->video_end,
                                       paths::join(state.mov_dir, paths::split_ext(name).stem + ".mp4"),
                                       photo_time, state.naming));
    state.cover_candidate =
        write_part(file, 0, layout->still_end, paths::join(state.img_dir, name), photo_time, state.naming);
    state.written.push_back(*state.cover_candidate);
    return true;
}

} // namespace

ItemResult unpack_one_file(const std::string& livp_path, const UnpackSettings& settings,
                           const std::atomic<bool>& stop_event, std::mutex& output_lock, FreeNames* names) {
    if (stop_event.load()) {
        return ItemResult::skip(livp_path);
    }
    std::string stem = paths::split_ext(paths::last_component(livp_path)).stem;
    std::error_code size_error;
    const std::uintmax_t size = std::filesystem::file_size(fs_path(livp_path), size_error);
    const std::uint64_t input_bytes = size_error ? 0 : size;
    // The archive's (or the photo's) time, read before it is opened: the cover is to carry it.
    const std::optional<FileTime> source_time =
        settings.keep_dates ? modification_time(livp_path) : std::nullopt;
    std::string mov_dir = paths::join(settings.out_dir, "MOV");
    std::string img_dir = paths::join(settings.out_dir, "Images");
    create_folder(mov_dir);
    create_folder(img_dir);

    FreeNames own_names;
    Naming naming{output_lock, names != nullptr ? *names : own_names};
    WalkState state{mov_dir, img_dir, settings.keep_dates, stop_event, naming, std::nullopt, {}};
    try {
        // Every member is written straight into its output folder, unnamed until it is whole and synced,
        // exactly as a converted picture is: nothing is staged elsewhere, so nothing is copied twice and a
        // full disk or a killed program leaves no half file and no hidden one.
        bool whole = true;
        if (has_photo_extension(paths::last_component(livp_path))) {
            whole = unpack_motion_photo(livp_path, source_time, state);
        } else {
            ZipHandle zf = open_archive(livp_path);
            check_member_count(zf.get());
            whole = extract_all(zf.get(), member_tree(zf.get()), state);
        }
        if (!whole) {
            ItemResult skipped = ItemResult::skip(livp_path);
            skipped.written = std::move(state.written);
            return skipped;
        }
        if (settings.export_cover_jpg && state.cover_candidate) {
            state.written.push_back(
                export_cover(*state.cover_candidate, stem, img_dir, settings, naming, source_time));
        }
    } catch (const std::exception& e) {
        throw ItemError("解包失败：" + failure_message(e), std::move(state.written));
    }
    ItemResult result = ItemResult::success(livp_path);
    result.written = std::move(state.written);
    result.bytes_in = input_bytes;
    result.bytes_out = naming.written_bytes;
    return result;
}

} // namespace chenglan
