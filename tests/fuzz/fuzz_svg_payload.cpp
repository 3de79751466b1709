// SVG payload extraction with its text decodings, lenient base64 and gzip: any bytes give a payload or a
// per-item error, never a crash; gzip content round-trips.
#include "base/job_types.h"
#include "image_input/svg_payload.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    try {
        // A data URI may legitimately decode to nothing; the renderers then fail on the item.
        (void)chenglan::extract_svg_bytes(raw);
    } catch (const chenglan::ItemError&) {
    }
    (void)chenglan::decode_base64_lenient(raw);
    if (auto unpacked = chenglan::gunzip_all_members(raw)) {
        // What unpacks must pack and unpack to the same bytes.
        auto again = chenglan::gunzip_all_members(chenglan::gzip_compress(*unpacked));
        if (!again || *again != *unpacked) {
            std::abort();
        }
    }
    return 0;
}
