/*
 * Exercises the unpacking of live photo archives, from plain path and size arithmetic up to whole
 * runs on disk. Archives are written through libzip, with header fields patched afterwards where
 * damage is wanted, or byte by byte where names and flags must be exact. A fixture holds the
 * settings, stop flag and lock that its unpack calls share, and tests compare the MOV and Images
 * folders, leftover temporary folders and the result with what is expected. Planning runs on the
 * same archives and settings and must list what the later unpacking writes.
 */
#include "base/fs_utils.h"
#include "base/output_file.h"
#include "imaging/capabilities.h"
#include "livp/cover.h"
#include "livp/unpack.h"
#include "livp/unpack_plan.h"
#include "livp/zip_extract.h"
#include "support/test_support.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips8>
#include <zip.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

namespace chenglan {
namespace {

namespace fs = std::filesystem;
using testing::le;
using testing::ScratchDir;

// ---------------------------------------------------------------------------------------------------------
// Archives written with libzip, including the odd members a hostile archive may hold.

struct Member {
    // `Folder` ignores the data, `Symlink` stores it as the link's target, and `Encrypted` stores
    // it under a password that the unpacking is not given.
    enum Kind { File, Folder, Symlink, Encrypted };
    std::string name;
    std::string data;
    Kind kind = File;
};

// Returns void because gtest's fatal assertions need it. A failed one leaves only this helper, and
// the calling test goes on.
void write_zip(const std::string& path, const std::vector<Member>& members) {
    int err = 0;
    // Truncating lets a test write the same path twice, as the one with the second volume does.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr) << err;
    for (const Member& m : members) {
        const zip_flags_t flags = ZIP_FL_ENC_GUESS;
        if (m.kind == Member::Folder) {
            ASSERT_GE(zip_dir_add(za, m.name.c_str(), flags), 0) << zip_strerror(za);
            continue;
        }
        // The final 0 leaves the buffer with the caller. libzip reads it when the archive is
        // closed, so `members` must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
        zip_int64_t idx = zip_file_add(za, m.name.c_str(), src, flags);
        ASSERT_GE(idx, 0) << zip_strerror(za);
        auto i = static_cast<zip_uint64_t>(idx);
        if (m.kind == Member::Symlink) {
            // The Unix mode belongs in the upper 16 bits of the external attributes, and it counts
            // as a mode because the member is marked as made on Unix.
            ASSERT_EQ(zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX,
                                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16),
                      0);
        }
        if (m.kind == Member::Encrypted) {
            ASSERT_EQ(zip_file_set_encryption(za, i, ZIP_EM_AES_256, "secret"), 0) << zip_strerror(za);
        }
    }
    // The archive reaches the disk here; adding members before this only queues them.
    ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// Overwrites a little-endian field at `offset` of every local (PK\3\4) and central (PK\1\2) header.
void patch_headers(const std::string& path, int local_offset, int central_offset, std::uint32_t value,
                   int width) {
    std::string bytes = testing::read_bytes(path);
    auto patch = [&](std::size_t at) {
        // Lowest byte first: 0xDEADBEEF with a width of 4 becomes EF BE AD DE.
        for (int b = 0; b < width; ++b) {
            bytes[at + static_cast<std::size_t>(b)] = static_cast<char>((value >> (8 * b)) & 0xFF);
        }
    };
    // A plain scan for the signature bytes, not a walk of the directory. Member data holding the
    // same four bytes would be patched too, so callers need payloads without them.
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
        if (bytes.compare(i, 4, "PK\x03\x04") == 0) {
            patch(i + static_cast<std::size_t>(local_offset));
        } else if (bytes.compare(i, 4, "PK\x01\x02") == 0) {
            // For the fields patched here the central offset is two more than the local one,
            // because a central header starts with an additional two-byte version.
            patch(i + static_cast<std::size_t>(central_offset));
        }
    }
    testing::write_bytes(path, bytes);
}

// ---------------------------------------------------------------------------------------------------------
// Images made with libvips.

vips::VImage solid(int w, int h, std::vector<double> colour) {
    // Adding a vector to a one-band image gives one band for each entry, so three numbers make RGB
    // and four make RGBA. The sum is floating point, hence the cast back to bytes.
    vips::VImage img = (vips::VImage::black(w, h, vips::VImage::option()->set("bands", 1)) + colour)
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return img;
}

std::string encode(const vips::VImage& img, const char* suffix) {
    void* buf = nullptr;
    std::size_t len = 0;
    // The suffix picks the encoder, so the same image can become a JPEG, PNG or HEIC.
    img.write_to_buffer(suffix, &buf, &len);
    std::string out(static_cast<const char*>(buf), len);
    // libvips hands the buffer over to the caller, and it comes from GLib's allocator, so it is
    // released with `g_free` once copied.
    g_free(buf);
    return out;
}

std::string jpeg_of(int w, int h) {
    return encode(solid(w, h, {200, 120, 40}), ".jpg");
}

// One scratch directory with what an unpack call needs. The stop flag and the lock are members so
// that calls through one fixture share them, worker threads included. `out` is only named here and
// not created, which lets tests see that a stopped or planned run makes nothing.
struct Fixture {
    ScratchDir scratch;
    std::string out_dir;
    std::atomic<bool> stop{false};
    std::mutex lock;
    UnpackSettings settings;

    Fixture() {
        // In the constructor, so that a test declaring its fixture first has the core started
        // before it builds an image.
        testing::ensure_core_started();
        out_dir = paths::join(scratch.path(), "out");
        settings.out_dir = out_dir;
    }
    // Without a name the result serves as the folder itself, for listings and for `is_dir`.
    std::string mov(std::string_view name = {}) const {
        return paths::join(paths::join(out_dir, "MOV"), name);
    }
    std::string images(std::string_view name = {}) const {
        return paths::join(paths::join(out_dir, "Images"), name);
    }
    std::string archive(const std::string& file_name, const std::vector<Member>& members) const {
        // Archives lie under `in/`, apart from `out`, so listings of the output never meet them.
        std::string path = scratch.file("in/" + file_name);
        write_zip(path, members);
        return path;
    }
    // A failure leaves as an `ItemError`, while a stop comes back as a result marked skipped.
    ItemResult unpack(const std::string& archive_path) {
        return unpack_one_file(archive_path, settings, stop, lock);
    }
};

std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> out;
    // With an error code a missing folder gives an empty set instead of an exception, so an empty
    // answer does not prove that the folder exists.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs_path(folder), ec)) {
        out.insert(utf8_path(entry.path().filename()));
    }
    return out;
}

