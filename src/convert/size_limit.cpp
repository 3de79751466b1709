#include "convert/size_limit.h"

#include "base/job_types.h"
#include "base/numbers.h"
#include "imaging/geometry.h"
#include "imaging/output_target.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace chenglan {

std::uint64_t size_limit_of(const FormatSpec& format, const FormatOptions& options) {
    if (format.writer->size_search == nullptr || !options.has(MAX_SIZE_OPTION.name)) {
        return 0;
    }
    if (options.has("lossless") && options.boolean("lossless")) {
        return 0;
    }
    const int kb = options.integer(MAX_SIZE_OPTION.name);
    return kb > 0 ? static_cast<std::uint64_t>(kb) * 1024 : 0;
}

int chosen_quality(const FormatSpec& format, const FormatOptions& options) {
    if (format.writer->size_search != nullptr && format.writer->size_search->fixed_quality > 0) {
        return format.writer->size_search->fixed_quality;
    }
    return options.integer("quality");
}

namespace {

// The quality to try next between `lo` (fits, `lo_size` bytes) and `hi` (too large, `hi_size`): where
// the limit falls when the logarithm of the size is taken as linear in the quality, which it nearly is
// away from the top. When the guesses keep landing on one side, halving guarantees progress.
int next_quality(int lo, std::size_t lo_size, int hi, std::size_t hi_size, std::uint64_t limit, bool halve) {
    int q = lo + (hi - lo) / 2;
    if (!halve && hi_size > lo_size && lo_size > 0) {
        const double t = (std::log(static_cast<double>(limit)) - std::log(static_cast<double>(lo_size))) /
                         (std::log(static_cast<double>(hi_size)) - std::log(static_cast<double>(lo_size)));
        q = lo + static_cast<int>(std::lround(t * (hi - lo)));
    }
    return std::clamp(q, lo + 1, hi - 1);
}

[[noreturn]] void limit_not_met(std::uint64_t limit, int quality, const vips::VImage* smallest,
                                std::size_t size) {
    std::string how = "以质量 " + std::to_string(quality);
    if (smallest != nullptr) {
        how += " 缩小到 " + size_text(smallest->width(), smallest->height());
    }
    throw ItemError("无法满足“不超过 " + byte_size_text(limit) + "”：" + how + " 仍有 " +
                    byte_size_text(size));
}

} // namespace

SizeFit fit_to_size(const FormatSpec& format, const vips::VImage& img, const SaveParams& params,
                    std::uint64_t limit) {
    const SizeSearch& search = *format.writer->size_search;
    SizeFit fit;
    // Computed once: every try encodes the same pixels.
    const vips::VImage pixels = img.copy_memory();
    auto encode = [&](const vips::VImage& picture, int quality) {
        ++fit.encodes;
        return search.encode(picture, params, quality);
    };
    auto done = [&](std::string bytes, const vips::VImage& picture, int quality, bool scaled) {
        fit.bytes = std::move(bytes);
        fit.picture = picture;
        fit.quality = quality;
        fit.scaled = scaled;
        return std::move(fit);
    };

    // Never above the quality asked for.
    const int top = chosen_quality(format, params.options);
    const int lowest = std::min(search.lowest_quality, top);
    std::string at_top = encode(pixels, top);
    if (at_top.size() <= limit) {
        return done(std::move(at_top), pixels, top, false);
    }
    std::string at_lowest = lowest < top ? encode(pixels, lowest) : std::move(at_top);
    if (at_lowest.size() <= limit) {
        // lo fits, hi does not: the answer is lo once they are neighbours.
        int lo = lowest;
        int hi = top;
        std::size_t lo_size = at_lowest.size();
        std::size_t hi_size = at_top.size();
        std::string best = std::move(at_lowest);
        int same_side = 0;
        bool last_fit = false;
        while (hi - lo > 1) {
            const int q = next_quality(lo, lo_size, hi, hi_size, limit, same_side >= 2);
            std::string bytes = encode(pixels, q);
            const bool fits = bytes.size() <= limit;
            same_side = fits == last_fit ? same_side + 1 : 1;
            last_fit = fits;
            if (fits) {
                lo = q;
                lo_size = bytes.size();
                best = std::move(bytes);
            } else {
                hi = q;
                hi_size = bytes.size();
            }
        }
        return done(std::move(best), pixels, lo, false);
    }

    // Even the lowest quality is too large: smaller pictures at that quality. The size of a file goes
    // roughly with the number of pixels, so each step aims at the limit from the last size, and makes the
    // sides at least SIZE_LIMIT_SCALE_STEP smaller. A smaller picture compresses better than its share of
    // pixels (the filter smooths fine detail), so the first that fits may be well below the limit: the
    // scale is then narrowed between it and the last that did not, to within SIZE_LIMIT_SCALE_CLOSE.
    const int longer = std::max(pixels.width(), pixels.height());
    const double smallest_scale =
        std::min(1.0, std::max(SIZE_LIMIT_MIN_SCALE, static_cast<double>(SIZE_LIMIT_MIN_SIDE) / longer));
    auto smaller_at = [&](double scale) {
        const int width = std::max(1, static_cast<int>(std::lround(pixels.width() * scale)));
        const int height = std::max(1, static_cast<int>(std::lround(pixels.height() * scale)));
        return resample(pixels, width, height).copy_memory();
    };
    double too_large = 1.0;
    double scale = 1.0;
    std::size_t size = at_lowest.size();
    std::optional<vips::VImage> tried;
    while (scale > smallest_scale) {
        const double aim = std::sqrt(static_cast<double>(limit) / static_cast<double>(size)) * 0.97;
        scale = std::max(smallest_scale, scale * std::min(SIZE_LIMIT_SCALE_STEP, aim));
        vips::VImage smaller = smaller_at(scale);
        std::string bytes = encode(smaller, lowest);
        if (bytes.size() > limit) {
            too_large = scale;
            size = bytes.size();
            tried = std::move(smaller);
            continue;
        }
        while (too_large / scale > 1.0 + SIZE_LIMIT_SCALE_CLOSE) {
            const double between = std::sqrt(too_large * scale);
            vips::VImage candidate = smaller_at(between);
            if (candidate.width() == smaller.width() && candidate.height() == smaller.height()) {
                break;
            }
            std::string candidate_bytes = encode(candidate, lowest);
            if (candidate_bytes.size() <= limit) {
                scale = between;
                smaller = std::move(candidate);
                bytes = std::move(candidate_bytes);
            } else {
                too_large = between;
            }
        }
        return done(std::move(bytes), smaller, lowest, true);
    }
    limit_not_met(limit, lowest, tried ? &*tried : nullptr, size);
}

void write_fitted(const FormatSpec& format, const SizeFit& fit, OutputFile& file, const SaveParams& params) {
    write_verified({.save = [&](OutputFile& out) { out.write(fit.bytes.data(), fit.bytes.size()); },
                    .read_back = [&](OutputFile& out) { check_read_back(format, out, fit.picture, params); },
                    .label = format_name(format),
                    .width = fit.picture.width(),
                    .height = fit.picture.height(),
                    .encoder_may_refuse_size = !format.writer->heif_compression.empty()},
                   file);
}

std::string fit_note(const SizeFit& fit) {
    std::string note = "质量 " + std::to_string(fit.quality);
    if (fit.scaled) {
        note += "，缩小到 " + size_text(fit.picture.width(), fit.picture.height());
    }
    return note + "，" + byte_size_text(fit.bytes.size());
}

} // namespace chenglan
