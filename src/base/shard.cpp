/*
 * Decides from paths alone which process takes an item: shard_key cuts the path down to a text,
 * stable_hash makes a number of it, and holds_key compares the remainder with the index.
 * parse_shard reads index and count from text.
 */
#include "base/shard.h"

#include <charconv>

namespace chenglan {

std::uint64_t stable_hash(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // Unsigned, because a negative char would be sign-extended and flip the hash's upper bits as
    // well.
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string shard_key(std::string_view path, std::string_view item, PathStyle style) {
    std::string key;
    if (path != item) {
        key = paths::relative(path, item, style).value_or("");
    }
    // A file item, or a path that does not lie below its item, is known by its name alone.
    if (key.empty() || key == "." || key.starts_with("..")) {
        key = paths::last_component(path, style);
    }
    // Only here is a backslash a separator; in other styles it may belong to a name and must stay.
    if (style == PathStyle::Windows) {
        for (char& c : key) {
            if (c == '\\') {
                c = '/';
            }
        }
    }
    return key;
}

bool Shard::holds_key(std::string_view key) const {
    // Testing the count first keeps a zero from the modulo. A hash of 10 with count 4 leaves 2, so
    // index 2 holds it.
    return count <= 1 || stable_hash(key) % count == index;
}

std::optional<Shard> parse_shard(std::string_view text) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // A number too large for 64 bits is refused here, not wrapped.
        if (error != std::errc() || end != digits.data() + digits.size()) {
            return std::nullopt;
        }
        return value;
    };
    std::optional<std::uint64_t> k = number(text.substr(0, slash));
    std::optional<std::uint64_t> n = number(text.substr(slash + 1));
    if (!k || !n || *n == 0 || *k >= *n) {
        return std::nullopt;
    }
    return Shard{*k, *n};
}

} // namespace chenglan
