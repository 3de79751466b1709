// JSON Lines on standard output. Paths are bytes: a path that is not valid UTF-8 is written with U+FFFD
// in place of each invalid byte, and its exact bytes follow in base64 in the field of the same name with
// "_base64" appended, so that a reader can always get the file's real name back.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace chenglan::cli::json_lines {

using Json = nlohmann::ordered_json;

void put_path(Json& object, const std::string& key, const std::optional<std::string>& path);
void put_paths(Json& object, const std::string& key, const std::vector<std::string>& paths);
// One line; any byte of a message that is not UTF-8 is replaced rather than failing the line.
void print(const Json& object);
Json item(const std::string& input, const std::optional<std::string>& output,
          const std::vector<std::string>& outputs, const char* status, const std::string& message,
          std::uint64_t bytes_in, std::uint64_t bytes_out, long long ms,
          const std::vector<std::pair<std::string, long long>>& facts = {});

} // namespace chenglan::cli::json_lines
