// The HEIF container's writers need a working encoder from libheif; asked once at start-up.
#pragma once

#include <vips/vips8>

namespace chenglan {

// HEIC and HEIF offer no quality option: they are written at this one.
inline constexpr int HEIF_QUALITY = 90;

// True when libvips' HEIF writer is there and libheif hands out a working encoder for the codec (checked
// without encoding: see heif.cpp).
bool heif_encoder_ready(VipsForeignHeifCompression compression);

// HEIC in and out: libvips' HEIF reader and writer, and libheif with an HEVC decoder and a working HEVC
// encoder.
bool heif_codec_present();

} // namespace chenglan
