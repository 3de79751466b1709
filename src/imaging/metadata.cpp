#include "imaging/metadata.h"

#include "base/byte_order.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace chenglan {

vips::VImage with_metadata(const vips::VImage& img, const CapturedMetadata* meta) {
    vips::VImage out = img.copy();
    VipsImage* raw = out.get_image();
    gchar** fields = vips_image_get_fields(raw);
    for (gchar** field = fields; *field != nullptr; ++field) {
        // Header fields are not removable and stay; the hint of how many threads to write with is no
        // metadata of the picture and never reaches a file.
        if (std::strcmp(*field, VIPS_META_CONCURRENCY) != 0) {
            vips_image_remove(raw, *field);
        }
    }
    g_strfreev(fields);
    if (meta == nullptr) {
        return out;
    }
    if (meta->exif) {
        vips_image_set_blob_copy(raw, VIPS_META_EXIF_NAME, meta->exif->data(), meta->exif->size());
        for (const auto& [name, value] : meta->exif_fields) {
            vips_image_set_string(raw, name.c_str(), value.c_str());
        }
        // The pixels are upright now; libvips writes this into the block's Orientation entry.
        vips_image_set_int(raw, VIPS_META_ORIENTATION, 1);
    }
    if (meta->icc) {
        vips_image_set_blob_copy(raw, VIPS_META_ICC_NAME, meta->icc->data(), meta->icc->size());
    }
    return out;
}

CapturedMetadata CapturedMetadata::capture(const vips::VImage& img) {
    CapturedMetadata meta;
    auto blob = [&img](const char* name) -> std::optional<std::string> {
        if (img.get_typeof(name) == 0) {
            return std::nullopt;
        }
        std::size_t size = 0;
        const void* data = img.get_blob(name, &size);
        return std::string(static_cast<const char*>(data), size);
    };
    meta.exif = blob(VIPS_META_EXIF_NAME);
    meta.icc = blob(VIPS_META_ICC_NAME);
    if (meta.exif) {
        gchar** fields = vips_image_get_fields(img.get_image());
        for (gchar** field = fields; *field != nullptr; ++field) {
            const char* value = nullptr;
            if (std::strncmp(*field, "exif-ifd", 8) == 0 &&
                vips_image_get_string(img.get_image(), *field, &value) == 0 && value != nullptr) {
                meta.exif_fields.emplace_back(*field, value);
            }
        }
        g_strfreev(fields);
    }
    return meta;
}

namespace {

// The TIFF structure inside an EXIF block: where it starts ("Exif\0\0" may come first) and its byte order.
struct TiffView {
    std::string* block;
    std::size_t start = 0;
    bool big_endian = false;

    bool fits(std::size_t offset, std::size_t length) const {
        return start + offset <= block->size() && length <= block->size() - start - offset;
    }
    std::uint32_t get(std::size_t offset, int count) const {
        return big_endian ? static_cast<std::uint32_t>(be_at(*block, start + offset, count))
                          : le_at(*block, start + offset, count);
    }
    void put(std::size_t offset, std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            const int at = big_endian ? count - 1 - i : i;
            (*block)[start + offset + static_cast<std::size_t>(at)] =
                static_cast<char>(value >> (8 * i) & 0xFF);
        }
    }
};

std::optional<TiffView> tiff_view(std::string& block) {
    TiffView view{&block};
    if (block.compare(0, 6, std::string_view("Exif\0\0", 6)) == 0) {
        view.start = 6;
    }
    if (!view.fits(0, 8)) {
        return std::nullopt;
    }
    const std::string_view order(block.data() + view.start, 2);
    if (order != "II" && order != "MM") {
        return std::nullopt;
    }
    view.big_endian = order == "MM";
    if (view.get(2, 2) != 42) {
        return std::nullopt;
    }
    return view;
}

} // namespace

void CapturedMetadata::turned_upright() {
    if (!exif) {
        return;
    }
    std::erase_if(exif_fields, [](const auto& field) { return field.first.starts_with("exif-ifd1-"); });
    std::optional<TiffView> view = tiff_view(*exif);
    if (!view) {
        return;
    }
    const std::uint32_t ifd0 = view->get(4, 4);
    if (!view->fits(ifd0, 2)) {
        return;
    }
    const std::uint32_t count = view->get(ifd0, 2);
    if (!view->fits(ifd0 + 2, 12 * std::size_t{count} + 4)) {
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = ifd0 + 2 + 12 * std::size_t{i};
        constexpr std::uint32_t ORIENTATION = 0x0112, SHORT = 3;
        if (view->get(entry, 2) == ORIENTATION && view->get(entry + 2, 2) == SHORT &&
            view->get(entry + 4, 4) == 1) {
            view->put(entry + 8, 1, 2);
        }
    }
    view->put(ifd0 + 2 + 12 * std::size_t{count}, 0, 4); // no next IFD: no thumbnail
}

