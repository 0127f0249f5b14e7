/*
 * Turns a pixel region into byte-level variants of the same length and back, either whole or, for
 * byte planes, piece by piece. view_width() decides whether the region can be seen as rows; the
 * deltas depend on it in both directions. delta() writes to a separate buffer, while running_sum()
 * restores in place and therefore has to walk forward. PlaneMerge counts all its input in fed_:
 * the first half of the payload is stored in chunks by hold(), then merge() pairs each later byte
 * with its stored partner and hands the result out in slices. finish() must be called at the end,
 * since a short payload is noticed only there.
 */
#include "codecs/dicom/pixel_transforms.h"

#include <algorithm>
#include <cstring>

#include "core/errors.h"

namespace dicom_codec {
namespace {

// Element access in the region's own layout (16-bit: little endian).
inline uint16_t load16(const char* p) {
  // Plain char may be signed. Read that way, a byte such as 0xCD would be negative and its sign
  // bits would spoil the OR.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] | u[1] << 8);
}
inline void store16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}

// Elements per view row, or 0 when the region has no view.
uint64_t view_width(size_t bytes, const Geometry& g) {
  const bool wide = g.bits == 16;
  if (wide && bytes % 2 != 0) return 0;
  // Only 16 bits gives two-byte elements. A 32-bit sample counts as four separate elements.
  const uint64_t count = wide ? bytes / 2 : bytes;
  if (g.cols == 0 || g.samples == 0) return 0;
  // Keeps the product from wrapping. With cols 2^63 and samples 2 it would become 0, and the
  // remainder below would divide by zero.
  if (g.cols > UINT64_MAX / g.samples) return 0;
  const uint64_t w = g.cols * g.samples;
  // An empty region passes, since 0 is a multiple of any width; the transforms then loop over
  // nothing.
  return count % w == 0 ? w : 0;
}

template <bool kWide>
void delta(const char* in, char* out, uint64_t count, uint64_t w, bool horizontal) {
  if constexpr (kWide) {
    if (horizontal) {
      for (uint64_t r = 0; r < count; r += w) {
        // The first element of each row is kept whole, so every row can be restored without the
        // one before it.
        store16(out + 2 * r, load16(in + 2 * r));
        for (uint64_t c = 1; c < w; ++c) {
          const char* p = in + 2 * (r + c);
          store16(out + 2 * (r + c), static_cast<uint16_t>(load16(p) - load16(p - 2)));
        }
      }
    } else {
      // Row 0 has nothing above it and is copied. The smaller of the two counts keeps an empty
      // region from being read past its end.
      std::memcpy(out, in, 2 * (count < w ? count : w));
      for (uint64_t i = w; i < count; ++i) {
        const char* p = in + 2 * i;
        store16(out + 2 * i, static_cast<uint16_t>(load16(p) - load16(p - 2 * w)));
      }
    }
  } else {
    const auto* u = reinterpret_cast<const unsigned char*>(in);
    auto* o = reinterpret_cast<unsigned char*>(out);
    if (horizontal) {
      for (uint64_t r = 0; r < count; r += w) {
        o[r] = u[r];
        // The subtraction is done in int and cut back to a byte: 5 - 200 = -195 becomes 61, and
        // the inverse gets 200 + 61 = 261, which is 5 again.
        for (uint64_t c = 1; c < w; ++c) o[r + c] = static_cast<unsigned char>(u[r + c] - u[r + c - 1]);
      }
    } else {
      for (uint64_t i = 0; i < count && i < w; ++i) o[i] = u[i];
      for (uint64_t i = w; i < count; ++i) o[i] = static_cast<unsigned char>(u[i] - u[i - w]);
    }
  }
}

template <bool kWide>
void running_sum(char* data, uint64_t count, uint64_t w, bool horizontal) {
  if constexpr (kWide) {
    if (horizontal) {
      // Goes left to right because the left neighbour must already hold its restored value, not
      // its difference.
      for (uint64_t r = 0; r < count; r += w)
        for (uint64_t c = 1; c < w; ++c) {
          char* p = data + 2 * (r + c);
          store16(p, static_cast<uint16_t>(load16(p) + load16(p - 2)));
        }
    } else {
      // Row 0 is already final, and each later element adds the restored one w places earlier.
      // Walking backwards would add differences instead.
      for (uint64_t i = w; i < count; ++i) {
        char* p = data + 2 * i;
        store16(p, static_cast<uint16_t>(load16(p) + load16(p - 2 * w)));
      }
    }
  } else {
    auto* u = reinterpret_cast<unsigned char*>(data);
    if (horizontal) {
      for (uint64_t r = 0; r < count; r += w)
        for (uint64_t c = 1; c < w; ++c) u[r + c] = static_cast<unsigned char>(u[r + c] + u[r + c - 1]);
    } else {
      for (uint64_t i = w; i < count; ++i) u[i] = static_cast<unsigned char>(u[i] + u[i - w]);
    }
  }
}

}  // namespace

std::vector<uint8_t> candidate_ids(BytesView region, const Geometry& g) {
  std::vector<uint8_t> ids{T_RAW};
  if (view_width(region.size(), g) == 0) return ids;
  ids.push_back(T_HDELTA);
  ids.push_back(T_VDELTA);
  // Reached only when the view exists, so a 16-bit region with cols 0 is not offered byte planes,
  // although transform() itself asks only for an even length.
  if (g.bits == 16) ids.push_back(T_BYTEPLANE);
  return ids;
}

