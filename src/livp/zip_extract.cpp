#include "livp/zip_extract.h"
#include "base/byte_order.h"
#include "base/error_text.h"
#include "base/fs_utils.h"
#include "base/job_types.h"
#include "base/output_file.h"
#include "livp/unpack_internal.h"

#include <glib.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

namespace chenglan {

namespace fs = std::filesystem;

std::string zip_error_reading(int zip_code, int system_code, const char* library_text) {
    // Codes whose errno says more: what the system refused, in the user's words.
    auto with_cause = [system_code](const char* what) {
        return system_code != 0 ? std::string(what) + "（" + system_error_text(system_code) + "）"
                                : std::string(what);
    };
    switch (zip_code) {
    case ZIP_ER_NOZIP:
        return "不是 ZIP 压缩包（文件已损坏，或并非 LIVP 实况照片）";
    case ZIP_ER_INCONS:
        return "压缩包已损坏（目录与内容不一致）";
    case ZIP_ER_CRC:
        return "压缩包已损坏（校验和错误）";
    case ZIP_ER_EOF:
        return "压缩包已损坏（文件不完整，可能被截断）";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
        return "压缩包已损坏（压缩数据有误）";
    case ZIP_ER_READ:
        return with_cause("读取压缩包失败");
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
        return with_cause("压缩包已损坏（无法定位数据，文件可能被截断）");
    case ZIP_ER_OPEN:
        return with_cause("无法打开压缩包");
    case ZIP_ER_MEMORY:
        return "内存不足";
    case ZIP_ER_MULTIDISK:
        return "不支持分卷压缩包";
    case ZIP_ER_NOENT:
        return "压缩包中没有这个文件";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
        return "压缩包已加密，无法解压";
    case ZIP_ER_COMPNOTSUPP:
        return "压缩包使用了不支持的压缩方法";
    default:
        // Codes a reader of an archive hardly meets keep the library's words.
        return library_text != nullptr && *library_text != '\0' ? std::string(library_text)
                                                                : "ZIP 错误 " + std::to_string(zip_code);
    }
}

namespace {

struct ZipFileClose {
    void operator()(zip_file_t* zfile) const { zip_fclose(zfile); }
};

std::string zip_error_text(const zip_error_t* error) {
    return zip_error_reading(zip_error_code_zip(error), zip_error_code_system(error),
                             zip_error_strerror(const_cast<zip_error_t*>(error)));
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
                le_at(std::string_view(reinterpret_cast<const char*>(field), length), 1, 4);
            return FileTime{static_cast<std::int32_t>(raw), 0};
        }
    }
    if ((st.valid & ZIP_STAT_MTIME) != 0 && st.mtime > 0) {
        return FileTime{static_cast<std::int64_t>(st.mtime), 0};
    }
    return std::nullopt;
}

// Checks that member `index` can be read (not encrypted, a known method), then streams its content to
// `sink`, checking it against its declared size and its CRC. `room_in`, when not empty, is the folder whose
// volume must have room for the declared size before a byte is read.
zip_stat_t stream_member(zip_t* zf, zip_uint64_t index, const std::string& name, const std::string& room_in,
                         const std::function<void(const char*, std::size_t)>& sink) {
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
    // A member may claim any size: the claim is checked against the room left on the volume it goes to
    // before a byte is written, and the claim bounds what is written (contents are streamed, never held
    // in memory).
    const zip_uint64_t declared = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
    if (!room_in.empty()) {
        std::error_code ec;
        fs::space_info room = fs::space(fs_path(room_in), ec);
        if (!ec && declared > room.available) {
            throw ItemError("“" + name + "”解压后需要 " + std::to_string(declared) +
                            " 字节，磁盘剩余空间不足");
        }
    }
    std::unique_ptr<zip_file_t, ZipFileClose> zfile(zip_fopen_index(zf, index, 0));
    if (!zfile) {
        throw ItemError(name + "：" + zip_error_text(zip_get_error(zf)));
    }
    std::vector<char> buffer(livp_detail::COPY_CHUNK);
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
        sink(buffer.data(), static_cast<std::size_t>(got));
    }
    // The reader checks the CRC but not the length: a member shorter than it claims is damaged too.
    if ((st.valid & ZIP_STAT_SIZE) != 0 && written != declared) {
        throw ItemError("“" + name + "”的大小与其声明不符");
    }
    return st;
}

