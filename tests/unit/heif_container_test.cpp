// HEIF containers as phones write them: the layout of HDR photos since iOS 18 (a gain map, a tone-map item,
// references with several targets) read with the HEIF library the system has, and damaged or hostile
// containers refused in words a user can act on.
#include "base/paths.h"
#include "convert/convert_one.h"
#include "imaging/heif_container.h"
#include "imaging/heif_read.h"
#include "livp/unpack.h"
#include "support/heif_fixture.h"
#include "support/test_support.h"

#include <vips/vips8>

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace chenglan {
namespace {

using testing::CodedPicture;
using testing::phone_photo;
using testing::Shape;

heif::ContainerRead read_bytes_container(const std::string& file) {
    return heif::read_container(
        [&file](std::uint64_t offset, std::size_t size) {
            return offset >= file.size() ? std::string() : file.substr(offset, size);
        },
        file.size());
}

class PhonePhotos : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::ensure_core_started();
        if (testing::missing_writers({"heic"}).empty()) {
            left_ = new CodedPicture(testing::encode_picture(testing::tile_picture(200, 30, 20)));
            right_ = new CodedPicture(testing::encode_picture(testing::tile_picture(20, 60, 220)));
        }
    }
    // The phones' photos are HEVC pictures: without the codec there is nothing to build them from.
    void SetUp() override {
        if (const std::string missing = testing::missing_writers({"heic"}); !missing.empty()) {
            GTEST_SKIP() << "not installed here: " << missing;
        }
    }
    static void TearDownTestSuite() {
        delete left_;
        delete right_;
    }
    std::string photo(Shape shape, const std::string& name) {
        const std::string path = dir.file(name);
        testing::write_bytes(path, phone_photo(shape, *left_, *right_));
        return path;
    }
    ItemResult convert(const std::string& in, const std::string& fmt) {
        ConversionSettings settings;
        settings.fmt = fmt;
        settings.out_dir = dir.path();
        const std::string out =
            paths::join(dir.path(), paths::split_ext(paths::last_component(in)).stem + "." + fmt);
        std::filesystem::remove(out);
        return convert_one_file(in, out, settings, stopped);
    }

    static CodedPicture* left_;
    static CodedPicture* right_;
    testing::ScratchDir dir;
    std::atomic<bool> stopped{false};
};

CodedPicture* PhonePhotos::left_ = nullptr;
CodedPicture* PhonePhotos::right_ = nullptr;

vips::VImage load(const std::string& path) {
    return vips::VImage::new_from_file(path.c_str(),
                                       vips::VImage::option()->set("access", VIPS_ACCESS_RANDOM));
}

double largest_difference(const vips::VImage& a, const vips::VImage& b) {
    return (a.cast(VIPS_FORMAT_FLOAT) - b.cast(VIPS_FORMAT_FLOAT)).abs().max();
}

TEST_F(PhonePhotos, TheLibraryAloneRefusesTheNewLayoutsTheFixturesCopy) {
    if (!heif_references_need_mending()) {
        GTEST_SKIP() << "this HEIF library reads the layout itself";
    }
    for (Shape shape : {Shape::ExifToPrimaryAndTmap, Shape::DepthToPrimaryAndTmap, Shape::DepthToTmapOnly}) {
        const std::string bytes = phone_photo(shape, *left_, *right_);
        VipsImage* out = nullptr;
        EXPECT_NE(vips_heifload_buffer(const_cast<char*>(bytes.data()), bytes.size(), &out, nullptr), 0);
        vips_error_clear();
        if (out != nullptr) {
            g_object_unref(out);
        }
    }
}

TEST_F(PhonePhotos, NewLayoutsConvertToThePictureTheOldLayoutGives) {
    const std::string plain = photo(Shape::Plain, "plain.heic");
    struct Case {
        Shape shape;
        const char* name;
    };
    const Case cases[] = {{Shape::ExifToPrimaryAndTmap, "exif-to-primary-and-tmap.heic"},
                          {Shape::DepthToPrimaryAndTmap, "depth-to-primary-and-tmap.heic"},
                          {Shape::DepthToTmapOnly, "depth-to-tmap-only.heic"}};
    for (const char* fmt : {"jpg", "png", "webp"}) {
        const ItemResult reference = convert(plain, fmt);
        ASSERT_TRUE(reference.ok) << fmt << ": " << reference.error.value_or("");
        const vips::VImage expected = load(reference.out_path);
        // Turned a quarter anticlockwise: the grid's left (red) tile ends at the bottom.
        ASSERT_EQ(expected.width(), 64);
        ASSERT_EQ(expected.height(), 128);
        EXPECT_GT(expected.getpoint(32, 100)[0], 150) << fmt;
        EXPECT_GT(expected.getpoint(32, 20)[2], 150) << fmt;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " → " + fmt);
            const std::string input = photo(c.shape, c.name);
            const std::string before = testing::read_bytes(input);
            const ItemResult result = convert(input, fmt);
            ASSERT_TRUE(result.ok) << result.error.value_or("");
            const vips::VImage got = load(result.out_path);
            ASSERT_EQ(got.width(), 64);
            ASSERT_EQ(got.height(), 128);
            EXPECT_EQ(largest_difference(got, expected), 0);
            EXPECT_EQ(testing::read_bytes(input), before) << "the input is never changed";
        }
    }
}

