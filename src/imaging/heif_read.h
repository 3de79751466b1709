// HEIF files (HEIC, HEIF, AVIF) handed to libvips' HEIF loader after their container was read by us:
// mended in memory where the HEIF library is older than the layout phones write, and refused in words a
// user can act on where the library cannot read them.
#pragma once

#include "imaging/heif_container.h"

#include <vips/vips8>

#include <cstdint>
#include <string>
#include <string_view>

namespace chenglan {

// True when the HEIF library in use refuses references with several targets or targets that are not
// pictures (the layout of HDR photos since iOS 18). Asked of the library once.
bool heif_references_need_mending();

// The container of the file behind `fd` (read with pread, the descriptor's position untouched).
heif::ContainerRead read_heif_container(int fd, std::uint64_t size);

// What the HEIF loader reads: the file itself, or, where the library needs it and the container allows,
// the file with its metadata box mended (never changing the file). The source owns a duplicate of `fd`.
vips::VSource heif_source(int fd, std::uint64_t size, const heif::ContainerRead& container);

// The loader's refusal of a HEIF file as the item shows it: what the file is and what failed, in Chinese,
// then the library's own words (without the reader's complaints about seeking, which only repeat that it
// failed).
std::string heif_failure(const heif::ContainerRead& container, std::string_view library_words);

// The picture's name for messages: "AVIF" for AV1-coded files, else "HEIF/HEIC".
std::string heif_kind(const heif::ContainerRead& container);

} // namespace chenglan
