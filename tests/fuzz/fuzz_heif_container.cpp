// The HEIF container reader over any bytes: it stays within them, and a mended container reads back and
// needs no further mending.
#include "imaging/heif_container.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

chenglan::heif::ContainerRead read(const std::string& bytes) {
    return chenglan::heif::read_container(
        [&bytes](std::uint64_t offset, std::size_t size) {
            return offset >= bytes.size() ? std::string() : bytes.substr(offset, size);
        },
        bytes.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const chenglan::heif::ContainerRead first = read(bytes);
    if (!first.container) {
        if (first.problem.empty()) {
            std::abort(); // a refusal always says why
        }
        return 0;
    }
    chenglan::heif::structure_problem(*first.container);
    chenglan::heif::coded_data_damage(*first.container, [&bytes](std::uint64_t offset, std::size_t length) {
        return offset >= bytes.size() ? std::string() : bytes.substr(offset, length);
    });
    const auto mended = chenglan::heif::mend_references(*first.container);
    if (!mended) {
        return 0;
    }
    if (mended->box.size() > mended->size || mended->at + mended->size > bytes.size()) {
        std::abort();
    }
    const std::string repaired =
        bytes.substr(0, mended->at) + mended->box + bytes.substr(mended->at + mended->size);
    const chenglan::heif::ContainerRead again = read(repaired);
    if (!again.container || chenglan::heif::mend_references(*again.container) ||
        again.container->items.size() != first.container->items.size()) {
        std::abort();
    }
    return 0;
}
