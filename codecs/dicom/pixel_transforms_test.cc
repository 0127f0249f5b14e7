/*
 * Checks the byte-level transforms against hand-worked vectors, then by round trips on random
 * regions, and checks which inputs are refused. The expected vectors are used in both directions,
 * so the forward and inverse code cannot agree on a shared mistake. merged_in_pieces() drives
 * PlaneMerge the way a decoder would, with a run of feed() calls and one finish(), and returns
 * either the region or the error text. The random generators have fixed seeds, so a failure
 * repeats.
 */
#include "codecs/dicom/pixel_transforms.h"

#include <gtest/gtest.h>

#include <random>

#include "core/errors.h"
#include "core/testing/test_util.h"

namespace dicom_codec {
namespace {

using base::hex_bytes;

TEST(PixelTransforms, KnownVectors) {
  struct Case {
    const char* name;
    Bytes region;
    Geometry g;
    uint8_t tid;
    Bytes expect;
  };
  // Seen as two rows of three: 10 12 11 and 200 5 0. Horizontally 11 - 12 wraps to 255 and 5 - 200
  // to 61; vertically the second row becomes 200 - 10 = 190, 5 - 12 = 249 and 0 - 11 = 245.
  const Bytes r8 = hex_bytes({10, 12, 11, 200, 5, 0});
  // The elements are 0x1234 and 0xABCD, and their difference is 0x9999. Subtracting byte by byte
  // would give the same digits here only because no borrow occurs.
  const Bytes r16 = hex_bytes({0x34, 0x12, 0xCD, 0xAB});
  // Two pixels of three samples form one row of six. The fourth value, 4, is reduced by its direct
  // neighbour 3 and not by the 1 of the same colour.
  const Bytes rgb = hex_bytes({1, 2, 3, 4, 6, 9});
  const std::vector<Case> cases = {
      {"8-bit horizontal", r8, {2, 3, 1, 8}, T_HDELTA, hex_bytes({10, 2, 255, 200, 61, 251})},
      {"8-bit vertical", r8, {2, 3, 1, 8}, T_VDELTA, hex_bytes({10, 12, 11, 190, 249, 245})},
      {"16-bit horizontal", r16, {1, 2, 1, 16}, T_HDELTA, hex_bytes({0x34, 0x12, 0x99, 0x99})},
      {"16-bit byte planes, high first", r16, {1, 2, 1, 16}, T_BYTEPLANE, hex_bytes({0x12, 0xAB, 0x34, 0xCD})},
      {"interleaved samples run across the row", rgb, {1, 2, 3, 8}, T_HDELTA, hex_bytes({1, 1, 1, 1, 2, 3})},
      {"32-bit samples are rows of bytes", hex_bytes({1, 0, 0, 0, 3, 0, 0, 0}), {2, 1, 1, 32}, T_VDELTA,
       hex_bytes({1, 255, 0, 0, 3, 253, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transform(c.tid, c.region, c.g), c.expect);
    EXPECT_EQ(untransform(c.tid, c.expect, c.g), c.region);
  }
}

TEST(PixelTransforms, CandidatesFollowTheView) {
  struct Case {
    const char* name;
    size_t bytes;
    Geometry g;
    std::vector<uint8_t> ids;
  };
  // In the rows case, 18 bytes at width 3 make 6 rows although the geometry says 2. In the case of
  // 13 bytes at width 3, one byte is left over and the view is gone.
  const std::vector<Case> cases = {
      {"8-bit", 12, {2, 3, 2, 8}, {T_RAW, T_HDELTA, T_VDELTA}},
      {"16-bit adds byte planes", 12, {2, 3, 1, 16}, {T_RAW, T_HDELTA, T_VDELTA, T_BYTEPLANE}},
      {"rows count is not used", 18, {2, 3, 1, 8}, {T_RAW, T_HDELTA, T_VDELTA}},
      {"cols 0", 12, {2, 0, 1, 8}, {T_RAW}},
      {"samples 0", 12, {2, 3, 0, 8}, {T_RAW}},
      {"not whole rows", 13, {2, 3, 1, 8}, {T_RAW}},
      {"odd 16-bit length", 13, {1, 13, 1, 16}, {T_RAW}},
      {"32-bit: no byte planes", 16, {2, 2, 1, 32}, {T_RAW, T_HDELTA, T_VDELTA}},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate_ids(Bytes(c.bytes, 'x'), c.g), c.ids) << c.name;
}

TEST(PixelTransforms, EveryCandidateInvertsOnRandomRegions) {
  std::mt19937 rng(7);
  for (uint64_t bits : {8u, 12u, 16u, 24u, 32u}) {
    for (uint64_t samples : {1u, 3u}) {
      const Geometry g{5, 7, samples, bits};
      // A depth of 12 gives one byte per sample and 24 gives three. The length is a multiple of 7
      // * samples at every depth, so the deltas are tried each time.
      Bytes region(5 * 7 * samples * byte_width(bits), '\0');
      for (auto& b : region) b = static_cast<char>(rng());
      for (uint8_t tid : candidate_ids(region, g)) {
        EXPECT_EQ(untransform(tid, transform(tid, region, g), g), region) << int(tid) << " bits " << bits;
      }
    }
  }
}

TEST(PixelTransforms, InverseOfOtherIdsAndMisfitPayloads) {
  const Geometry g{2, 3, 1, 8};
  // The first row stays abc, and the second becomes 3 3 3, the distance from a to d, b to e and c
  // to f.
  const Bytes v = transform(T_VDELTA, "abcdef", g);
  EXPECT_EQ(untransform(77, v, g), "abcdef");                                // unknown id: vertical delta
  EXPECT_EQ(untransform(T_BYTEPLANE, hex_bytes({1, 2, 3, 4}), g), hex_bytes({3, 4}));  // 8-bit: low bytes
  EXPECT_THROW(untransform(T_HDELTA, "abcde", g), base::ValueError);
  EXPECT_THROW(untransform(T_BYTEPLANE, "abc", Geometry{1, 1, 1, 16}), base::ValueError);
  // The raw id returns before the geometry is looked at, so zeros in it do no harm.
  EXPECT_EQ(untransform(T_RAW, "xyz", Geometry{0, 0, 0, 0}), "xyz");
}

// The region merged from a payload fed in pieces of `piece` bytes, or the
// error met ("error: <text>"); `out_before_error` counts the bytes handed
// out before it.
std::string merged_in_pieces(BytesView payload, uint64_t expected, size_t piece, size_t* out_before_error = nullptr) {
  Bytes out;
  try {
    PlaneMerge merge(expected);
    // The last piece may be shorter, as substr() stops at the end. An empty payload makes no
    // feed() call at all and leaves the verdict to finish(). A piece size of 0 would loop forever
    // on any other payload.
    for (size_t at = 0; at < payload.size(); at += piece)
      merge.feed(payload.substr(at, piece), [&](BytesView part) {
        EXPECT_LE(part.size(), PlaneMerge::kSlice);
        out.append(part);
      });
    merge.finish();
  } catch (const base::ValueError& e) {
    // Set only when an error was met; on success the caller's value is left as it was.
    if (out_before_error) *out_before_error = out.size();
    return std::string("error: ") + e.what();
  }
  return out;
}

TEST(PixelTransforms, BytePlanesMergedInPiecesOfEverySize) {
  std::mt19937 rng(11);
  // Planes shorter than a slice, and planes that run across the held
  // plane's chunks (1 MiB) and several slices.
  for (size_t samples : {size_t{1}, size_t{3}, size_t{(1u << 20) + 4099}}) {
    Bytes region(2 * samples, '\0');
    for (auto& b : region) b = static_cast<char>(rng());
    const Geometry g{1, samples, 1, 16};
    const Bytes payload = transform(T_BYTEPLANE, region, g);
    const size_t half = samples;
    // The sizes end a piece just on the border between the planes, one byte past it, one byte
    // before the end, at the end and beyond it.
    std::vector<size_t> pieces = {half, half + 1, 2 * half - 1, 2 * half, 2 * half + 1, 4096, PlaneMerge::kSlice + 1};
    // With one sample this would be a piece size of 0, which never advances.
    if (half > 1) pieces.push_back(half - 1);
    // Tiny pieces are kept to the small planes; the largest payload would need over two million
    // calls of one byte.
    if (samples < 100) pieces.insert(pieces.end(), {1, 2, 3});
    for (size_t piece : pieces) {
      SCOPED_TRACE("samples " + std::to_string(samples) + ", pieces of " + std::to_string(piece));
      // A plain comparison keeps a failure from printing regions of about 2 MiB.
      EXPECT_TRUE(merged_in_pieces(payload, payload.size(), piece) == region);
    }
  }
}

TEST(PixelTransforms, BytePlanesOfTheWrongLengthAreRefusedAtTheirEnd) {
  // High bytes 12 AB 56, then low bytes 34 CD 78. Each low byte completes one sample, so it
  // releases two region bytes.
  const Bytes payload = hex_bytes({0x12, 0xAB, 0x56, 0x34, 0xCD, 0x78});  // 3 samples
  struct Case {
    const char* name;
    Bytes fed;
    size_t piece;
    size_t out_before_error;  // region bytes handed out before the refusal
  };
  // With pieces of 4, the first brings the 3 high bytes and one low byte, which gives 2 bytes out.
  // The second holds 3 bytes where only 2 are still due, so it is refused whole. Fed byte by byte,
  // all 6 region bytes are out before the seventh byte is refused.
  const std::vector<Case> cases = {
      {"nothing", "", 1, 0},
      {"the high plane only", payload.substr(0, 3), 2, 0},
      {"one sample short", payload.substr(0, 5), 1, 4},
      {"one byte long, byte by byte", payload + "x", 1, 6},
      {"one byte long, in one piece", payload + "x", 7, 0},
      {"one byte long, the last piece", payload + "x", 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No case expects this value, so a run that ends without an error fails the count check too.
    size_t out = SIZE_MAX;
    EXPECT_EQ(merged_in_pieces(c.fed, payload.size(), c.piece, &out), "error: dicom: pixel size mismatch");
    EXPECT_EQ(out, c.out_before_error);
  }
}

}  // namespace
}  // namespace dicom_codec
