// Warnings of the image library, kept per thread.
//
// libvips reports some damage only as a warning on the thread that found it (a PNG chunk whose checksum
// is wrong, say) and then fails without any message of its own. Keeping each thread's warnings lets an
// item's message name that cause instead of a bare failure.
#pragma once

#include <string>
#include <vector>

namespace chenglan {

// Installs the handler for the library's warnings (they are still printed as before). Called once at
// start-up, before any worker runs.
void keep_library_warnings();

// Whether the warnings are also printed on standard error (they are unless told otherwise). A command
// line whose standard error carries only failures turns this off before its run starts; the warnings
// still reach the items' messages.
void print_library_warnings(bool print);

// Forgets this thread's warnings; called when an item starts.
void clear_thread_warnings();
// The warnings this thread received since the last clear, oldest first (the last few only).
std::vector<std::string> thread_warnings();

} // namespace chenglan
