// The inner loops are compiled once per instruction set by Highway (this file includes itself through
// foreach_target.h); the rest of the file is compiled once (HWY_ONCE). Highway is used from its headers
// alone: the processor is asked here which set to run, so no Highway library is loaded (its start-up code
// runs an instruction that valgrind does not know, which would keep the kernels from being measured).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imaging/lanczos_reduce.cpp"
// The sets picked below: AVX-512 (the common subset), AVX2, SSE4 and the portable fallback.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_AVX3_DL | HWY_SSSE3)
#endif
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

#include "imaging/lanczos_reduce.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <vector>

#ifndef CHENGLAN_REDUCE_KERNELS
#define CHENGLAN_REDUCE_KERNELS
namespace chenglan {
// One instruction set's inner loops (described where they are defined).
struct ReduceKernels {
    void (*columns)(const std::uint8_t* const* rows, const float* weights, std::size_t count, float* out,
                    std::size_t length);
    void (*split)(const float* in, std::size_t width, float* const* planes);
    void (*rows)(const float* const* in, std::size_t bands, const std::int32_t* first, const float* weights,
                 std::size_t taps, std::size_t count, float* const* out);
    void (*bytes)(const float* const* planes, std::size_t bands, std::size_t width, std::uint8_t* out);
    const char* name;
};
} // namespace chenglan
#endif

HWY_BEFORE_NAMESPACE();
namespace chenglan {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;

// out[x] = Σ weights[k] · rows[k][x] for x below `length`, a whole number of BLOCK samples: the rows and
// `out` hold that much. Four vectors at a time, so that the additions of one do not wait for another's.
void down_columns(const std::uint8_t* const* HWY_RESTRICT rows, const float* HWY_RESTRICT weights,
                  std::size_t count, float* HWY_RESTRICT out, std::size_t length) {
    const DF df;
    const hn::Rebind<std::int32_t, DF> di;
    const hn::Rebind<std::uint8_t, DF> d8;
    const std::size_t n = hn::Lanes(df);
    auto at = [&](const std::uint8_t* p) { return hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, p))); };
    for (std::size_t x = 0; x < length; x += 4 * n) {
        const auto w0 = hn::Set(df, weights[0]);
        const std::uint8_t* r = rows[0] + x;
        auto s0 = hn::Mul(w0, at(r));
        auto s1 = hn::Mul(w0, at(r + n));
        auto s2 = hn::Mul(w0, at(r + 2 * n));
        auto s3 = hn::Mul(w0, at(r + 3 * n));
        for (std::size_t k = 1; k < count; ++k) {
            const auto w = hn::Set(df, weights[k]);
            r = rows[k] + x;
            s0 = hn::MulAdd(w, at(r), s0);
            s1 = hn::MulAdd(w, at(r + n), s1);
            s2 = hn::MulAdd(w, at(r + 2 * n), s2);
            s3 = hn::MulAdd(w, at(r + 3 * n), s3);
        }
        hn::StoreU(s0, df, out + x);
        hn::StoreU(s1, df, out + x + n);
        hn::StoreU(s2, df, out + x + 2 * n);
        hn::StoreU(s3, df, out + x + 3 * n);
    }
}

// Three interleaved bands of `width` pixels into three planes.
void split_bands(const float* HWY_RESTRICT in, std::size_t width, float* const* HWY_RESTRICT planes) {
    const DF df;
    const std::size_t n = hn::Lanes(df);
    std::size_t x = 0;
    for (; x + n <= width; x += n) {
        hn::Vec<DF> a, b, c;
        hn::LoadInterleaved3(df, in + 3 * x, a, b, c);
        hn::StoreU(a, df, planes[0] + x);
        hn::StoreU(b, df, planes[1] + x);
        hn::StoreU(c, df, planes[2] + x);
    }
    for (; x < width; ++x) {
        planes[0][x] = in[3 * x];
        planes[1][x] = in[3 * x + 1];
        planes[2][x] = in[3 * x + 2];
    }
}

// The products of one pixel's taps, as a vector whose lanes add up to its value. TAPS is the number of
// taps when the caller knows it (the common reductions take 16), else 0 and `taps` says it.
template <std::size_t TAPS>
HWY_INLINE hn::Vec<DF> tap_products(const float* HWY_RESTRICT p, const float* HWY_RESTRICT w,
                                    std::size_t taps) {
    const DF df;
    const std::size_t n = hn::Lanes(df);
    const std::size_t all = TAPS != 0 ? TAPS : taps;
    auto sum = hn::Mul(hn::LoadU(df, w), hn::LoadU(df, p));
    for (std::size_t k = n; k < all; k += n) {
        sum = hn::MulAdd(hn::LoadU(df, w + k), hn::LoadU(df, p + k), sum);
    }
    return sum;
}

