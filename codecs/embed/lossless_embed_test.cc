/*
 * Checks that the array codec restores its input exactly, picks the expected mode, and rejects
 * damaged streams with the right error type. Most cases build a small array file in memory from a
 * dtype text and raw bytes, encode it, and compare the decoded result or single streams with known
 * values. The last test uses planes large enough to reach the compression probe, which skips small
 * ones.
 */
#include "codecs/embed/lossless_embed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "core/errors.h"
#include "core/files.h"

using namespace embed_codec;

namespace {

// A .npy file: magic, version, header length (2 bytes for version 1, 4
// otherwise), the header dictionary padded with spaces to a multiple of
// 64 and ended by a newline, then `data`.
Bytes npy(const std::string& descr, const Bytes& data, int major = 1, bool fortran = false) {
  // The shape assumes four-byte values in rows of four slots and need not match the dtype or the
  // data, since the encoder counts values from the byte length.
  std::string dict = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                     ", 'shape': (" + std::to_string(data.size() / 4) + ", 4), }";
  // The prefix is 6 magic bytes, 2 version bytes and a length of 2 or 4 bytes. The + 1 in the loop
  // below leaves room for the newline.
  const size_t prefix = major == 1 ? 10 : 12;
  while ((prefix + dict.size() + 1) % 64 != 0) dict += ' ';
  dict += '\n';
  Bytes out = "\x93NUMPY";
  out += static_cast<char>(major);
  out += '\0';
  // Only the low 16 bits of the length are written, with two zero bytes added for the wider field,
  // so the dictionary must stay below 65536 bytes.
  const size_t len = dict.size();
  out += static_cast<char>(len & 0xFF);
  out += static_cast<char>(len >> 8);
  if (major != 1) out += Bytes(2, '\0');
  return out + dict + data;
}

// The narrow spread keeps the exponents in a small range while the mantissa bits look random,
// which the noise plane test relies on. A fixed seed repeats the same values from run to run.
Bytes floats(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 0.05f);
  Bytes out(n * 4, '\0');
  for (size_t i = 0; i < n; ++i) {
    float f = g(rng);
    std::memcpy(&out[i * 4], &f, 4);
  }
  return out;
}

}  // namespace

