/*
 * Reads a resize setting typed as text, puts it into words, and works out the size it gives a
 * picture. parse_resize tries the prefixed forms, then percentages, then a plain box, and the
 * first form recognised decides: a bad value inside it is refused, not tried as another form.
 * output_size applies the resulting rule to the upright size and then passes the outcome through
 * the longer-side limit.
 */
#include "convert/resize_rule.h"

#include "base/numbers.h"
#include "base/text.h"
#include "imaging/geometry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <tuple>

namespace chenglan {

namespace {

constexpr long long LARGEST_SIDE = 100000;

std::string_view trimmed(std::string_view text) {
    return trim_blanks(text);
}

std::optional<int> side_of(std::string_view text) {
    std::optional<long long> n = parse_whole_number(trimmed(text));
    // The upper bound also guarantees that the cast to int below loses nothing.
    if (!n || *n < 1 || *n > LARGEST_SIDE) {
        return std::nullopt;
    }
    return static_cast<int>(*n);
}

// "1600x1200" with any of the separators people type.
std::optional<std::pair<int, int>> box_of(std::string_view text) {
    // Separators are tried in this order, not by position, and the first one present settles the
    // answer. Some take several bytes, hence by.size() when skipping them.
    for (std::string_view by : {"x", "X", "×", "*", "＊"}) {
        if (std::size_t at = text.find(by); at != std::string_view::npos) {
            std::optional<int> w = side_of(text.substr(0, at));
            std::optional<int> h = side_of(text.substr(at + by.size()));
            if (w && h) {
                return std::pair{*w, *h};
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// "short:1080" → "1080" when `text` starts with one of the names and a colon (ASCII or full-width).
std::optional<std::string_view> after_prefix(std::string_view text,
                                             std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        // The strict comparison demands something after the name. Blanks before the colon are
        // trimmed here and those after it by the side parser, so "Short : 1080" is accepted.
        if (text.size() > name.size() && ascii_lower(std::string(text.substr(0, name.size()))) == name) {
            std::string_view rest = trimmed(text.substr(name.size()));
            for (std::string_view colon : {":", "："}) {
                if (rest.starts_with(colon)) {
                    return rest.substr(colon.size());
                }
            }
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<ResizeRule> parse_resize(std::string_view text, std::string* why) {
    text = trimmed(text);
    ResizeRule rule;
    // Empty text is not an error: it returns the default rule. Only a refusal returns nullopt, and
    // `why` is written only then, and only if given.
    if (text.empty()) {
        return rule;
    }
    auto refuse = [&](std::string message) -> std::optional<ResizeRule> {
        if (why != nullptr) {
            *why = std::move(message);
        }
        return std::nullopt;
    };
    const std::string sides = "，边长为 1 到 " + std::to_string(LARGEST_SIDE) + " 的整数";
    // Prefixes must come before the plain box: in "exact:800x600" the first "x" belongs to the
    // word itself, so box_of would split there and fail.
    if (std::optional<std::string_view> rest = after_prefix(text, {"short", "短边"})) {
        std::optional<int> side = side_of(*rest);
        if (!side) {
            return refuse("短边应为 1 到 " + std::to_string(LARGEST_SIDE) + " 的整数：" + std::string(text));
        }
        rule.mode = ResizeMode::SHORTER;
        rule.side = *side;
        return rule;
    }
    if (std::optional<std::string_view> rest = after_prefix(text, {"exact", "拉伸"})) {
        std::optional<std::pair<int, int>> box = box_of(*rest);
        if (!box) {
            return refuse("拉伸尺寸应为 宽x高" + sides + "：" + std::string(text));
        }
        rule.mode = ResizeMode::EXACT;
        std::tie(rule.width, rule.height) = *box;
        return rule;
    }
    for (std::string_view percent_sign : {"%", "％"}) {
        if (text.ends_with(percent_sign)) {
            std::string number(trimmed(text.substr(0, text.size() - percent_sign.size())));
            // Plain decimals only, whatever the locale: no hexadecimal, no exponent.
            double value = 0;
            const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value,
                                                      std::chars_format::fixed);
            // from_chars stops at the first character it cannot use, so `end` must reach the end
            // of the text; "5e1%" fails here. !(value > 0) also turns away NaN, which value <= 0
            // would let through.
            if (number.empty() || error != std::errc() || end != number.data() + number.size() ||
                !(value > 0) || value > 1000) {
                return refuse("百分比应在 0 到 1000 之间（不含 0）：" + std::string(text));
            }
            rule.mode = ResizeMode::PERCENT;
            rule.percent = value;
            return rule;
        }
    }
    if (std::optional<std::pair<int, int>> box = box_of(text)) {
        rule.mode = ResizeMode::FIT;
        std::tie(rule.width, rule.height) = *box;
        return rule;
    }
    return refuse("无法识别的缩放方式（可用 1600x1200、50%、short:1080、exact:800x600）：" +
                  std::string(text));
}

std::string resize_description(const ResizeRule& rule) {
    auto number = [](double v) {
        // to_string writes six decimals: 12.5 comes as "12.500000" and becomes "12.5"; 100 becomes
        // "100." and then "100". The point stops the trimming before it reaches the zeros of the
        // whole part.
        std::string text = std::to_string(v);
        text.erase(text.find_last_not_of('0') + 1);
        if (text.ends_with('.')) {
            text.pop_back();
        }
        return text;
    };
    switch (rule.mode) {
    case ResizeMode::NONE:
        return {};
    case ResizeMode::FIT:
        return "放入 " + std::to_string(rule.width) + "×" + std::to_string(rule.height) + " 以内";
    case ResizeMode::SHORTER:
        return "短边 " + std::to_string(rule.side) + " 像素";
    case ResizeMode::PERCENT:
        return "缩放到 " + number(rule.percent) + "%";
    case ResizeMode::EXACT:
        return "拉伸为 " + std::to_string(rule.width) + "×" + std::to_string(rule.height);
    }
    return {};
}

std::pair<int, int> output_size(int width, int height, const ResizeRule& rule, bool enlarge,
                                long long resize_longer) {
    int w = width;
    int h = height;
    auto scaled = [&](double scale) {
        // Without `enlarge`, a scale of 1 or more leaves w and h at the input size.
        if (scale >= 1.0 && !enlarge) {
            return;
        }
        // Halves round to the even number in the default rounding mode: 25 at 50% is 12.5 and
        // gives 12. The max keeps a thin picture from losing a side entirely.
        w = std::max(1, static_cast<int>(std::nearbyint(width * scale)));
        h = std::max(1, static_cast<int>(std::nearbyint(height * scale)));
    };
    switch (rule.mode) {
    case ResizeMode::NONE:
        break;
    case ResizeMode::FIT:
        // The smaller ratio makes both sides fit: 4000×2000 into 1600x1200 has ratios 0.4 and 0.6,
        // giving 1600×800.
        scaled(std::min(static_cast<double>(rule.width) / width, static_cast<double>(rule.height) / height));
        break;
    case ResizeMode::SHORTER:
        // 4000×3000 with side 1080 has scale 0.36 and gives 1440×1080.
        scaled(static_cast<double>(rule.side) / std::min(width, height));
        break;
    case ResizeMode::PERCENT:
        scaled(rule.percent / 100.0);
        break;
    case ResizeMode::EXACT:
        // Without `enlarge` neither side may grow: 800x600 leaves a 1000×500 picture as it is,
        // because its height would increase.
        if (enlarge || (rule.width <= width && rule.height <= height)) {
            w = rule.width;
            h = rule.height;
        }
        break;
    }
    // The limit comes last and sees the rule's result, even when the rule changed nothing.
    return limited_size(w, h, resize_longer);
}

} // namespace chenglan
