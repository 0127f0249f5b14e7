// IEEE 754 binary16 (half precision), the storage form of frame features.
// Hand-written: the conversion must round once, from double, to nearest
// with ties to even, and the compiler's _Float16 is not available on every
// compiler that builds this module (clang 14 on x86-64 rejects it).
#pragma once

#include <cstdint>

namespace kz9_media {

// Nearest binary16 to `x` (ties to even, one rounding); magnitudes beyond
// the range give infinities, subnormals are kept, NaN stays NaN.
uint16_t half_from_double(double x);

// The binary16 pattern `h` widened exactly to binary32.
float half_to_float(uint16_t h);

}  // namespace kz9_media
