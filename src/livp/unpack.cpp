#include "livp/unpack.h"
#include "base/error_text.h"

#include "base/fs_utils.h"
#include "base/job_types.h"
#include "base/output_file.h"
#include "base/paths.h"
#include "image_input/image_open.h"
#include "livp/cover.h"
#include "livp/unpack_internal.h"
#include "livp/zip_extract.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

namespace chenglan {

namespace fs = std::filesystem;

using livp_detail::classify;
using livp_detail::Destination;
using livp_detail::Naming;

namespace {

// Longest stem kept in the temporary folder's name, in bytes, so that a long archive name never makes
// the name exceed what the file system allows.
constexpr std::size_t TEMP_STEM_BYTES = 96;

// At most `max_bytes` of UTF-8 text, cut at a character boundary.
std::string utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut));
}

void create_folder(const std::string& path) {
    std::error_code ec;
    fs::create_directories(fs_path(path), ec);
    if (ec) {
        throw ItemError("无法创建文件夹“" + path + "”：" + system_error_text(ec));
    }
}

// Copies the file `from` into `to` with every write checked; the copy is to keep the file's modification
// time, as a move within a volume does.
void copy_into(const std::string& from, OutputFile& to) {
    if (std::optional<FileTime> time = modification_time(from)) {
        to.set_modified_time(*time);
    }
    std::ifstream in(fs_path(from), std::ios::binary);
    if (!in) {
        throw ItemError("无法读取“" + from + "”：" + system_error_text(errno));
    }
    std::vector<char> buffer(livp_detail::COPY_CHUNK);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        to.write(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        throw ItemError("无法读取“" + from + "”：" + system_error_text(errno));
    }
}

// Moves `file` into `folder` under its own name, or the next free one; never replaces anything. Within a
// volume a rename under the output lock; across volumes the copy is made outside the lock and only named
// under it. Returns the path the file got.
std::string move_into(const fs::path& file, const std::string& folder, Naming& naming) {
    const std::string wanted = paths::join(folder, utf8_path(file.filename()));
    const std::string from = utf8_path(file);
    std::string chosen;
    try {
        std::lock_guard<std::mutex> lock(naming.output_lock);
        chosen = naming.first(wanted);
        return rename_without_replacing(from, chosen, naming.after(wanted));
    } catch (const OutputError& e) {
        if (e.error_number() != EXDEV) {
            throw;
        }
    }
    // The name chosen stays this file's within the run; should another program take it meanwhile, the
    // next one is taken.
    OutputFile copy(wanted);
    copy_into(from, copy);
    std::string moved;
    {
        std::lock_guard<std::mutex> lock(naming.output_lock);
        moved = copy.commit(naming.after(wanted), chosen);
    }
    std::error_code ignored;
    fs::remove(file, ignored);
    return moved;
}

struct WalkState {
    const std::string& mov_dir;
    const std::string& img_dir;
    const std::atomic<bool>& stop_event;
    Naming& naming;
    std::optional<std::string> cover_candidate;
    std::vector<std::string> written; // every file put into MOV and Images so far
};

// Top-down, depth first, each folder's files in listing order. Returns false when a stop was noticed.
bool walk_and_move(const fs::path& folder, WalkState& state) {
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return true; // a folder that cannot be listed is passed over
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        // Links are never entered (none are created by the extraction in any case).
        if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
            folders.push_back(it->path());
        } else {
            files.push_back(it->path());
        }
    }
    if (state.stop_event.load()) {
        return false;
    }
    for (const fs::path& file : files) {
        switch (classify(utf8_path(file.filename()))) {
        case Destination::Clip:
            state.written.push_back(move_into(file, state.mov_dir, state.naming));
            break;
        case Destination::Image: {
            std::string moved = move_into(file, state.img_dir, state.naming);
            state.written.push_back(moved);
            if (!state.cover_candidate) {
                state.cover_candidate = std::move(moved);
            }
            break;
        }
        case Destination::Nowhere:
            break;
        }
    }
    for (const fs::path& sub : folders) {
        if (!walk_and_move(sub, state)) {
            return false;
        }
    }
    return true;
}

} // namespace

ItemResult unpack_one_file(const std::string& livp_path, const UnpackSettings& settings,
                           const std::atomic<bool>& stop_event, std::mutex& output_lock, FreeNames* names) {
    if (stop_event.load()) {
        return ItemResult::skip(livp_path);
    }
    std::string stem = paths::split_ext(paths::last_component(livp_path)).stem;
    // The archive's time, read before it is opened: the cover is to carry it.
    const std::optional<FileTime> archive_time =
        settings.keep_dates ? modification_time(livp_path) : std::nullopt;
    std::string mov_dir = paths::join(settings.out_dir, "MOV");
    std::string img_dir = paths::join(settings.out_dir, "Images");
    create_folder(mov_dir);
    create_folder(img_dir);

    std::unique_ptr<TempDir> temp;
    try {
        temp = std::make_unique<TempDir>("livp_" + utf8_prefix(stem, TEMP_STEM_BYTES) + "_");
    } catch (const std::exception& e) {
        throw ItemError(e.what());
    }
    // `temp` is removed with its contents whichever way the call ends, after everything else.
    FreeNames own_names;
    Naming naming{output_lock, names != nullptr ? *names : own_names};
    WalkState state{mov_dir, img_dir, stop_event, naming, std::nullopt, {}};
    try {
        {
            ZipHandle zf = open_archive(livp_path);
            check_member_count(zf.get());
            safe_extract_zip(zf.get(), temp->path(), settings.keep_dates);
        }
        if (!walk_and_move(fs_path(temp->path()), state)) {
            ItemResult skipped = ItemResult::skip(livp_path);
            skipped.written = std::move(state.written);
            return skipped;
        }
        if (settings.export_cover_jpg && state.cover_candidate) {
            state.written.push_back(
                export_cover(*state.cover_candidate, stem, img_dir, settings, naming, archive_time));
        }
    } catch (const std::exception& e) {
        throw ItemError("解包失败：" + failure_message(e), std::move(state.written));
    }
    ItemResult result = ItemResult::success(livp_path);
    result.written = std::move(state.written);
    return result;
}

} // namespace chenglan
