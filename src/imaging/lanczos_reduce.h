// Lanczos3 reduction of 8-bit rows as a decoder hands them over, top to bottom.
//
// The same filter and geometry as libvips' reduce (a pixel's centre at (i + 0.5) × scale − 0.5 of the
// input, the kernel stretched by the scale, edges extended by their last pixel, weights summing to 1),
// computed in single precision on planes of the picture: each output row as soon as its input rows are in,
// first down the columns (the larger share of the work, over whole rows), then along the row. The inner
// loops are SIMD through Highway, chosen once for the processor the program runs on.
//
// Nothing here touches libvips.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace chenglan {

class LanczosReducer {
public:
    // Reduces in_width × in_height pixels of `bands` (1 or 3) interleaved 8-bit samples to out_width ×
    // out_height, each side at most the input's and at most MAX_SCALE times smaller. Output rows go to
    // `out`, `out_stride` bytes apart. Allocates everything it needs here; throws std::invalid_argument
    // on sizes it does not take.
    LanczosReducer(int in_width, int in_height, int bands, int out_width, int out_height, unsigned char* out,
                   std::size_t out_stride);
    ~LanczosReducer();
    LanczosReducer(const LanczosReducer&) = delete;
    LanczosReducer& operator=(const LanczosReducer&) = delete;

    // Where the next input row (in_width × bands samples) is to be written, and the call that takes it
    // once it is: every output row it completes is written then.
    unsigned char* next_row();
    void add_next_row();
    // The same for a row held elsewhere.
    void add_row(const unsigned char* row);
    // True once every output row has been written.
    bool finished() const;

    // Beyond this the taps (and the rows held) grow with the scale for no visible gain; such reductions
    // are left to a decoder's own scaling first.
    static constexpr double MAX_SCALE = 8.0;

    // The instruction set the inner loops run with here ("AVX2", "SSE4", ...).
    static const char* instruction_set();

private:
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace chenglan
