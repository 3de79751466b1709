#include "imaging/library.h"

#include "base/thread_pool.h"
#include "imaging/capabilities.h"
#include "imaging/heif_read.h"
#include "imaging/library_warnings.h"

#include <vips/vips8>

#include <algorithm>
#include <string>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace chenglan {

namespace {

CapabilityFlags g_flags;

} // namespace

const CapabilityFlags& capability_flags() {
    return g_flags;
}

void set_capability_flags(const CapabilityFlags& flags) {
    g_flags = flags;
}

bool CapabilityFlags::can_write(std::string_view key) const {
    return std::find(writable.begin(), writable.end(), key) != writable.end();
}

void CapabilityFlags::set_writable(std::string_view key, bool on) {
    std::erase(writable, key);
    if (on) {
        writable.emplace_back(key);
    }
}

void admit_only(const std::vector<std::string_view>& operation_classes) {
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (std::string_view name : operation_classes) {
        vips_operation_block_set(std::string(name).c_str(), FALSE);
    }
}

bool init_image_library(const char* argv0) {
    if (VIPS_INIT(argv0 ? argv0 : "chenglan") != 0) {
        return false;
    }
    // Releases libvips' per-thread buffers when a worker ends rather than at thread exit.
    set_worker_exit_hook(vips_thread_shutdown);
    // Batch work never repeats an operation on the same image: the operation cache only costs memory.
    vips_cache_set_max(0);
    keep_library_warnings();
    // Asked of the HEIF library once, before any worker reads a file (heif_read.h).
    heif_references_need_mending();
#ifdef __GLIBC__
    // Pixel buffers of one item are freed before the next one starts. With glibc's adaptive threshold
    // they drift onto the heap, whose arenas then keep growing with the number of items; a fixed
    // threshold maps them directly and gives them back to the system when they are freed. The buffers
    // of a small picture (the encoder's planes of a 320 × 240 photo take about 150 KB each) stay below
    // it: mapping, faulting in and unmapping them for every item cost about a fifth of such an item's
    // time. A higher threshold adds a fifth or more to the peak memory of a batch of large photos.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Each arena keeps up to this much free memory at its top instead of handing it back after every
    // item, and serves larger requests from it (the JPEG encoder's coefficients of a 1600 × 1200 photo,
    // 11 MB) instead of mapping them afresh. Every fresh page costs a fault, and on a virtual machine a
    // fault costs about 10 µs: 24 photos 4000 × 3000 → JPEG 1600 took 171,000 faults and 6.0 s of
    // processor time, 15,500 and 3.7 s with the pad, at 96 instead of 80 MB peak (two workers).
    mallopt(M_TOP_PAD, 32 * 1024 * 1024);
#endif
    return true;
}

} // namespace chenglan
