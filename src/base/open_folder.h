// Showing a folder to the user in the system's file manager.
#pragma once

#include <string_view>

namespace chenglan {

// Opens a folder in the system's file manager (the default browser with its file URL when no file manager
// starts); never reports a failure.
void open_folder(std::string_view path);

} // namespace chenglan
