// References mended for libheif before 1.18, which takes one picture per cdsc/auxl/thmb reference.
#include "imaging/heif_container.h"

#include "base/byte_order.h"

#include <algorithm>

namespace chenglan::heif {

namespace {

// The targets a reference keeps for a library that takes one picture per reference: the pictures among
// them, the primary first; none at all is the primary itself. Nothing when it is fine as it is, or when
// it names an item that does not exist (the library refuses that, and the refusal is explained).
std::optional<std::vector<std::uint32_t>> mended_targets(const Container& c, const Reference& r) {
    if (r.type != "cdsc" && r.type != "auxl" && r.type != "thmb") {
        return std::nullopt;
    }
    std::vector<std::uint32_t> pictures;
    for (std::uint32_t id : r.to) {
        const Item* target = c.item(id);
        if (target == nullptr) {
            return std::nullopt;
        }
        if (is_image_item_type(target->type)) {
            pictures.push_back(id);
        }
    }
    if (pictures.size() == r.to.size() && r.to.size() == 1) {
        return std::nullopt;
    }
    const Item* primary = c.item(c.primary);
    const bool primary_is_picture = primary != nullptr && is_image_item_type(primary->type);
    if (std::find(pictures.begin(), pictures.end(), c.primary) != pictures.end()) {
        return std::vector<std::uint32_t>{c.primary};
    }
    if (!pictures.empty()) {
        return std::vector<std::uint32_t>{pictures.front()};
    }
    if (primary_is_picture && r.from != c.primary) {
        return std::vector<std::uint32_t>{c.primary};
    }
    return std::vector<std::uint32_t>{}; // dropped
}

void append_number(std::string& out, std::uint64_t value, int count) {
    std::string field(static_cast<std::size_t>(count), '\0');
    put_be_at(field.data(), value, count);
    out += field;
}

} // namespace

std::optional<Mended> mend_references(const Container& c) {
    if (!c.has_meta || c.has_movie) {
        return std::nullopt;
    }
    const auto iref = std::find_if(c.meta_children.begin(), c.meta_children.end(),
                                   [](const Container::Child& child) { return child.type == "iref"; });
    if (iref == c.meta_children.end()) {
        return std::nullopt;
    }
    const int id_size = c.reference_version == 0 ? 2 : 4;
    // The reference box rebuilt: unchanged references byte for byte, mended ones anew, dropped ones left out.
    std::string references;
    bool changed = false;
    for (const Reference& r : c.references) {
        const std::optional<std::vector<std::uint32_t>> kept = mended_targets(c, r);
        if (!kept) {
            references.append(c.meta, static_cast<std::size_t>(r.at), static_cast<std::size_t>(r.size));
            continue;
        }
        changed = true;
        if (kept->empty()) {
            continue;
        }
        append_number(references, 8 + static_cast<std::uint64_t>(id_size) * (1 + kept->size()) + 2, 4);
        references += r.type;
        append_number(references, r.from, id_size);
        append_number(references, kept->size(), 2);
        for (std::uint32_t id : *kept) {
            append_number(references, id, id_size);
        }
    }
    if (!changed) {
        return std::nullopt;
    }
    // The reference box's own header: size, type, version and flags (a large size is written small).
    const std::uint64_t old_header = be_at(c.meta, static_cast<std::size_t>(iref->at), 4) == 1 ? 16 : 8;
    std::string box;
    append_number(box, 8 + 4 + references.size(), 4);
    box += "iref";
    box.append(c.meta, static_cast<std::size_t>(iref->at + old_header), 4);
    box += references;
    if (box.size() > iref->size) {
        return std::nullopt; // rebuilt references are never longer; this guards the arithmetic below
    }
    const std::uint64_t removed = iref->size - box.size();

    // Data after the metadata box moves up by what it lost; offsets into the item data box and data
    // before the box stay. An offset that must move but has no field of its own cannot be mended.
    std::string meta = c.meta;
    const std::uint64_t meta_end = c.meta_at + c.meta.size();
    const bool to_file_end = be_at(c.meta, 0, 4) == 0;
    for (const Item& item : c.items) {
        if (!item.located || item.construction_method != 0 || item.data_reference != 0 || removed == 0) {
            continue;
        }
        if (item.base_field_size > 0 && item.base_offset >= meta_end) {
            put_be_at(meta.data() + item.base_field_at, item.base_offset - removed, item.base_field_size);
            continue;
        }
        for (const Extent& extent : item.extents) {
            const std::uint64_t start = item.base_offset + extent.offset;
            if (start < meta_end) {
                continue;
            }
            if (extent.field_size == 0 || extent.offset < removed || to_file_end) {
                return std::nullopt;
            }
            put_be_at(meta.data() + extent.field_at, extent.offset - removed, extent.field_size);
        }
    }
    meta.replace(static_cast<std::size_t>(iref->at), static_cast<std::size_t>(iref->size), box);
    if (!to_file_end) {
        if (be_at(meta, 0, 4) == 1) {
            put_be_at(meta.data() + 8, meta.size(), 8);
        } else {
            put_be_at(meta.data(), meta.size(), 4);
        }
    }
    return Mended{c.meta_at, c.meta.size(), std::move(meta)};
}

} // namespace chenglan::heif