// Temporary folders of an archive's stem still present in the system's temporary folder.
std::vector<std::string> temp_folders_of(const std::string& stem) {
    std::vector<std::string> left;
    for (const std::string& name : names_in(g_get_tmp_dir())) {
        // The underscore after the stem matters: `livp_evil_12_` does not match `livp_evil_123_x`,
        // which belongs to another process.
        if (name.rfind("livp_" + stem + "_", 0) == 0) {
            left.push_back(name);
        }
    }
    return left;
}

// The system's temporary folder is shared by test processes running at once; the process id keeps
// their leftovers apart.
std::string unique_stem(std::string_view what) {
    return std::string(what) + "_" + std::to_string(getpid());
}

// Catches `ItemError` alone, so an exception of another type still fails the test. If nothing is
// thrown, the failure is recorded and an empty text returned, and the caller's checks go on.
std::string failure_of(Fixture& f, const std::string& archive_path) {
    try {
        f.unpack(archive_path);
    } catch (const ItemError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no error for " << archive_path;
    return {};
}

// ---------------------------------------------------------------------------------------------------------

TEST(MemberDestination, KeepsMembersInsideTheTarget) {
    struct Case {
        PathStyle style;
        const char* target;
        std::string name;
        std::optional<std::string> expected;
    };
    // The style is an argument and not a property of the build, so both rule sets run on one
    // system. `..\x.mov` is a plain file name under the first and a climb under the second.
    const PathStyle P = PathStyle::Posix;
    const PathStyle W = PathStyle::Windows;
    // A name is resolved first and must then lie strictly beneath the target: `a/../x.mov` goes
    // down and up again and is kept, `a/..` ends at the target itself and is refused. Absolute
    // names are refused even when they point inside, and so is a relative target. The row with a
    // NUL passes its length, 14, so that the bytes behind the NUL take part.
    const std::vector<Case> cases = {
        {P, "/t/out", "x.mov", "/t/out/x.mov"},
        {P, "/t/out", "a/b/x.jpg", "/t/out/a/b/x.jpg"},
        {P, "/t/out", "./a//x.jpg", "/t/out/a/x.jpg"},
        {P, "/t/out", "a/../x.mov", "/t/out/x.mov"},
        {P, "/t/out", "../out/x.mov", "/t/out/x.mov"},
        {P, "/t/out", "dir/", "/t/out/dir"},
        {P, "/t/out", "C:\\x.mov", "/t/out/C:\\x.mov"}, // plain names on POSIX
        {P, "/t/out", "..\\x.mov", "/t/out/..\\x.mov"},
        {P, "/t/out", "../x.mov", std::nullopt},
        {P, "/t/out", "a/../../x.mov", std::nullopt},
        {P, "/t/out", "../outside/x.mov", std::nullopt}, // shares the text "/t/out", not the folder
        {P, "/t/out", "/etc/passwd", std::nullopt},
        {P, "/t/out", "/t/out/x.mov", std::nullopt},
        {P, "/t/out", "", std::nullopt},
        {P, "/t/out", ".", std::nullopt},
        {P, "/t/out", "a/..", std::nullopt},
        {P, "/t/out", std::string("x.mov\0/../../y", 14), std::nullopt},
        {P, "relative", "x.mov", std::nullopt},
        {W, "C:\\t\\out", "x.mov", "C:\\t\\out\\x.mov"},
        {W, "C:\\t\\out", "a/b.jpg", "C:\\t\\out\\a\\b.jpg"},
        {W, "C:\\t\\out", "..\\OUT\\x.mov", "C:\\t\\OUT\\x.mov"}, // same folder without regard to case
        {W, "C:\\t\\out", "..\\x.mov", std::nullopt},
        {W, "C:\\t\\out", "a\\..\\..\\x.mov", std::nullopt},
        {W, "C:\\t\\out", "../outside/x.mov", std::nullopt},
        {W, "C:\\t\\out", "C:\\x.mov", std::nullopt},
        {W, "C:\\t\\out", "C:x.mov", std::nullopt},
        {W, "C:\\t\\out", "D:x.mov", std::nullopt},
        {W, "C:\\t\\out", "D:\\t\\out\\x.mov", std::nullopt},
        {W, "C:\\t\\out", "\\x.mov", std::nullopt},
        {W, "C:\\t\\out", "/x.mov", std::nullopt},
        {W, "C:\\t\\out", "\\\\server\\share\\x.mov", std::nullopt},
        {W, "C:\\", "..\\C:\\Windows\\x", std::nullopt}, // a drive reached by climbing past the root
        {W, "C:\\t\\out", "a\\C:\\x.mov", std::nullopt},
        {W, "C:\\t\\out", "x.mov:stream", std::nullopt}, // an alternate data stream
    };
    for (const Case& c : cases) {
        EXPECT_EQ(member_destination(c.target, c.name, c.style), c.expected)
            << (c.style == W ? "windows " : "posix ") << c.target << " + " << c.name;
    }
}

TEST(CoverSize, ScalesTheLongerSideWithHalvesToEven) {
    struct Case {
        int w, h;
        long long longer;
        int ew, eh;
    };
    // The scale is the bound over the longer side: 3024 × 1000 / 4032 = 750. Zero means no bound,
    // and a bound at or above the longer side changes nothing, so pictures are not enlarged.
    // Halves go to the even number: 100 × 20 / 800 = 2.5 gives 2, where rounding up would give 3.
    for (const Case& c : std::vector<Case>{{4032, 3024, 1000, 1000, 750},
                                           {4032, 3024, 0, 4032, 3024},
                                           {4032, 3024, 5000, 4032, 3024},
                                           {4032, 3024, 4032, 4032, 3024},
                                           {3024, 4032, 1000, 750, 1000},
                                           {800, 100, 20, 20, 2}, // 2.5 → 2
                                           {1000, 500, 3, 3, 2},  // 1.5 → 2
                                           {1000, 700, 10, 10, 7},
                                           {700, 1000, 2, 1, 2},        // 1.4 → 1
                                           {100000, 1, 100, 100, 1}}) { // 0.001 → raised to 1
        EXPECT_EQ(cover_size(c.w, c.h, c.longer), std::make_pair(c.ew, c.eh))
            << c.w << "x" << c.h << " at " << c.longer;
    }
}

TEST(UnpackOneFile, SortsClipsAndImagesAndMakesTheCover) {
    Fixture f;
    std::string still = jpeg_of(64, 48);
    // One member for each fate: a clip, an image, a file of no interest and a folder entry.
    std::string archive = f.archive("trip.livp", {{"clip.mov", "moov-bytes"},
                                                  {"still.jpg", still},
                                                  {"notes.txt", "discarded"},
                                                  {"extra/", "", Member::Folder}});
    ItemResult r = f.unpack(archive);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.skipped);
    EXPECT_EQ(r.in_file, archive);
    // An archive gives several files, so the path for a single output stays empty; the files are
    // listed in `written`.
    EXPECT_TRUE(r.out_path.empty());
    EXPECT_FALSE(r.error.has_value());

    EXPECT_EQ(names_in(f.out_dir), (std::set<std::string>{"MOV", "Images"}));
    EXPECT_EQ(names_in(f.mov()), (std::set<std::string>{"clip.mov"}));
    EXPECT_EQ(names_in(f.images()), (std::set<std::string>{"still.jpg", "trip_cover.jpg"}));
    EXPECT_EQ(testing::read_bytes(f.mov("clip.mov")), "moov-bytes");
    EXPECT_EQ(testing::read_bytes(f.images("still.jpg")), still) << "images keep their own bytes";

    // A second run into the same folder takes the next free names.
    ASSERT_TRUE(f.unpack(archive).ok);
    EXPECT_EQ(names_in(f.mov()), (std::set<std::string>{"clip.mov", "clip (1).mov"}));
    EXPECT_EQ(names_in(f.images()),
              (std::set<std::string>{"still.jpg", "still (1).jpg", "trip_cover.jpg", "trip_cover (1).jpg"}));
}