namespace {

// Bytes per value of each TIFF field type (0: unknown).
std::uint32_t tiff_type_size(std::uint32_t type) {
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
        return 1; // BYTE, ASCII, SBYTE, UNDEFINED
    case 3:
    case 8:
        return 2; // SHORT, SSHORT
    case 4:
    case 9:
    case 11:
    case 13:
        return 4; // LONG, SLONG, FLOAT, IFD
    case 5:
    case 10:
    case 12:
        return 8; // RATIONAL, SRATIONAL, DOUBLE
    default:
        return 0;
    }
}

// Zeroes a directory: its entries, the values they point to, its count and its link to the next one.
// Only what lies inside the block is touched.
void wipe_directory(TiffView& view, std::uint32_t at) {
    if (!view.fits(at, 2)) {
        return;
    }
    const std::uint32_t count = view.get(at, 2);
    for (std::uint32_t i = 0; i < count && view.fits(at + 2 + 12 * std::size_t{i}, 12); ++i) {
        const std::size_t entry = at + 2 + 12 * std::size_t{i};
        const std::uint64_t bytes =
            std::uint64_t{tiff_type_size(view.get(entry + 2, 2))} * view.get(entry + 4, 4);
        if (bytes > 4) {
            const std::uint32_t values = view.get(entry + 8, 4);
            if (view.fits(values, bytes)) {
                std::fill_n(view.block->begin() + static_cast<std::ptrdiff_t>(view.start + values), bytes,
                            '\0');
            }
        }
        std::fill_n(view.block->begin() + static_cast<std::ptrdiff_t>(view.start + entry), 12, '\0');
    }
    const std::size_t end = at + 2 + 12 * std::size_t{count};
    view.put(at, 0, 2);
    if (view.fits(end, 4)) {
        view.put(end, 0, 4);
    }
}

} // namespace

namespace {

// Takes every GPS pointer out of the directory at `at` (which fits the block), with the directory it
// points to: the entries after it and the link to the next directory move up, the count goes down, the
// freed place is zeroed.
void drop_gps_pointers(TiffView& view, std::uint32_t at) {
    constexpr std::uint32_t GPS_POINTER = 0x8825;
    std::uint32_t count = view.get(at, 2);
    for (std::uint32_t i = 0; i < count;) {
        const std::size_t entry = at + 2 + 12 * std::size_t{i};
        if (view.get(entry, 2) != GPS_POINTER) {
            ++i;
            continue;
        }
        wipe_directory(view, view.get(entry + 8, 4));
        const std::size_t entries_end = at + 2 + 12 * std::size_t{count};
        char* base = view.block->data() + view.start;
        std::memmove(base + entry, base + entry + 12, entries_end + 4 - entry - 12);
        std::memset(base + entries_end + 4 - 12, 0, 12);
        view.put(at, --count, 2);
    }
}

} // namespace

void CapturedMetadata::drop_location() {
    if (!exif) {
        return;
    }
    // libvips writes its view back into the block on save: the GPS directory's items go too.
    std::erase_if(exif_fields, [](const auto& field) { return field.first.starts_with("exif-ifd3-"); });
    auto drop_block = [this] {
        exif.reset();
        exif_fields.clear();
    };
    std::optional<TiffView> view = tiff_view(*exif);
    if (!view) {
        drop_block();
        return;
    }
    // Readers follow a GPS pointer from any directory: the first, the second (the thumbnail's) and the
    // Exif and interoperability directories of either are looked at, each once.
    constexpr std::uint32_t EXIF_POINTER = 0x8769, INTEROP_POINTER = 0xA005;
    const std::uint32_t ifd0 = view->get(4, 4);
    std::vector<std::uint32_t> directories{ifd0};
    constexpr std::size_t MOST_DIRECTORIES = 16; // real blocks hold four at most
    for (std::size_t d = 0; d < directories.size(); ++d) {
        const std::uint32_t at = directories[d];
        if (!view->fits(at, 2) || !view->fits(at + 2, 12 * std::size_t{view->get(at, 2)} + 4)) {
            drop_block(); // a directory that cannot be followed may hide a location
            return;
        }
        const std::uint32_t count = view->get(at, 2);
        bool too_many = false;
        auto add = [&](std::uint32_t next) {
            if (next != 0 && std::find(directories.begin(), directories.end(), next) == directories.end()) {
                too_many |= directories.size() >= MOST_DIRECTORIES;
                directories.push_back(next);
            }
        };
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t entry = at + 2 + 12 * std::size_t{i};
            const std::uint32_t tag = view->get(entry, 2);
            if (tag == EXIF_POINTER || tag == INTEROP_POINTER) {
                add(view->get(entry + 8, 4));
            }
        }
        if (at == ifd0) {
            add(view->get(at + 2 + 12 * std::size_t{count}, 4)); // the second directory
        }
        if (too_many) {
            drop_block();
            return;
        }
    }
    for (std::uint32_t at : directories) {
        drop_gps_pointers(*view, at);
    }
}

} // namespace chenglan
