// libvips sources made of pieces: ranges of an open file and bytes held in memory, read one after the other
// as if they were one file. A picture inside a container (an icon's entry) is read where it lies, and a
// file with one part mended (a HEIF file's metadata) is read without copying the rest into memory.
#pragma once

#include <vips/vips8>

#include <cstdint>
#include <string>
#include <vector>

namespace chenglan {

struct SourcePiece {
    std::uint64_t offset = 0; // in the file
    std::uint64_t length = 0;
    std::string bytes; // used instead of the file's range when `from_memory`
    bool from_memory = false;

    static SourcePiece of_file(std::uint64_t offset, std::uint64_t length) {
        return {offset, length, {}, false};
    }
    static SourcePiece of_bytes(std::string bytes) {
        const std::uint64_t length = bytes.size();
        return {0, length, std::move(bytes), true};
    }
};

// A seekable source of `pieces`, reading the file through a duplicate of `fd` (with pread: the descriptor's
// position is not used). Throws ItemError when the descriptor cannot be duplicated.
vips::VSource pieced_source(int fd, std::vector<SourcePiece> pieces);

} // namespace chenglan
