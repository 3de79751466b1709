#include "livp/motion_photo.h"

#include "base/byte_order.h"
#include "base/job_types.h"
#include "base/numbers.h"
#include "base/text.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace chenglan {

namespace {

// A JPEG's segments before its image data: a phone writes about a dozen. Each is at most 64 KB.
constexpr int MAX_JPEG_SEGMENTS = 256;
// Top-level boxes of a HEIF file: a handful in practice.
constexpr int MAX_HEIF_BOXES = 1024;

constexpr std::string_view XMP_SIGNATURE{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr const char* CAMERA_NS = "http://ns.google.com/photos/1.0/camera/";
constexpr const char* CONTAINER_NS = "http://ns.google.com/photos/1.0/container/";
constexpr const char* ITEM_NS = "http://ns.google.com/photos/1.0/container/item/";
constexpr std::string_view SAMSUNG_VIDEO = "MotionPhoto_Data";

constexpr const char* VIDEO_OUTSIDE = "动态照片中视频的位置超出了文件范围";
constexpr const char* VIDEO_NOT_MP4 = "动态照片中的视频不是 MP4 格式";
constexpr const char* NO_VIDEO_POSITION = "动态照片的元数据没有给出视频的位置";

// A video that lies in the file and starts as an MP4 or QuickTime file does: an "ftyp" box first.
MotionPhotoLayout checked(const InputFile& file, MotionPhotoLayout layout) {
    if (layout.video_start >= layout.video_end || layout.video_end > file.size() ||
        layout.still_end > file.size()) {
        throw ItemError(VIDEO_OUTSIDE);
    }
    if (layout.video_end - layout.video_start < 8 || file.read_at(layout.video_start + 4, 4) != "ftyp") {
        throw ItemError(VIDEO_NOT_MP4);
    }
    return layout;
}

// ---------------------------------------------------------------------------------------------------------
// What the XMP says.

struct XmpClaims {
    bool motion_photo = false; // GCamera:MotionPhoto = 1
    bool micro_video = false;  // GCamera:MicroVideo = 1, the older form
    std::optional<long long> micro_video_offset;
    std::optional<long long> video_length; // Item:Length of the directory's MotionPhoto item
};

bool in_namespace(const xmlNs* ns, const char* uri) {
    return ns != nullptr && ns->href != nullptr &&
           std::strcmp(reinterpret_cast<const char*>(ns->href), uri) == 0;
}

std::string_view name_of(const xmlChar* name) {
    return reinterpret_cast<const char*>(name);
}

std::string content_of(const xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string text(content != nullptr ? trim_blanks(reinterpret_cast<const char*>(content))
                                        : std::string_view());
    xmlFree(content);
    return text;
}

void camera_property(XmpClaims& claims, std::string_view name, const std::string& value) {
    if (name == "MotionPhoto") {
        claims.motion_photo = value == "1";
    } else if (name == "MicroVideo") {
        claims.micro_video = value == "1";
    } else if (name == "MicroVideoOffset") {
        claims.micro_video_offset = parse_whole_number(value);
    }
}

// A directory item, its fields written as attributes or as elements.
void directory_item(XmpClaims& claims, const xmlNode* item) {
    std::string semantic;
    std::string length;
    auto field = [&](std::string_view name, std::string value) {
        if (name == "Semantic") {
            semantic = std::move(value);
        } else if (name == "Length") {
            length = std::move(value);
        }
    };
    for (const xmlAttr* a = item->properties; a != nullptr; a = a->next) {
        if (in_namespace(a->ns, ITEM_NS)) {
            field(name_of(a->name), content_of(reinterpret_cast<const xmlNode*>(a)));
        }
    }
    for (const xmlNode* child = item->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE && in_namespace(child->ns, ITEM_NS)) {
            field(name_of(child->name), content_of(child));
        }
    }
    if (semantic == "MotionPhoto") {
        claims.video_length = parse_whole_number(length);
    }
}

void read_claims(XmpClaims& claims, const xmlNode* node, int depth) {
    for (; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) {
            continue;
        }
        for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
            if (in_namespace(a->ns, CAMERA_NS)) {
                camera_property(claims, name_of(a->name), content_of(reinterpret_cast<const xmlNode*>(a)));
            }
        }
        if (in_namespace(node->ns, CAMERA_NS)) {
            camera_property(claims, name_of(node->name), content_of(node));
        } else if (in_namespace(node->ns, CONTAINER_NS) && name_of(node->name) == "Item") {
            directory_item(claims, node);
        }
        if (depth < 64) {
            read_claims(claims, node->children, depth + 1);
        }
    }
}

