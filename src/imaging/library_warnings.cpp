#include "imaging/library_warnings.h"

#include <glib.h>

#include <atomic>
#include <mutex>

namespace chenglan {

namespace {

constexpr std::size_t KEPT_WARNINGS = 8;

thread_local std::vector<std::string> t_warnings;
std::atomic<bool> g_print{true};

// libvips 8.14 says this of every HEIF or AVIF file that states its colours by code points rather than by
// an ICC profile, as lossless AVIF must: information, not a fault.
bool is_noise(const gchar* message) {
    return g_str_has_suffix(message, "ignoring nclx profile");
}

void on_warning(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if (message != nullptr && is_noise(message)) {
        return;
    }
    if (message != nullptr) {
        if (t_warnings.size() == KEPT_WARNINGS) {
            t_warnings.erase(t_warnings.begin());
        }
        t_warnings.emplace_back(message);
    }
    if (g_print.load()) {
        g_log_default_handler(domain, level, message, nullptr);
    }
}

} // namespace

void keep_library_warnings() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING), on_warning, nullptr);
    });
}

void print_library_warnings(bool print) {
    g_print.store(print);
}

void clear_thread_warnings() {
    t_warnings.clear();
}

std::vector<std::string> thread_warnings() {
    return t_warnings;
}

} // namespace chenglan