// `bytes` read as GB18030, or nothing when they are not GB18030 text: a byte sequence the encoding does not
// have, or a character of its user-defined areas (private use), which a code page 437 name read as GB18030
// is far likelier to give than any real name.
std::optional<std::string> from_gb18030(std::string_view bytes) {
    gsize read = 0;
    gsize written = 0;
    gchar* converted = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", "GB18030", &read,
                                 &written, nullptr);
    if (converted == nullptr) {
        return std::nullopt;
    }
    std::string text(converted, written);
    g_free(converted);
    if (read != bytes.size()) {
        return std::nullopt;
    }
    for (const char* at = text.c_str(); *at != '\0'; at = g_utf8_next_char(at)) {
        const gunichar c = g_utf8_get_char(at);
        if (g_unichar_type(c) == G_UNICODE_PRIVATE_USE || g_unichar_iscntrl(c)) {
            return std::nullopt;
        }
    }
    return text;
}

} // namespace

void ZipDiscard::operator()(zip_t* zf) const {
    zip_discard(zf);
}

ZipHandle open_archive(const std::string& path) {
    zip_error_t error;
    zip_error_init(&error);
    // Read through a descriptor opened without waiting and checked to be a regular file: a named pipe
    // at the path must not hang the item.
    InputFile file(path);
    const int fd = dup(file.descriptor());
    if (fd < 0) {
        throw ItemError("无法读取“" + path + "”：" + system_error_text(errno));
    }
    FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        throw ItemError("无法读取“" + path + "”：" + system_error_text(error));
    }
    zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
    if (source == nullptr) {
        std::fclose(stream);
    }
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

std::string member_name(zip_t* zf, zip_uint64_t index) {
    // libzip does not tell whether a name was flagged; its strict reading (code page 437 unless the name
    // is known to be UTF-8) equals the stored bytes exactly when the name is ASCII or known UTF-8.
    const char* strict = zip_get_name(zf, index, ZIP_FL_ENC_STRICT);
    const char* stored = strict != nullptr ? zip_get_name(zf, index, ZIP_FL_ENC_RAW) : nullptr;
    if (stored == nullptr) {
        throw ItemError(zip_error_text(zip_get_error(zf)));
    }
    if (std::strcmp(strict, stored) == 0 || g_utf8_validate(stored, -1, nullptr)) {
        return stored;
    }
    if (std::optional<std::string> text = from_gb18030(stored)) {
        return *text;
    }
    return strict;
}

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

std::vector<PlacedMember> placed_members(zip_t* zf) {
    std::vector<PlacedMember> placed;
    // Only where each member would land matters, relative to some folder.
    const std::string target = paths::absolute("archive");
    const zip_int64_t count = zip_get_num_entries(zf, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        std::string name = member_name(zf, index);
        const std::optional<std::string> dest = member_destination(target, name);
        if (!dest || name.back() == '/') {
            continue;
        }
        std::string folder = paths::relative(paths::parent(*dest), target).value_or(".");
        placed.push_back(
            {index, std::move(name), folder == "." ? "" : std::move(folder), paths::last_component(*dest)});
    }
    return placed;
}

void extract_member_into(zip_t* zf, zip_uint64_t index, const std::string& name, OutputFile& out,
                         bool keep_dates) {
    // Always a plain file: a symbolic-link member is written with its link text as content, so that
    // nothing extracted can point outside its folder.
    const zip_stat_t st =
        stream_member(zf, index, name, paths::parent(out.target()),
                      [&out](const char* data, std::size_t size) { out.write(data, size); });
    if (keep_dates) {
        if (std::optional<FileTime> time = entry_time(zf, index, st)) {
            out.set_modified_time(*time);
        }
    }
}

void check_member(zip_t* zf, zip_uint64_t index, const std::string& name) {
    stream_member(zf, index, name, {}, [](const char*, std::size_t) {});
}

} // namespace chenglan