TEST(UnpackOneFile, CoverIsAProgressiveJpegWithoutMetadata) {
    Fixture f;
    f.settings.jpeg_quality = 80;
    // The copy gives an image whose metadata may be changed; libvips images can be shared, so they
    // are not altered in place.
    vips::VImage src = solid(120, 90, {10, 200, 30}).copy();
    // Orientation 1 is upright and turns nothing, yet it makes the encoder write an EXIF block,
    // which the cover then has to lose.
    src.set("orientation", 1);
    std::string still = encode(src, ".jpg");
    ASSERT_NE(vips::VImage::new_from_buffer(still, "").get_typeof("exif-data"), 0u)
        << "the still carries EXIF";
    std::string archive = f.archive("meta.livp", {{"still.jpg", still}});
    ASSERT_TRUE(f.unpack(archive).ok);

    vips::VImage cover = vips::VImage::new_from_file(f.images("meta_cover.jpg").c_str());
    EXPECT_EQ(cover.width(), 120);
    EXPECT_EQ(cover.height(), 90);
    EXPECT_EQ(cover.bands(), 3);
    EXPECT_EQ(cover.get_typeof("exif-data"), 0u);
    EXPECT_EQ(cover.get_typeof("icc-profile-data"), 0u);
    EXPECT_EQ(cover.get_typeof("xmp-data"), 0u);
    // libvips reports a progressive JPEG under this name.
    EXPECT_EQ(cover.get_int("interlaced"), 1);
    // The mean over all three bands is 240 / 3 = 80; the tolerance covers two lossy encodings, the
    // still's and the cover's.
    EXPECT_NEAR(cover.avg(), (10 + 200 + 30) / 3.0, 2.0);
    EXPECT_EQ(names_in(f.images()), (std::set<std::string>{"still.jpg", "meta_cover.jpg"}))
        << "no temporary cover file is left";
}

TEST(UnpackOneFile, CoverSizesThroughTheImageLibrary) {
    struct Case {
        int w, h;
        long long longer;
        int ew, eh;
    };
    // Some sizes of the arithmetic test again, now read from the finished file, to show that
    // resizing lands on exactly those pixels.
    for (const Case& c : std::vector<Case>{{4032, 3024, 1000, 1000, 750},
                                           {4032, 3024, 0, 4032, 3024},
                                           {800, 100, 20, 20, 2},
                                           {1000, 500, 3, 3, 2}}) {
        // A new fixture for each case: in a shared folder the second cover would be numbered, and
        // the fixed name below would still open the first.
        Fixture f;
        f.settings.cover_longer = c.longer;
        ASSERT_TRUE(f.unpack(f.archive("size.livp", {{"s.jpg", jpeg_of(c.w, c.h)}})).ok);
        vips::VImage cover = vips::VImage::new_from_file(f.images("size_cover.jpg").c_str());
        EXPECT_EQ(cover.width(), c.ew) << c.w << "x" << c.h << " at " << c.longer;
        EXPECT_EQ(cover.height(), c.eh) << c.w << "x" << c.h << " at " << c.longer;
    }
}

TEST(UnpackOneFile, CoverStandsUprightFromOrientationSix) {
    Fixture f;
    f.settings.cover_longer = 200;
    // Stored 400 × 300 on its side: left half red, right half blue. Orientation 6 turns it clockwise,
    // so the upright picture is 300 × 400, red on top.
    vips::VImage stored =
        solid(200, 300, {255, 0, 0}).join(solid(200, 300, {0, 0, 255}), VIPS_DIRECTION_HORIZONTAL);
    stored = stored.copy();
    stored.set("orientation", 6);
    ASSERT_TRUE(f.unpack(f.archive("side.livp", {{"IMG_0001.JPG", encode(stored, ".jpg")}})).ok);

    vips::VImage cover = vips::VImage::new_from_file(f.images("side_cover.jpg").c_str());
    // The bound applies to the upright picture: 300 × 400 at 200 gives 150 × 200. Scaling without
    // the turn would give 200 × 150.
    EXPECT_EQ(cover.width(), 150);
    EXPECT_EQ(cover.height(), 200);
    // The pixels are already turned, so a tag left behind would make viewers turn them again.
    EXPECT_EQ(cover.get_typeof("orientation"), 0u);
    // Both points lie 20 rows from an end, far from the colour border at row 100, where JPEG may
    // mix red and blue.
    std::vector<double> top = cover.getpoint(75, 20);
    std::vector<double> bottom = cover.getpoint(75, 180);
    EXPECT_GT(top[0], 200);
    EXPECT_LT(top[2], 60);
    EXPECT_LT(bottom[0], 60);
    EXPECT_GT(bottom[2], 200);
}

TEST(UnpackOneFile, TransparentPngCoverLiesOnWhite) {
    Fixture f;
    f.settings.cover_longer = 10;
    // Dropping the alpha band instead of blending it would leave a red cover.
    vips::VImage rgba = solid(40, 20, {255, 0, 0, 0}); // red, fully transparent
    ASSERT_TRUE(f.unpack(f.archive("clear.livp", {{"still.png", encode(rgba, ".png")}})).ok);
    vips::VImage cover = vips::VImage::new_from_file(f.images("clear_cover.jpg").c_str());
    EXPECT_EQ(cover.width(), 10);
    EXPECT_EQ(cover.height(), 5);
    EXPECT_EQ(cover.bands(), 3);
    // The minimum runs over all bands, so one dark sample fails the check; 250 and not 255 leaves
    // room for JPEG loss.
    EXPECT_GT(cover.min(), 250) << "every pixel white";
    EXPECT_EQ(vips::VImage::new_from_file(f.images("still.png").c_str()).bands(), 4)
        << "the still is untouched";
}