TEST(Embed, ArraysRoundTripPlanedOrPlain) {
  // These 1200 bytes serve under several dtypes: 300 values as '<f4', 600 as '<f2', 150 as '<f8'.
  // Coding only moves bits, so the numbers need not make sense.
  const Bytes values = floats(300, 1);
  struct Case { const char* what; Bytes file; const char* mode; };
  // An explicit length keeps the NUL bytes of a literal. In the appended case the 8 extra bytes
  // are planed as two more float32 values, because the count comes from the file's length.
  const Case cases[] = {
      {"float32 v1", npy("<f4", values), "planes"},
      {"float32 v2", npy("<f4", values, 2), "planes"},
      {"float32 v3 fortran", npy("<f4", values, 3, true), "planes"},
      {"float16", npy("<f2", values), "planes"},
      {"float64", npy("<f8", values), "planes"},
      {"complex64", npy("<c8", values), "planes"},
      {"int16", npy("<i2", values), "planes"},
      {"uint8", npy("|u1", values), "planes"},
      {"bool", npy("|b1", Bytes("\x00\x01\x01", 3)), "planes"},
      {"empty array", npy("<f4", ""), "planes"},
      {"appended bytes", npy("<f4", values) + "trailing", "planes"},
      {"big-endian", npy(">f4", values), "plain"},
      {"object", npy("|O", values), "plain"},
      {"structured", "\x93NUMPY\x01\x00\x20\x00{'descr': [('a', '<f4')], }      \n" + values, "plain"},
      {"header longer than file", Bytes("\x93NUMPY\x01\x00\xff\xff{'descr': '<f4'}", 24), "plain"},
      {"unknown version", Bytes("\x93NUMPY\x09\x00\x10\x00{'descr': '<f4'}", 26), "plain"},
      {"magic only", "\x93NUMPY", "plain"},
      {"empty file", "", "plain"},
      {"not an array", "hello world\n", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = encode_array(c.file);
    EXPECT_EQ(r.stats.at("mode").as_str(), c.mode);
    EXPECT_EQ(decode_array(r.streams), c.file);
  }
}

TEST(Embed, EveryCutOfAnArrayRoundTrips) {
  const Bytes file = npy("<f4", floats(40, 2), 2);
  // Cuts inside the magic or header take plain mode, and cuts from the header's end onward take
  // planes mode, so the loop crosses both paths.
  for (size_t n = 0; n <= file.size(); ++n) ASSERT_EQ(decode_array(encode_array(file.substr(0, n)).streams), file.substr(0, n)) << n;
  // Cut inside a value: the complete values are planed, the rest kept.
  auto r = encode_array(file.substr(0, file.size() - 2));
  // The data is 160 bytes, so 158 remain: 39 values use 156 of them and 2 go to tail.
  EXPECT_EQ(r.stats.at("values").as_int(), 39);
  EXPECT_EQ(r.stats.at("tail_bytes").as_int(), 2);
}

TEST(Embed, GoldenPlanes) {
  // 1.0f = 3F800000 and -2.0f = C0000000, rotated left by one:
  // 7F000000 and 80000001.
  const Bytes data("\x00\x00\x80\x3f\x00\x00\x00\xc0", 8);
  const Bytes file = npy("<f4", data);
  auto r = encode_array(file);
  // Version 1, planes mode, width 4, float flag set.
  EXPECT_EQ(r.streams.at("meta"), Bytes("\x01\x01\x04\x01", 4));
  EXPECT_EQ(r.streams.at("header"), file.substr(0, file.size() - 8));
  // Each plane holds one byte per value, in value order: 7F from the first, 80 from the second.
  EXPECT_EQ(r.streams.at("p0"), "\x7f\x80");
  EXPECT_EQ(r.streams.at("p1"), Bytes(2, '\0'));
  EXPECT_EQ(r.streams.at("p2"), Bytes(2, '\0'));
  // The 01 is the sign of -2.0, moved to the lowest bit by the rotation.
  EXPECT_EQ(r.streams.at("p3"), Bytes("\x00\x01", 2));
  EXPECT_EQ(r.streams.at("tail"), "");
}

TEST(Embed, DamagedStreamSetsRaiseErrors) {
  const auto good = encode_array(npy("<f4", floats(10, 3))).streams;
  // Returns a copy of the good set with one stream replaced, so each check below sees a single
  // kind of damage.
  auto with = [&](const std::string& name, const Bytes& b) {
    StreamSet s = good;
    s.set(name, b);
    return s;
  };
  EXPECT_THROW(decode_array(StreamSet{}), base::KeyError);
  StreamSet missing_plane;
  for (const auto& [name, bytes] : good)
    if (name != "p2") missing_plane.set(name, bytes);
  EXPECT_THROW(decode_array(missing_plane), base::KeyError);
  // Five bytes against the ten in p0, which sets the expected count.
  EXPECT_THROW(decode_array(with("p1", "short")), base::ValueError);
  // Width 3 is refused before any plane is looked up; the next check changes the version byte to
  // 2.
  EXPECT_THROW(decode_array(with("meta", Bytes("\x01\x01\x03\x01", 4))), base::ValueError);
  EXPECT_THROW(decode_array(with("meta", Bytes("\x02\x01\x04\x01", 4))), base::ValueError);
  EXPECT_THROW(decode_array(with("meta", "")), base::ValueError);
}

TEST(Embed, CodecObjectReadsTheFile) {
  base::TempDir dir;
  const std::string path = dir.path() + "/a.npy";
  const Bytes file = npy("<f4", floats(64, 4));
  base::write_file(path, file);
  auto r = LosslessEmbed().encode(path);
  EXPECT_EQ(*r.raw, file);
  // A fresh object decodes, since decoding needs nothing but the streams.
  EXPECT_EQ(LosslessEmbed().decode(r.streams), file);
}

TEST(Embed, OnlyNoisePlanesAreStoredAsTheyAre) {
  // Noise mantissa planes are named; the exponent plane is not, nor is any
  // plane of an array that repeats its vectors.
  const Bytes noise = floats(1 << 17, 5);  // planes of 128 KiB
  auto stored = incompressible_planes(encode_array(npy("<f4", noise)).streams);
  EXPECT_EQ(stored, (std::vector<std::string>{"p1", "p2", "p3"}));
  // Each plane is now 256 KiB whose second half repeats the first, a distance of 128 KiB and well
  // within the probe's window, so even the noise planes shrink to about half.
  EXPECT_TRUE(incompressible_planes(encode_array(npy("<f4", noise + noise)).streams).empty());
  EXPECT_TRUE(incompressible_planes(encode_array("plain text").streams).empty());
}
