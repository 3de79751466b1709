#include "base/open_folder.h"

#include "base/paths.h"

#include <gio/gio.h>
#include <glib.h>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#endif

#include <string>

namespace chenglan {

namespace {

// Starts the system's file manager on `abs` without waiting for it; false when it cannot be started.
bool start_file_manager(const std::string& abs) {
#ifdef _WIN32
    // The shell's default action for a folder, as a double-click in the file manager.
    gunichar2* wide = g_utf8_to_utf16(abs.c_str(), -1, nullptr, nullptr, nullptr);
    if (wide == nullptr) {
        return false;
    }
    HINSTANCE result = ShellExecuteW(nullptr, nullptr, reinterpret_cast<const wchar_t*>(wide), nullptr,
                                     nullptr, SW_SHOWNORMAL);
    g_free(wide);
    return reinterpret_cast<INT_PTR>(result) > 32;
#else
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib detaches the child, so no zombie is left behind.
    gchar* argv[] = {const_cast<gchar*>(opener), const_cast<gchar*>(abs.c_str()), nullptr};
    return g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr);
#endif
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
