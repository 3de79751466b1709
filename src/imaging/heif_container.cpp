/*
 * Walks the nested boxes of a HEIF file into a Container, then checks that its items, references
 * and data ranges agree with one another. read_container steps over the top-level boxes through
 * the caller's read function, loads the metadata box whole and hands it to MetaReader. That class
 * parses the child boxes in file order, sorts the items by id, and only then joins locations and
 * properties to them, because lookups by id are binary searches. Problems travel as strings, where
 * an empty one means success. Positions kept from the metadata are relative to Container::meta, so
 * mend_references can copy and patch those bytes.
 */
#include "imaging/heif_container.h"

#include "base/byte_order.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

namespace chenglan::heif {

namespace {

// Reads numbers, four-character codes and strings from a range of bytes; a read past the range's end
// marks the cursor failed and gives zeros, so that a parser checks once after a group of reads.
class Cursor {
public:
    // `begin` must not exceed `end`, and `end` must lie within `bytes`: what is left is the
    // unsigned end_ - at_, which would wrap otherwise. A box accepted by box_header gives such a
    // pair as content() and end().
    Cursor(std::string_view bytes, std::size_t begin, std::size_t end)
        : bytes_(bytes), at_(begin), end_(end) {}

    // A count of 0 stands for a field the file does not store: it gives 0, moves nothing and
    // leaves the failure state alone, so locations() can pass its declared widths straight in.
    std::uint64_t number(int count) {
        if (count == 0) {
            return 0;
        }
        if (!has(static_cast<std::size_t>(count))) {
            return 0;
        }
        const std::uint64_t value = be_at(bytes_, at_, count);
        at_ += static_cast<std::size_t>(count);
        return value;
    }
    std::string fourcc() {
        if (!has(4)) {
            return {};
        }
        std::string code(bytes_.substr(at_, 4));
        at_ += 4;
        return code;
    }
    // A NUL-terminated string; one that runs to the end of the range is taken whole.
    std::string text() {
        const std::string_view rest = bytes_.substr(at_, end_ - at_);
        const std::size_t nul = rest.find('\0');
        const std::size_t length = nul == std::string_view::npos ? rest.size() : nul;
        std::string value(rest.substr(0, length));
        at_ += std::min(rest.size(), length + 1);
        return value;
    }
    std::string rest() {
        std::string value(bytes_.substr(at_, end_ - at_));
        at_ = end_;
        return value;
    }
    std::size_t at() const { return at_; }
    std::size_t left() const { return end_ - at_; }
    bool ok() const { return ok_; }

private:
    // Failure sticks: after one short read the later checks fail too, even for a smaller field
    // that would still fit, so nothing is read from a wrong position. The comparison subtracts
    // instead of adding, so a large count cannot overflow it.
    bool has(std::size_t count) {
        if (!ok_ || end_ - at_ < count) {
            ok_ = false;
            return false;
        }
        return true;
    }

