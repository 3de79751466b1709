// Reading a LIVP archive (a ZIP archive) and extracting its members without letting any of them leave
// the target folder.
#pragma once

#include "base/paths.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct zip zip_t; // libzip's archive handle

namespace chenglan {

// The most members an archive may have. A live photo holds its still image and its clip (a few more
// files at most); an archive far beyond that is refused before anything is extracted.
inline constexpr std::size_t MAX_ARCHIVE_MEMBERS = 1000;

struct ZipDiscard {
    void operator()(zip_t* zf) const;
};
// An archive opened for reading; closing it writes nothing.
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

// A libzip error in the user's words: the codes a damaged, truncated, encrypted or unreadable archive
// gives are Chinese (with the system's cause, `system_code` an errno, in Chinese too where libzip has
// one); rare codes keep `library_text`, libzip's own words.
std::string zip_error_reading(int zip_code, int system_code, const char* library_text);

// Opens the archive at `path` for reading. Throws ItemError with zip_error_reading's text.
ZipHandle open_archive(const std::string& path);
// Throws ItemError when the archive has more than MAX_ARCHIVE_MEMBERS members.
void check_member_count(zip_t* zf);

// The name of member `index` as UTF-8 text. A name that says it is UTF-8 (by its flag or an Info-ZIP
// Unicode path field) is taken as it is. A name without either is in the encoding of the system that
// wrote the archive: valid UTF-8 is taken as UTF-8 (macOS writes UTF-8 without the flag), else GB18030
// when the whole name decodes to ordinary characters (Chinese Windows), else code page 437, the format's
// own rule. Throws ItemError with libzip's reason.
std::string member_name(zip_t* zf, std::uint64_t index);

// Where an archive member named `name` lands below `target` (absolute and normalised in `style`), or
// nothing when the member must not be extracted: an empty name, a name with a NUL byte, an absolute name,
// a name on another drive (on Windows any colon, which also names streams), or one that resolves to the
// target itself or to anything outside it.
std::optional<std::string> member_destination(std::string_view target, std::string_view name,
                                              PathStyle style = native_path_style());

// A member that may be extracted and where it lands: `folder` below the archive's root ("" for the root
// itself) and `file`, the last component of its destination.
struct PlacedMember {
    std::uint64_t index = 0;
    std::string name; // as the archive spells it (decoded by member_name), for messages
    std::string folder;
    std::string file;
};
// Every member of `zf` in the archive's order, but folder entries and members whose destination
// (member_destination) would not stay below the archive's folder: those leave no trace. Nothing on the
// disk is touched. Throws ItemError when a name cannot be read.
std::vector<PlacedMember> placed_members(zip_t* zf);

class OutputFile;

// Writes the content of member `index` (named `name` in messages) into `out`, checked against its CRC and
// its declared size, after checking that the volume of `out` has room for it. A symbolic-link member gives
// its link text. With `keep_dates` the file is to get the entry's modification time (set on `out`). Throws
// ItemError with the reason on a damaged, encrypted or unsupported member, OutputError when a write fails.
void extract_member_into(zip_t* zf, std::uint64_t index, const std::string& name, OutputFile& out,
                         bool keep_dates);
// Reads member `index` through without keeping it: the same checks, for members that go nowhere.
void check_member(zip_t* zf, std::uint64_t index, const std::string& name);

} // namespace chenglan
