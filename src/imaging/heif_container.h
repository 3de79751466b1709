// The box structure of a HEIF file (HEIC, HEIF, AVIF): which items it holds, how they
// refer to each other, where their data lies and what colour the primary picture states. Read by us
// before the HEIF library sees a file, so that damage is named in our words, so that layouts an older
// library refuses can be mended in memory, and so that colour the image library ignores is not lost.
//
// The file is untrusted: every size is checked against its parent and the file, counts never size an
// allocation, and only the top level and the metadata box (at most MAX_META_BYTES) are read.
//
// Reading and the structure check are heif_container.cpp, the coded data's check heif_coded_data.cpp, the
// mending for older libraries heif_mend.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace chenglan::heif {

// The largest metadata box read. Phones write a few kilobytes; a box beyond this is not looked into
// (the file then goes to the library as it is).
inline constexpr std::uint64_t MAX_META_BYTES = 16u << 20;
// The most top-level boxes followed before giving up on a file.
inline constexpr int MAX_TOP_LEVEL_BOXES = 4096;

struct Extent {
    std::uint64_t offset = 0; // in the file (construction method 0) or in the item data box (1)
    std::uint64_t length = 0; // 0: to the end of the file
    // Where the extent's offset field lies in the location box, and its width in bytes (0: not stored).
    std::uint64_t field_at = 0; // within Container::meta
    int field_size = 0;
};

// Colour as a `colr` property states it: the coded primaries, transfer and matrix of nclx, or a profile.
struct StatedColour {
    bool nclx = false;
    int primaries = 2; // 2, 2, 2: unspecified
    int transfer = 2;
    int matrix = 2;
    bool full_range = false;
    std::string icc; // a `prof` or `rICC` profile
};

struct Item {
    std::uint32_t id = 0;
    std::string type;         // "hvc1", "av01", "grid", "Exif", "mime", "tmap", …
    std::string content_type; // of a "mime" item
    bool hidden = false;
    bool located = false;             // has an entry in the location box
    int construction_method = 0;      // 0: file offsets, 1: the item data box, 2: another item
    std::uint64_t base_offset = 0;    // added to every extent's offset
    std::uint64_t base_field_at = 0;  // where the base offset lies within Container::meta
    int base_field_size = 0;          // its width (0: not stored)
    std::uint16_t data_reference = 0; // 0: this file
    std::vector<Extent> extents;
    std::vector<int> properties; // 1-based indexes into Container::properties
};

struct Reference {
    std::string type; // "dimg", "cdsc", "auxl", "thmb", …
    std::uint32_t from = 0;
    std::vector<std::uint32_t> to;
    std::uint64_t at = 0; // where its box lies within Container::meta
    std::uint64_t size = 0;
};

struct Property {
    std::string type;     // "hvcC", "ispe", "colr", "irot", "auxC", …
    std::uint64_t at = 0; // where its box lies within Container::meta
    std::uint64_t size = 0;
    std::optional<StatedColour> colour;
    std::string aux_type; // of an `auxC`
};

struct Container {
    std::string major_brand;
    std::vector<std::string> brands; // compatible brands
    std::uint64_t file_size = 0;
    bool has_movie = false; // a `moov` box: an image sequence (animated AVIF, HEIF sequences)
    bool truncated = false; // the last box runs past the end of the file
    bool has_meta = false;
    std::uint32_t primary = 0; // 0: none named
    std::vector<Item> items;
    std::vector<Reference> references;
    std::vector<Property> properties;

    // The metadata box as read, where it lies, and where its children lie within it.
    std::string meta;
    std::uint64_t meta_at = 0;
    std::uint64_t meta_header = 0; // bytes of the box header, version and flags included
    struct Child {
        std::string type;
        std::uint64_t at = 0; // within `meta`
        std::uint64_t size = 0;
    };
    std::vector<Child> meta_children;
    int reference_version = 0; // of the `iref` box: 0 for 16-bit item numbers, 1 for 32-bit

    const Item* item(std::uint32_t id) const;
    bool brand(std::string_view name) const; // major or compatible
    // The first target list of a reference of `type` from `from`.
    std::vector<std::uint32_t> targets(std::uint32_t from, std::string_view type) const;
    // The colour the picture states: the primary's `colr` properties, else (for a derived picture such as a
    // grid) its first tile's. An nclx and a profile may both be stated; both are given.
    std::vector<StatedColour> primary_colour() const;
    // The items whose coded data the primary picture is decoded from: the primary itself, or for a derived
    // picture (grid, overlay, identity) the items it is made of, one level down.
    std::vector<const Item*> coded_items_of_primary() const;
};

// An item type that libraries decode as a picture of its own.
bool is_image_item_type(std::string_view type);

// Reads `size` bytes from `offset`, fewer at the end of the file; throws on a read error.
using ReadAt = std::function<std::string(std::uint64_t offset, std::size_t size)>;

// What reading a file's boxes found: the container, or in Chinese why it could not be followed.
struct ContainerRead {
    std::optional<Container> container;
    std::string problem;
};

// True when the first bytes start with a file type box, as every HEIF file does.
bool starts_as_heif(std::string_view head);

ContainerRead read_container(const ReadAt& read, std::uint64_t file_size);

// Why a library may refuse the container, in words a user can act on: a primary picture that is missing or
// not a picture, references to items that do not exist. Empty when nothing of that applies.
std::string structure_problem(const Container& container);

// Damage to the coded data of the primary picture that decoders cannot always tell: data that lies beyond
// the end of the file (a cut file), or whose end is zeroed (overwritten with its length intact). The check
// looks at the pictures' own data, not at what follows it in the file (metadata is often written last and
// padded). Empty when the data is whole. `read` reads the file.
std::string coded_data_damage(const Container& container, const ReadAt& read);

// The HEIF library's version from which a reference may have several targets, and targets that are not
// pictures (the gain-map item `tmap` of HDR photos) are passed over: 1.18.0.
inline constexpr int LIBHEIF_READS_MULTI_TARGET_REFERENCES = 0x01120000;
// True when a library of `version` (heif_get_version_number's form, 0xMMmmpp00) needs references mended.
constexpr bool references_need_mending(int version) {
    return version < LIBHEIF_READS_MULTI_TARGET_REFERENCES;
}

// The metadata box rewritten so that an older library accepts it: each `cdsc`, `auxl` and `thmb`
// reference keeps only targets that are pictures, and one of them (the primary where it is among them).
// A reference left with no picture is pointed at the primary picture (what the tone-map item stood for);
// one that names items that do not exist is left for the library to refuse. The locations of data after
// the box move with it. Nothing when the container needs no mending or cannot be mended safely (an image
// sequence, an offset that has no field to move).
struct Mended {
    std::uint64_t at = 0;   // where the original box starts in the file
    std::uint64_t size = 0; // its size in the file
    std::string box;        // what takes its place
};
std::optional<Mended> mend_references(const Container& container);

} // namespace chenglan::heif
