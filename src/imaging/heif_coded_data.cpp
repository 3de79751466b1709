// Whether a picture's coded data reaches its own end: HEVC NAL units and AV1 OBUs followed through the
// item's extents.
#include "imaging/heif_container.h"

#include "base/byte_order.h"

#include <algorithm>
#include <string_view>

namespace chenglan::heif {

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

} // namespace chenglan::heif