Bytes transform(uint8_t tid, BytesView region, const Geometry& g) {
  if (tid == T_RAW) return Bytes(region);
  const bool wide = g.bits == 16;
  Bytes out(region.size(), '\0');
  if (tid == T_BYTEPLANE) {
    if (!wide || region.size() % 2 != 0) throw base::ValueError("dicom: byte planes need 16-bit samples");
    const size_t n = region.size() / 2;
    for (size_t i = 0; i < n; ++i) {
      // Little-endian elements have the high byte second, so odd positions go to the front half
      // and even ones to the back half.
      out[i] = region[2 * i + 1];
      out[n + i] = region[2 * i];
    }
    return out;
  }
  const uint64_t w = view_width(region.size(), g);
  if (w == 0) throw base::ValueError("dicom: pixel region does not fill whole rows");
  const uint64_t count = wide ? region.size() / 2 : region.size();
  if (wide) {
    // Any id other than T_HDELTA that gets this far is treated as the vertical delta;
    // untransform() follows the same rule.
    delta<true>(region.data(), out.data(), count, w, tid == T_HDELTA);
  } else {
    delta<false>(region.data(), out.data(), count, w, tid == T_HDELTA);
  }
  return out;
}

Bytes untransform(uint8_t tid, BytesView payload, const Geometry& g) {
  if (tid == T_RAW) return Bytes(payload);
  const bool wide = g.bits == 16;
  if (tid == T_BYTEPLANE) {
    if (payload.size() % 2 != 0) throw base::ValueError("dicom: byte planes of unequal length");
    const size_t n = payload.size() / 2;
    // For other bit depths the result is half as long as the payload, and the front half is
    // dropped.
    Bytes out(wide ? 2 * n : n, '\0');
    for (size_t i = 0; i < n; ++i) {
      if (wide) {
        out[2 * i] = payload[n + i];
        out[2 * i + 1] = payload[i];
      } else {
        out[i] = payload[n + i];
      }
    }
    return out;
  }
  const uint64_t w = view_width(payload.size(), g);
  if (w == 0) throw base::ValueError("dicom: pixel payload does not fill whole rows");
  // The sums run inside this copy, which starts out holding the differences.
  Bytes out(payload);
  const uint64_t count = wide ? out.size() / 2 : out.size();
  if (wide) {
    running_sum<true>(out.data(), count, w, tid == T_HDELTA);
  } else {
    running_sum<false>(out.data(), count, w, tid == T_HDELTA);
  }
  return out;
}

PlaneMerge::PlaneMerge(uint64_t payload_bytes) : half_(payload_bytes / 2) {}

void PlaneMerge::feed(BytesView piece, const Out& out) {
  // Checked before any byte is taken, so a piece that is too long as a whole yields no output.
  // fed_ never exceeds 2 * half_, so the subtraction cannot wrap.
  if (piece.size() > 2 * half_ - fed_) throw base::ValueError("dicom: pixel size mismatch");
  if (fed_ < half_) {
    // A piece may cross from one plane to the other. With planes of 3 bytes, a first piece of 4
    // has 3 bytes held and 1 merged.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(piece.size(), half_ - fed_));
    hold(piece.data(), take);
    piece.remove_prefix(take);
  }
  if (!piece.empty()) merge(piece.data(), piece.size(), out);
}

void PlaneMerge::finish() const {
  if (fed_ != 2 * half_) throw base::ValueError("dicom: pixel size mismatch");
}

void PlaneMerge::hold(const char* p, size_t n) {
  while (n > 0) {
    // While the high plane is arriving, fed_ is also the offset in it, so 0 here means the last
    // chunk is full or none exists yet.
    const size_t at = static_cast<size_t>(fed_ % kChunk);
    if (at == 0) {
      // Chunks are taken as the plane arrives (the last one no larger than
      // what is left of it): a payload that stops short holds no more than
      // it brought.
      high_.push_back(std::make_unique_for_overwrite<char[]>(
          static_cast<size_t>(std::min<uint64_t>(kChunk, half_ - fed_))));
    }
    // feed() passes no more than the plane still lacks, so the shorter last chunk cannot be
    // overrun either.
    const size_t k = std::min(n, kChunk - at);
    std::memcpy(high_.back().get() + at, p, k);
    p += k;
    n -= k;
    fed_ += k;
  }
}

void PlaneMerge::merge(const char* low, size_t n, const Out& out) {
  if (!slice_) slice_ = std::make_unique_for_overwrite<char[]>(kSlice);
  while (n > 0) {
    // Low byte i of the plane meets high byte i; a slice never runs across
    // a chunk of the high plane.
    const uint64_t i = fed_ - half_;
    // Every chunk but the last holds exactly kChunk bytes, which lets quotient and remainder find
    // the partner of low byte i.
    const size_t at = static_cast<size_t>(i % kChunk);
    // Each low byte produces two bytes of output, hence half a slice at most.
    const size_t k = std::min({n, kSlice / 2, kChunk - at});
    const char* high = high_[static_cast<size_t>(i / kChunk)].get() + at;
    char* o = slice_.get();
    for (size_t j = 0; j < k; ++j) {
      o[2 * j] = low[j];
      o[2 * j + 1] = high[j];
    }
    out(BytesView(o, 2 * k));
    low += k;
    n -= k;
    fed_ += k;
  }
}

}  // namespace dicom_codec
