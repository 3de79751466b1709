// Warnings of the image library, kept per thread.
//
// libvips reports some damage only as a warning on the thread that found it (a PNG chunk whose checksum
// is wrong, say) and then fails without any message of its own; a damaged TIFF makes its decoder warn
// of every tag it cannot read. Each thread's warnings are kept so that an item's message names them; none
// is printed: a terminal shows the items' messages, not the library's chatter.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace chenglan {

// Installs the handler for the library's warnings. Called once at start-up, before any worker runs.
void keep_library_warnings();

// Forgets this thread's warnings; called when an item starts.
void clear_thread_warnings();

// The warnings this thread received since the last clear: the first few distinct ones, oldest first.
struct ThreadWarnings {
    std::vector<std::string> kept;
    std::size_t left_out = 0; // distinct or repeated warnings beyond those kept
};
ThreadWarnings thread_warnings();

} // namespace chenglan
