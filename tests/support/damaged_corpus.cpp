/*
 * Builds a directory of good and deliberately broken image files and LIVP archives for tests, and
 * returns a list of them. A few pictures are first encoded from random noise. The other cases come
 * from cutting or patching those bytes, or from assembling PNG, SVG and ZIP content by hand. Small
 * helpers take bytes and return changed bytes, so cases can be combined, and one helper both
 * writes a file and records its path, the expected outcome and a description. The good encodings
 * must exist before the later cases, which pick them by position in the list.
 */
#include "support/damaged_corpus.h"

#include "base/byte_order.h"
#include "base/fs_utils.h"
#include "image_input/svgz.h"
#include "support/heif_fixture.h"
#include "support/test_support.h"

#include <sys/stat.h>
#include <vips/vips8>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace chenglan::testing {

namespace {

namespace fs = std::filesystem;

// Decoded pixels that compress poorly, so that every cut lands in the middle of the picture data.
vips::VImage noise(int width, int height, int bands) {
    // The values are spread around libvips' default mean of 128; those falling outside 0 to 255
    // are clipped by the cast to UCHAR below.
    vips::VImage plane = vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 60.0));
    // Flipped and rotated copies make the bands differ from one another without generating more
    // noise.
    std::vector<vips::VImage> planes{plane, plane.flip(VIPS_DIRECTION_HORIZONTAL),
                                     plane.flip(VIPS_DIRECTION_VERTICAL), plane.rot180()};
    // Trims the four candidates to the requested number: 3 keeps the plane and its two flips, 4
    // adds the rotated copy. Asking for more than four would pad with the plain plane.
    planes.resize(static_cast<std::size_t>(bands), plane);
    vips::VImage img = vips::VImage::bandjoin(planes);
    // The joined bands need an explicit interpretation so that savers treat them as colour; with 4
    // bands and sRGB the last one is alpha.
    return img.cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation",
                                          bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
}

// The suffix selects the libvips saver and may carry options in brackets, as in
// ".heic[compression=hevc]". libvips throws if it has no saver for it, which the HEIC step of the
// corpus relies on.
std::string encode(const vips::VImage& img, const char* suffix) {
    void* buf = nullptr;
    std::size_t size = 0;
    img.write_to_buffer(suffix, &buf, &size);
    std::string bytes(static_cast<const char*>(buf), size);
    // The buffer is allocated by GLib on behalf of the caller, so it has to go back through
    // g_free, after the copy into the string.
    g_free(buf);
    return bytes;
}

// Overwrites four bytes in place, high byte first, as PNG wants its numbers. The string must
// already reach at + 4, since nothing here grows it.
void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    }
}
// Low byte first, the order used by both GIF and ZIP headers.
void put_le16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
}
void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

// A chunk is length, type, data and CRC. The length counts the data alone, while the CRC covers
// type and data, hence the start four bytes in. An empty chunk such as IEND has length 0 but still
// a CRC over its four type bytes.
std::string png_chunk(std::string_view type, std::string_view data) {
    std::string chunk(4, '\0');
    put_be32(chunk, 0, static_cast<std::uint32_t>(data.size()));
    chunk += type;
    chunk += data;
    uLong crc =
        crc32(0, reinterpret_cast<const Bytef*>(chunk.data() + 4), static_cast<uInt>(chunk.size() - 4));
    std::string tail(4, '\0');
    put_be32(tail, 0, static_cast<std::uint32_t>(crc));
    return chunk + tail;
}

// Every chunk's CRC flipped.
std::string png_with_bad_crcs(std::string png) {
    // Chunks begin after the 8-byte signature. Each one costs 12 bytes besides its data: 4 for the
    // length, 4 for the type and 4 for the CRC.
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        const std::uint64_t length = be_at(png, at, 4);
        std::size_t crc_at = at + 8 + length;
        // A length reaching past the end stops the walk before anything is written outside the
        // string.
        if (crc_at + 4 > png.size()) {
            break;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            // Inverting every bit guarantees a value different from the correct one, whatever that
            // was.
            png[crc_at + i] = static_cast<char>(~png[crc_at + i]);
        }
        at = crc_at + 4;
    }
    return png;
}

