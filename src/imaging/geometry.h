// Geometry of a picture: its first frame, turning it upright, resampling, the longer-side limit.
#pragma once

#include <vips/vips8>

#include <utility>

namespace chenglan {

// The first page of a multi-page image (an animation's first frame); a single page as it is.
vips::VImage first_frame(const vips::VImage& img);

// The EXIF orientation libvips read (1 when there is none).
int orientation_of(const vips::VImage& img);
// Orientations 5 to 8 turn the picture by a quarter, so its upright width is its stored height.
bool turns_quarter(int orientation);
// True for the orientations 2 to 8, which change how the stored pixels are shown.
bool turns(int orientation);
// The picture as it is meant to be seen (its orientation applied).
vips::VImage upright(const vips::VImage& img);

// Lanczos3 resampling to exactly width × height. Alpha is premultiplied for the filter so that hidden
// colours do not bleed into visible edges; the result keeps the input's band format.
vips::VImage resample(const vips::VImage& img, int width, int height);

// The size an image of width × height takes under a longer-side limit (0: no limit), halves rounded to
// even; never larger than the input. Throws ItemError when a side would become 0 pixels.
std::pair<int, int> limited_size(int width, int height, long long resize_longer);

} // namespace chenglan