TEST_F(PhonePhotos, ExifOfTheNewLayoutStaysWithThePicture) {
    const std::string input = photo(Shape::ExifToPrimaryAndTmap, "with-exif.heic");
    ConversionSettings settings;
    settings.fmt = "jpg";
    settings.out_dir = dir.path();
    const ItemResult result = convert_one_file(input, dir.file("with-exif.jpg"), settings, stopped);
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    EXPECT_NE(load(result.out_path).get_typeof("exif-data"), 0);
}

TEST_F(PhonePhotos, LivePhotoWithTheNewLayoutGetsItsCover) {
    const std::string still = phone_photo(Shape::ExifToPrimaryAndTmap, *left_, *right_);
    const std::string archive = dir.file("IMG_0001.livp");
    int error = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(za, nullptr);
    const std::string clip = "not really a movie";
    zip_file_add(za, "IMG_0001.HEIC", zip_source_buffer(za, still.data(), still.size(), 0), 0);
    zip_file_add(za, "IMG_0001.MOV", zip_source_buffer(za, clip.data(), clip.size(), 0), 0);
    ASSERT_EQ(zip_close(za), 0);

    UnpackSettings settings;
    settings.out_dir = dir.file("out");
    std::mutex lock;
    const ItemResult result = unpack_one_file(archive, settings, stopped, lock);
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    const vips::VImage cover = load(paths::join(settings.out_dir, "Images/IMG_0001_cover.jpg"));
    EXPECT_EQ(cover.width(), 64);
    EXPECT_EQ(cover.height(), 128);
}

TEST_F(PhonePhotos, ReferencesToItemsThatDoNotExistAreRefusedInWords) {
    const std::string input = photo(Shape::MissingTargets, "missing.heic");
    const std::string message = testing::message_of([&] { convert(input, "jpg"); });
    EXPECT_TRUE(message.starts_with("无法读取 HEIF/HEIC 图片：")) << message;
    EXPECT_NE(message.find("不存在的项目 99"), std::string::npos) << message;
    EXPECT_EQ(message.find("bad seek"), std::string::npos) << message;
}

