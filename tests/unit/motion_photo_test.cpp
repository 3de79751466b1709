// Motion photos (a still carrying its video) unpacked through the LIVP tab's per-item operation: Google's
// Container directory and older MicroVideo offset, Samsung's trailer, HEIF's mpvd box; and photos that claim
// a video they do not hold.
#include "base/fs_utils.h"
#include "imaging/capabilities.h"
#include "livp/livp_items.h"
#include "livp/motion_photo.h"
#include "livp/unpack.h"
#include "livp/unpack_plan.h"
#include "support/test_support.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <vips/vips8>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <unordered_set>

namespace chenglan {
namespace {

namespace fs = std::filesystem;
using testing::le;
using testing::minimal_mp4;
using testing::motion_photo_xmp;
using testing::ScratchDir;
using testing::with_xmp;

std::string encode(const char* suffix, int width, int height) {
    vips::VImage img = (vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) +
                        std::vector<double>{40, 160, 220})
                           .cast(VIPS_FORMAT_UCHAR)
                           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buf = nullptr;
    std::size_t len = 0;
    img.write_to_buffer(suffix, &buf, &len);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

std::string be32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// The older form: the video's length counted from the end of the file, written as elements.
std::string micro_video_xmp(const std::string& offset) {
    return R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
           R"(<rdf:Description rdf:about="" xmlns:GCamera="http://ns.google.com/photos/1.0/camera/">)"
           R"(<GCamera:MicroVideo>1</GCamera:MicroVideo><GCamera:MicroVideoVersion>1</GCamera:MicroVideoVersion>)"
           R"(<GCamera:MicroVideoOffset>)" +
           offset + R"(</GCamera:MicroVideoOffset></rdf:Description></rdf:RDF></x:xmpmeta>)";
}

// A JPEG with Samsung's trailer: a timestamp block, the video block, then the directory listing both.
std::string samsung_motion_photo(const std::string& jpeg, const std::string& video) {
    struct Block {
        std::uint16_t type;
        std::string name, payload;
    };
    const std::vector<Block> blocks = {{0x0A01, "Image_UTC_Data", "1458170015363"},
                                       {0x0A30, "MotionPhoto_Data", video}};
    std::string file = jpeg;
    std::vector<std::pair<std::size_t, std::size_t>> placed; // where each block starts, its size
    for (const Block& b : blocks) {
        const std::string block =
            le(0, 2) + le(b.type, 2) + le(static_cast<std::uint32_t>(b.name.size()), 4) + b.name + b.payload;
        placed.emplace_back(file.size(), block.size());
        file += block;
    }
    const std::size_t directory_at = file.size();
    std::string directory = "SEFH" + le(107, 4) + le(static_cast<std::uint32_t>(blocks.size()), 4);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        directory += le(0, 2) + le(blocks[i].type, 2) +
                     le(static_cast<std::uint32_t>(directory_at - placed[i].first), 4) +
                     le(static_cast<std::uint32_t>(placed[i].second), 4);
    }
    return file + directory + le(static_cast<std::uint32_t>(directory.size()), 4) + "SEFT";
}

std::string mpvd_box(const std::string& video) {
    return be32(static_cast<std::uint32_t>(8 + video.size())) + "mpvd" + video;
}

struct Fixture {
    ScratchDir scratch;
    std::atomic<bool> stop{false};
    std::mutex lock;
    UnpackSettings settings;

    Fixture() {
        testing::ensure_core_started();
        settings.out_dir = paths::join(scratch.path(), "out");
    }
    std::string mov() const { return paths::join(settings.out_dir, "MOV"); }
    std::string images() const { return paths::join(settings.out_dir, "Images"); }
    std::string photo(const std::string& name, const std::string& bytes) const {
        const std::string path = scratch.file("in/" + name);
        testing::write_bytes(path, bytes);
        return path;
    }
};

std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs_path(folder), ec)) {
        out.insert(utf8_path(entry.path().filename()));
    }
    return out;
}

TEST(MotionPhoto, EachFormUnpacksItsVideoStillAndCover) {
    testing::ensure_core_started();
    const std::string jpeg = encode(".jpg", 64, 48);
    const std::string video = minimal_mp4("the clip's frames");
    const std::string google = with_xmp(jpeg, motion_photo_xmp(video.size()));
    const std::string micro = with_xmp(jpeg, micro_video_xmp(std::to_string(video.size())));
    const std::string samsung = samsung_motion_photo(jpeg, video);
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
        std::string still; // what Images must hold under the photo's name
        bool heif = false;
    };
    std::vector<Case> cases = {
        {"Google's container directory", "PXL_20240601_101010123.MP.jpg", google + video, google},
        {"the older MicroVideo offset", "MVIMG_20190501_120000.jpg", micro + video, micro},
        {"Samsung's trailer", "20240601_101010.JPEG", samsung, jpeg},
    };
    if (capability_flags().HEIF_ENABLED) {
        const std::string heic = encode(".heic", 64, 48);
        const std::string mdat_after = std::string("\0\0\0\x08mdat", 8);
        cases.push_back({"an mpvd box at the end", "IMG_0001.HEIC", heic + mpvd_box(video), heic, true});
        // Data after the box may be addressed by absolute offsets: the still is then kept whole.
        cases.push_back({"an mpvd box before more image data", "IMG_0002.heif",
                         heic + mpvd_box(video) + mdat_after, heic + mpvd_box(video) + mdat_after, true});
    }
    for (const Case& c : cases) {
        Fixture f;
        f.settings.keep_dates = true;
        const std::string path = f.photo(c.name, c.bytes);
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1300000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        EXPECT_EQ(admit_livp_path(path), std::vector<std::string>{path}) << c.what;

        std::unordered_set<std::string> taken;
        const std::vector<std::string> planned = plan_unpack(path, f.settings, taken);
        const ItemResult r = unpack_one_file(path, f.settings, f.stop, f.lock);
        ASSERT_TRUE(r.ok) << c.what;
        EXPECT_EQ(r.written, planned) << c.what << ": the dry run names what the unpacking writes";

        const std::string stem = paths::split_ext(c.name).stem;
        EXPECT_EQ(names_in(f.mov()), (std::set<std::string>{stem + ".mp4"})) << c.what;
        EXPECT_EQ(names_in(f.images()), (std::set<std::string>{c.name, stem + "_cover.jpg"})) << c.what;
        EXPECT_EQ(testing::read_bytes(paths::join(f.mov(), stem + ".mp4")), video) << c.what;
        EXPECT_EQ(testing::read_bytes(paths::join(f.images(), c.name)), c.still) << c.what;
        vips::VImage cover =
            vips::VImage::new_from_file(paths::join(f.images(), stem + "_cover.jpg").c_str());
        EXPECT_EQ(cover.width(), 64) << c.what;
        EXPECT_EQ(cover.height(), 48) << c.what;
        EXPECT_NEAR(cover.extract_band(2).avg(), 220, 12) << c.what;
        for (const std::string& out : r.written) {
            EXPECT_EQ(modification_time(out)->seconds, 1300000000) << c.what << ": " << out;
        }
    }
}

