// Showing a folder to the user in the system's file manager.
#pragma once

#include <string_view>

namespace chenglan {

// Opens a folder in the system's file manager (the default browser with its file URL when no file manager
// starts). False when neither could be started; what the started program then does is not known here.
bool open_folder(std::string_view path);

} // namespace chenglan
