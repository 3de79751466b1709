// HEIF files written box by box, for layouts the image library does not write itself: the HDR photos of
// today's phones (a gain map, a tone-map item, references with several targets), colour stated by nclx,
// references to items that do not exist. The coded pictures come from HEIC files libvips encodes.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <string>
#include <vector>

namespace chenglan::testing {

// One coded picture: its item type ("hvc1" or "av01"), its decoder configuration box (`hvcC` or `av1C`,
// whole) and its coded data.
struct CodedPicture {
    std::string type;
    std::string config;
    std::string data;
    int width = 0;
    int height = 0;
};

// Encodes an 8-bit (or, with `bit_depth` 10, 16-bit) RGB picture of 64×64 (or another multiple of 64)
// with libvips, losslessly as HEIC (or at a high quality as AVIF), and takes the coded picture out of the
// file.
CodedPicture encode_picture(const vips::VImage& img, int bit_depth = 8, bool av1 = false);

struct HeifItem {
    std::uint32_t id = 0;
    std::string type; // "hvc1", "grid", "Exif", "tmap", …
    bool hidden = false;
    std::string data;                    // the item's payload
    bool in_item_data = false;           // kept in the metadata's item data box instead of the media data
    std::vector<std::string> properties; // whole property boxes, associated with this item in this order
};

struct HeifReference {
    std::string type;
    std::uint32_t from = 0;
    std::vector<std::uint32_t> to;
};

struct HeifGroup {
    std::string type; // "altr"
    std::uint32_t id = 0;
    std::vector<std::uint32_t> entities;
};

struct HeifLayout {
    std::string major_brand = "heic";
    std::vector<std::string> brands = {"mif1", "heic"};
    std::uint32_t primary = 0;
    std::vector<HeifItem> items;
    std::vector<HeifReference> references;
    std::vector<HeifGroup> groups;
};

// The file: file type, metadata (handler, primary, locations, item infos, references, properties, item
// data, groups), media data.
std::string write_heif(const HeifLayout& layout);

// A 64×64 picture with gradients around the colour (r, g, b), to be coded as a tile.
vips::VImage tile_picture(double r, double g, double b);

// The layouts phones write. Items: tiles 1, 2 of the primary grid 3 (128×64, turned a quarter
// anticlockwise: shown as 64×128), Exif 4; in the HDR layouts since iOS 18 also gain-map grid 5 with tiles
// 6, 7 (an auxiliary picture of the primary), tone-map item 8 (derived from the primary and the gain map,
// brand `tmap`, grouped with the primary as alternatives), depth image 9.
enum class Shape {
    Plain,                 // as iOS 17 wrote it: every reference to the primary alone
    ExifToPrimaryAndTmap,  // the real layout: the Exif item describes the primary and the tone-map item
    DepthToPrimaryAndTmap, // a portrait photo's depth image attached to both
    DepthToTmapOnly,       // … or to the tone-map item alone
    MissingTargets,        // references to items that do not exist at all
};
std::string phone_photo(Shape shape, const CodedPicture& left, const CodedPicture& right);

// Property boxes.
std::string ispe_box(int width, int height);
std::string colr_nclx_box(int primaries, int transfer, int matrix, bool full_range);
std::string colr_icc_box(const std::string& profile);
std::string irot_box(int quarter_turns_anticlockwise);
std::string auxc_box(const std::string& aux_type);
std::string pixi_box(int bits, int channels = 3);

// A grid item's payload: rows × columns of tiles making width × height.
std::string grid_data(int rows, int columns, int width, int height);
// A minimal Exif item payload (a TIFF header with an empty directory), as HEIF files store it.
std::string exif_item_data();

} // namespace chenglan::testing