template <std::size_t TAPS>
void along_rows_of(const float* const* HWY_RESTRICT in, std::size_t bands,
                   const std::int32_t* HWY_RESTRICT first, const float* HWY_RESTRICT weights,
                   std::size_t taps, std::size_t count, float* const* HWY_RESTRICT out) {
    const DF df;
    std::size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    if (hn::Lanes(df) >= 4) {
        const hn::Repartition<double, DF> d64; // moves pairs of floats
        const hn::Full128<float> d128;
        HWY_ALIGN float lanes[hn::MaxLanes(df)];
        for (; i + 4 <= count; i += 4) {
            const float* w = weights + i * taps;
            const std::int32_t f0 = first[i], f1 = first[i + 1], f2 = first[i + 2], f3 = first[i + 3];
            for (std::size_t b = 0; b < bands; ++b) {
                const float* p = in[b];
                const auto s0 = tap_products<TAPS>(p + f0, w, taps);
                const auto s1 = tap_products<TAPS>(p + f1, w + taps, taps);
                const auto s2 = tap_products<TAPS>(p + f2, w + 2 * taps, taps);
                const auto s3 = tap_products<TAPS>(p + f3, w + 3 * taps, taps);
                // Within each block of four lanes: [a0+a2, b0+b2, a1+a3, b1+b3], then the four sums.
                const auto s01 = hn::Add(hn::InterleaveLower(s0, s1), hn::InterleaveUpper(df, s0, s1));
                const auto s23 = hn::Add(hn::InterleaveLower(s2, s3), hn::InterleaveUpper(df, s2, s3));
                const auto p01 = hn::BitCast(d64, s01);
                const auto p23 = hn::BitCast(d64, s23);
                const auto sums = hn::Add(hn::BitCast(df, hn::InterleaveLower(p01, p23)),
                                          hn::BitCast(df, hn::InterleaveUpper(d64, p01, p23)));
                hn::Store(sums, df, lanes);
                auto total = hn::Load(d128, lanes);
                for (std::size_t block = 4; block < hn::Lanes(df); block += 4) {
                    total = hn::Add(total, hn::Load(d128, lanes + block));
                }
                hn::StoreU(total, d128, out[b] + i);
            }
        }
    }
#endif
    for (; i < count; ++i) {
        for (std::size_t b = 0; b < bands; ++b) {
            out[b][i] = hn::GetLane(
                hn::SumOfLanes(df, tap_products<TAPS>(in[b] + first[i], weights + i * taps, taps)));
        }
    }
}

// out[b][i] = Σ weights[i·taps + k] · in[b][first[i] + k] for each band b, taps a whole number of the
// widest vectors (zero weights past each pixel's own taps): each plane of `in` holds `taps` floats past
// its last pixel. Four pixels at a time, their four sums added across lanes together.
void along_rows(const float* const* HWY_RESTRICT in, std::size_t bands,
                const std::int32_t* HWY_RESTRICT first, const float* HWY_RESTRICT weights, std::size_t taps,
                std::size_t count, float* const* HWY_RESTRICT out) {
    if (taps == 16) {
        along_rows_of<16>(in, bands, first, weights, taps, count, out);
    } else {
        along_rows_of<0>(in, bands, first, weights, taps, count, out);
    }
}

// Float planes to interleaved 8-bit samples, rounded to nearest and clipped.
void to_bytes(const float* const* HWY_RESTRICT planes, std::size_t bands, std::size_t width,
              std::uint8_t* HWY_RESTRICT out) {
    const DF df;
    const hn::Rebind<std::uint8_t, DF> d8;
    const std::size_t n = hn::Lanes(df);
    auto byte = [&](const float* p) { return hn::DemoteTo(d8, hn::NearestInt(hn::LoadU(df, p))); };
    std::size_t x = 0;
    if (bands == 3) {
        for (; x + n <= width; x += n) {
            hn::StoreInterleaved3(byte(planes[0] + x), byte(planes[1] + x), byte(planes[2] + x), d8,
                                  out + 3 * x);
        }
    } else {
        for (; x + n <= width; x += n) {
            hn::StoreU(byte(planes[0] + x), d8, out + x);
        }
    }
    for (; x < width; ++x) {
        for (std::size_t b = 0; b < bands; ++b) {
            const long v = std::lrint(planes[b][x]);
            out[bands * x + b] = static_cast<std::uint8_t>(std::clamp(v, 0L, 255L));
        }
    }
}

