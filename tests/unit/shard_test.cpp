/*
 * Checks the parts of splitting work into shards: the hash, the key taken from a path, the k/n
 * text, and the test whether a shard holds a key. Separate runs can agree on who takes a file only
 * if they derive the same key and hash for it, so both are pinned to exact values.
 */
#include "base/shard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chenglan {
namespace {

TEST(Shard, TheHashIsFnv1aOf64Bits) {
    // Published test values of FNV-1a: any machine, compiler or build must agree with them.
    EXPECT_EQ(stable_hash(""), 0xcbf29ce484222325ULL);
    // One byte, then six: each is XORed in before the multiplication. The other order is FNV-1 and
    // gives other values.
    EXPECT_EQ(stable_hash("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(stable_hash("foobar"), 0x85944171f73967e8ULL);
}

TEST(Shard, TheKeyIsThePathBelowTheItemItWasFoundUnder) {
    struct Case {
        const char* path;
        const char* item;
        PathStyle style;
        const char* key;
    };
    const std::vector<Case> cases = {
        {"/mnt/share/photos/2024/a.jpg", "/mnt/share/photos", PathStyle::Posix, "2024/a.jpg"},
        {"/data/photos/2024/a.jpg", "/data/photos", PathStyle::Posix, "2024/a.jpg"}, // mounted elsewhere
        {"/data/photos/a.jpg", "/data/photos/a.jpg", PathStyle::Posix, "a.jpg"},     // a file item
        {"/a.jpg", "/", PathStyle::Posix, "a.jpg"},
        {"D:\\Photos\\2024\\a.jpg", "D:\\Photos", PathStyle::Windows, "2024/a.jpg"}, // the same on Windows
        {"D:\\Photos\\a.jpg", "D:\\Photos\\a.jpg", PathStyle::Windows, "a.jpg"},
    };
    // Where path and item are equal nothing is left below the item, so the file name is the key.
    // Backslashes become slashes, so both path styles give 2024/a.jpg.
    for (const Case& c : cases) {
        EXPECT_EQ(shard_key(c.path, c.item, c.style), c.key) << c.path;
    }
}

TEST(Shard, KAndNAreReadStrictly) {
    struct Case {
        const char* text;
        bool valid;
        std::uint64_t k, n;
    };
    const std::vector<Case> cases = {
        {"0/1", true, 0, 1},
        {"2/3", true, 2, 3},
        {"07/10", true, 7, 10},
        {"3/3", false, 0, 0},
        {"1/0", false, 0, 0},
        {"-1/2", false, 0, 0},
        {"1", false, 0, 0},
        {"1/2/3", false, 0, 0},
        {"a/b", false, 0, 0},
        {" 1/2", false, 0, 0},
        {"1/", false, 0, 0},
        {"", false, 0, 0},
        {"0/99999999999999999999", false, 0, 0},
    };
    // The index counts from 0, so 2/3 is the last of three and 3/3 is refused. The count of twenty
    // nines does not fit 64 bits.
    for (const Case& c : cases) {
        std::optional<Shard> shard = parse_shard(c.text);
        ASSERT_EQ(shard.has_value(), c.valid) << c.text;
        if (shard) {
            EXPECT_EQ(shard->index, c.k);
            EXPECT_EQ(shard->count, c.n);
        }
    }
}

TEST(Shard, EveryKeyFallsInExactlyOneShardAndTheShardsShareTheWork) {
    constexpr std::uint64_t N = 4;
    std::vector<int> counts(N, 0);
    for (int folder = 0; folder < 40; ++folder) {
        for (int i = 0; i < 50; ++i) {
            const std::string key =
                "DCIM/" + std::to_string(100 + folder) + "APPLE/IMG_" + std::to_string(i) + ".HEIC";
            int holders = 0;
            for (std::uint64_t k = 0; k < N; ++k) {
                if (Shard{k, N}.holds_key(key)) {
                    ++holders;
                    ++counts[k];
                }
            }
            // With no holder the file would be left out of every run; with two it would be handled
            // twice.
            EXPECT_EQ(holders, 1) << key;
        }
    }
    for (int count : counts) {
        // 2000 keys over 4 shards average 500. Keys and hash are fixed, so the counts repeat on
        // each run and cannot fail by chance.
        EXPECT_GT(count, 400); // of 2000: a fair share each
        EXPECT_LT(count, 600);
    }
    EXPECT_TRUE((Shard{0, 1}.holds_key("anything")));
}

} // namespace
} // namespace chenglan
