#include "livp/unpack.h"

#include "base/fs_utils.h"
#include "base/output_file.h"
#include "convert/colour.h"
#include "convert/pixel_ops.h"
#include "convert/writers.h"
#include "image_input/image_open.h"
#include "image_input/vips_call.h"

#include <vips/vips8>
#include <zip.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace chenglan {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t COPY_CHUNK = 256 * 1024;
// Longest stem kept in the temporary folder's name, in bytes, so that a long archive name never makes
// the name exceed what the file system allows.
constexpr std::size_t TEMP_STEM_BYTES = 96;

struct ZipDiscard {
    void operator()(zip_t* zf) const { zip_discard(zf); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
    void operator()(zip_file_t* zfile) const { zip_fclose(zfile); }
};

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

enum class Destination { Clip, Image, Nowhere };

Destination classify(std::string_view file_name) {
    std::string name = lower_ascii(file_name);
    if (ends_with(name, ".mov")) {
        return Destination::Clip;
    }
    for (std::string_view ext : {".jpg", ".jpeg", ".heic", ".heif", ".png"}) {
        if (ends_with(name, ext)) {
            return Destination::Image;
        }
    }
    return Destination::Nowhere;
}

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
        throw ItemError("无法创建文件夹“" + path + "”：" + ec.message());
    }
}

// libzip's own words ("Not a zip archive", "CRC error") with a Chinese reading in front for the errors a
// user meets: a file that is no archive, a damaged one, an encrypted one.
std::string zip_error_text(const zip_error_t* error) {
    const char* english = zip_error_strerror(const_cast<zip_error_t*>(error));
    const char* reading = nullptr;
    switch (zip_error_code_zip(error)) {
    case ZIP_ER_NOZIP:
        reading = "不是 ZIP 压缩包（文件已损坏，或并非 LIVP 实况照片）";
        break;
    case ZIP_ER_INCONS:
    case ZIP_ER_CRC:
    case ZIP_ER_EOF:
    case ZIP_ER_READ:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
        reading = "压缩包已损坏";
        break;
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
        reading = "压缩包已加密，无法解压";
        break;
    case ZIP_ER_COMPNOTSUPP:
        reading = "压缩包使用了不支持的压缩方法";
        break;
    default:
        return english;
    }
    return std::string(reading) + "（" + english + "）";
}

ZipHandle open_archive(const std::string& path) {
    zip_error_t error;
    zip_error_init(&error);
#ifdef _WIN32
    zip_source_t* source = zip_source_win32w_create(fs_path(path).c_str(), 0, -1, &error);
#else
    // Read through a descriptor opened without waiting and checked to be a regular file: a named pipe
    // at the path must not hang the item.
    InputFile file(path);
    FILE* stream = fdopen(dup(file.descriptor()), "rb");
    zip_source_t* source = stream != nullptr ? zip_source_filep_create(stream, 0, -1, &error) : nullptr;
    if (stream != nullptr && source == nullptr) {
        std::fclose(stream);
    }
#endif
    zip_t* zf = nullptr;
    if (source != nullptr) {
        zf = zip_open_from_source(source, ZIP_RDONLY, &error);
        if (zf == nullptr) {
            zip_source_free(source);
        }
    }
    if (zf == nullptr) {
        std::string message = zip_error_text(&error);
        zip_error_fini(&error);
        throw ItemError(message);
    }
    zip_error_fini(&error);
    return ZipHandle(zf);
}

void check_member_count(zip_t* zf) {
    const zip_int64_t count = zip_get_num_entries(zf, 0);
    if (count > static_cast<zip_int64_t>(MAX_ARCHIVE_MEMBERS)) {
        throw ItemError("压缩包内有 " + std::to_string(count) + " 个条目，超过上限 " +
                        std::to_string(MAX_ARCHIVE_MEMBERS) + " 个，不是实况照片");
    }
}

