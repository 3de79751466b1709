// Splitting one batch between N processes with no coordinator: each keeps the items whose key hashes
// to its own number. The key and the hash depend only on the item's path below the task item it was
// found under, so every machine splits a shared or synced folder the same way, wherever it is mounted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/paths.h"

namespace chenglan {

// 64-bit FNV-1a of the bytes: fixed by its definition, the same on every machine and build.
std::uint64_t stable_hash(std::string_view bytes);

// The key of a found item: its path relative to the folder item it was found under, with "/" between
// components; for an item that is a file itself, its name.
std::string shard_key(std::string_view path, std::string_view item, PathStyle style = native_path_style());

struct Shard {
    std::uint64_t index = 0; // K, from 0
    std::uint64_t count = 1; // N, at least 1

    // True when stable_hash(key) mod N is K.
    bool holds_key(std::string_view key) const;
    bool holds(std::string_view path, std::string_view item, PathStyle style = native_path_style()) const {
        return holds_key(shard_key(path, item, style));
    }
};

// "K/N" with 0 <= K < N, both whole decimal numbers; nullopt for anything else.
std::optional<Shard> parse_shard(std::string_view text);

} // namespace chenglan
