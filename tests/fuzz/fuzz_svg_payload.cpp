// SVG payload extraction with its text decodings, lenient base64 and gzip: any bytes give a payload or a
// per-item error, never a crash; a clean decoding is valid UTF-8; gzip content round-trips.
#include "base/job_types.h"
#include "image_input/svg_payload.h"
#include "image_input/svg_text.h"
#include "image_input/svgz.h"

#include <glib.h>

#include <algorithm>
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
    (void)chenglan::data_uri_payload(raw);
    (void)chenglan::starts_as_svg_document(raw);
    for (int k = 0; k < chenglan::TEXT_DECODING_COUNT; ++k) {
        // Valid UTF-8 between the NUL characters that a decoding may keep.
        const std::string text = chenglan::decode_text(raw, k).text;
        for (std::size_t start = 0; start <= text.size();) {
            const std::size_t end = std::min(text.find('\0', start), text.size());
            if (!g_utf8_validate(text.data() + start, static_cast<gssize>(end - start), nullptr)) {
                std::abort();
            }
            start = end + 1;
        }
    }
    try {
        if (auto unpacked = chenglan::gunzip_all_members(raw, std::size_t{1} << 24)) {
            // What unpacks must pack and unpack to the same bytes.
            auto again = chenglan::gunzip_all_members(chenglan::gzip_compress(*unpacked));
            if (!again || *again != *unpacked) {
                std::abort();
            }
        }
    } catch (const chenglan::ItemError&) {
        // Inflates past the bound.
    }
    return 0;
}