// The entry's modification time: the extended timestamp (UTC, to the second) when the entry carries one,
// else its DOS date and time, which have no time zone and are read as local time, as unzip reads them.
std::optional<FileTime> entry_time(zip_t* zf, zip_uint64_t index, const zip_stat_t& st) {
    for (zip_flags_t where : {ZIP_FL_LOCAL, ZIP_FL_CENTRAL}) {
        zip_uint16_t length = 0;
        const zip_uint8_t* field = zip_file_extra_field_get_by_id(zf, index, 0x5455, 0, &length, where);
        // Flags byte; bit 0 says the modification time follows, as a little-endian signed 32-bit count.
        if (field != nullptr && length >= 5 && (field[0] & 1) != 0) {
            const std::uint32_t raw =
                static_cast<std::uint32_t>(field[1]) | static_cast<std::uint32_t>(field[2]) << 8 |
                static_cast<std::uint32_t>(field[3]) << 16 | static_cast<std::uint32_t>(field[4]) << 24;
            return FileTime{static_cast<std::int32_t>(raw), 0};
        }
    }
    if ((st.valid & ZIP_STAT_MTIME) != 0 && st.mtime > 0) {
        return FileTime{static_cast<std::int64_t>(st.mtime), 0};
    }
    return std::nullopt;
}

void extract_member(zip_t* zf, zip_uint64_t index, const std::string& name, const std::string& dest,
                    bool keep_dates) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zf, index, 0, &st) != 0) {
        throw ItemError(name + "：" + zip_error_text(zip_get_error(zf)));
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
        throw ItemError("“" + name + "”已加密，无法解压");
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) != 0 && zip_compression_method_supported(st.comp_method, 0) == 0) {
        throw ItemError("“" + name + "”使用了不支持的压缩方法（" + std::to_string(st.comp_method) + "）");
    }

    fs::path out_path = fs_path(dest);
    std::error_code ec;
    fs::create_directories(out_path.parent_path(), ec);
    if (ec) {
        throw ItemError("无法创建文件夹“" + utf8_path(out_path.parent_path()) + "”：" + ec.message());
    }
    // A member may claim any size: the claim is checked against the room left on the volume before a byte
    // is written, and the claim bounds what is written (contents are streamed, never held in memory).
    const zip_uint64_t declared = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    fs::space_info room = fs::space(out_path.parent_path(), ec);
    if (!ec && declared > room.available) {
        throw ItemError("“" + name + "”解压后需要 " + std::to_string(declared) + " 字节，磁盘剩余空间不足");
    }
    std::unique_ptr<zip_file_t, ZipFileClose> zfile(zip_fopen_index(zf, index, 0));
    if (!zfile) {
        throw ItemError(name + "：" + zip_error_text(zip_get_error(zf)));
    }
    // Always a plain file: a symbolic-link member is written with its link text as content, so that
    // nothing extracted can point outside the folder.
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw ItemError("无法写入“" + dest + "”：" + std::strerror(errno));
    }
    std::vector<char> buffer(COPY_CHUNK);
    zip_uint64_t written = 0;
    for (;;) {
        // The CRC is checked by the reader when the end of the member is reached.
        zip_int64_t got = zip_fread(zfile.get(), buffer.data(), buffer.size());
        if (got < 0) {
            throw ItemError(name + "：" + zip_error_text(zip_file_get_error(zfile.get())));
        }
        if (got == 0) {
            break;
        }
        written += static_cast<zip_uint64_t>(got);
        if ((st.valid & ZIP_STAT_SIZE) != 0 && written > declared) {
            throw ItemError("“" + name + "”的内容超过其声明的大小");
        }
        out.write(buffer.data(), static_cast<std::streamsize>(got));
        if (!out) {
            throw ItemError("无法写入“" + dest + "”：" + std::strerror(errno));
        }
    }
    out.close();
    if (!out) {
        throw ItemError("无法写入“" + dest + "”：" + std::strerror(errno));
    }
    // The reader checks the CRC but not the length: a member shorter than it claims is damaged too.
    if ((st.valid & ZIP_STAT_SIZE) != 0 && written != declared) {
        throw ItemError("“" + name + "”的大小与其声明不符");
    }
    // Renamed into the output later, the member is on the disk first, as every output is before it gets
    // its name: a crash never leaves an empty file under a finished name.
    if (!sync_to_disk(dest)) {
        throw ItemError("无法写入“" + dest + "”：" + std::strerror(errno));
    }
    // Set by name: the file lies in a private folder of ours. The move into the output keeps it.
    if (keep_dates) {
        if (std::optional<FileTime> time = entry_time(zf, index, st);
            time && !set_modification_time(dest, *time)) {
            throw ItemError("无法设置“" + dest + "”的修改时间：" + std::strerror(errno));
        }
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
        throw ItemError("无法读取“" + from + "”：" + std::strerror(errno));
    }
    std::vector<char> buffer(COPY_CHUNK);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        to.write(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        throw ItemError("无法读取“" + from + "”：" + std::strerror(errno));
    }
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

