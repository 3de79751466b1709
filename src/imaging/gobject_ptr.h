// Owners of the references libvips and GLib hand out, released on every path.
#pragma once

#include <vips/vips.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace chenglan {

struct VipsBlobUnref {
    void operator()(VipsBlob* blob) const { vips_area_unref(VIPS_AREA(blob)); }
};
// A blob returned by a libvips "_buffer" saver.
using BlobPtr = std::unique_ptr<VipsBlob, VipsBlobUnref>;
// The bytes a blob holds, valid while the blob lives.
inline std::string_view blob_view(const BlobPtr& blob) {
    std::size_t size = 0;
    const void* data = vips_blob_get(blob.get(), &size);
    return {static_cast<const char*>(data), size};
}

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
// Any GObject reference (a VipsSource, a VipsTargetCustom, ...).
template <typename T> using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

} // namespace chenglan