TEST(UnpackOneFile, CoverOfAWideGamutStillLooksAsTheStillDoes) {
    // Phones tag their stills with Display P3; the cover carries no profile, so its pixels are sRGB's.
    Fixture f;
    VipsBlob* blob = nullptr;
    ASSERT_EQ(vips_profile_load("p3", &blob, nullptr), 0);
    vips::VImage still = solid(16, 16, {40, 200, 60}).copy();
    std::size_t size = 0;
    const void* profile = vips_blob_get(blob, &size);
    // Only the tag is added and the numbers stay as they are, so 40, 200, 60 now mean a P3 colour.
    vips_image_set_blob_copy(still.get_image(), VIPS_META_ICC_NAME, profile, size);
    // The bytes were copied into the image just before, so this reference can go; keeping it would
    // leak the blob.
    vips_area_unref(VIPS_AREA(blob));
    // The expected colour comes from converting the still by its own embedded profile. Comparing
    // with the raw numbers would accept a cover that merely dropped the profile.
    const std::vector<double> seen =
        still
            .icc_transform(
                "srgb", vips::VImage::option()->set("embedded", true)->set("intent", VIPS_INTENT_PERCEPTUAL))
            .getpoint(8, 8);
    // PNG is lossless, so the only loss within the tolerance below is that of the cover's own
    // encoding.
    ASSERT_TRUE(f.unpack(f.archive("p3.livp", {{"still.png", encode(still, ".png")}})).ok);
    vips::VImage cover = vips::VImage::new_from_file(f.images("p3_cover.jpg").c_str());
    EXPECT_EQ(cover.get_typeof(VIPS_META_ICC_NAME), 0u);
    const std::vector<double> got = cover.getpoint(8, 8);
    for (int band = 0; band < 3; ++band) {
        EXPECT_NEAR(got[band], seen[band], 3) << "band " << band;
    }
}

TEST(UnpackOneFile, HeicStillGivesACover) {
    Fixture f;
    // The codec depends on the installed libvips, so its absence skips the test instead of failing
    // it.
    if (!capability_flags().HEIF_ENABLED) {
        GTEST_SKIP() << "no HEIF codec";
    }
    vips::VImage still = solid(64, 48, {30, 90, 220});
    std::string heic = encode(still, ".heic");
    ASSERT_TRUE(f.unpack(f.archive("live.livp", {{"IMG_1.HEIC", heic}, {"IMG_1.MOV", "clip"}})).ok);
    EXPECT_EQ(names_in(f.images()), (std::set<std::string>{"IMG_1.HEIC", "live_cover.jpg"}));
    EXPECT_EQ(names_in(f.mov()), (std::set<std::string>{"IMG_1.MOV"}));
    vips::VImage cover = vips::VImage::new_from_file(f.images("live_cover.jpg").c_str());
    EXPECT_EQ(cover.width(), 64);
    EXPECT_EQ(cover.height(), 48);
    // Band 2 is blue, 220 in the still. The wide tolerance covers a HEIC and then a JPEG encoding.
    EXPECT_NEAR(cover.extract_band(2).avg(), 220, 12);
}

// A dry run's names: those the unpacking then gives, numbered after the names already taken on disk and by
// the archives planned before; only the archive's directory is read.
TEST(PlanUnpack, NamesWhatTheUnpackingThenWrites) {
    Fixture f;
    std::string still = jpeg_of(8, 6);
    std::string one = f.archive("one.livp", {{"clip.mov", "m"}, {"a/still.jpg", still}, {"notes.txt", "x"}});
    // Repeats both names in deeper folders, one in another case, and adds a climbing name and a
    // folder entry, neither of which may take up a number.
    std::string two = f.archive("two.livp", {{"x/y/clip.MOV", "m"},
                                             {"x/still.jpg", still},
                                             {"../escape.mov", "m"},
                                             {"x/y/", "", Member::Folder}});
    std::string none = f.archive("none.livp", {{"readme.txt", "x"}});
    // Occupies `still.jpg` on disk before anything is planned, so the first plan has to begin with
    // `still (1).jpg`.
    testing::write_bytes(f.images("still.jpg"), "an earlier run's");
    std::string broken = f.scratch.file("in/broken.livp");
    testing::write_bytes(broken, "no archive");

    // Carries the promised names from plan to plan. Nothing is written yet, so without it the
    // second archive would be promised `still (1).jpg` again.
    std::unordered_set<std::string> taken;
    std::vector<std::string> planned_one = plan_unpack(one, f.settings, taken);
    std::vector<std::string> planned_two = plan_unpack(two, f.settings, taken);
    // Without an image there is no cover either, so the plan is empty and not an error.
    EXPECT_EQ(plan_unpack(none, f.settings, taken), std::vector<std::string>{});
    EXPECT_TRUE(
        testing::message_of([&] { plan_unpack(broken, f.settings, taken); }).starts_with("解包失败："));
    EXPECT_EQ(planned_one, (std::vector<std::string>{f.mov("clip.mov"), f.images("still (1).jpg"),
                                                     f.images("one_cover.jpg")}));
    // `clip.MOV` gets no number beside `clip.mov`, as names are compared with their case. The
    // still in `x` precedes the clip in `x/y` although the archive lists the clip first, so the
    // order follows the folders.
    EXPECT_EQ(planned_two, (std::vector<std::string>{f.images("still (2).jpg"), f.mov("clip.MOV"),
                                                     f.images("two_cover.jpg")}));
    EXPECT_EQ(names_in(f.out_dir), (std::set<std::string>{"Images"})) << "planning made something";

    // Unpacked in the order planned, since the numbers depend on it: `two` going first would take
    // `still (1).jpg`.
    ItemResult r1 = f.unpack(one);
    ItemResult r2 = f.unpack(two);
    ASSERT_TRUE(r1.ok && r2.ok);
    EXPECT_EQ(r1.written, planned_one);
    EXPECT_EQ(r2.written, planned_two);
    f.settings.export_cover_jpg = false;
    std::unordered_set<std::string> fresh;
    // Two files remain without the cover. Only the count is compared, because the names are now
    // numbered after the files just written.
    EXPECT_EQ(plan_unpack(one, f.settings, fresh).size(), 2u);
}

