// The paths of --files-from: one a line or NUL-separated, from a file, a pipe or standard input, read
// within bounds whatever the source is (a device such as /dev/zero never ends).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace chenglan::cli {

// A list longer than this is refused rather than held: 256 MiB are some three million paths.
inline constexpr std::size_t MAX_PATH_LIST_BYTES = std::size_t{256} << 20;

// The longest path the system takes, in bytes (PATH_MAX less its terminating NUL).
std::size_t max_path_bytes();

// The non-empty entries of the list at `source` ("-": standard input); a line list drops a CR before each
// line end. Throws RefusedStart when the list cannot be read, holds a path longer than max_path_bytes(),
// holds a NUL byte though it is read by lines, or passes MAX_PATH_LIST_BYTES.
std::vector<std::string> read_path_list(const std::string& source, bool nul_separated);

} // namespace chenglan::cli
