#include "convert/writers.h"

#include <vips/vips8>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

namespace chenglan {

namespace {

bool operation_exists(const char* nickname) { return vips_type_find("VipsOperation", nickname) != 0; }

// libheif may be linked without an encoder for a given codec: only a real 1×1 encode tells.
bool heif_encodes(VipsForeignHeifCompression compression) {
    if (!operation_exists("heifsave_buffer")) {
        return false;
    }
    try {
        vips::VImage pixel = (vips::VImage::black(2, 2, vips::VImage::option()->set("bands", 3)) + 100)
                                 .cast(VIPS_FORMAT_UCHAR);
        VipsBlob* blob = pixel.heifsave_buffer(vips::VImage::option()->set("compression", compression));
        bool ok = blob != nullptr && VIPS_AREA(blob)->length > 0;
        if (blob != nullptr) {
            vips_area_unref(VIPS_AREA(blob));
        }
        return ok;
    } catch (const vips::VError&) {
        vips_error_clear();
        return false;
    }
}

const std::array<WriterEntry, 10> WRITER_TABLE{{
    {"JPEG", [] { return operation_exists("jpegsave"); }},
    {"PNG", [] { return operation_exists("pngsave"); }},
    {"WEBP", [] { return operation_exists("webpsave"); }},
    {"TIFF", [] { return operation_exists("tiffsave"); }},
    {"BMP", [] { return operation_exists("magicksave"); }},
    {"GIF", [] { return operation_exists("gifsave"); }},
    // Our own container of PNG entries.
    {"ICO", [] { return operation_exists("pngsave_buffer"); }},
    // A one-page document through cairo's PDF surface, linked at build time.
    {"PDF", [] { return true; }},
    {"AVIF", [] { return heif_encodes(VIPS_FOREIGN_HEIF_COMPRESSION_AV1); }},
    {"HEIF", [] { return heif_encodes(VIPS_FOREIGN_HEIF_COMPRESSION_HEVC); }},
}};

std::mutex g_registry_mutex;
std::vector<const WriterEntry*> g_registry;

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); });
    return out;
}

} // namespace

void register_writers() {
    std::vector<const WriterEntry*> found;
    for (const WriterEntry& entry : WRITER_TABLE) {
        if (entry.encoder_present()) {
            found.push_back(&entry);
        }
    }
    std::lock_guard lock(g_registry_mutex);
    g_registry = std::move(found);
}

const WriterEntry* find_writer(std::string_view name) {
    std::string key = upper(name);
    std::lock_guard lock(g_registry_mutex);
    for (const WriterEntry* entry : g_registry) {
        if (entry->name == key) {
            return entry;
        }
    }
    return nullptr;
}

bool can_save_format(std::string_view fmt) {
    try {
        return find_writer(fmt) != nullptr;
    } catch (...) {
        return false;
    }
}

} // namespace chenglan