// A JPEG whose start-of-frame claims a huge size.
std::string jpeg_claiming_huge(std::string jpeg) {
    // Looks for a frame marker byte by byte instead of walking the segments. From the 0xFF at i,
    // the marker is at i + 1, the segment length at i + 2, the precision at i + 4, the height at i
    // + 5 and the width at i + 7, so the loop bound keeps i + 8 inside the string.
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        auto m = static_cast<unsigned char>(jpeg[i + 1]);
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (m == 0xC0 || m == 0xC1 || m == 0xC2)) {
            // 65000 × 65000: within what the format and its decoder accept, far beyond the pixel limit.
            jpeg[i + 5] = jpeg[i + 7] = static_cast<char>(0xFD);
            // High byte 0xFD and low byte 0xE8 give 253 * 256 + 232 = 65000 for both height and
            // width.
            jpeg[i + 6] = jpeg[i + 8] = static_cast<char>(0xE8);
            return jpeg;
        }
    }
    throw std::runtime_error("no start of frame");
}

// A GIF whose logical screen is 8×8 while its frame stays as encoded.
std::string gif_frame_larger_than_screen(std::string gif) {
    // The screen width and height follow the 6-byte signature, as two little-endian 16-bit
    // numbers.
    put_le16(gif, 6, 8);
    put_le16(gif, 8, 8);
    return gif;
}

// One entry for zip_bytes. With symlink set, the data is the link's target path rather than file
// content.
struct Member {
    std::string name;
    std::string data;
    bool symlink = false;
};

// Writes the archive to the scratch path, reads it back and deletes it, so one path can serve many
// calls in turn. Any leftover file there is truncated first.
std::string zip_bytes(const std::vector<Member>& members, const std::string& scratch) {
    int error = 0;
    zip_t* za = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (za == nullptr) {
        throw std::runtime_error("zip_open failed");
    }
    for (const Member& m : members) {
        // The final 0 tells libzip not to take over the buffer. It reads the data only at
        // zip_close, so the members must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
        zip_int64_t index = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // libzip owns the source once zip_file_add succeeds; after a failure it is still ours
            // to free. The error text belongs to the archive, so it is copied before the archive
            // is discarded.
            zip_source_free(src);
            std::string why = zip_strerror(za);
            zip_discard(za);
            throw std::runtime_error("zip_file_add " + m.name + ": " + why);
        }
        if (m.symlink) {
            // For entries marked as made on Unix, the upper 16 bits of the external attributes
            // hold the file mode, which is where the link type goes.
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
        }
    }
    if (zip_close(za) != 0) {
        // A failed zip_close leaves the archive handle open, so it still has to be released.
        zip_discard(za);
        throw std::runtime_error("zip_close failed");
    }
    std::string bytes = read_bytes(scratch);
    fs::remove(fs_path(scratch));
    return bytes;
}

// Applies `patch(bytes, local_header_offset, central_header_offset)` to the member named `name`.
template <typename Patch> std::string patch_member(std::string zip, std::string_view name, Patch patch) {
    for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos;
         at = zip.find("PK\x01\x02", at + 4)) {
        const std::uint32_t name_len = le_at(zip, at + 28, 2);
        if (std::string_view(zip).substr(at + 46, name_len) == name) {
            patch(zip, static_cast<std::size_t>(le_at(zip, at + 42, 4)), at);
            return zip;
        }
    }
    throw std::runtime_error("member not found");
}

// Writes first and records second, so a failed write that throws leaves no entry for a file that
// was not produced.
void add(std::vector<CorpusFile>& list, const fs::path& path, std::string_view bytes, Expect expect,
         std::string shows) {
    write_bytes(utf8_path(path), bytes);
    list.push_back({utf8_path(path), expect, std::move(shows)});
}

} // namespace

// Makes a tiny PNG with correct chunk lengths and CRCs whose header states any size asked for. The
// pixel data does not grow with it, so a claim of 100000x100000 costs only a few dozen bytes on
// disk.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
    // The three bytes after the colour type stay zero: the standard compression and filter
    // methods, and no interlacing.
    std::string ihdr(13, '\0');
    put_be32(ihdr, 0, width);
    put_be32(ihdr, 4, height);
    ihdr[8] = 8; // bit depth
    ihdr[9] = 2; // RGB
    // One row's worth of data: a filter byte and 16 RGB pixels, 49 bytes in all, whatever the
    // header says.
    std::string raw(1 + 3 * 16, '\0');
    // compress needs room for the worst case and then reports the real size through packed_size,
    // to which the string is cut down below.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
             reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
    packed.resize(packed_size);
    return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", packed) +
           png_chunk("IEND", "");
}

