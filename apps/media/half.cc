#include "apps/media/half.h"

#include <cstring>

namespace kz9_media {

uint16_t half_from_double(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const uint16_t sign = static_cast<uint16_t>((bits >> 48) & 0x8000);
  const int exp = static_cast<int>((bits >> 52) & 0x7FF);
  const uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
  if (exp == 0x7FF) return frac ? static_cast<uint16_t>(sign | 0x7E00) : static_cast<uint16_t>(sign | 0x7C00);
  if (exp == 0) return sign;  // zero, or a double subnormal far below half a binary16 step
  int e = exp - 1023;
  const uint64_t m = frac | (uint64_t{1} << 52);  // 53-bit significand
  if (e > 15) return static_cast<uint16_t>(sign | 0x7C00);
  // Normal results keep 11 significant bits; subnormal ones count units of
  // 2^-24, so fewer bits survive.
  const int shift = e >= -14 ? 42 : 28 - e;
  if (shift >= 64) return sign;
  uint64_t q = m >> shift;
  const uint64_t rem = m & ((uint64_t{1} << shift) - 1);
  const uint64_t halfway = uint64_t{1} << (shift - 1);
  if (rem > halfway || (rem == halfway && (q & 1))) ++q;
  if (e < -14) return static_cast<uint16_t>(sign | q);  // q == 1024 is the smallest normal
  if (q == (uint64_t{1} << 11)) {
    q >>= 1;
    ++e;
    if (e > 15) return static_cast<uint16_t>(sign | 0x7C00);
  }
  return static_cast<uint16_t>(sign | ((e + 15) << 10) | (q & 0x3FF));
}

float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1F;
  uint32_t frac = h & 0x3FF;
  uint32_t bits;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000 | (frac << 13);
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (frac << 13);
  } else if (frac == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    int e = 113;
    while (!(frac & 0x400)) {
      frac <<= 1;
      --e;
    }
    bits = sign | (static_cast<uint32_t>(e) << 23) | ((frac & 0x3FF) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace kz9_media
