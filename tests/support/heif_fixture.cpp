#include "support/heif_fixture.h"

#include "base/byte_order.h"
#include "imaging/heif_container.h"

#include <algorithm>
#include <stdexcept>

namespace chenglan::testing {

namespace {

std::string number(std::uint64_t value, int bytes) {
    std::string out(static_cast<std::size_t>(bytes), '\0');
    put_be_at(out.data(), value, bytes);
    return out;
}

std::string box(const std::string& type, const std::string& content) {
    return number(8 + content.size(), 4) + type + content;
}

std::string full_box(const std::string& type, int version, std::uint32_t flags, const std::string& content) {
    return box(type, number(static_cast<std::uint64_t>(version), 1) + number(flags, 3) + content);
}

} // namespace

CodedPicture encode_picture(const vips::VImage& img, int bit_depth, bool av1) {
    void* raw = nullptr;
    std::size_t size = 0;
    vips::VImage source = img;
    const int failed = av1 ? vips_heifsave_buffer(source.get_image(), &raw, &size, "compression",
                                                  VIPS_FOREIGN_HEIF_COMPRESSION_AV1, "Q", 95, "bitdepth",
                                                  bit_depth, "strip", TRUE, nullptr)
                           : vips_heifsave_buffer(source.get_image(), &raw, &size, "lossless", TRUE,
                                                  "bitdepth", bit_depth, "strip", TRUE, nullptr);
    if (failed != 0) {
        throw std::runtime_error(vips_error_buffer());
    }
    const std::string file(static_cast<const char*>(raw), size);
    g_free(raw);
    const heif::ContainerRead read = heif::read_container(
        [&file](std::uint64_t offset, std::size_t length) {
            return offset >= file.size() ? std::string() : file.substr(offset, length);
        },
        file.size());
    if (!read.container) {
        throw std::runtime_error("encoded HEIC not readable: " + read.problem);
    }
    const heif::Container& c = *read.container;
    const std::vector<const heif::Item*> coded = c.coded_items_of_primary();
    if (coded.size() != 1) {
        throw std::runtime_error("encoded HEIF holds more than one coded picture");
    }
    const heif::Item& item = *coded.front();
    CodedPicture picture;
    picture.type = item.type;
    for (int index : item.properties) {
        const heif::Property& p = c.properties[static_cast<std::size_t>(index - 1)];
        if (p.type == "hvcC" || p.type == "av1C") {
            picture.config = c.meta.substr(p.at, p.size);
        }
    }
    for (const heif::Extent& extent : item.extents) {
        picture.data += file.substr(item.base_offset + extent.offset, extent.length);
    }
    picture.width = img.width();
    picture.height = img.height();
    return picture;
}

std::string write_heif(const HeifLayout& layout) {
    const std::string ftyp = [&] {
        std::string content = layout.major_brand + number(0, 4);
        for (const std::string& brand : layout.brands) {
            content += brand;
        }
        return box("ftyp", content);
    }();
    // Properties are shared where two items use the same box.
    std::vector<std::string> properties;
    std::string associations;
    for (const HeifItem& item : layout.items) {
        std::string list;
        for (const std::string& p : item.properties) {
            auto found = std::find(properties.begin(), properties.end(), p);
            if (found == properties.end()) {
                properties.push_back(p);
                found = properties.end() - 1;
            }
            const auto index = static_cast<std::uint64_t>(found - properties.begin() + 1);
            const bool essential = p.substr(4, 4) == "hvcC" || p.substr(4, 4) == "av1C";
            list += number(index | (essential ? 0x80 : 0), 1);
        }
        associations += number(item.id, 2) + number(item.properties.size(), 1) + list;
    }
    std::string ipco;
    for (const std::string& p : properties) {
        ipco += p;
    }
    const std::string iprp = box(
        "iprp", box("ipco", ipco) + full_box("ipma", 0, 0, number(layout.items.size(), 4) + associations));

    std::string infos;
    for (const HeifItem& item : layout.items) {
        infos +=
            full_box("infe", 2, item.hidden ? 1 : 0, number(item.id, 2) + number(0, 2) + item.type + '\0');
    }
    const std::string iinf = full_box("iinf", 0, 0, number(layout.items.size(), 2) + infos);

    std::string references;
    for (const HeifReference& r : layout.references) {
        std::string content = number(r.from, 2) + number(r.to.size(), 2);
        for (std::uint32_t id : r.to) {
            content += number(id, 2);
        }
        references += box(r.type, content);
    }
    const std::string iref = layout.references.empty() ? std::string() : full_box("iref", 0, 0, references);

    std::string groups;
    for (const HeifGroup& g : layout.groups) {
        std::string content = number(g.id, 4) + number(g.entities.size(), 4);
        for (std::uint32_t id : g.entities) {
            content += number(id, 4);
        }
        groups += full_box(g.type, 0, 0, content);
    }
    const std::string grpl = layout.groups.empty() ? std::string() : box("grpl", groups);

    std::string item_data;
    std::string media;
    for (const HeifItem& item : layout.items) {
        (item.in_item_data ? item_data : media) += item.data;
    }
    const std::string idat = item_data.empty() ? std::string() : box("idat", item_data);

    // Locations: version 1 (construction methods), 4-byte offsets and lengths, no base offset. The media
    // data's place is known once the metadata's size is.
    auto locations = [&](std::uint64_t media_start) {
        std::string entries;
        std::uint64_t in_media = 0;
        std::uint64_t in_items = 0;
        for (const HeifItem& item : layout.items) {
            const std::uint64_t offset = item.in_item_data ? in_items : media_start + in_media;
            (item.in_item_data ? in_items : in_media) += item.data.size();
            entries += number(item.id, 2) + number(item.in_item_data ? 1 : 0, 2) + number(0, 2) +
                       number(1, 2) + number(offset, 4) + number(item.data.size(), 4);
        }
        return full_box("iloc", 1, 0,
                        number(0x44, 1) + number(0, 1) + number(layout.items.size(), 2) + entries);
    };
    const std::string hdlr = full_box("hdlr", 0, 0, number(0, 4) + "pict" + std::string(12, '\0') + '\0');
    const std::string pitm = full_box("pitm", 0, 0, number(layout.primary, 2));
    auto meta_with = [&](std::uint64_t media_start) {
        return full_box("meta", 0, 0,
                        hdlr + pitm + locations(media_start) + iinf + iref + iprp + idat + grpl);
    };
    const std::uint64_t meta_size = meta_with(0).size();
    const std::uint64_t media_start = ftyp.size() + meta_size + 8;
    return ftyp + meta_with(media_start) + box("mdat", media);
}

vips::VImage tile_picture(double r, double g, double b) {
    vips::VImage xyz = vips::VImage::xyz(64, 64);
    vips::VImage ramp = xyz.extract_band(0) * 2.0;
    return vips::VImage::bandjoin(
               {ramp.linear(0.2, r), ramp.linear(0.1, g), xyz.extract_band(1).linear(0.5, b)})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string phone_photo(Shape shape, const CodedPicture& left, const CodedPicture& right) {
    HeifLayout layout;
    layout.primary = 3;
    auto coded = [](std::uint32_t id, const CodedPicture& p, std::vector<std::string> extra = {}) {
        HeifItem item{.id = id,
                      .type = p.type,
                      .hidden = true,
                      .data = p.data,
                      .in_item_data = false,
                      .properties = {}};
        item.properties = {p.config, ispe_box(p.width, p.height)};
        item.properties.insert(item.properties.end(), extra.begin(), extra.end());
        return item;
    };
    layout.items.push_back(coded(1, left));
    layout.items.push_back(coded(2, right));
    layout.items.push_back({.id = 3,
                            .type = "grid",
                            .hidden = false,
                            .data = grid_data(1, 2, 128, 64),
                            .in_item_data = true,
                            .properties = {ispe_box(128, 64), irot_box(1)}});
    layout.items.push_back({.id = 4,
                            .type = "Exif",
                            .hidden = false,
                            .data = exif_item_data(),
                            .in_item_data = false,
                            .properties = {}});
    layout.references = {{"dimg", 3, {1, 2}}, {"cdsc", 4, {3}}};
    if (shape != Shape::Plain) {
        layout.brands.push_back("tmap");
        const std::string gain_map = "urn:com:apple:photo:2020:aux:hdrgainmap";
        layout.items.push_back({.id = 5,
                                .type = "grid",
                                .hidden = true,
                                .data = grid_data(1, 2, 128, 64),
                                .in_item_data = true,
                                .properties = {ispe_box(128, 64), auxc_box(gain_map)}});
        layout.items.push_back(coded(6, left));
        layout.items.push_back(coded(7, right));
        layout.items.push_back({.id = 8,
                                .type = "tmap",
                                .hidden = false,
                                .data = std::string("\0\0\0\x01\x02\x03", 6),
                                .in_item_data = true,
                                .properties = {ispe_box(128, 64)}});
        layout.references = {{"dimg", 3, {1, 2}},
                             {"dimg", 5, {6, 7}},
                             {"auxl", 5, {3}},
                             {"dimg", 8, {3, 5}},
                             {"cdsc", 4, {3, 8}}};
        layout.groups.push_back({"altr", 100, {8, 3}});
    }
    if (shape == Shape::DepthToPrimaryAndTmap || shape == Shape::DepthToTmapOnly) {
        layout.items.push_back(coded(9, left, {auxc_box("urn:mpeg:hevc:2015:auxid:2")}));
        layout.references.push_back({"auxl", 9,
                                     shape == Shape::DepthToTmapOnly ? std::vector<std::uint32_t>{8}
                                                                     : std::vector<std::uint32_t>{3, 8}});
    }
    if (shape == Shape::MissingTargets) {
        layout.references = {{"dimg", 3, {1, 2}}, {"cdsc", 4, {99}}};
    }
    return write_heif(layout);
}

std::string ispe_box(int width, int height) {
    return full_box("ispe", 0, 0,
                    number(static_cast<std::uint64_t>(width), 4) +
                        number(static_cast<std::uint64_t>(height), 4));
}

std::string colr_nclx_box(int primaries, int transfer, int matrix, bool full_range) {
    return box("colr", "nclx" + number(static_cast<std::uint64_t>(primaries), 2) +
                           number(static_cast<std::uint64_t>(transfer), 2) +
                           number(static_cast<std::uint64_t>(matrix), 2) + number(full_range ? 0x80 : 0, 1));
}

std::string colr_icc_box(const std::string& profile) {
    return box("colr", "prof" + profile);
}

std::string irot_box(int quarter_turns_anticlockwise) {
    return box("irot", number(static_cast<std::uint64_t>(quarter_turns_anticlockwise & 3), 1));
}

std::string auxc_box(const std::string& aux_type) {
    return full_box("auxC", 0, 0, aux_type + '\0');
}

std::string pixi_box(int bits, int channels) {
    std::string content = number(static_cast<std::uint64_t>(channels), 1);
    for (int i = 0; i < channels; ++i) {
        content += number(static_cast<std::uint64_t>(bits), 1);
    }
    return full_box("pixi", 0, 0, content);
}

std::string grid_data(int rows, int columns, int width, int height) {
    return number(0, 1) + number(0, 1) + number(static_cast<std::uint64_t>(rows - 1), 1) +
           number(static_cast<std::uint64_t>(columns - 1), 1) + number(static_cast<std::uint64_t>(width), 2) +
           number(static_cast<std::uint64_t>(height), 2);
}

std::string exif_item_data() {
    return number(0, 4) + std::string("II*\0", 4) + std::string("\x08\0\0\0", 4) + std::string(2, '\0') +
           std::string(4, '\0');
}

} // namespace chenglan::testing
