#include "base/open_folder.h"

#include "base/paths.h"

#include <gio/gio.h>
#include <glib.h>

#include <string>

namespace chenglan {

namespace {

// Starts the system's file manager on `abs` without waiting for it; false when it cannot be started.
bool start_file_manager(const std::string& abs) {
    const char* opener = "xdg-open";
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib detaches the child, so no zombie is left behind.
    gchar* argv[] = {const_cast<gchar*>(opener), const_cast<gchar*>(abs.c_str()), nullptr};
    return g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
}

} // namespace

bool open_folder(std::string_view path) {
    try {
        std::string abs = paths::absolute(path);
        if (start_file_manager(abs)) {
            return true;
        }
        // No file manager could be started: hand the folder's file URL to the default browser instead.
        std::string url = paths::file_url(abs);
        return g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr) != FALSE;
    } catch (...) {
        return false;
    }
}

} // namespace chenglan
