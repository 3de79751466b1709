#include "imaging/library_warnings.h"

#include <glib.h>

#include <algorithm>
#include <mutex>

namespace chenglan {

namespace {

// A damaged file can make a decoder warn hundreds of times; the first distinct ones say what happened.
constexpr std::size_t KEPT_WARNINGS = 8;

thread_local ThreadWarnings t_warnings;

// libvips 8.14 says this of every HEIF or AVIF file that states its colours by code points rather than by
// an ICC profile, as lossless AVIF must: information, not a fault.
bool is_noise(const gchar* message) {
    return g_str_has_suffix(message, "ignoring nclx profile");
}

void on_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
    if (message == nullptr || is_noise(message)) {
        return;
    }
    std::vector<std::string>& kept = t_warnings.kept;
    if (std::find(kept.begin(), kept.end(), message) != kept.end()) {
        return;
    }
    if (kept.size() < KEPT_WARNINGS) {
        kept.emplace_back(message);
    } else {
        ++t_warnings.left_out;
    }
}

} // namespace

void keep_library_warnings() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING), on_warning, nullptr);
    });
}

void clear_thread_warnings() {
    t_warnings = {};
}

ThreadWarnings thread_warnings() {
    return t_warnings;
}

} // namespace chenglan