    std::string_view bytes_;
    std::size_t at_;
    std::size_t end_;
    bool ok_ = true;
};

// Positions are relative to the bytes the box was found in: the file for a top-level box,
// Container::meta for a box inside the metadata.
struct Box {
    std::string type;
    std::uint64_t at = 0;     // where the box starts
    std::uint64_t header = 0; // bytes before its content
    std::uint64_t size = 0;   // the whole box
    std::uint64_t content() const { return at + header; }
    std::uint64_t end() const { return at + size; }
};

// The header of the box at `at` from its first bytes (at least 8, 16 for a large size, 24 for a `uuid`),
// checked against `limit` (the end of its parent). Nothing when it does not fit.
std::optional<Box> box_header(std::string_view head, std::uint64_t at, std::uint64_t limit) {
    // `limit < at` is tested before the subtraction because the values are unsigned and the
    // difference would wrap to a huge number.
    if (head.size() < 8 || limit < at || limit - at < 8) {
        return std::nullopt;
    }
    Box box;
    box.at = at;
    // Two values of the 32-bit size are codes, not lengths: 1 means the real size follows the type
    // in 8 bytes, 0 means the box runs to the end of its parent. A first field of 1 followed by an
    // 8-byte 32 gives a box of 32 bytes with a header of 16.
    box.size = be_at(head, 0, 4);
    box.type = std::string(head.substr(4, 4));
    box.header = 8;
    if (box.size == 1) {
        if (head.size() < 16) {
            return std::nullopt;
        }
        box.size = be_at(head, 8, 8);
        box.header = 16;
    } else if (box.size == 0) {
        box.size = limit - at; // to the end of its parent
    }
    // A `uuid` box carries a 16-byte identifier after its size and type. It counts as header here,
    // so a small-size box of this type must be at least 24 bytes long.
    if (box.type == "uuid") {
        box.header += 16;
    }
    // Comparing with limit - at, not at + size with limit, keeps a huge 64-bit size from wrapping
    // past the check. The lower bound also makes an accepted box at least 8 bytes long, which is
    // what moves the loops over sibling boxes forward.
    if (box.size < box.header || box.size > limit - at) {
        return std::nullopt;
    }
    return box;
}

// The child boxes of bytes[begin, end); nothing when one of them does not fit.
std::optional<std::vector<Box>> children(std::string_view bytes, std::uint64_t begin, std::uint64_t end) {
    std::vector<Box> boxes;
    // The last box must end exactly at `end`. In a range of 40 bytes, sizes 16 and 24 pass; sizes
    // 16 and 20 leave 4 bytes, too few for a header, and the whole list is refused.
    for (std::uint64_t at = begin; at < end;) {
        const std::optional<Box> box = box_header(bytes.substr(at, 24), at, end);
        if (!box) {
            return std::nullopt;
        }
        boxes.push_back(*box);
        at = box->end();
    }
    return boxes;
}

// The widths an `iloc` field may declare, with 0 for a field that is absent. Refusing the others
// keeps a value such as 15 from reaching Cursor::number, whose result holds 8 bytes.
bool valid_field_size(std::uint64_t size) {
    return size == 0 || size == 4 || size == 8;
}

// The reading of one metadata box; each part reports what went wrong in the box the user would not know
// by name, so the message says which part of the file is damaged.
class MetaReader {
public:
    // The container must stay in place until read() returns: c_ refers to it and bytes_ views its
    // `meta` string. read_container therefore moves it out only afterwards.
    explicit MetaReader(Container& c) : c_(c), bytes_(c.meta) {}

    std::string read() {
        // meta_header includes the version and flags as its last four bytes, so this cursor covers
        // just those.
        Cursor full(bytes_, c_.meta_header - 4, c_.meta_header);
        if (full.number(1) != 0) {
            return "元数据（meta）的版本不受支持";
        }
        const std::optional<std::vector<Box>> boxes = children(bytes_, c_.meta_header, bytes_.size());
        if (!boxes) {
            return "元数据（meta）的结构已损坏";
        }
        // Children of unknown types are listed too. mend_references searches this list for the
        // `iref` box to learn which bytes to replace.
        for (const Box& box : *boxes) {
            c_.meta_children.push_back({box.type, box.at, box.size});
        }
        std::string problem;
        for (const Box& box : *boxes) {
            // The order of the boxes in the file does not matter: locations() and associations()
            // set their results aside instead of looking up items that may not have been read yet.
            if (box.type == "pitm") {
                problem = primary_item(box);
            } else if (box.type == "iinf") {
                problem = item_infos(box);
            } else if (box.type == "iloc") {
                problem = locations(box);
            } else if (box.type == "iref") {
                problem = references(box);
            } else if (box.type == "iprp") {
                problem = properties(box);
            }
            if (!problem.empty()) {
                return problem;
            }
        }
        // Container::item searches by halving, so this must come before the attaching below. The
        // stable sort keeps entries with the same id in file order, so a lookup finds the first of
        // them.
        std::stable_sort(c_.items.begin(), c_.items.end(),
                         [](const Item& a, const Item& b) { return a.id < b.id; });
        return attach_locations_and_properties();
    }

private:
    std::string primary_item(const Box& box) {
        Cursor in(bytes_, box.content(), box.end());
        const int version = static_cast<int>(in.number(1));
        in.number(3);
        // The version picks the width of the id: 2 bytes for version 0, 4 bytes otherwise. A short
        // box gives 0 here, but the message returned below ends the reading, so it is not taken
        // for a file that names no primary.
        c_.primary = static_cast<std::uint32_t>(in.number(version == 0 ? 2 : 4));
        return in.ok() ? "" : "主图像编号（pitm）不完整";
    }