TEST(UnpackOneFile, ExtensionsAnyCaseAndFolderContentsFlattened) {
    Fixture f;
    // The images here are single letters and cannot be decoded, so making a cover would fail the
    // item.
    f.settings.export_cover_jpg = false;
    // `g.mov.txt` shows that only the last extension counts, and `deep/er/h.jpg` lands directly in
    // Images.
    std::string archive = f.archive("caps.livp", {{"CLIP.MOV", "m"},
                                                  {"A.JPG", "a"},
                                                  {"b.Jpeg", "b"},
                                                  {"c.HEIF", "c"},
                                                  {"d.heic", "d"},
                                                  {"e.PNG", "e"},
                                                  {"f.gif", "discarded"},
                                                  {"g.mov.txt", "discarded"},
                                                  {"deep/er/h.jpg", "h"}});
    ASSERT_TRUE(f.unpack(archive).ok);
    EXPECT_EQ(names_in(f.mov()), (std::set<std::string>{"CLIP.MOV"}));
    EXPECT_EQ(names_in(f.images()),
              (std::set<std::string>{"A.JPG", "b.Jpeg", "c.HEIF", "d.heic", "e.PNG", "h.jpg"}));
}

TEST(UnpackOneFile, SameNameInTwoFoldersAndCoverFromTheFirstMoved) {
    Fixture f;
    // One still is wide and the other tall, so the width tells them apart whichever was renamed.
    std::string archive = f.archive("two.livp", {{"a/x.jpg", jpeg_of(40, 30)}, {"b/x.jpg", jpeg_of(30, 40)}});
    ASSERT_TRUE(f.unpack(archive).ok);
    EXPECT_EQ(names_in(f.images()), (std::set<std::string>{"x.jpg", "x (1).jpg", "two_cover.jpg"}));
    // Folders are walked in listing order, so either may come first; the first moved got the plain name.
    vips::VImage first = vips::VImage::new_from_file(f.images("x.jpg").c_str());
    vips::VImage cover = vips::VImage::new_from_file(f.images("two_cover.jpg").c_str());
    EXPECT_EQ(cover.width(), first.width());
    EXPECT_EQ(cover.height(), first.height());
    EXPECT_NE(vips::VImage::new_from_file(f.images("x (1).jpg").c_str()).width(), first.width());
}

TEST(UnpackOneFile, ParallelArchivesNeverShareAName) {
    Fixture f;
    f.settings.cover_longer = 16;
    const int count = 8;
    std::vector<std::string> archives;
    std::set<std::string> clips;
    for (int i = 0; i < count; ++i) {
        // Member names are the same in each archive but the clip's text is not, so the texts read
        // back show whether one clip replaced another.
        std::string clip = "clip of archive " + std::to_string(i);
        clips.insert(clip);
        archives.push_back(f.archive("a" + std::to_string(i) + ".livp",
                                     {{"clip.mov", clip}, {"still.jpg", jpeg_of(32, 24)}}));
    }
    std::vector<std::thread> workers;
    std::atomic<int> next{0};
    std::atomic<int> ok{0};
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&] {
            // Taking the index and advancing it is one atomic step, so no two workers get the same
            // archive; an index past the end only closes the loop.
            for (int i = next++; i < count; i = next++) {
                // The three workers go through one fixture, hence one lock and one output folder,
                // where their equal names compete.
                ok += f.unpack(archives[static_cast<std::size_t>(i)]).ok ? 1 : 0;
            }
        });
    }
    for (std::thread& t : workers) {
        t.join();
    }
    EXPECT_EQ(ok.load(), count);
    std::set<std::string> found;
    for (const std::string& name : names_in(f.mov())) {
        found.insert(testing::read_bytes(f.mov(name)));
    }
    EXPECT_EQ(found, clips) << "every clip arrived once";
    // Eight clips of one name take the plain name and the numbers 1 to 7.
    EXPECT_EQ(names_in(f.mov()).count("clip (7).mov"), 1u);
    // One still and one cover for each archive: the stills are numbered, while the covers already
    // differ by their archives' names.
    EXPECT_EQ(names_in(f.images()).size(), static_cast<std::size_t>(2 * count));
}

TEST(UnpackOneFile, UnsafeMembersAreSkippedAndTheRestUnpacks) {
    Fixture f;
    std::string tag = unique_stem("evil");
    // An absolute name that points into the scratch directory, so a file written there by mistake
    // is found and stays within the test's own folder.
    std::string outside_abs = paths::join(f.scratch.path(), tag + "_abs.mov");
    std::string archive = f.archive(tag + ".livp", {{"../" + tag + "_up.mov", "escape"},
                                                    {"a/../../" + tag + "_up2.mov", "escape"},
                                                    {outside_abs, "escape"},
                                                    {"ok.mov", "fine"},
                                                    {"link.mov", "/etc/passwd", Member::Symlink},
                                                    {"still.jpg", jpeg_of(20, 10)}});
    ASSERT_TRUE(f.unpack(archive).ok);
    EXPECT_EQ(names_in(f.mov()), (std::set<std::string>{"ok.mov", "link.mov"}));
    EXPECT_FALSE(exists_entry(outside_abs));
    for (const std::string& escaped : {tag + "_up.mov", tag + "_up2.mov"}) {
        // Unpacking works in a `livp_` folder of the system's temporary folder, so a name climbing
        // one level out of it would land here.
        EXPECT_FALSE(exists_entry(paths::join(g_get_tmp_dir(), escaped))) << escaped;
    }
    // A link member arrives as a plain file holding the link text, never as a link.
    std::error_code ec;
    // Looks at the entry itself; `status` would follow a link and report the type of its target.
    EXPECT_EQ(fs::symlink_status(fs_path(f.mov("link.mov")), ec).type(), fs::file_type::regular);
    EXPECT_EQ(testing::read_bytes(f.mov("link.mov")), "/etc/passwd");
    EXPECT_TRUE(temp_folders_of(tag).empty());
}

// A stored archive written byte by byte, so that each member's name bytes, UTF-8 flag and Info-ZIP Unicode
// path field are exactly as a test says.
struct RawMember {
    std::string name; // the stored bytes
    bool utf8_flag = false;
    std::string unicode_path; // the name an Info-ZIP Unicode path field (0x7075) gives, when not empty
    std::string data;
};

