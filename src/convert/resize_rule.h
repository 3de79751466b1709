// How a conversion sizes its pictures besides the longer-side limit: fit in a box, a shorter side, a
// percentage, or an exact size (stretched). None of them makes a picture larger unless enlarging is asked
// for; the longer-side limit then still caps the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace chenglan {

enum class ResizeMode {
    NONE,    // only the longer-side limit
    FIT,     // within width × height, proportions kept: "1600x1200"
    SHORTER, // the shorter side at `side`: "short:1080"
    PERCENT, // `percent` of each side: "50%"
    EXACT,   // exactly width × height, proportions not kept: "exact:800x600"
};

struct ResizeRule {
    ResizeMode mode = ResizeMode::NONE;
    int width = 0;
    int height = 0;
    int side = 0;
    double percent = 0;
    bool operator==(const ResizeRule&) const = default;
};

// Reads "1600x1200" (also "×", "X", "*"), "50%", "short:1080" ("短边:1080"), "exact:800x600"
// ("拉伸:800x600"); blanks around the parts and a full-width colon are taken too; "" is NONE. nullopt
// with `why` set (Chinese, one line) when the text says none of these, or a size is 0 or above 100000.
std::optional<ResizeRule> parse_resize(std::string_view text, std::string* why = nullptr);

// What a rule does, for the window's note: "放入 1600×1200 以内", "短边 1080 像素", "缩放到 50%",
// "拉伸为 800×600"; "" for NONE.
std::string resize_description(const ResizeRule& rule);

// The size a width × height picture takes under the rule, then under the longer-side limit (0: none).
// Without `enlarge` a rule never makes a side larger: FIT, SHORTER and PERCENT leave a picture that would
// grow as it is; EXACT leaves a picture as it is when either side would grow. Sides are rounded to the
// nearest pixel, at least 1; throws ItemError when the longer-side limit would leave a side at 0.
std::pair<int, int> output_size(int width, int height, const ResizeRule& rule, bool enlarge,
                                long long resize_longer);

} // namespace chenglan
