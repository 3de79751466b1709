#include "imaging/metadata.h"

#include "base/byte_order.h"

#include <cstdint>
#include <cstring>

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

} // namespace chenglan