// The checksum ZIP uses, needed here for member data and also for the stored name, which the
// Unicode path field quotes.
std::uint32_t crc_of(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string stored_zip(const std::vector<RawMember>& members) {
    std::string local;
    std::string central;
    for (const RawMember& m : members) {
        // After ID and size come version 1, the checksum of the stored name and the UTF-8 name.
        // The size counts what follows it, hence 1 + 4 bytes plus the name. The checksum is that
        // of `m.name`, because a reader uses the field only while it fits the stored bytes.
        const std::string extra = m.unicode_path.empty()
                                      ? std::string()
                                      : le(0x7075, 2) +
                                            le(static_cast<std::uint32_t>(5 + m.unicode_path.size()), 2) +
                                            "\x01" + le(crc_of(m.name), 4) + m.unicode_path;
        // Version, flags, method (stored), DOS time and date (1980-01-01), CRC, sizes, name and extra size.
        const std::string fields = le(20, 2) + le(m.utf8_flag ? 0x0800 : 0, 2) + le(0, 2) + le(0, 2) +
                                   le(0x21, 2) + le(crc_of(m.data), 4) +
                                   le(static_cast<std::uint32_t>(m.data.size()), 4) +
                                   le(static_cast<std::uint32_t>(m.data.size()), 4) +
                                   le(static_cast<std::uint32_t>(m.name.size()), 2) +
                                   le(static_cast<std::uint32_t>(extra.size()), 2);
        // Taken before the append, since the central entry must point at the first byte of this
        // member's local header.
        const auto offset = static_cast<std::uint32_t>(local.size());
        local += "PK\x03\x04" + fields + m.name + extra + m.data;
        // Reuses the block of fields from the local header, so the two cannot disagree. The zeros
        // are comment length, disk number and attributes.
        central += "PK\x01\x02" + le(20, 2) + fields + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) +
                   le(offset, 4) + m.name + extra;
    }
    const auto count = static_cast<std::uint32_t>(members.size());
    // The closing record gives the entry count twice, for this disk and in total. The directory
    // follows the local part directly, so its offset equals that part's size.
    return local + central + "PK\x05\x06" + le(0, 2) + le(0, 2) + le(count, 2) + le(count, 2) +
           le(static_cast<std::uint32_t>(central.size()), 4) +
           le(static_cast<std::uint32_t>(local.size()), 4) + le(0, 2);
}

std::string gb18030_of(const std::string& text) {
    gsize written = 0;
    gchar* converted = g_convert(text.data(), static_cast<gssize>(text.size()), "GB18030", "UTF-8", nullptr,
                                 &written, nullptr);
    std::string out(converted, written);
    // `g_convert` allocates its result, so it is released once the bytes are copied.
    g_free(converted);
    return out;
}

// The still, the clip and the cover of one live photo share one name whatever system wrote the archive.
TEST(UnpackOneFile, MemberNamesAgreeWhateverTheirEncoding) {
    const std::string name = "实况照片_0005";
    struct Case {
        const char* what;
        std::string stored; // the name's bytes in the archive
        bool utf8_flag;
        std::string unicode_path;
        std::string expected;
    };
    // Without flag or field the encoding must be told from the bytes. In the fourth row 0x82
    // cannot begin a UTF-8 character, and the second 0x82 is followed by the extension's dot,
    // which no GB18030 character allows, so code page 437 remains.
    const std::vector<Case> cases = {
        {"UTF-8 with its flag", name, true, "", name},
        {"UTF-8 without the flag, as macOS writes", name, false, "", name},
        {"GB18030, as Chinese Windows writes", gb18030_of(name), false, "", name},
        {"code page 437 where neither reads: 0x82 is \"é\"", "\x82t\x82", false, "", "été"},
        {"an Info-ZIP Unicode path field over the stored bytes", "IMG_0005", false, name, name},
    };
    for (const Case& c : cases) {
        Fixture f;
        auto member = [&](const std::string& ext, std::string data) {
            // The field replaces the whole stored name, so it needs the extension too. An empty
            // path stays empty, and no field is written.
            return RawMember{c.stored + ext, c.utf8_flag, c.unicode_path.empty() ? "" : c.unicode_path + ext,
                             std::move(data)};
        };
        // Named as the members should read, so that the cover, which takes the archive's stem,
        // agrees with them.
        const std::string archive = f.scratch.file("in/" + c.expected + ".livp");
        // The `.HEIC` member holds JPEG bytes and must still give a cover, so this test needs no
        // HEIF codec.
        testing::write_bytes(archive, stored_zip({member(".HEIC", jpeg_of(16, 12)),
                                                  member(".MOV", "clip"),
                                                  // decoded, still a climb out of the folder: never extracted
                                                  {"../" + c.stored + ".MOV", c.utf8_flag, "", "escape"}}));
        // Planned while the output is still empty, as the unpacking below will find it; afterwards
        // the names would be numbered.
        std::unordered_set<std::string> taken;
        const std::vector<std::string> planned = plan_unpack(archive, f.settings, taken);
        const ItemResult r = f.unpack(archive);
        ASSERT_TRUE(r.ok) << c.what;
        EXPECT_EQ(names_in(f.images()),
                  (std::set<std::string>{c.expected + ".HEIC", c.expected + "_cover.jpg"}))
            << c.what;
        EXPECT_EQ(names_in(f.mov()), (std::set<std::string>{c.expected + ".MOV"})) << c.what << ": no escape";
        EXPECT_EQ(testing::read_bytes(f.mov(c.expected + ".MOV")), "clip") << c.what;
        EXPECT_EQ(r.written, planned) << c.what;
    }
}