    std::string item_infos(const Box& box) {
        Cursor in(bytes_, box.content(), box.end());
        const int version = static_cast<int>(in.number(1));
        in.number(3);
        in.number(version == 0 ? 2 : 4); // the count: the boxes that follow are what counts
        if (!in.ok()) {
            return "项目信息（iinf）不完整";
        }
        const std::optional<std::vector<Box>> entries = children(bytes_, in.at(), box.end());
        if (!entries) {
            return "项目信息（iinf）的结构已损坏";
        }
        for (const Box& entry : *entries) {
            if (entry.type != "infe") {
                continue;
            }
            Cursor e(bytes_, entry.content(), entry.end());
            const int entry_version = static_cast<int>(e.number(1));
            const std::uint64_t flags = e.number(3);
            Item item;
            item.hidden = (flags & 1) != 0;
            // From version 2 on an entry states a four-character type, with an id of 2 bytes in
            // version 2 and 4 bytes above it. Older entries have no type field, so item.type stays
            // empty and is_image_item_type does not accept them.
            if (entry_version >= 2) {
                item.id = static_cast<std::uint32_t>(e.number(entry_version == 2 ? 2 : 4));
                e.number(2); // protection
                item.type = e.fourcc();
                // The name is not kept but has to be consumed, because the content type starts
                // after its terminating NUL.
                e.text(); // name
                if (item.type == "mime" && e.left() > 0) {
                    item.content_type = e.text();
                }
            } else {
                item.id = static_cast<std::uint32_t>(e.number(2));
                e.number(2);
                e.text();
                item.content_type = e.left() > 0 ? e.text() : std::string();
            }
            if (!e.ok()) {
                return "项目信息（infe）不完整";
            }
            c_.items.push_back(std::move(item));
        }
        return {};
    }

    // One `iloc` entry, held until the items are known. base_at, like Extent::field_at, remembers
    // where the number lies in the metadata, so mend_references can overwrite it in place.
    struct Location {
        std::uint32_t id = 0;
        int method = 0;
        std::uint16_t data_reference = 0;
        std::uint64_t base = 0;
        std::uint64_t base_at = 0;
        int base_size = 0;
        std::vector<Extent> extents;
    };

