// Reversible byte-level transforms of a native pixel region. The region is
// a run of unsigned samples: 16-bit little-endian elements when 16 bits are
// allocated, bytes otherwise (wider samples are transformed byte by byte).
// Arithmetic wraps in the element type, so every inverse is exact.
//
// The two-dimensional transforms view the elements as rows of
// W = cols x samples (interleaved samples of one image row); the view
// exists when W is not 0 and the element count is a multiple of W.
//
//   T_RAW        the region unchanged
//   T_HDELTA     each element minus its left neighbour in its view row
//   T_VDELTA     each element minus the element above it
//   T_BYTEPLANE  16-bit only: all high bytes, then all low bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codecs/decode_out.h"
#include "core/bytes.h"

namespace dicom_codec {

using base::Bytes;
using base::BytesView;

// Transform ids (one byte of the meta record).
inline constexpr uint8_t T_RAW = 0;
inline constexpr uint8_t T_HDELTA = 1;
inline constexpr uint8_t T_VDELTA = 2;
inline constexpr uint8_t T_BYTEPLANE = 3;
inline constexpr uint8_t T_IMG_J2K = 10;
inline constexpr uint8_t T_IMG_JLS = 11;

// Decode classes (one byte of the meta record): whether the byte-level
// inverses rebuild the region or an image decoder is needed.
inline constexpr uint8_t DC_BYTELEVEL = 0;
inline constexpr uint8_t DC_IMAGE = 1;

// Pixel geometry as the data set (or the meta record) gives it.
struct Geometry {
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint64_t samples = 1;
  uint64_t bits = 8;
};

// max(1, bits / 8): bytes per sample as the region is cut.
inline uint64_t byte_width(uint64_t bits) { return bits / 8 > 1 ? bits / 8 : 1; }

// The byte-level transforms offered for `region`, in sizing order: T_RAW
// always; then T_HDELTA, T_VDELTA when the view exists; then T_BYTEPLANE
// when bits is 16. A 16-bit region of odd length has no view.
std::vector<uint8_t> candidate_ids(BytesView region, const Geometry& g);

// The forward transform `tid` (one of candidate_ids) of `region`; the
// result has the region's length.
Bytes transform(uint8_t tid, BytesView region, const Geometry& g);

// The region from which `payload` was made. T_RAW returns the payload;
// T_BYTEPLANE merges the halves (for bits other than 16 it keeps the low
// byte of each merged value); every other id undoes a vertical delta except
// T_HDELTA. Raises ValueError when the payload has no view (delta) or odd
// length (byte planes); std::bad_alloc passes.
Bytes untransform(uint8_t tid, BytesView payload, const Geometry& g);

// untransform(T_BYTEPLANE, payload, g) for 16-bit samples, the payload fed
// in pieces of any size as it is decoded: the high plane (the first half)
// is held, and each piece of the low plane gives the region's bytes it
// completes, so the region never exists whole. Memory: the high plane as
// it arrives (never more than was fed) and one slice.
class PlaneMerge {
 public:
  // Region bytes handed out, valid during the call.
  using Out = std::function<void(BytesView)>;
  static constexpr size_t kSlice = kz9::DecodeOut::kPieceBytes;  // the most bytes handed out at once: a decoder's piece

  // `payload_bytes`: the length the payload must have (even).
  explicit PlaneMerge(uint64_t payload_bytes);
  // The next bytes of the payload. Raises ValueError "dicom: pixel size
  // mismatch" once more than `payload_bytes` came; std::bad_alloc passes.
  void feed(BytesView piece, const Out& out);
  // Raises ValueError "dicom: pixel size mismatch" unless exactly
  // `payload_bytes` came.
  void finish() const;

 private:
  void hold(const char* p, size_t n);
  void merge(const char* low, size_t n, const Out& out);

  uint64_t half_;                                  // bytes of each plane
  uint64_t fed_ = 0;                               // payload bytes taken so far
  std::vector<std::unique_ptr<char[]>> high_;      // the high plane, in chunks of kChunk
  std::unique_ptr<char[]> slice_;                  // merged bytes on their way out
  static constexpr size_t kChunk = size_t{1} << 20;
};

}  // namespace dicom_codec