void ignore_error(void*, xmlErrorPtr) {}

XmpClaims xmp_claims(std::string_view packet) {
    XmpClaims claims;
    if (packet.empty()) {
        return claims;
    }
    // XMP has no document type: one that declares entities is not a camera's.
    if (packet.find("<!DOCTYPE") != std::string_view::npos ||
        packet.find("<!ENTITY") != std::string_view::npos) {
        return claims;
    }
    // The library's first use sets up its globals; photos are read on several threads at once.
    static std::once_flag started;
    std::call_once(started, [] { xmlInitParser(); });
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (ctxt == nullptr) {
        return claims;
    }
    ctxt->sax->serror = ignore_error;
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlCtxtReadMemory(ctxt, packet.data(), static_cast<int>(packet.size()), nullptr, nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        &xmlFreeDoc);
    xmlFreeParserCtxt(ctxt);
    if (doc) {
        read_claims(claims, xmlDocGetRootElement(doc.get()), 0);
    }
    return claims;
}

// ---------------------------------------------------------------------------------------------------------
// JPEG.

struct JpegHead {
    std::string xmp;            // the XMP packet, empty when there is none
    std::uint64_t data_start{}; // where the segments end and the image data begins
};

JpegHead jpeg_head(const InputFile& file) {
    JpegHead head;
    std::uint64_t at = 2;
    for (int n = 0; n < MAX_JPEG_SEGMENTS; ++n) {
        const std::string marker = file.read_at(at, 4);
        if (marker.size() < 2 || marker[0] != '\xFF') {
            break;
        }
        const auto code = static_cast<unsigned char>(marker[1]);
        if (code == 0xFF) { // a fill byte before the marker
            ++at;
            continue;
        }
        if (code == 0xDA || code == 0xD9 || marker.size() < 4) { // start of scan, end of image
            break;
        }
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) { // markers without a length
            at += 2;
            continue;
        }
        const std::uint64_t length = be_at(marker, 2, 2);
        if (length < 2) {
            break;
        }
        if (code == 0xE1 && head.xmp.empty() && length - 2 > XMP_SIGNATURE.size()) {
            std::string body = file.read_at(at + 4, static_cast<std::size_t>(length - 2));
            if (body.starts_with(XMP_SIGNATURE)) {
                head.xmp = body.substr(XMP_SIGNATURE.size());
            }
        }
        at += 2 + length;
    }
    head.data_start = at;
    return head;
}

// Samsung's trailer: the file ends with the length of its directory and "SEFT"; the directory ("SEFH",
// version, count, then per entry: type, distance back from the directory to the entry's data, and the
// data's size) lists blocks that each start with their type and name. The video is the block named
// "MotionPhoto_Data"; the still ends where the trailer's first block begins.
std::optional<MotionPhotoLayout> samsung_trailer(const InputFile& file) {
    const std::uint64_t size = file.size();
    if (size < 8) {
        return std::nullopt;
    }
    const std::string end = file.read_at(size - 8, 8);
    if (end.size() != 8) {
        return std::nullopt;
    }
    const std::uint64_t length = le_at(end, 0, 4);
    if (end.substr(4) != "SEFT" || length < 12 || length > 0xFFFF || length > size - 8) {
        return std::nullopt;
    }
    const std::uint64_t directory_at = size - 8 - length;
    const std::string directory = file.read_at(directory_at, static_cast<std::size_t>(length));
    if (directory.size() != length || !directory.starts_with("SEFH")) {
        return std::nullopt;
    }
    const std::uint64_t count = le_at(directory, 8, 4);
    if (count > (length - 12) / 12) {
        return std::nullopt;
    }
    std::uint64_t trailer_start = directory_at;
    std::optional<MotionPhotoLayout> found;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t entry = 12 + 12 * i;
        const std::uint64_t back = le_at(directory, entry + 4, 4);
        const std::uint64_t block = le_at(directory, entry + 8, 4);
        if (back > directory_at || block > back || block < 8) {
            return std::nullopt; // not a directory this reader understands
        }
        const std::uint64_t block_at = directory_at - back;
        trailer_start = std::min(trailer_start, block_at);
        if (le_at(directory, entry + 2, 2) != 0x0A30 || found) {
            continue;
        }
        const std::string header = file.read_at(block_at, 8 + SAMSUNG_VIDEO.size());
        if (header.size() == 8 + SAMSUNG_VIDEO.size() && le_at(header, 4, 4) == SAMSUNG_VIDEO.size() &&
            header.substr(8) == SAMSUNG_VIDEO && block > header.size()) {
            found = MotionPhotoLayout{0, block_at + header.size(), block_at + block};
        }
    }
    if (found) {
        found->still_end = trailer_start;
    }
    return found;
}

