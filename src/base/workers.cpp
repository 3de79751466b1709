/*
 * Turns a chosen or detected processor count into a number of workers, always within fixed bounds.
 */
#include "base/workers.h"

#include <algorithm>
#include <thread>

namespace chenglan {

int Workers::resolve(std::optional<unsigned> cpu_count) const {
    if (count) {
        return std::clamp(*count, 1, MAX_WORKERS);
    }
    // A count of 0 is treated as unknown; 1 processor gives 2 workers, 16 give 8.
    const long long cpus = cpu_count && *cpu_count > 0 ? *cpu_count : DEFAULT_WORKERS;
    return static_cast<int>(std::clamp(cpus, 2LL, 8LL));
}

int Workers::resolve() const {
    const unsigned cpus = std::thread::hardware_concurrency(); // 0 when unknown
    return resolve(cpus > 0 ? std::optional<unsigned>(cpus) : std::nullopt);
}

} // namespace chenglan