// Exactly w × h with a Lanczos kernel; transparency is premultiplied so that edges do not darken.
vips::VImage resize_to(const vips::VImage& img, int width, int height) {
    double hscale = static_cast<double>(width) / img.width();
    double vscale = static_cast<double>(height) / img.height();
    auto resize = [&](const vips::VImage& in) {
        return in.resize(hscale,
                         vips::VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3));
    };
    if (!img.has_alpha()) {
        return resize(img);
    }
    return resize(img.premultiply()).unpremultiply().cast(img.format());
}

} // namespace

std::optional<std::string> member_destination(std::string_view target, std::string_view name,
                                              PathStyle style) {
    if (name.empty() || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // An absolute name or one that names a drive would replace the target: never extracted. On Windows a
    // colon anywhere else names a drive after a climb ("..\\C:\\x") or an alternate data stream, never a
    // plain file.
    if (paths::is_absolute(name, style) || !paths::drive(name, style).empty() ||
        (style == PathStyle::Windows && name.find(':') != std::string_view::npos) ||
        !paths::is_absolute(target, style)) {
        return std::nullopt;
    }
    std::string root = paths::normalize(target, style);
    std::string dest = paths::normalize(paths::join(root, name, style), style);
    std::string root_key = paths::fold_case(root, style);
    std::string dest_key = paths::fold_case(dest, style);
    if (dest_key.size() <= root_key.size() || dest_key.compare(0, root_key.size(), root_key) != 0) {
        return std::nullopt;
    }
    // Whole components only: "/t/ab" does not lie below "/t/a".
    if (!paths::is_separator(root_key.back(), style) &&
        !paths::is_separator(dest_key[root_key.size()], style)) {
        return std::nullopt;
    }
    return dest;
}

void safe_extract_zip(zip_t* zf, const std::string& target_dir, bool keep_dates) {
    std::string target = paths::absolute(target_dir);
    zip_int64_t count = zip_get_num_entries(zf, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        // Strict decoding: UTF-8 only when the member says so, code page 437 otherwise.
        const char* raw = zip_get_name(zf, index, ZIP_FL_ENC_STRICT);
        if (raw == nullptr) {
            throw ItemError(zip_error_text(zip_get_error(zf)));
        }
        std::string name = raw;
        std::optional<std::string> dest = member_destination(target, name);
        if (!dest) {
            continue;
        }
        if (name.back() == '/' || (native_path_style() == PathStyle::Windows && name.back() == '\\')) {
            std::error_code ec;
            fs::create_directories(fs_path(*dest), ec);
            if (ec) {
                throw ItemError("无法创建文件夹“" + *dest + "”：" + ec.message());
            }
            continue;
        }
        extract_member(zf, index, name, *dest, keep_dates);
    }
}

std::pair<int, int> cover_size(int width, int height, long long cover_longer) {
    long long longer = std::max(width, height);
    if (cover_longer <= 0 || longer <= cover_longer) {
        return {width, height};
    }
    // side × cover_longer / longer in exact integers, halves to the even neighbour.
    auto scaled = [&](long long side) {
        long long num = side * cover_longer;
        long long q = num / longer;
        long long twice_rest = 2 * (num % longer);
        if (twice_rest > longer || (twice_rest == longer && q % 2 == 1)) {
            ++q;
        }
        return static_cast<int>(std::max<long long>(q, 1));
    };
    return {scaled(width), scaled(height)};
}

namespace {

// The cover written and checked into an unnamed file (or one under a short temporary name) in `img_dir`;
// decoding and encoding need no lock.
void write_cover(const std::string& src_img_path, const UnpackSettings& settings, OutputFile& file) {
    const WriterEntry* jpeg = find_writer("JPEG");
    if (jpeg == nullptr) {
        throw ItemError("当前环境没有 JPEG 写入器，无法生成封面");
    }
    vips::VImage img = open_raster_unlocked(src_img_path).autorot();
    auto [width, height] = cover_size(img.width(), img.height(), settings.cover_longer);
    if (width != img.width() || height != img.height()) {
        img = resize_to(img, width, height);
    }
    // The cover carries no profile: its colours are brought to sRGB through the still's own profile.
    img = flatten_alpha(to_srgb(img, true), WHITE);
    // Progressive, optimised entropy coding, nothing but the pixels: what the JPEG writer does without
    // metadata.
    SaveParams params;
    params.quality = settings.jpeg_quality;
    params.progressive = true;
    write_checked(*jpeg, img, file, params, "JPG");
}

// Returns the path the cover got. `modified`: the time it is to carry (none: the time of its writing).
std::string export_cover(const std::string& src_img_path, const std::string& base, const std::string& img_dir,
                         const UnpackSettings& settings, Naming& naming,
                         const std::optional<FileTime>& modified = std::nullopt) {
    const std::string wanted = paths::join(img_dir, base + "_cover.jpg");
    // The work starts from a new, empty file each time, so that it can be repeated (vips_call.h).
    std::optional<OutputFile> file;
    vips_call([&] {
        file.emplace(wanted);
        write_cover(src_img_path, settings, *file);
    });
    if (modified) {
        file->set_modified_time(*modified);
    }
    std::lock_guard<std::mutex> lock(naming.output_lock);
    return file->commit(naming.after(wanted), naming.first(wanted));
}

} // namespace

std::vector<std::string> plan_unpack(const std::string& livp_path, const UnpackSettings& settings,
                                     std::unordered_set<std::string>& taken) {
    // Members grouped by the folder they would be extracted to, folders in the order first met: the
    // unpacking moves a folder's files before going into its subfolders.
    struct Folder {
        std::vector<std::string> files;      // names of the clips and images
        std::vector<std::string> subfolders; // keys into `folders`
    };
    std::unordered_map<std::string, Folder> folders;
    std::unordered_set<std::string> linked; // folders already listed under their parent
    folders[""];
    try {
        ZipHandle zf = open_archive(livp_path);
        check_member_count(zf.get());
        // Only where each member would land matters, relative to some folder: no folder is touched.
        const std::string target = paths::absolute("livp-plan");
        const zip_int64_t count = zip_get_num_entries(zf.get(), 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            const char* raw = zip_get_name(zf.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_STRICT);
            if (raw == nullptr) {
                throw ItemError(zip_strerror(zf.get()));
            }
            const std::string name = raw;
            std::optional<std::string> dest = member_destination(target, name);
            const bool folder_entry =
                name.back() == '/' || (native_path_style() == PathStyle::Windows && name.back() == '\\');
            if (!dest || folder_entry || classify(paths::last_component(*dest)) == Destination::Nowhere) {
                continue;
            }
            std::string rel = paths::relative(paths::parent(*dest), target).value_or(".");
            std::string folder = rel == "." ? "" : rel;
            // Make the folder and each folder above it known to its parent, in the order first met.
            for (std::string at = folder; !at.empty();) {
                std::string up = paths::parent(at);
                up = up == at || up == "." ? "" : up;
                if (linked.insert(at).second) {
                    folders[up].subfolders.push_back(at);
                }
                at = up;
            }
            folders[folder].files.push_back(paths::last_component(*dest));
        }
    } catch (const std::exception& e) {
        throw ItemError("解包失败：" + failure_message(e));
    }

    auto claim = [&taken](const std::string& wanted) {
        paths::StemExt parts = paths::split_ext(wanted);
        std::string name = wanted;
        for (unsigned long long n = 1; exists_entry(name) || taken.contains(paths::norm_key(name)); ++n) {
            name = parts.stem + " (" + std::to_string(n) + ")" + parts.ext;
        }
        taken.insert(paths::norm_key(name));
        return name;
    };
    const std::string mov_dir = paths::join(settings.out_dir, "MOV");
    const std::string img_dir = paths::join(settings.out_dir, "Images");
    std::vector<std::string> planned;
    bool has_image = false;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string folder = pending.front();
        pending.erase(pending.begin());
        const Folder& here = folders[folder];
        for (const std::string& file : here.files) {
            bool clip = classify(file) == Destination::Clip;
            has_image = has_image || !clip;
            planned.push_back(claim(paths::join(clip ? mov_dir : img_dir, file)));
        }
        // Depth first: this folder's subfolders before the ones still pending.
        pending.insert(pending.begin(), here.subfolders.begin(), here.subfolders.end());
    }
    if (settings.export_cover_jpg && has_image) {
        const std::string stem = paths::split_ext(paths::last_component(livp_path)).stem;
        planned.push_back(claim(paths::join(img_dir, stem + "_cover.jpg")));
    }
    return planned;
}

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