TEST(MotionPhoto, AClaimThatDoesNotHoldIsRefusedWithItsReason) {
    testing::ensure_core_started();
    const std::string jpeg = encode(".jpg", 32, 24);
    const std::string video = minimal_mp4("frames");
    const std::string junk(600, 'j');
    // A length that is the size of the very file that states it.
    std::size_t whole = 1000;
    for (int i = 0; i < 3; ++i) {
        whole = with_xmp(jpeg, motion_photo_xmp(whole)).size();
    }
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
        const char* reason;
    };
    std::vector<Case> cases = {
        {"a plain photo", "plain.jpg", jpeg, "不是动态照片：文件中没有视频"},
        {"a length beyond the file", "long.jpg", with_xmp(jpeg, motion_photo_xmp(99999999999ULL)) + video,
         "动态照片中视频的位置超出了文件范围"},
        {"a length that takes the photo's own segments", "whole.jpg", with_xmp(jpeg, motion_photo_xmp(whole)),
         "动态照片中视频的位置超出了文件范围"},
        {"no video where the length points", "junk.jpg", with_xmp(jpeg, motion_photo_xmp(junk.size())) + junk,
         "动态照片中的视频不是 MP4 格式"},
        {"a zero offset", "zero.jpg", with_xmp(jpeg, micro_video_xmp("0")) + video,
         "动态照片中视频的位置超出了文件范围"},
        {"a negative offset", "negative.jpg", with_xmp(jpeg, micro_video_xmp("-8")) + video,
         "动态照片中视频的位置超出了文件范围"},
        {"an offset that is no number", "word.jpg", with_xmp(jpeg, micro_video_xmp("soon")) + video,
         "动态照片的元数据没有给出视频的位置"},
        {"a Samsung block that holds no MP4", "samsung.jpg", samsung_motion_photo(jpeg, junk),
         "动态照片中的视频不是 MP4 格式"},
        {"a HEIF box that holds no MP4", "box.heic", minimal_mp4("not an image") + mpvd_box(junk),
         "动态照片中的视频不是 MP4 格式"},
        {"an XMP packet with a document type", "doctype.jpg",
         with_xmp(jpeg, "<!DOCTYPE x [<!ENTITY a \"b\">]>" + motion_photo_xmp(video.size())) + video,
         "不是动态照片：文件中没有视频"},
        {"an empty file", "empty.jpg", "", "不是动态照片：文件中没有视频"},
    };
    // A trailer directory whose video block would lie before the start of the file is no trailer.
    std::string outside = samsung_motion_photo(jpeg, video);
    const std::size_t video_entry = outside.size() - 8 - 12; // the directory's last entry
    outside.replace(video_entry + 4, 4, le(0x7FFFFFFF, 4));
    cases.push_back(
        {"a Samsung block before the file's start", "outside.jpg", outside, "不是动态照片：文件中没有视频"});
    for (const Case& c : cases) {
        Fixture f;
        const std::string path = f.photo(c.name, c.bytes);
        EXPECT_TRUE(admit_livp_path(path).empty()) << c.what;
        std::string message = "(no failure)";
        try {
            unpack_one_file(path, f.settings, f.stop, f.lock);
        } catch (const ItemError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, std::string("解包失败：") + c.reason) << c.what;
        EXPECT_TRUE(names_in(f.mov()).empty()) << c.what;
        EXPECT_TRUE(names_in(f.images()).empty()) << c.what;
    }
}

TEST(MotionPhoto, StopBeforeTheWritesLeavesNothing) {
    Fixture f;
    const std::string video = minimal_mp4("frames");
    const std::string path =
        f.photo("a.jpg", with_xmp(encode(".jpg", 16, 16), motion_photo_xmp(video.size())) + video);
    f.stop = true;
    EXPECT_TRUE(unpack_one_file(path, f.settings, f.stop, f.lock).skipped);
    EXPECT_FALSE(exists_entry(f.settings.out_dir));
}

} // namespace
} // namespace chenglan