    std::string locations(const Box& box) {
        Cursor in(bytes_, box.content(), box.end());
        const int version = static_cast<int>(in.number(1));
        in.number(3);
        if (version > 2) {
            return "数据位置表（iloc）的版本不受支持";
        }
        const std::uint64_t sizes = in.number(1);
        const std::uint64_t more = in.number(1);
        // Each of the two bytes packs two widths, the high four bits first. The bytes 0x44 0x40
        // mean 4-byte offsets, 4-byte lengths, a 4-byte base and no index field.
        const int offset_size = static_cast<int>(sizes >> 4);
        const int length_size = static_cast<int>(sizes & 15);
        const int base_size = static_cast<int>(more >> 4);
        // In version 0 the low four bits do not count. With a width of 0 the index read in the
        // extent loop consumes nothing.
        const int index_size = version == 0 ? 0 : static_cast<int>(more & 15);
        if (!valid_field_size(static_cast<std::uint64_t>(offset_size)) ||
            !valid_field_size(static_cast<std::uint64_t>(length_size)) ||
            !valid_field_size(static_cast<std::uint64_t>(base_size)) ||
            !valid_field_size(static_cast<std::uint64_t>(index_size))) {
            return "数据位置表（iloc）的字段宽度无效";
        }
        const std::uint64_t count = in.number(version < 2 ? 2 : 4);
        // The count is not trusted to end the loop: a round reads at least 6 bytes of fixed
        // fields, so a count far too large stops when the box runs out and is reported as
        // incomplete.
        for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
            Location location;
            location.id = static_cast<std::uint32_t>(in.number(version < 2 ? 2 : 4));
            if (version > 0) {
                // Only the low four bits hold the construction method; the mask drops the others.
                location.method = static_cast<int>(in.number(2) & 15);
            }
            location.data_reference = static_cast<std::uint16_t>(in.number(2));
            location.base_at = in.at();
            location.base_size = base_size;
            location.base = in.number(base_size);
            const std::uint64_t extents = in.number(2);
            for (std::uint64_t k = 0; k < extents && in.ok(); ++k) {
                in.number(index_size);
                Extent extent;
                // Taken before the offset is read, since reading moves the cursor. Afterwards it
                // would point at the length field, and mending would overwrite that instead.
                extent.field_at = in.at();
                extent.field_size = offset_size;
                extent.offset = in.number(offset_size);
                extent.length = in.number(length_size);
                location.extents.push_back(extent);
            }
            locations_.push_back(std::move(location));
        }
        return in.ok() ? "" : "数据位置表（iloc）不完整";
    }

    std::string references(const Box& box) {
        Cursor in(bytes_, box.content(), box.end());
        const int version = static_cast<int>(in.number(1));
        in.number(3);
        if (!in.ok() || version > 1) {
            return "引用表（iref）的版本不受支持";
        }
        // mend_references writes rebuilt references with the same id width, so the version has to
        // be kept.
        c_.reference_version = version;
        const int id_size = version == 0 ? 2 : 4;
        const std::optional<std::vector<Box>> entries = children(bytes_, in.at(), box.end());
        if (!entries) {
            return "引用表（iref）的结构已损坏";
        }
        for (const Box& entry : *entries) {
            Cursor r(bytes_, entry.content(), entry.end());
            Reference reference;
            reference.type = entry.type;
            reference.at = entry.at;
            reference.size = entry.size;
            reference.from = static_cast<std::uint32_t>(r.number(id_size));
            const std::uint64_t count = r.number(2);
            // Checked once before the loop, so the reads inside it cannot fail. In version 0,
            // three targets need 6 bytes. The count has 16 bits, so the product cannot overflow.
            if (!r.ok() || count * static_cast<std::uint64_t>(id_size) > r.left()) {
                return "引用表（iref）中的 " + entry.type + " 引用不完整";
            }
            for (std::uint64_t i = 0; i < count; ++i) {
                reference.to.push_back(static_cast<std::uint32_t>(r.number(id_size)));
            }
            c_.references.push_back(std::move(reference));
        }
        return {};
    }

    std::string properties(const Box& box) {
        const std::optional<std::vector<Box>> parts = children(bytes_, box.content(), box.end());
        if (!parts) {
            return "图像属性（iprp）的结构已损坏";
        }
        for (const Box& part : *parts) {
            if (part.type == "ipco") {
                const std::optional<std::vector<Box>> list = children(bytes_, part.content(), part.end());
                if (!list) {
                    return "图像属性（ipco）的结构已损坏";
                }
                // Every child takes a slot, whatever its type, because `ipma` names properties by
                // position. Leaving out an unknown one would shift all the indexes after it.
                for (const Box& p : *list) {
                    c_.properties.push_back(property(p));
                }
            } else if (part.type == "ipma") {
                if (std::string problem = associations(part); !problem.empty()) {
                    return problem;
                }
            }
        }
        return {};
    }