TEST(UnpackOneFile, BrokenArchivesFailWithTheUnpackPrefix) {
    struct Case {
        const char* what;
        // Prepares the file at the given path; the row for a missing archive leaves nothing there.
        std::function<void(const std::string& path)> make;
        // Empty where no particular wording is asked for: an empty text is found in any message.
        const char* reason_part;
    };
    // The lambdas that use it hold it by reference, so it has to live as long as `cases`.
    std::vector<Member> plain = {{"ok.mov", "fine"}, {"still.jpg", "not decoded"}};
    std::vector<Case> cases = {
        {"not a zip", [](const std::string& p) { testing::write_bytes(p, "just some text, no archive"); },
         "不是 ZIP 压缩包"},
        {"missing", [](const std::string&) {}, ""},
        {"truncated",
         [&](const std::string& p) {
             write_zip(p, plain);
             std::string bytes = testing::read_bytes(p);
             // The closing record of a ZIP without a comment takes 22 bytes, so cutting 30 removes
             // it and 8 bytes of the central directory.
             testing::write_bytes(p, bytes.substr(0, bytes.size() - 30));
         },
         ""},
        {"crc mismatch",
         [&](const std::string& p) {
             write_zip(p, {{"ok.mov", "fine"}});
             // The checksum lies at 14 in the local and 16 in the central header. The data stay
             // intact, so the mismatch shows only after reading them.
             patch_headers(p, 14, 16, 0xDEADBEEF, 4);
         },
         "压缩包已损坏（校验和错误）"},
        {"unsupported method",
         [&](const std::string& p) {
             write_zip(p, {{"ok.mov", "fine"}});
             // The method field is two bytes wide; a width of 4 would also overwrite the time that
             // follows it.
             patch_headers(p, 8, 10, 6, 2); // implode
         },
         "不支持的压缩方法"},
        {"encrypted member",
         [&](const std::string& p) {
             // Unlike a name that climbs out, an encrypted member is not skipped: it fails the
             // whole item although the other member could be read.
             write_zip(p, {{"ok.mov", "fine"}, {"secret.jpg", "x", Member::Encrypted}});
         },
         "已加密"},
        // The declared size is checked, not only the CRC: a member longer or shorter than it claims.
        {"longer than declared",
         [&](const std::string& p) {
             write_zip(p, {{"ok.mov", std::string(5000, 'a')}});
             // The uncompressed size lies at 22 and 24. With 5000 bytes behind a claim of 100, the
             // excess shows as soon as output passes 100.
             patch_headers(p, 22, 24, 100, 4);
         },
         "超过其声明的大小"},
        {"shorter than declared",
         [&](const std::string& p) {
             write_zip(p, {{"ok.mov", std::string(5000, 'a')}});
             // The opposite case: the data end 1000 bytes before the claimed 6000.
             patch_headers(p, 22, 24, 6000, 4);
         },
         "声明不符"},
        {"claims more than the disk holds",
         [&](const std::string& p) {
             write_zip(p, {{"ok.mov", std::string(5000, 'a')}});
             // Just below 0xFFFFFFFF, which would refer the reader to a Zip64 field instead of
             // giving a size. Where the disk has room, the claim is still false and the item fails
             // all the same.
             patch_headers(p, 22, 24, 0xFFFFFFF0u, 4);
             // Zip64 extra fields are not written for so small a member, so 4 GiB is the largest claim;
             // it can only be refused for room where the volume has less.
         },
         ""},
    };
    for (const Case& c : cases) {
        Fixture f;
        std::string stem = unique_stem("broken");
        std::string path = f.scratch.file("in/" + stem + ".livp");
        c.make(path);
        std::string message = failure_of(f, path);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(message.rfind("解包失败：", 0), 0u) << c.what << ": " << message;
        EXPECT_GT(message.size(), std::string("解包失败：").size()) << c.what;
        EXPECT_NE(message.find(c.reason_part), std::string::npos) << c.what << ": " << message;
        // The output folders are there after each of these failures, even for a missing archive,
        // so they do not depend on its being readable.
        EXPECT_TRUE(is_dir(f.mov())) << c.what;
        EXPECT_TRUE(is_dir(f.images())) << c.what;
        EXPECT_TRUE(temp_folders_of(stem).empty()) << c.what;
    }
}

TEST(UnpackOneFile, UnreadableCoverFailsTheItemAfterTheMoves) {
    Fixture f;
    std::string stem = unique_stem("badcover");
    // The still has an image's name but no image's content. It is moved without being decoded, and
    // the failure comes only when the cover is made from it.
    std::string archive =
        f.archive(stem + ".livp", {{"clip.mov", "m"}, {"still.jpg", "not an image at all"}});
    std::string message;
    std::vector<std::string> left;
    try {
        f.unpack(archive);
    } catch (const ItemError& e) {
        message = e.what();
        // A failed item returns no result, so the exception itself has to carry the list of files
        // already written.
        left = e.written;
    }
    EXPECT_EQ(message.rfind("解包失败：", 0), 0u) << message;
    // The failure names what it left in the output folders.
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()),
              (std::set<std::string>{f.mov("clip.mov"), f.images("still.jpg")}));
    EXPECT_EQ(names_in(f.mov()), (std::set<std::string>{"clip.mov"}));
    EXPECT_EQ(names_in(f.images()), (std::set<std::string>{"still.jpg"})) << "no half-written cover";
    EXPECT_TRUE(temp_folders_of(stem).empty());
}

TEST(UnpackOneFile, StopBeforeTheStartCreatesNothing) {
    Fixture f;
    std::string stem = unique_stem("stopped");
    std::string archive = f.archive(stem + ".livp", {{"clip.mov", "m"}});
    // Raised before the call, so the run must end as skipped and not as an error, before the
    // output folders that a run otherwise makes.
    f.stop = true;
    ItemResult r = f.unpack(archive);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.skipped);
    EXPECT_EQ(r.in_file, archive);
    EXPECT_FALSE(exists_entry(f.out_dir));
    EXPECT_TRUE(temp_folders_of(stem).empty());
}

TEST(UnpackOneFile, ArchiveWithoutClipOrImageStillMakesTheFolders) {
    Fixture f;
    ASSERT_TRUE(f.unpack(f.archive("empty.livp", {{"readme.txt", "nothing to see"}})).ok);
    EXPECT_TRUE(names_in(f.mov()).empty());
    EXPECT_TRUE(names_in(f.images()).empty());
    // Asked separately, because the two checks above would also pass if the folders were missing.
    EXPECT_TRUE(is_dir(f.mov()));
    EXPECT_TRUE(is_dir(f.images()));
}

TEST(UnpackOneFile, OutputFolderThatCannotBeMadeFailsWithoutThePrefix) {
    Fixture f;
    // A regular file stands where `out` should be, so MOV and Images cannot be made. The fault
    // lies with the output and not the archive, hence no unpack prefix.
    testing::write_bytes(f.out_dir, "a file where the output folder should be");
    std::string stem = unique_stem("blocked");
    std::string message = failure_of(f, f.archive(stem + ".livp", {{"clip.mov", "m"}}));
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find("解包失败"), std::string::npos) << message;
    EXPECT_TRUE(temp_folders_of(stem).empty());
}

