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
    Cursor(std::string_view bytes, std::size_t begin, std::size_t end)
        : bytes_(bytes), at_(begin), end_(end) {}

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
    if (head.size() < 8 || limit < at || limit - at < 8) {
        return std::nullopt;
    }
    Box box;
    box.at = at;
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
    if (box.type == "uuid") {
        box.header += 16;
    }
    if (box.size < box.header || box.size > limit - at) {
        return std::nullopt;
    }
    return box;
}

// The child boxes of bytes[begin, end); nothing when one of them does not fit.
std::optional<std::vector<Box>> children(std::string_view bytes, std::uint64_t begin, std::uint64_t end) {
    std::vector<Box> boxes;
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

bool valid_field_size(std::uint64_t size) {
    return size == 0 || size == 4 || size == 8;
}

// The reading of one metadata box; each part reports what went wrong in the box the user would not know
// by name, so the message says which part of the file is damaged.
class MetaReader {
public:
    explicit MetaReader(Container& c) : c_(c), bytes_(c.meta) {}

    std::string read() {
        Cursor full(bytes_, c_.meta_header - 4, c_.meta_header);
        if (full.number(1) != 0) {
            return "元数据（meta）的版本不受支持";
        }
        const std::optional<std::vector<Box>> boxes = children(bytes_, c_.meta_header, bytes_.size());
        if (!boxes) {
            return "元数据（meta）的结构已损坏";
        }
        for (const Box& box : *boxes) {
            c_.meta_children.push_back({box.type, box.at, box.size});
        }
        std::string problem;
        for (const Box& box : *boxes) {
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
        std::stable_sort(c_.items.begin(), c_.items.end(),
                         [](const Item& a, const Item& b) { return a.id < b.id; });
        return attach_locations_and_properties();
    }

private:
    std::string primary_item(const Box& box) {
        Cursor in(bytes_, box.content(), box.end());
        const int version = static_cast<int>(in.number(1));
        in.number(3);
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
            if (entry_version >= 2) {
                item.id = static_cast<std::uint32_t>(e.number(entry_version == 2 ? 2 : 4));
                e.number(2); // protection
                item.type = e.fourcc();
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
        const int offset_size = static_cast<int>(sizes >> 4);
        const int length_size = static_cast<int>(sizes & 15);
        const int base_size = static_cast<int>(more >> 4);
        const int index_size = version == 0 ? 0 : static_cast<int>(more & 15);
        if (!valid_field_size(static_cast<std::uint64_t>(offset_size)) ||
            !valid_field_size(static_cast<std::uint64_t>(length_size)) ||
            !valid_field_size(static_cast<std::uint64_t>(base_size)) ||
            !valid_field_size(static_cast<std::uint64_t>(index_size))) {
            return "数据位置表（iloc）的字段宽度无效";
        }
        const std::uint64_t count = in.number(version < 2 ? 2 : 4);
        for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
            Location location;
            location.id = static_cast<std::uint32_t>(in.number(version < 2 ? 2 : 4));
            if (version > 0) {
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
                colour.full_range = (in.number(1) & 0x80) != 0;
                if (in.ok()) {
                    p.colour = colour;
                }
            } else if ((kind == "prof" || kind == "rICC") && in.ok()) {
                colour.icc = in.rest();
                p.colour = colour;
            }
        } else if (box.type == "auxC") {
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
            std::vector<int>& list = associated_[id];
            for (std::uint64_t k = 0; k < n && in.ok(); ++k) {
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
            if (box && box->type == "meta") {
                result.problem = "元数据（meta）不完整（文件被截断）";
                return result;
            }
            if (box) {
                c.truncated = true;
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
            if (box->type != "ftyp" || box->size > 4096) {
                result.problem = "文件开头不是 HEIF 文件类型声明（ftyp）";
                return result;
            }
            const std::string ftyp = read(box->content(), static_cast<std::size_t>(box->size - box->header));
            Cursor in(ftyp, 0, ftyp.size());
            c.major_brand = in.fourcc();
            in.number(4);
            while (in.ok() && in.left() >= 4) {
                c.brands.push_back(in.fourcc());
            }
            if (!in.ok()) {
                result.problem = "文件类型声明（ftyp）不完整";
                return result;
            }
        } else if (box->type == "meta" && !meta) {
            meta = box;
        } else if (box->type == "moov") {
            c.has_movie = true;
        }
        at = box->end();
    }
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
    c.meta_header = meta->header + 4;
    c.meta = read(meta->at, static_cast<std::size_t>(meta->size));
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
        if (!item.located || item.construction_method != 0 || item.data_reference != 0) {
            continue;
        }
        for (const Extent& extent : item.extents) {
            const std::uint64_t start = item.base_offset + extent.offset;
            if (start < item.base_offset || start > c.file_size || extent.length > c.file_size - start) {
                return "项目 " + std::to_string(item.id) + "（" + item.type +
                       "）的数据超出文件末尾（文件被截断）";
            }
        }
    }
    for (const Reference& r : c.references) {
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

namespace {

// The bytes of an item's data (its extents one after the other) read where they lie in the file.
class ItemBytes {
public:
    ItemBytes(const Container& c, const Item& item, const ReadAt& read) : read_(read) {
        for (const Extent& extent : item.extents) {
            const std::uint64_t start = item.base_offset + extent.offset;
            const std::uint64_t length =
                extent.length == 0 ? c.file_size - std::min(start, c.file_size) : extent.length;
            parts_.push_back({start, length});
            size_ += length;
        }
    }
    std::uint64_t size() const { return size_; }
    // Up to `count` bytes from `at` (fewer at the end of the data).
    std::string at(std::uint64_t at, std::size_t count) const {
        std::string out;
        for (const auto& [start, length] : parts_) {
            if (at >= length) {
                at -= length;
                continue;
            }
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(count - out.size(), length - at));
            out += read_(start + at, take);
            at = 0;
            if (out.size() == count) {
                break;
            }
        }
        return out;
    }

private:
    const ReadAt& read_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts_;
    std::uint64_t size_ = 0;
};

// The most coded units followed in one picture's data; real pictures hold a handful.
constexpr int MAX_CODED_UNITS = 100000;

// The coded units of a picture's data follow each other to its very end: HEVC's NAL units each after its
// length, AV1's OBUs each with its header and size. A unit that claims more than is left, a header no
// encoder writes, or bytes left over mean that the data was cut, grown or overwritten.
bool units_broken(const Container& c, const Item& item, const ReadAt& read) {
    const ItemBytes data(c, item, read);
    if (item.type == "hvc1") {
        int length_size = 0;
        for (int index : item.properties) {
            const Property& p = c.properties[static_cast<std::size_t>(index - 1)];
            if (p.type == "hvcC" && p.size >= 8 + 23) {
                length_size =
                    static_cast<int>(be_at(c.meta, static_cast<std::size_t>(p.at + 8 + 21), 1) & 3) + 1;
            }
        }
        if (length_size == 0 || length_size == 3) {
            return false; // no configuration to follow: the decoder judges
        }
        std::uint64_t at = 0;
        for (int n = 0; at < data.size(); ++n) {
            const std::string head = data.at(at, static_cast<std::size_t>(length_size) + 2);
            if (n == MAX_CODED_UNITS || head.size() < static_cast<std::size_t>(length_size) + 2) {
                return true;
            }
            const std::uint64_t length = be_at(head, 0, length_size);
            const auto first = static_cast<std::uint8_t>(head[static_cast<std::size_t>(length_size)]);
            const auto second = static_cast<std::uint8_t>(head[static_cast<std::size_t>(length_size) + 1]);
            // forbidden_zero_bit set, or nuh_temporal_id_plus1 zero
            if (length < 2 || (first & 0x80) != 0 || (second & 7) == 0 ||
                length > data.size() - at - static_cast<std::uint64_t>(length_size)) {
                return true;
            }
            at += static_cast<std::uint64_t>(length_size) + length;
        }
        return false;
    }
    if (item.type == "av01") {
        std::uint64_t at = 0;
        for (int n = 0; at < data.size(); ++n) {
            const std::string head = data.at(at, 10);
            if (n == MAX_CODED_UNITS || head.empty()) {
                return true;
            }
            const auto header = static_cast<std::uint8_t>(head[0]);
            const int type = (header >> 3) & 15;
            const bool extension = (header & 4) != 0;
            const bool sized = (header & 2) != 0;
            if ((header & 0x80) != 0 || (header & 1) != 0 || type == 0 || (type >= 9 && type <= 14)) {
                return true;
            }
            std::size_t used = extension ? 2 : 1;
            if (!sized) {
                return false; // the last unit runs to the end of the data
            }
            std::uint64_t size = 0;
            bool ended = false;
            for (int i = 0; i < 8 && used < head.size(); ++i) {
                const auto b = static_cast<std::uint8_t>(head[used++]);
                size |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
                if ((b & 0x80) == 0) {
                    ended = true;
                    break;
                }
            }
            if (!ended || size > data.size() - at - used) {
                return true;
            }
            at += used + size;
        }
        return false;
    }
    return false;
}

} // namespace

std::string coded_data_damage(const Container& c, const ReadAt& read) {
    // Coded HEVC data cannot hold a run of zero bytes, and AV1 tiles end in their trailing bits: a long
    // run of zeros at the end of a picture's data is an overwritten end.
    constexpr std::uint64_t TAIL = 64;
    for (const Item* item : c.coded_items_of_primary()) {
        if (!item->located || item->construction_method != 0 || item->data_reference != 0) {
            continue;
        }
        for (std::size_t i = 0; i < item->extents.size(); ++i) {
            const Extent& extent = item->extents[i];
            const std::uint64_t start = item->base_offset + extent.offset;
            if (start < item->base_offset || start > c.file_size || extent.length > c.file_size - start) {
                return "HEIF/AVIF 图像数据超出文件末尾（文件被截断）";
            }
            if (i + 1 == item->extents.size() && extent.length >= TAIL) {
                const std::string tail = read(start + extent.length - TAIL, TAIL);
                if (tail.size() == TAIL &&
                    std::all_of(tail.begin(), tail.end(), [](char b) { return b == 0; })) {
                    return "HEIF/AVIF 图像数据的结尾被清零";
                }
            }
        }
        if (units_broken(c, *item, read)) {
            return "HEIF/AVIF 图像数据的编码单元对不上（数据被截断、插入或覆盖）";
        }
    }
    return {};
}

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
