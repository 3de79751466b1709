/*
 * Builds the JSON object for one item and prints it as a single line. Path fields pass through a
 * UTF-8 check, because JSON text cannot hold arbitrary bytes; a failing path is stored in readable
 * form plus base64. Fields keep the order in which they are set.
 */
#include "cli/json_lines.h"

#include <glib.h>

#include <iostream>

namespace chenglan::cli::json_lines {

namespace {

bool is_utf8(const std::string& text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != 0;
}

// GLib returns a newly allocated string, so it is copied and then released with g_free.
std::string readable(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

std::string base64(const std::string& bytes) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string out = encoded;
    g_free(encoded);
    return out;
}

} // namespace

void put_path(Json& object, const std::string& key, const std::optional<std::string>& path) {
    // A missing path still writes its key, with null, so the field is present either way.
    if (!path) {
        object[key] = nullptr;
    } else if (is_utf8(*path)) {
        object[key] = *path;
    } else {
        object[key] = readable(*path);
        object[key + "_base64"] = base64(*path);
    }
}

void put_paths(Json& object, const std::string& key, const std::vector<std::string>& paths) {
    Json list = Json::array();
    bool all_utf8 = true;
    for (const std::string& path : paths) {
        all_utf8 = all_utf8 && is_utf8(path);
        list.push_back(is_utf8(path) ? path : readable(path));
    }
    object[key] = std::move(list);
    // One bad path puts the whole list into base64, so both arrays match index by index: with two
    // paths and only the second invalid, both are encoded.
    if (!all_utf8) {
        Json raw = Json::array();
        for (const std::string& path : paths) {
            raw.push_back(base64(path));
        }
        object[key + "_base64"] = std::move(raw);
    }
}

void print(const Json& object) {
    // Messages are for people: any byte that is not UTF-8 in them (a path inside an error text) is
    // replaced rather than failing the line.
    std::cout << object.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
}

Json item(const std::string& input, const std::optional<std::string>& output,
          const std::vector<std::string>& outputs, const char* status, const std::string& message,
          std::uint64_t bytes_in, std::uint64_t bytes_out, long long ms,
          const std::vector<std::pair<std::string, long long>>& facts) {
    Json object;
    object["type"] = "item";
    put_path(object, "input", input);
    put_path(object, "output", output);
    put_paths(object, "outputs", outputs);
    object["status"] = status;
    object["message"] = message;
    object["bytes_in"] = bytes_in;
    object["bytes_out"] = bytes_out;
    object["ms"] = ms;
    // Facts are set last, so one whose key equals a field above would replace that field's value.
    for (const auto& [key, value] : facts) {
        object[key] = value;
    }
    return object;
}

} // namespace chenglan::cli::json_lines