    // A colour box that is too short or of another kind is not an error: `colour` stays unset and
    // primary_colour passes over it, so the picture can still be read.
    Property property(const Box& box) {
        Property p;
        p.type = box.type;
        p.at = box.at;
        p.size = box.size;
        Cursor in(bytes_, box.content(), box.end());
        if (box.type == "colr") {
            const std::string kind = in.fourcc();
            StatedColour colour;
            if (kind == "nclx") {
                colour.nclx = true;
                colour.primaries = static_cast<int>(in.number(2));
                colour.transfer = static_cast<int>(in.number(2));
                colour.matrix = static_cast<int>(in.number(2));
                // The range flag is the top bit of the last byte: 0x80 is full range, 0x00 is not.
                colour.full_range = (in.number(1) & 0x80) != 0;
                if (in.ok()) {
                    p.colour = colour;
                }
            } else if ((kind == "prof" || kind == "rICC") && in.ok()) {
                colour.icc = in.rest();
                p.colour = colour;
            }
        } else if (box.type == "auxC") {
            // Skips the version and flags that stand before the type string.
            in.number(4);
            if (in.ok()) {
                p.aux_type = in.text();
            }
        }
        return p;
    }

    std::string associations(const Box& box) {
        Cursor in(bytes_, box.content(), box.end());
        const int version = static_cast<int>(in.number(1));
        const std::uint64_t flags = in.number(3);
        const std::uint64_t count = in.number(4);
        for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
            const auto id = static_cast<std::uint32_t>(in.number(version < 1 ? 2 : 4));
            const std::uint64_t n = in.number(1);
            // Repeated entries for one id, also from a second `ipma` box, add to the same list.
            std::vector<int>& list = associated_[id];
            for (std::uint64_t k = 0; k < n && in.ok(); ++k) {
                // The top bit of an entry is a flag, not part of the index, and is masked off:
                // 0x83 in the one-byte form and 0x8003 in the two-byte form both give 3. An index
                // of 0 means no property and is skipped below.
                const std::uint64_t index = (flags & 1) != 0 ? in.number(2) & 0x7FFF : in.number(1) & 0x7F;
                if (index != 0) {
                    list.push_back(static_cast<int>(index));
                }
            }
        }
        return in.ok() ? "" : "图像属性关联（ipma）不完整";
    }

    std::string attach_locations_and_properties() {
        for (const Location& location : locations_) {
            Item* item = find(location.id);
            // A location for an unknown item is passed over, and the first location of an item
            // wins; `located` marks it as taken.
            if (item == nullptr || item->located) {
                continue;
            }
            item->located = true;
            item->construction_method = location.method;
            item->data_reference = location.data_reference;
            item->base_offset = location.base;
            item->base_field_at = location.base_at;
            item->base_field_size = location.base_size;
            item->extents = location.extents;
        }
        for (auto& [id, list] : associated_) {
            if (Item* item = find(id)) {
                for (int index : list) {
                    // Indexes past the list are dropped here and 0 was dropped in associations(),
                    // so a stored index lies between 1 and the number of properties.
                    // primary_colour subtracts 1 and indexes without a check on the strength of
                    // this.
                    if (index <= static_cast<int>(c_.properties.size())) {
                        item->properties.push_back(index);
                    }
                }
            }
        }
        return {};
    }

    Item* find(std::uint32_t id) { return const_cast<Item*>(c_.item(id)); }

    Container& c_;
    std::string_view bytes_;
    std::vector<Location> locations_;
    std::unordered_map<std::uint32_t, std::vector<int>> associated_;
};

} // namespace

const Item* Container::item(std::uint32_t id) const {
    // Needs `items` sorted by id. The pointer returned leads into that vector, so adding, removing
    // or reordering items makes it stale.
    const auto found = std::lower_bound(items.begin(), items.end(), id,
                                        [](const Item& a, std::uint32_t b) { return a.id < b; });
    return found != items.end() && found->id == id ? &*found : nullptr;
}

bool Container::brand(std::string_view name) const {
    return major_brand == name || std::find(brands.begin(), brands.end(), name) != brands.end();
}

std::vector<std::uint32_t> Container::targets(std::uint32_t from, std::string_view type) const {
    for (const Reference& reference : references) {
        if (reference.from == from && reference.type == type) {
            return reference.to;
        }
    }
    return {};
}