ReduceKernels kernels() {
    return {&down_columns, &split_bands, &along_rows, &to_bytes, hwy::TargetName(HWY_TARGET)};
}

} // namespace HWY_NAMESPACE
} // namespace chenglan
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace chenglan {

namespace {

// The widest vector of any set compiled here, in floats: the row taps are padded to it.
constexpr std::size_t WIDEST = 16;
// down_columns works on four of the widest vectors at a time.
constexpr std::size_t BLOCK = 4 * WIDEST;

const ReduceKernels& kernels() {
    static const ReduceKernels chosen = [] {
#if HWY_ARCH_X86 && (defined(__GNUC__) || defined(__clang__))
        __builtin_cpu_init();
        auto has = [](std::initializer_list<bool> features) {
            return std::all_of(features.begin(), features.end(), [](bool f) { return f; });
        };
        const bool sse4 = has({__builtin_cpu_supports("ssse3") != 0, __builtin_cpu_supports("sse4.2") != 0,
                               __builtin_cpu_supports("pclmul") != 0, __builtin_cpu_supports("aes") != 0});
        const bool avx2 =
            sse4 && has({__builtin_cpu_supports("avx2") != 0, __builtin_cpu_supports("fma") != 0,
                         __builtin_cpu_supports("bmi") != 0, __builtin_cpu_supports("bmi2") != 0,
                         __builtin_cpu_supports("f16c") != 0});
        const bool avx3 =
            avx2 && has({__builtin_cpu_supports("avx512f") != 0, __builtin_cpu_supports("avx512vl") != 0,
                         __builtin_cpu_supports("avx512dq") != 0, __builtin_cpu_supports("avx512bw") != 0});
#if HWY_TARGETS & HWY_AVX3
        if (avx3) {
            return N_AVX3::kernels();
        }
#endif
#if HWY_TARGETS & HWY_AVX2
        if (avx2) {
            return N_AVX2::kernels();
        }
#endif
#if HWY_TARGETS & HWY_SSE4
        if (sse4) {
            return N_SSE4::kernels();
        }
#endif
        (void)avx3;
#endif
        return HWY_STATIC_DISPATCH(kernels)();
    }();
    return chosen;
}

double lanczos3(double x) {
    x = std::fabs(x);
    if (x < 1e-9) {
        return 1.0;
    }
    if (x >= 3.0) {
        return 0.0;
    }
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The taps of one axis: for output pixel i, `count[i]` weights from input pixel `first[i]` on, stored
// `stride` apart. Taps that fall beyond an edge go to the edge pixel.
struct Axis {
    std::vector<std::int32_t> first;
    std::vector<std::int32_t> count;
    std::vector<float> weights;
    std::size_t stride = 0;
    int max_count = 0;
};

Axis make_axis(int in, int out, std::size_t pad_to) {
    Axis axis;
    const double scale = static_cast<double>(in) / out;
    const double support = in == out ? 0.5 : 3.0 * scale;
    // No more whole numbers than this lie within ±support of any centre.
    const int widest = static_cast<int>(std::floor(2 * support)) + 1;
    axis.stride = (static_cast<std::size_t>(widest) + pad_to - 1) / pad_to * pad_to;
    axis.first.resize(static_cast<std::size_t>(out));
    axis.count.resize(static_cast<std::size_t>(out));
    axis.weights.assign(static_cast<std::size_t>(out) * axis.stride, 0.0f);
    std::vector<double> folded(static_cast<std::size_t>(widest));
    for (int i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * scale - 0.5;
        const int lo = static_cast<int>(std::ceil(centre - support));
        const int hi = static_cast<int>(std::floor(centre + support));
        const int first = std::clamp(lo, 0, in - 1);
        const int last = std::clamp(hi, 0, in - 1);
        std::fill(folded.begin(), folded.end(), 0.0);
        double total = 0.0;
        for (int x = lo; x <= hi; ++x) {
            const double w = in == out ? (x == i ? 1.0 : 0.0) : lanczos3((x - centre) / scale);
            folded[static_cast<std::size_t>(std::clamp(x, 0, in - 1) - first)] += w;
            total += w;
        }
        const auto at = static_cast<std::size_t>(i);
        axis.first[at] = first;
        axis.count[at] = last - first + 1;
        axis.max_count = std::max(axis.max_count, axis.count[at]);
        for (int k = 0; k < axis.count[at]; ++k) {
            axis.weights[at * axis.stride + static_cast<std::size_t>(k)] =
                static_cast<float>(folded[static_cast<std::size_t>(k)] / total);
        }
    }
    return axis;
}

std::size_t whole_blocks(std::size_t n) {
    return (n + BLOCK - 1) / BLOCK * BLOCK;
}

} // namespace

struct LanczosReducer::State {
    int in_width, in_height, bands, out_width, out_height;
    unsigned char* out;
    std::size_t out_stride;
    Axis across;                    // along a row
    Axis down;                      // down the columns
    std::size_t row_bytes;          // one input row, padded to whole blocks
    std::vector<std::uint8_t> ring; // the last down.max_count input rows
    int ring_rows;
    std::vector<float> sums;    // one row summed down the columns, interleaved
    std::size_t plane;          // floats of one plane of `planes`
    std::vector<float> planes;  // the same split into bands, padded for along_rows
    std::size_t out_plane;      // floats of one plane of `out_row`
    std::vector<float> out_row; // one output row, planar
    std::vector<const std::uint8_t*> taps;
    int rows_in = 0;
    int rows_out = 0;

    std::uint8_t* ring_row(int row) {
        return ring.data() + static_cast<std::size_t>(row % ring_rows) * row_bytes;
    }
};

LanczosReducer::LanczosReducer(int in_width, int in_height, int bands, int out_width, int out_height,
                               unsigned char* out, std::size_t out_stride) {
    if ((bands != 1 && bands != 3) || out_width < 1 || out_height < 1 || out_width > in_width ||
        out_height > in_height || in_width > MAX_SCALE * out_width || in_height > MAX_SCALE * out_height) {
        throw std::invalid_argument("LanczosReducer: sizes out of range");
    }
    s_ = std::make_unique<State>();
    State& s = *s_;
    s.in_width = in_width;
    s.in_height = in_height;
    s.bands = bands;
    s.out_width = out_width;
    s.out_height = out_height;
    s.out = out;
    s.out_stride = out_stride;
    s.across = make_axis(in_width, out_width, WIDEST);
    s.down = make_axis(in_height, out_height, 1);
    const auto b = static_cast<std::size_t>(bands);
    s.row_bytes = whole_blocks(static_cast<std::size_t>(in_width) * b);
    s.ring_rows = s.down.max_count;
    // Zeroed once: the padding past each row is summed too, and must stay a number.
    s.ring.assign(static_cast<std::size_t>(s.ring_rows) * s.row_bytes, 0);
    // along_rows reads a whole stride of taps from each pixel's first one: a grey row is read straight from
    // the sums, which therefore reach that far too (the tail beyond the row stays zero).
    s.plane = static_cast<std::size_t>(in_width) + s.across.stride;
    s.sums.assign(std::max(s.row_bytes, s.plane), 0.0f);
    s.planes.assign(b * s.plane, 0.0f);
    s.out_plane = whole_blocks(static_cast<std::size_t>(out_width));
    s.out_row.assign(b * s.out_plane, 0.0f);
    s.taps.resize(static_cast<std::size_t>(s.down.max_count));
}

LanczosReducer::~LanczosReducer() = default;

bool LanczosReducer::finished() const {
    return s_->rows_out == s_->out_height;
}

unsigned char* LanczosReducer::next_row() {
    return s_->ring_row(std::min(s_->rows_in, s_->in_height - 1));
}

void LanczosReducer::add_row(const unsigned char* row) {
    std::memcpy(next_row(), row,
                static_cast<std::size_t>(s_->in_width) * static_cast<std::size_t>(s_->bands));
    add_next_row();
}

void LanczosReducer::add_next_row() {
    State& s = *s_;
    if (s.rows_in >= s.in_height) {
        return;
    }
    const ReduceKernels& k = kernels();
    const auto bands = static_cast<std::size_t>(s.bands);
    const int arrived = s.rows_in++;
    while (s.rows_out < s.out_height) {
        const auto o = static_cast<std::size_t>(s.rows_out);
        const int first = s.down.first[o];
        const int count = s.down.count[o];
        if (first + count - 1 > arrived) {
            break;
        }
        for (int t = 0; t < count; ++t) {
            s.taps[static_cast<std::size_t>(t)] = s.ring_row(first + t);
        }
        k.columns(s.taps.data(), s.down.weights.data() + o * s.down.stride, static_cast<std::size_t>(count),
                  s.sums.data(), s.row_bytes);
        const float* planes[3] = {s.sums.data(), nullptr, nullptr};
        float* split[3];
        float* outs[3];
        for (std::size_t b = 0; b < bands; ++b) {
            split[b] = s.planes.data() + b * s.plane;
            outs[b] = s.out_row.data() + b * s.out_plane;
        }
        if (bands == 3) {
            k.split(s.sums.data(), static_cast<std::size_t>(s.in_width), split);
            planes[0] = split[0];
            planes[1] = split[1];
            planes[2] = split[2];
        }
        k.rows(planes, bands, s.across.first.data(), s.across.weights.data(), s.across.stride,
               static_cast<std::size_t>(s.out_width), outs);
        k.bytes(outs, bands, static_cast<std::size_t>(s.out_width), s.out + o * s.out_stride);
        ++s.rows_out;
    }
}

const char* LanczosReducer::instruction_set() {
    return kernels().name;
}

} // namespace chenglan
#endif // HWY_ONCE