// Creates the images and livp folders under dir and fills them. Scratch files and the secret text
// lie directly in dir, so they do not mix with the cases.
DamagedCorpus make_damaged_corpus(const std::string& dir) {
    const fs::path root = fs_path(dir);
    const fs::path images = root / "images";
    const fs::path livp = root / "livp";
    fs::create_directories(images);
    fs::create_directories(livp);
    DamagedCorpus corpus;
    auto& out = corpus.images;

    const vips::VImage rgb = noise(96, 64, 3);
    const vips::VImage rgba = noise(96, 64, 4);
    // Later cases use positions in this list: 0 is the JPEG, 1 the PNG and 3 the GIF. New formats
    // belong at the end, where the HEIC is added too.
    std::vector<std::pair<std::string, std::string>> good = {
        {"jpg", encode(rgb, ".jpg")}, {"png", encode(rgba, ".png")}, {"webp", encode(rgb, ".webp")},
        {"gif", encode(rgb, ".gif")}, {"tif", encode(rgb, ".tif")},
    };
    // Encoding the HEIC comes first, so without an encoder the whole group is skipped at once. A
    // throw further down keeps the entries already added.
    try {
        good.emplace_back("heic", encode(rgb, ".heic[compression=hevc]"));
        // The layouts phones write since iOS 18 (read through mending where the HEIF library is older), and
        // containers whose references or data lie.
        const CodedPicture left = encode_picture(tile_picture(200, 30, 20));
        const CodedPicture right = encode_picture(tile_picture(20, 60, 220));
        add(out, images / "ios18-hdr-layout.heic", phone_photo(Shape::ExifToPrimaryAndTmap, left, right),
            Expect::Succeed, "iOS 18 HDR layout (Exif of primary and tone-map item)");
        add(out, images / "ios18-depth-to-tmap.heic", phone_photo(Shape::DepthToTmapOnly, left, right),
            Expect::Succeed, "iOS 18 portrait layout (depth of the tone-map item)");
        add(out, images / "references-to-nothing.heic", phone_photo(Shape::MissingTargets, left, right),
            Expect::Fail, "HEIF references to items that do not exist");
        std::string lying = phone_photo(Shape::Plain, left, right);
        // The grid's item data claims more bytes than its box holds: the location table lies.
        const std::size_t iloc = lying.find("iloc");
        // If the table is not found or lies too near the end, the bytes stay as they were;
        // Expect::Either allows for that as well.
        if (iloc != std::string::npos && iloc + 40 < lying.size()) {
            lying[iloc + 35] = '\x7F';
        }
        add(out, images / "heif-location-lies.heic", lying, Expect::Either,
            "HEIF location table pointing away");
    } catch (const std::exception&) {
        // libvips collects error text in a shared buffer; left there, it would turn up in the
        // message of a later, unrelated failure.
        vips_error_clear(); // no HEIC writer here: the HEIC cases are left out
    }
    for (const auto& [ext, bytes] : good) {
        add(out, images / ("good." + ext), bytes, Expect::Succeed, "good " + ext);
        // Cut inside the header, in the middle of the picture data, and just before the end.
        add(out, images / ("truncated-head." + ext), bytes.substr(0, 24), Expect::Fail, "header only " + ext);
        add(out, images / ("truncated-half." + ext), bytes.substr(0, bytes.size() / 2), Expect::Fail,
            "half " + ext);
        // A PNG missing half its end chunk's checksum, a GIF cut inside its trailer and a TIFF whose last
        // bytes lie outside its strips and directory still hold every pixel: a decoder may take them.
        add(out, images / ("truncated-end." + ext), bytes.substr(0, bytes.size() - 2),
            ext == "gif" || ext == "tif" || ext == "png" ? Expect::Either : Expect::Fail,
            "last bytes cut " + ext);
    }
    add(out, images / "good.svg",
        "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='30'><rect width='40' height='30' "
        "fill='#c33'/></svg>",
        Expect::Succeed, "good svg");
    // This list is wider than the formats encoded above, since an empty file needs no encoder.
    for (std::string_view ext : {"jpg", "jpeg", "jfif", "png", "webp", "tif", "tiff", "bmp", "gif", "ico",
                                 "avif", "heic", "heif", "svg", "svgz"}) {
        add(out, images / ("empty." + std::string(ext)), "", Expect::Fail, "zero bytes ." + std::string(ext));
    }
    add(out, images / "huge-header.png", png_claiming(100000, 100000), Expect::Fail,
        "PNG claiming 100000x100000");
    // Only the size fields change; the compressed data still describes 96x64 pixels.
    add(out, images / "huge-sof.jpg", jpeg_claiming_huge(good[0].second), Expect::Fail,
        "JPEG claiming 65000x65000");
    // The decoder checks the header's checksum even when it forgives truncation.
    add(out, images / "bad-crc.png", png_with_bad_crcs(good[1].second), Expect::Fail, "PNG with wrong CRCs");
    // The frame inside keeps its 96x64 pixels against the 8x8 screen.
    add(out, images / "gif-frame-larger.gif", gif_frame_larger_than_screen(good[3].second), Expect::Either,
        "GIF frame larger than its screen (decoders clip or grow the screen)");

    // Hostile SVG.
    write_bytes(utf8_path(root / "secret.txt"), "top secret\n");
    std::string laughs = "<?xml version='1.0'?>\n<!DOCTYPE svg [\n<!ENTITY l0 'lol'>\n";
    // Each entity repeats the previous one ten times. l1 is ten "lol", l2 a hundred, and l10 is
    // 10^10 of them, about 30 GB of text from a file of around a kilobyte.
    for (int i = 1; i <= 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k) {
            laughs += "&l" + std::to_string(i - 1) + ";";
        }
        laughs += "'>\n";
    }
    laughs +=
        "]>\n<svg xmlns='http://www.w3.org/2000/svg' width='40' height='30'><text y='20'>&l10;</text></svg>";
    add(out, images / "billion-laughs.svg", laughs, Expect::Fail, "entity expansion bomb");
    add(out, images / "external-entity.svg",
        "<?xml version='1.0'?>\n<!DOCTYPE svg [<!ENTITY secret SYSTEM 'file://" +
            utf8_path(root / "secret.txt") +
            "'>]>\n<svg xmlns='http://www.w3.org/2000/svg' width='40' height='30'><text "
            "y='20'>&secret;</text>"
            "<rect width='10' height='10'/></svg>",
        Expect::Either, "external entity naming a local file (rendered without it)");
    {
        std::string d = "M0 0";
        d.reserve(50u << 20);
        // Appends line segments until the path data reaches 50 MiB. The two remainders make the
        // points wander within 0 to 96 and 0 to 88: i = 1 gives "L1 7", and i = 13 gives "L13 2"
        // because 91 % 89 is 2. The arithmetic is unsigned, so it could wrap without undefined
        // behaviour.
        for (unsigned i = 0; d.size() < (50u << 20); ++i) {
            d += " L" + std::to_string(i % 97) + " " + std::to_string((i * 7) % 89);
        }
        add(out, images / "long-path.svg",
            "<svg xmlns='http://www.w3.org/2000/svg' width='100' height='100'><path d='" + d + "'/></svg>",
            Expect::Either, "50 MB path");
    }
    {
        std::string nested = "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='30'>";
        // Every group is closed again below, so the document is well-formed and only its depth is
        // unusual.
        for (int i = 0; i < 100000; ++i) {
            nested += "<g>";
        }
        nested += "<rect width='10' height='10'/>";
        for (int i = 0; i < 100000; ++i) {
            nested += "</g>";
        }
        add(out, images / "nested-groups.svg", nested + "</svg>", Expect::Fail, "100000 nested groups");
    }
    // Drawings that only ImageMagick draws: an SVGZ made of two gzip members, and an attribute whose
    // namespace prefix is never declared (the in-process parser and rsvg-convert refuse it).
    add(out, images / "two-members.svgz", read_bytes(data_file("two-members.svgz")), Expect::Succeed,
        "SVGZ of two gzip members");
    add(out, images / "undeclared-prefix.svg",
        "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='30'><rect width='40' height='30' "
        "fill='#3a6' inkscape:label='layer'/><rect x='10' y='10' width='20' height='10' fill='#fff'/></svg>",
        Expect::Succeed, "SVG with an undeclared namespace prefix");
    {
        // A 100 KB entity referenced 500 times inside a text: 50 MB of text from a 100 KB file.
        std::string refs;
        // All references sit side by side at a single level, so a limit on nesting depth alone
        // would not stop this one as it might the chained entities above.
        for (int i = 0; i < 500; ++i) {
            refs += "&a;";
        }
        add(out, images / "quadratic-entities.svg",
            "<?xml version='1.0'?>\n<!DOCTYPE svg [<!ENTITY a '" + std::string(100000, 'x') +
                "'>]>\n<svg xmlns='http://www.w3.org/2000/svg' width='40' height='30'><text y='20'>" + refs +
                "</text></svg>",
            Expect::Fail, "entity quadratic blow-up");
        // Inflates past the bound for one drawing: 70 members of 1 MB of spaces each.
        const std::string megabyte = chenglan::gzip_compress(std::string(std::size_t{1} << 20, ' '));
        std::string members = chenglan::gzip_compress("<svg xmlns='http://www.w3.org/2000/svg'>");
        for (int i = 0; i < 70; ++i) {
            members += megabyte;
        }
        add(out, images / "inflation-bomb.svgz", members + chenglan::gzip_compress("</svg>"), Expect::Fail,
            "SVGZ inflating to 70 MB");
    }
    add(out, images / "absurd-width.svg",
        "<svg xmlns='http://www.w3.org/2000/svg' width='1e9' height='30'><rect width='10' "
        "height='10'/></svg>",
        Expect::Fail, "SVG declaring a width of 1e9");
    add(out, images / "huge-canvas.svg",
        "<svg xmlns='http://www.w3.org/2000/svg' width='100000' height='100000'><rect width='10' "
        "height='10'/></svg>",
        Expect::Fail, "SVG canvas of 100000x100000");

    // Files of other formats under image names: no decoder but those of the input formats may take them,
    // and a drawing goes through the SVG path and its checks whatever its name.
    add(out, images / "pdf-named.jpg",
        "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< >>\n%%EOF\n", Expect::Fail,
        "a PDF named .jpg");
    // The same bytes as billion-laughs.svg; only the name differs.
    add(out, images / "entity-bomb-named.png", laughs, Expect::Fail, "an SVG entity bomb named .png");
    // FITS headers are made of 80-byte cards in blocks of 2880 bytes. Two 30-character cards
    // padded by 50 spaces plus "END" come to 163 bytes, and the last run of spaces fills the
    // block.
    add(out, images / "fits-named.png",
        "SIMPLE  =                    T" + std::string(50, ' ') + "BITPIX  =                    8" +
            std::string(50, ' ') + "END" + std::string(2880 - 163, ' '),
        Expect::Fail, "a FITS file named .png");
    {
        // libvips picks its native format from the .v suffix, so the image is saved under that
        // name, read back and stored again as .tif.
        const std::string native = utf8_path(root / "scratch.v");
        vips::VImage::black(8, 8).vipssave(native.c_str());
        add(out, images / "native-named.tif", read_bytes(native), Expect::Fail,
            "a libvips native image named .tif");
        fs::remove(native);
    }
    add(out, images / "matrix-named.png", "2 2\n1 2\n3 4\n", Expect::Fail, "a matrix text named .png");
    add(out, images / "csv-named.webp", "1,2,3\n4,5,6\n", Expect::Fail, "a CSV table named .webp");
    add(out, images / "postscript-named.gif", "%!PS-Adobe-3.0\n0 0 moveto showpage\n", Expect::Fail,
        "a PostScript file named .gif");
    add(out, images / "drawing-named.png",
        "<svg xmlns='http://www.w3.org/2000/svg' width='20' height='10'><rect width='20' height='10' "
        "fill='#c00'/></svg>",
        Expect::Succeed, "an SVG named .png");

    // Hostile LIVP archives.
    const std::string zip_scratch = utf8_path(root / "scratch.zip");
    const std::string& still = good[0].second;
    // Filler with just the names of two movie boxes in it, not a playable video.
    const std::string mov = "....moov....mdat" + std::string(4096, 'm');
    const std::string good_livp = zip_bytes({{"IMG_1.JPG", still}, {"IMG_1.MOV", mov}}, zip_scratch);
    auto& arc = corpus.archives;
    add(arc, livp / "good.livp", good_livp, Expect::Succeed, "good archive");
    add(arc, livp / "empty.livp", "", Expect::Fail, "zero bytes");
    add(arc, livp / "truncated.livp", good_livp.substr(0, good_livp.size() / 2), Expect::Fail,
        "half an archive");
    // The claimed size goes into both headers, at offset 22 in the local one and 24 in the central
    // one, so that they agree. 0xFFFFFFF0 is 4294967280, just below 0xFFFFFFFF, which ZIP reserves
    // to mean that the size is in a ZIP64 field.
    add(arc, livp / "claims-4gb.livp",
        patch_member(zip_bytes({{"IMG_1.JPG", still}, {"IMG_1.MOV", std::string(100000, 'z')}}, zip_scratch),
                     "IMG_1.MOV",
                     [](std::string& z, std::size_t local, std::size_t central) {
                         put_le32(z, local + 22, 0xFFFFFFF0u);
                         put_le32(z, central + 24, 0xFFFFFFF0u);
                     }),
        Expect::Fail, "member claiming 4 GB");
    // Bit 0 of the flags marks a member as encrypted. It is set in both headers and the other flag
    // bits are kept; the data itself stays unencrypted.
    add(arc, livp / "encrypted.livp",
        patch_member(good_livp, "IMG_1.JPG",
                     [](std::string& z, std::size_t local, std::size_t central) {
                         put_le16(z, local + 6, static_cast<std::uint16_t>(le_at(z, local + 6, 2) | 1));
                         put_le16(z, central + 8, static_cast<std::uint16_t>(le_at(z, central + 8, 2) | 1));
                     }),
        Expect::Fail, "encrypted member");
    add(arc, livp / "symlink.livp",
        zip_bytes({{"IMG_1.JPG", still}, {"IMG_1.MOV", "/etc/passwd", true}}, zip_scratch), Expect::Succeed,
        "symbolic-link member (becomes a plain file)");
    // zip_file_add takes a C string and would stop at a NUL, so the archive is built with an X in
    // that place and patched afterwards. Names start at offset 30 in the local header and 46 in
    // the central one, and index 9 is the X right after "IMG_1.MOV". The stored name length still
    // covers the whole name, while code reading it as a C string sees only "IMG_1.MOV".
    add(arc, livp / "nul-name.livp",
        patch_member(zip_bytes({{"IMG_1.JPG", still}, {"IMG_1.MOVX/../../../x.mov", mov}}, zip_scratch),
                     "IMG_1.MOVX/../../../x.mov",
                     [](std::string& z, std::size_t local, std::size_t central) {
                         z[local + 30 + 9] = '\0';
                         z[central + 46 + 9] = '\0';
                     }),
        Expect::Either, "member name with a NUL byte (refused or cut at the NUL)");
    add(arc, livp / "drive-letter.livp",
        zip_bytes({{"IMG_1.JPG", still}, {"C:/Windows/IMG_1.MOV", mov}, {"D:\\x.mov", mov}}, zip_scratch),
        Expect::Either, "member names with drive letters (plain names on POSIX, refused on Windows)");
    // A usable still stands beside one relative and one absolute path leading out of the folder,
    // so the archive can succeed without either of them.
    add(arc, livp / "climbing.livp",
        zip_bytes({{"IMG_1.JPG", still}, {"../../escaped.mov", mov}, {"/tmp/absolute.mov", mov}},
                  zip_scratch),
        Expect::Succeed, "members climbing out (skipped)");
    // The archive itself is well-formed; the refusal has to come from the size stated in the
    // still's header.
    add(arc, livp / "huge-still.livp",
        zip_bytes({{"IMG_1.PNG", png_claiming(100000, 100000)}, {"IMG_1.MOV", mov}}, zip_scratch),
        Expect::Fail, "still image claiming 100000x100000 (cover refused)");
    return corpus;
}

} // namespace chenglan::testing