TEST_F(PhonePhotos, MendingKeepsPictureTargetsAndMovesTheDataItLeftBehind) {
    const std::string file = phone_photo(Shape::DepthToTmapOnly, *left_, *right_);
    const heif::ContainerRead read = read_bytes_container(file);
    ASSERT_TRUE(read.container) << read.problem;
    const std::optional<heif::Mended> mended = heif::mend_references(*read.container);
    ASSERT_TRUE(mended);
    const std::string repaired =
        file.substr(0, mended->at) + mended->box + file.substr(mended->at + mended->size);
    ASSERT_LT(repaired.size(), file.size());
    const heif::ContainerRead again = read_bytes_container(repaired);
    ASSERT_TRUE(again.container) << again.problem;
    const heif::Container& c = *again.container;
    EXPECT_EQ(c.targets(4, "cdsc"), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(c.targets(9, "auxl"), (std::vector<std::uint32_t>{3}))
        << "a reference left without a picture goes to the primary";
    EXPECT_EQ(c.targets(8, "dimg"), (std::vector<std::uint32_t>{3, 5})) << "other references stay";
    EXPECT_EQ(c.targets(5, "auxl"), (std::vector<std::uint32_t>{3}));
    // Every item's data is where its location now says.
    const heif::Container& before = *read.container;
    for (const heif::Item& item : c.items) {
        const heif::Item* old = before.item(item.id);
        ASSERT_NE(old, nullptr);
        if (item.construction_method != 0) {
            continue;
        }
        ASSERT_EQ(item.extents.size(), old->extents.size());
        for (std::size_t i = 0; i < item.extents.size(); ++i) {
            EXPECT_EQ(repaired.substr(item.base_offset + item.extents[i].offset, item.extents[i].length),
                      file.substr(old->base_offset + old->extents[i].offset, old->extents[i].length))
                << "item " << item.id;
        }
    }
    EXPECT_FALSE(heif::mend_references(c)) << "a mended file needs nothing more";
    EXPECT_FALSE(
        heif::mend_references(*read_bytes_container(phone_photo(Shape::Plain, *left_, *right_)).container));
    EXPECT_FALSE(heif::mend_references(
        *read_bytes_container(phone_photo(Shape::MissingTargets, *left_, *right_)).container))
        << "references to nothing are left for the library to refuse";
}

// A HEIC of one coded picture followed in the media data by an Exif item of `exif_padding` zero bytes at its
// end; with `zeroed_tail`, the picture's own last bytes are zeroed instead.
std::string single_picture(const CodedPicture& picture, std::size_t exif_padding, bool zeroed_tail) {
    testing::HeifLayout layout;
    layout.primary = 1;
    std::string data = picture.data;
    if (zeroed_tail) {
        data.replace(data.size() - 80, 80, std::string(80, '\0'));
    }
    layout.items.push_back(
        {.id = 1,
         .type = "hvc1",
         .hidden = false,
         .data = data,
         .in_item_data = false,
         .properties = {picture.config, testing::ispe_box(picture.width, picture.height)}});
    layout.items.push_back({.id = 2,
                            .type = "Exif",
                            .hidden = false,
                            .data = testing::exif_item_data() + std::string(exif_padding, '\0'),
                            .in_item_data = false,
                            .properties = {}});
    layout.references = {{"cdsc", 2, {1}}};
    return testing::write_heif(layout);
}

TEST_F(PhonePhotos, DamagedContainersAreRefusedWithTheirReasonAndIntactOnesConvert) {
    const std::string whole = single_picture(*left_, 0, false);
    // Bytes inserted into the left tile's data push the right tile's data away from where its location says.
    const std::string plain = phone_photo(Shape::Plain, *left_, *right_);
    const std::size_t inside_left = plain.find(left_->data) + left_->data.size() / 2;
    const std::string grown =
        plain.substr(0, inside_left) + std::string(100, '\x5A') + plain.substr(inside_left);
    const std::string ios18 = phone_photo(Shape::ExifToPrimaryAndTmap, *left_, *right_);
    const std::string meta_cut = ios18.substr(0, 200);
    std::string animated = std::string("\0\0\0\x1C"
                                       "ftyp"
                                       "avis"
                                       "\0\0\0\0"
                                       "avis"
                                       "msf1"
                                       "miaf",
                                       28);
    animated += std::string("\0\0\0\x10"
                            "moov"
                            "\0\0\0\x08"
                            "free",
                            16) +
                std::string("\0\0\0\x10"
                            "mdat",
                            8) +
                std::string(8, '\x11');
    struct Case {
        const char* name;
        std::string bytes;
        const char* says; // nullptr: converts
    };
    const Case cases[] = {
        {"exif-last-zero-padded.heic", single_picture(*left_, 256, false), nullptr},
        {"picture-end-zeroed.heic", single_picture(*left_, 0, true),
         "图像数据损坏：HEIF/AVIF 图像数据的结尾被清零。"},
        {"cut-in-picture-data.heic", whole.substr(0, whole.size() - 40),
         "图像数据损坏：HEIF/AVIF 图像数据超出文件末尾（文件被截断）。"},
        {"ios18-cut-in-metadata.heic", meta_cut,
         "无法读取 HEIF/HEIC 图片：元数据（meta）不完整（文件被截断）"},
        {"animated.avif", animated, "不支持动画 AVIF（图像序列）"},
        {"grown-tile.heic", grown, "图像数据损坏：HEIF/AVIF 图像数据的编码单元对不上"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        testing::write_bytes(path, c.bytes);
        if (c.says == nullptr) {
            const ItemResult result = convert(path, "png");
            EXPECT_TRUE(result.ok) << result.error.value_or("");
            continue;
        }
        const std::string message = testing::message_of([&] { convert(path, "png"); });
        EXPECT_TRUE(message.starts_with(c.says)) << message;
    }
}

TEST_F(PhonePhotos, AnyCutOrFlippedByteOfAContainerIsReadWithinItsBounds) {
    const std::string file = phone_photo(Shape::DepthToPrimaryAndTmap, *left_, *right_);
    auto exercise = [](const std::string& bytes) {
        const heif::ContainerRead read = read_bytes_container(bytes);
        if (!read.container) {
            EXPECT_FALSE(read.problem.empty());
            return;
        }
        heif::structure_problem(*read.container);
        heif::coded_data_damage(*read.container, [&bytes](std::uint64_t offset, std::size_t size) {
            return offset >= bytes.size() ? std::string() : bytes.substr(offset, size);
        });
        if (const std::optional<heif::Mended> mended = heif::mend_references(*read.container)) {
            EXPECT_LE(mended->box.size(), mended->size);
            const std::string repaired =
                bytes.substr(0, mended->at) + mended->box + bytes.substr(mended->at + mended->size);
            const heif::ContainerRead again = read_bytes_container(repaired);
            ASSERT_TRUE(again.container) << again.problem;
            EXPECT_FALSE(heif::mend_references(*again.container));
        }
    };
    for (std::size_t length = 0; length < file.size(); ++length) {
        exercise(file.substr(0, length));
    }
    for (std::size_t at = 0; at < file.size(); ++at) {
        for (char value : {'\0', '\xFF', '\x7F'}) {
            std::string flipped = file;
            flipped[at] = value;
            exercise(flipped);
        }
    }
}

TEST(HeifMending, OnlyLibrariesBefore118AreMended) {
    EXPECT_TRUE(heif::references_need_mending(0x010F0100));  // 1.15.1
    EXPECT_TRUE(heif::references_need_mending(0x01110600));  // 1.17.6
    EXPECT_FALSE(heif::references_need_mending(0x01120000)); // 1.18.0
    EXPECT_FALSE(heif::references_need_mending(0x01170000)); // 1.23.0
}

} // namespace
} // namespace chenglan