std::vector<StatedColour> Container::primary_colour() const {
    auto colours_of = [this](const Item* item) {
        std::vector<StatedColour> stated;
        if (item != nullptr) {
            for (int index : item->properties) {
                const Property& p = properties[static_cast<std::size_t>(index - 1)];
                if (p.colour) {
                    stated.push_back(*p.colour);
                }
            }
        }
        return stated;
    };
    std::vector<StatedColour> stated = colours_of(item(primary));
    if (stated.empty()) {
        // A derived picture often states no colour of its own, so the first `dimg` target speaks
        // for it. A target that does not exist comes back as null and gives an empty list.
        const std::vector<std::uint32_t> tiles = targets(primary, "dimg");
        if (!tiles.empty()) {
            stated = colours_of(item(tiles.front()));
        }
    }
    return stated;
}

std::vector<const Item*> Container::coded_items_of_primary() const {
    std::vector<const Item*> coded;
    const Item* top = item(primary);
    if (top == nullptr) {
        return coded;
    }
    if (top->type == "grid" || top->type == "iovl" || top->type == "iden") {
        for (std::uint32_t id : targets(primary, "dimg")) {
            // Skips ids without an item and a picture that names itself. A grid with id 1 and
            // targets 1, 2 and 9, where no item 9 exists, gives item 2 alone.
            if (const Item* tile = item(id); tile != nullptr && tile != top) {
                coded.push_back(tile);
            }
        }
    } else {
        coded.push_back(top);
    }
    return coded;
}

bool is_image_item_type(std::string_view type) {
    static constexpr std::array<std::string_view, 6> TYPES = {"hvc1", "av01", "grid", "iden", "iovl", "jpeg"};
    return std::find(TYPES.begin(), TYPES.end(), type) != TYPES.end();
}

bool starts_as_heif(std::string_view head) {
    // Twelve bytes cover the box size, the type and the major brand.
    return head.size() >= 12 && head.substr(4, 4) == "ftyp";
}

ContainerRead read_container(const ReadAt& read, std::uint64_t file_size) {
    ContainerRead result;
    Container c;
    c.file_size = file_size;
    std::uint64_t at = 0;
    std::optional<Box> meta;
    for (int n = 0; at < file_size; ++n) {
        if (n == MAX_TOP_LEVEL_BOXES) {
            result.problem = "文件的顶层结构过多，不像是 HEIF 文件";
            return result;
        }
        const std::string head = read(at, 24);
        std::optional<Box> box = box_header(head, at, file_size);
        if (!box && n > 0 && file_size - at >= 8) {
            // A cut file ends inside its last box: what it holds before the cut may still be followed,
            // and the data found missing is named then.
            box = box_header(head, at, UINT64_MAX);
            // Cut metadata ends the reading, since its tables cannot be followed; a cut box of
            // another type is only marked and shortened.
            if (box && box->type == "meta") {
                result.problem = "元数据（meta）不完整（文件被截断）";
                return result;
            }
            if (box) {
                c.truncated = true;
                // Shortening the box to what is there makes this the last round. In a file of 1000
                // bytes, a box at 600 that claims 900 is set to 400, and `at` becomes 1000.
                box->size = file_size - at;
            }
        }
        if (!box && n == 0 && box_header(head, 0, UINT64_MAX) && head.substr(4, 4) == "ftyp") {
            result.problem = "文件类型声明（ftyp）不完整（文件被截断）";
            return result;
        }
        if (!box) {
            result.problem = n == 0
                                 ? "文件开头不是 HEIF 文件的结构"
                                 : "文件结构在第 " + std::to_string(at) + " 字节处损坏（文件被截断或已损坏）";
            return result;
        }
        if (n == 0) {
            // The size limit also bounds the read of the content below.
            if (box->type != "ftyp" || box->size > 4096) {
                result.problem = "文件开头不是 HEIF 文件类型声明（ftyp）";
                return result;
            }
            const std::string ftyp = read(box->content(), static_cast<std::size_t>(box->size - box->header));
            Cursor in(ftyp, 0, ftyp.size());
            c.major_brand = in.fourcc();
            in.number(4);
            // Asking for 4 bytes first lets one to three stray bytes at the end pass without
            // failing the cursor. The check after the loop therefore catches only a box too short
            // for the major brand and the 4 bytes after it.
            while (in.ok() && in.left() >= 4) {
                c.brands.push_back(in.fourcc());
            }
            if (!in.ok()) {
                result.problem = "文件类型声明（ftyp）不完整";
                return result;
            }
        } else if (box->type == "meta" && !meta) {
            // The first metadata box is the one used; later ones are stepped over.
            meta = box;
        } else if (box->type == "moov") {
            c.has_movie = true;
        }
        at = box->end();
    }
    // Unlike the other failures, this one hands back the container together with the problem, so a
    // caller can still see has_movie; structure_problem accepts a file with a movie and no
    // metadata. An empty file also arrives here, as the loop does not run.
    if (!meta) {
        result.problem = "文件中没有图像的元数据（meta）";
        result.container = std::move(c);
        return result;
    }
    if (meta->size > MAX_META_BYTES) {
        result.problem = "元数据（meta）过大";
        return result;
    }
    c.has_meta = true;
    c.meta_at = meta->at;
    // The version and flags follow the plain header, so a small box has 8 + 4 = 12 bytes before
    // its first child.
    c.meta_header = meta->header + 4;
    c.meta = read(meta->at, static_cast<std::size_t>(meta->size));
    // `read` may give fewer bytes than asked for. The second test keeps meta_header within the
    // bytes, which MetaReader relies on when it starts its cursors.
    if (c.meta.size() != meta->size || meta->size < c.meta_header) {
        result.problem = "元数据（meta）不完整";
        return result;
    }
    MetaReader reader(c);
    result.problem = reader.read();
    if (result.problem.empty()) {
        result.container = std::move(c);
    }
    return result;
}