std::optional<MotionPhotoLayout> jpeg_motion_video(const InputFile& file) {
    if (std::optional<MotionPhotoLayout> samsung = samsung_trailer(file)) {
        return checked(file, *samsung);
    }
    const JpegHead head = jpeg_head(file);
    const XmpClaims claims = xmp_claims(head.xmp);
    if (!claims.motion_photo && !claims.micro_video) {
        return std::nullopt;
    }
    // Both forms count the video's bytes from the end of the file.
    std::optional<long long> length = claims.motion_photo ? claims.video_length : std::nullopt;
    if (!length && claims.micro_video) {
        length = claims.micro_video_offset;
    }
    if (!length) {
        throw ItemError(NO_VIDEO_POSITION);
    }
    if (*length <= 0 || static_cast<std::uint64_t>(*length) > file.size() ||
        file.size() - static_cast<std::uint64_t>(*length) < head.data_start) {
        throw ItemError(VIDEO_OUTSIDE);
    }
    const std::uint64_t start = file.size() - static_cast<std::uint64_t>(*length);
    return checked(file, {start, start, file.size()});
}

// ---------------------------------------------------------------------------------------------------------
// HEIF: only the top-level boxes are walked, up to the first bytes that are no box (a trailer, damage).

std::optional<MotionPhotoLayout> heif_motion_video(const InputFile& file) {
    const std::uint64_t size = file.size();
    std::optional<MotionPhotoLayout> found;
    std::uint64_t video_box = 0;
    bool data_after_video = false;
    std::uint64_t at = 0;
    for (int n = 0; n < MAX_HEIF_BOXES && size - at >= 8; ++n) {
        const std::string header = file.read_at(at, 16);
        if (header.size() < 8) {
            break;
        }
        std::uint64_t box = be_at(header, 0, 4);
        std::uint64_t header_size = 8;
        if (box == 1 && header.size() == 16) {
            box = be_at(header, 8, 8);
            header_size = 16;
        } else if (box == 0) {
            box = size - at; // to the end of the file
        }
        if (box < header_size || box > size - at) {
            break;
        }
        const std::string_view type = std::string_view(header).substr(4, 4);
        if (n == 0 && type != "ftyp") {
            return std::nullopt;
        }
        if (type == "mpvd" && !found) {
            found = MotionPhotoLayout{0, at + header_size, at + box};
            video_box = at;
        } else if (type == "mdat" && found) {
            data_after_video = true;
        }
        at += box;
    }
    if (!found) {
        return std::nullopt;
    }
    found->still_end = data_after_video ? size : video_box;
    return checked(file, *found);
}

} // namespace

bool has_photo_extension(std::string_view name) {
    for (std::string_view ext : {".jpg", ".jpeg", ".heic", ".heif"}) {
        if (ends_with_ascii_ci(name, ext)) {
            return true;
        }
    }
    return false;
}

std::optional<MotionPhotoLayout> find_motion_video(const InputFile& file) {
    // The content decides, not the name: phones also write HEIF files named ".jpg".
    const std::string start = file.read_at(0, 12);
    if (start.size() >= 3 && start.compare(0, 3, "\xFF\xD8\xFF") == 0) {
        return jpeg_motion_video(file);
    }
    if (start.size() >= 8 && start.compare(4, 4, "ftyp") == 0) {
        return heif_motion_video(file);
    }
    return std::nullopt;
}

bool is_motion_photo(const std::string& path) {
    try {
        InputFile file(path);
        return find_motion_video(file).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace chenglan