TEST(UnpackOneFile, ManyMembersOfOneNameAreBoundedAndNumberedInTurn) {
    Fixture f;
    // At the bound: every member lands, numbered in turn.
    std::vector<Member> members;
    // Each member has a folder of its own, since libzip refuses a second member of the same full
    // name; the names collide only when the folders are flattened.
    for (std::size_t i = 0; i < MAX_ARCHIVE_MEMBERS; ++i) {
        members.push_back({"d" + std::to_string(i) + "/clip.mov", std::to_string(i)});
    }
    ASSERT_TRUE(f.unpack(f.archive("many.livp", members)).ok);
    std::set<std::string> names = names_in(f.mov());
    EXPECT_EQ(names.size(), MAX_ARCHIVE_MEMBERS);
    EXPECT_TRUE(names.contains("clip.mov"));
    // One member keeps the plain name, so the highest number is one below the count.
    EXPECT_TRUE(names.contains("clip (" + std::to_string(MAX_ARCHIVE_MEMBERS - 1) + ").mov"));

    // Beyond it: refused before anything is extracted.
    members.push_back({"last/clip.mov", "x"});
    // The list now holds one member more than the bound, and the message must give both figures.
    std::string message = failure_of(f, f.archive("too-many.livp", members));
    EXPECT_EQ(message, "解包失败：压缩包内有 " + std::to_string(MAX_ARCHIVE_MEMBERS + 1) +
                           " 个条目，超过上限 " + std::to_string(MAX_ARCHIVE_MEMBERS) + " 个，不是实况照片");
    // Still the number of the first archive: the refused one added nothing.
    EXPECT_EQ(names_in(f.mov()).size(), MAX_ARCHIVE_MEMBERS);
}

TEST(UnpackOneFile, TheLongestLegalCoverNameWorks) {
    Fixture f;
    // "{stem}_cover.jpg" of 255 bytes, the limit of common file systems.
    const std::string stem(255 - std::string("_cover.jpg").size(), 's');
    const std::string archive =
        paths::join(paths::parent(f.archive("short.livp", {{"still.jpg", jpeg_of(8, 6)}})),
                    stem + ".livp"); // libzip itself needs room for a longer name
    fs::rename(fs_path(paths::join(paths::parent(archive), "short.livp")), fs_path(archive));
    ASSERT_TRUE(f.unpack(archive).ok);
    // The name is at the limit, so writing the cover through a temporary name longer than its own
    // would fail here.
    EXPECT_EQ(names_in(f.images()), (std::set<std::string>{"still.jpg", stem + "_cover.jpg"}));
    vips::VImage cover = vips::VImage::new_from_file(f.images(stem + "_cover.jpg").c_str());
    EXPECT_EQ(cover.width(), 8);
}

// /dev/shm when it lies on another volume than the system's temporary folder.
bool second_volume() {
    std::error_code ec;
    auto shm = fs::status(fs_path("/dev/shm"), ec);
    struct stat a {};
    struct stat b {};
    // Different `st_dev` values mean different volumes, between which a rename fails and the bytes
    // must be copied. A failed `stat` counts as no second volume.
    return !ec && fs::is_directory(shm) && ::stat("/dev/shm", &a) == 0 && ::stat(g_get_tmp_dir(), &b) == 0 &&
           a.st_dev != b.st_dev;
}

TEST(UnpackOneFile, MembersCopiedFromAnotherVolumeKeepTheirNamesAndBytes) {
    if (!second_volume()) {
        GTEST_SKIP() << "no second volume for the output folder";
    }
    Fixture f;
    // Lies outside the scratch directory, hence the process id in its name and the explicit
    // removal at the end.
    f.settings.out_dir = "/dev/shm/" + unique_stem("livp_out");
    // The copy needs no longer name than the destination's own: a 255-byte name still arrives.
    const std::string longest = std::string(251, 'm') + ".mov";
    ASSERT_TRUE(
        f.unpack(f.archive("far.livp",
                           {{"clip.mov", "clip bytes"}, {"still.jpg", jpeg_of(8, 6)}, {longest, "long"}}))
            .ok);
    // Rewrites the same archive path with another clip text, so the contents show whether the
    // first `clip.mov` was kept.
    ASSERT_TRUE(
        f.unpack(f.archive("far.livp", {{"clip.mov", "second clip"}, {"still.jpg", jpeg_of(8, 6)}})).ok);
    // Built from the settings, because `f.mov()` still points into the fixture's own `out`.
    const std::string mov = paths::join(f.settings.out_dir, "MOV");
    EXPECT_EQ(names_in(mov), (std::set<std::string>{"clip.mov", "clip (1).mov", longest}));
    EXPECT_EQ(testing::read_bytes(paths::join(mov, "clip.mov")), "clip bytes") << "never replaced";
    EXPECT_EQ(testing::read_bytes(paths::join(mov, "clip (1).mov")), "second clip");
    EXPECT_EQ(testing::read_bytes(paths::join(mov, longest)), "long");
    EXPECT_EQ(names_in(paths::join(f.settings.out_dir, "Images")),
              (std::set<std::string>{"still.jpg", "still (1).jpg", "far_cover.jpg", "far_cover (1).jpg"}));
    remove_tree(f.settings.out_dir);
}

// Members are written as every output is: a disk that fills up, or a device that fails to sync, while a
// member is written leaves no part of it and no hidden file in the output folders.
TEST(UnpackOneFile, AFailingDiskLeavesNoPartOfAMember) {
    struct Fault {
        const char* what;
        // A plain function pointer, so the lambdas given for it cannot capture anything.
        void (*install)(OutputSystemCalls& calls);
        std::string cause;
    };
    const std::vector<Fault> faults = {
        {"full disk",
         [](OutputSystemCalls& c) {
             c.write = [](int, const void*, std::size_t) -> long {
                 // Fails the way the system call does, with -1 and `errno`; the cause in the
                 // message is derived from that code.
                 errno = ENOSPC;
                 return -1;
             };
         },
         "磁盘空间不足"},
        {"failing sync",
         [](OutputSystemCalls& c) {
             // Writing still works in this case, so the member's bytes are already in a file when
             // the error comes, and that file has to be removed.
             c.fsync = [](int) {
                 errno = EIO;
                 return -1;
             };
         },
         "磁盘读写错误"},
    };
    for (const Fault& fault : faults) {
        Fixture f;
        const std::string archive =
            f.archive(unique_stem("full") + ".livp", {{"clip.mov", std::string(70000, 'm')}});
        // Goes in only after the archive has been written and comes out right after the call. The
        // table is shared, so a fault left in it would reach later tests.
        fault.install(output_system_calls());
        const std::string message = failure_of(f, archive);
        output_system_calls() = system_output_calls();
        // The message names the final destination and not a temporary file, followed by the cause
        // for the error code.
        EXPECT_EQ(message, "解包失败：无法写入“" + f.mov("clip.mov") + "”：" + fault.cause) << fault.what;
        EXPECT_TRUE(names_in(f.mov()).empty()) << fault.what;
        EXPECT_TRUE(names_in(f.images()).empty()) << fault.what;
    }
}

} // namespace
} // namespace chenglan