std::string structure_problem(const Container& c) {
    if (!c.has_meta) {
        return c.has_movie ? "" : "文件中没有图像的元数据（meta）";
    }
    // 0 is also the value the field starts with, so a file without a `pitm` box ends here.
    if (c.primary == 0) {
        return "文件没有指明主图像";
    }
    const Item* primary = c.item(c.primary);
    if (primary == nullptr) {
        return "文件指明的主图像（项目 " + std::to_string(c.primary) + "）不存在";
    }
    if (!is_image_item_type(primary->type)) {
        return "主图像的类型“" + primary->type + "”不是可解码的图片";
    }
    for (const Item& item : c.items) {
        // Only offsets into this file can be compared with its size; other construction methods
        // and data references count from somewhere else.
        if (!item.located || item.construction_method != 0 || item.data_reference != 0) {
            continue;
        }
        for (const Extent& extent : item.extents) {
            const std::uint64_t start = item.base_offset + extent.offset;
            // A start below the base means the sum wrapped around. The length is then compared
            // with what is left after the start: in a file of 1000 bytes, base 900 and offset 50
            // give 950, so a length of 60 exceeds the 50 left and is reported. A length of 0
            // passes, as it means up to the end of the file.
            if (start < item.base_offset || start > c.file_size || extent.length > c.file_size - start) {
                return "项目 " + std::to_string(item.id) + "（" + item.type +
                       "）的数据超出文件末尾（文件被截断）";
            }
        }
    }
    for (const Reference& r : c.references) {
        // Dangling ids matter for these four types alone; a reference of another type does not
        // make the file fail here.
        if (r.type != "dimg" && r.type != "cdsc" && r.type != "auxl" && r.type != "thmb") {
            continue;
        }
        if (c.item(r.from) == nullptr) {
            return "文件中的 " + r.type + " 引用来自不存在的项目 " + std::to_string(r.from);
        }
        for (std::uint32_t id : r.to) {
            if (c.item(id) == nullptr) {
                return "文件中的 " + r.type + " 引用指向不存在的项目 " + std::to_string(id);
            }
        }
    }
    return {};
}

} // namespace chenglan::heif
