// Frames as pixels: the PNG packet of a frame, the packet back to a
// frame, and the perceptual feature (an 8x8 grey thumbnail, mean removed).
#pragma once

#include <cstdint>
#include <vector>

#include "apps/media/format.h"
#include "core/bytes.h"

namespace kz9_media {

// One frame: 8-bit samples, row-major, channels interleaved. A grey frame
// is two-dimensional (ndim 2, C 1); a colour frame is H x W x 3.
struct FrameArray {
  size_t H = 0, W = 0, C = 1;
  int ndim = 2;                 // 2: H x W; 3: H x W x C
  std::vector<uint8_t> data;    // H * W * C samples

  static FrameArray grey(size_t H, size_t W) { return {H, W, 1, 2, std::vector<uint8_t>(H * W)}; }
  static FrameArray rgb(size_t H, size_t W) { return {H, W, 3, 3, std::vector<uint8_t>(H * W * 3)}; }
  bool operator==(const FrameArray&) const = default;
};

// The frame's PNG packet: 8-bit grey (colour type 0) for H x W and H x W x 1,
// 8-bit RGB (colour type 2) for H x W x 3, not interlaced, no ancillary
// chunks, default zlib effort. Raises ValueError for H or W of 0 or another
// channel count.
base::Bytes _png_encode(const FrameArray& fr);

// The frame a PNG holds, as grey (H x W) or RGB (H x W x 3): palettes are
// expanded, 16-bit samples stripped to 8 and alpha dropped. Raises
// ValueError for bytes that are not a readable PNG; images wider or higher
// than 65535 pixels are refused.
FrameArray _png_decode(base::BytesView b);

// The perceptual feature: the grey plane (channel mean, truncated to 8
// bits) reduced to 8 x 8 by a separable bicubic filter widened by the
// reduction factor, minus the thumbnail's mean, as binary16.
Feature _feat(const FrameArray& fr);

// The 8 x 8 thumbnail of an 8-bit grey plane of H x W samples.
std::vector<uint8_t> thumbnail8(const uint8_t* plane, size_t H, size_t W);

}  // namespace kz9_media
