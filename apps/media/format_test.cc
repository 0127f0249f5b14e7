// The container layout, its reader and its writer, and binary16.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

#include "apps/media/build.h"
#include "apps/media/format.h"
#include "apps/media/half.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/text.h"

namespace kz9_media {
namespace {

class MediaFormat : public testing::Test {
 protected:
  std::string at(const std::string& name) const { return dir.path() + "/" + name; }
  base::TempDir dir;
};

TEST_F(MediaFormat, EmptyContainerIsTheGolden49Bytes) {
  const BuildResult r = build_payloads(std::vector<base::Bytes>{}, at("e.kz9"), std::nullopt, std::nullopt, 30.0);
  EXPECT_EQ(base::hex(base::read_file(at("e.kz9"))),
            "4b5a39564944303100000000400000f041"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(r.frames, 0u);
  EXPECT_EQ(r.bytes, 49u);
  EXPECT_EQ(r.payload_start, 49u);
  ContainerIndex ci = _index(at("e.kz9"));
  EXPECT_TRUE(ci.idx.empty());
  EXPECT_EQ(ci.ps, 49u);
  // No frames: a zero rate divides nothing and is written as it is.
  EXPECT_EQ(build_payloads(std::vector<base::Bytes>{}, at("z.kz9"), std::nullopt, std::nullopt, 0.0).bytes, 49u);
}

TEST_F(MediaFormat, TwoPacketsAreTheGolden419Bytes) {
  const BuildResult r = build_payloads({"abc", "defgh"}, at("two.kz9"));
  const base::Bytes file = base::read_file(at("two.kz9"));
  EXPECT_EQ(file.size(), 419u);
  EXPECT_EQ(base::sha256_hex(file), "60e7abf1581886a502eaf96c75aa43e2ae7224204987915a6583be461879dea8");
  EXPECT_EQ(r.payload_start, 411u);
  EXPECT_EQ(r.bytes, 419u);
  ContainerIndex ci = _index(at("two.kz9"));
  ASSERT_EQ(ci.idx.size(), 2u);
  EXPECT_EQ(ci.idx[0].off, 0u);
  EXPECT_EQ(ci.idx[0].ln, 3u);
  EXPECT_EQ(ci.idx[1].off, 3u);
  EXPECT_EQ(ci.idx[1].ln, 5u);
  EXPECT_EQ(ci.idx[1].t, 0.03333333507180214);
  EXPECT_EQ(ci.idx[1].H, 0);
  EXPECT_EQ(ci.idx[1].C, 1);
  EXPECT_EQ(ci.idx[1].feat, std::vector<float>(64, 0.0f));
  EXPECT_EQ(ci.idx[1].sha, base::sha256("defgh"));
  EXPECT_EQ(ci.gh, base::sha256("abcdefgh"));
  EXPECT_EQ(ci.ps, 411u);
  // Payloads read in any order.
  EXPECT_EQ(_payload(ci.f, ci.ps, ci.idx[1]), "defgh");
  EXPECT_EQ(_payload(ci.f, ci.ps, ci.idx[0]), "abc");
  EXPECT_EQ(_payload(ci.f, ci.ps, ci.idx[1]), "defgh");
}

TEST_F(MediaFormat, RateTimesShapesAndFeaturesAsStored) {
  const std::vector<base::Bytes> packets{"a", "b", "", "d"};
  std::vector<std::vector<double>> feats{{1, 2, 3}, {}, {}, {}};
  for (int k = 0; k < 100; ++k) feats[1].push_back(k);  // a 10 x 10 array, flattened
  build_payloads(packets, at("p.kz9"), feats, std::vector<std::array<double, 3>>{{480.9, 640.2, 3}, {1, 2, 1}, {0, 0, 1}, {5, 6, 3}}, 25);
  ContainerIndex ci = _index(at("p.kz9"));
  EXPECT_EQ(ci.fps, 25.0);
  EXPECT_EQ(ci.idx[3].t, 0.11999999731779099);
  EXPECT_EQ(ci.idx[0].H, 480);
  EXPECT_EQ(ci.idx[0].W, 640);
  EXPECT_EQ(ci.idx[0].C, 3);
  std::vector<float> f0(64, 0.0f);
  f0[0] = 1, f0[1] = 2, f0[2] = 3;
  EXPECT_EQ(ci.idx[0].feat, f0);
  EXPECT_EQ(ci.idx[1].feat[63], 63.0f);  // the first 64 values, row-major
  // An empty packet: no bytes, the offset of the packet after it.
  EXPECT_EQ(ci.idx[2].ln, 0u);
  EXPECT_EQ(ci.idx[2].off, ci.idx[3].off);
  EXPECT_EQ(ci.idx[2].sha, base::sha256(""));

  build_payloads({"x"}, at("r.kz9"), std::nullopt, std::nullopt, 29.97);
  EXPECT_EQ(_index(at("r.kz9")).fps, 29.969999313354492);
}

TEST_F(MediaFormat, ReaderRefusesWrongMagicAndCutIndex) {
  build_payloads({"0123456789"}, at("one.kz9"));
  const base::Bytes one = base::read_file(at("one.kz9"));
  EXPECT_EQ(one.size(), 240u);
  EXPECT_EQ(_index(at("one.kz9")).ps, 230u);
  struct Case {
    const char* name;
    base::Bytes bytes;
    const char* message;  // prefix
  };
  base::Bytes bad_magic = one;
  bad_magic[7] = '2';
  const Case cases[] = {
      {"five bytes", "KZ9VI", "not a KZ-9 media container"},
      {"empty", "", "not a KZ-9 media container"},
      {"one magic byte changed", bad_magic, "not a KZ-9 media container"},
      {"cut inside the header", one.substr(0, 12), "media container truncated"},
      {"cut 10 bytes into the record", one.substr(0, 27), "media container truncated"},
      {"cut inside a feature value", one.substr(0, 17 + 21 + 32 + 7), "media container truncated"},
  };
  for (const auto& c : cases) {
    base::write_file(at("bad.kz9"), c.bytes);
    try {
      _index(at("bad.kz9"));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const base::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
    }
  }
  // A digest cut by the end of the file is handed out as far as it goes.
  base::write_file(at("cut.kz9"), one.substr(0, 17 + 21 + 10));
  ContainerIndex ci = _index(at("cut.kz9"));
  EXPECT_EQ(ci.idx[0].sha.size(), 10u);
  EXPECT_TRUE(ci.gh.empty());
}

TEST_F(MediaFormat, UntrustedCountsAllocateOnlyWhatTheFileHolds) {
  // A header claiming 4 billion frames over a 27-byte file: a prompt
  // truncation error, not an attempt to size the index from the count.
  base::Bytes b("KZ9VID01\xff\xff\xff\xff\x40\0\0\xf0\x41", 17);
  b += base::Bytes(10, '\0');
  base::write_file(at("huge.kz9"), b);
  EXPECT_THROW(_index(at("huge.kz9")), base::ValueError);
  // A record claiming a 4 GB payload reads only what is there.
  build_payloads({"abc"}, at("l.kz9"));
  base::Bytes l = base::read_file(at("l.kz9"));
  std::memset(&l[17 + 8], 0xff, 4);
  base::write_file(at("l.kz9"), l);
  ContainerIndex ci = _index(at("l.kz9"));
  EXPECT_EQ(_payload(ci.f, ci.ps, ci.idx[0]), "abc");
}

TEST_F(MediaFormat, WriterChecksEveryFieldBeforeTouchingTheOutput) {
  base::write_file(at("keep.kz9"), "old contents");
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<base::Bytes> two{"a", "b"};
  const Case cases[] = {
      {"height over 65535", [&] { build_payloads(two, at("keep.kz9"), std::nullopt, std::vector<std::array<double, 3>>{{1, 1, 1}, {65536, 1, 1}}); }},
      {"negative width", [&] { build_payloads(two, at("keep.kz9"), std::nullopt, std::vector<std::array<double, 3>>{{1, -1, 1}, {1, 1, 1}}); }},
      {"channels over 255", [&] { build_payloads(two, at("keep.kz9"), std::nullopt, std::vector<std::array<double, 3>>{{1, 1, 256}, {1, 1, 1}}); }},
      {"a shape missing", [&] { build_payloads(two, at("keep.kz9"), std::nullopt, std::vector<std::array<double, 3>>{{1, 1, 1}}); }},
      {"features present but empty", [&] { build_payloads(two, at("keep.kz9"), std::vector<std::vector<double>>{}); }},
      {"zero rate", [&] { build_payloads(two, at("keep.kz9"), std::nullopt, std::nullopt, 0.0); }},
      {"rate beyond binary32", [&] { build_payloads(two, at("keep.kz9"), std::nullopt, std::nullopt, 1e300); }},
      {"time beyond binary32", [&] { build_payloads(two, at("keep.kz9"), std::nullopt, std::nullopt, 1e-300); }},
      {"NaN in a shape", [&] { build_payloads(two, at("keep.kz9"), std::nullopt, std::vector<std::array<double, 3>>{{NAN, 1, 1}, {1, 1, 1}}); }},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(c.call(), base::Error) << c.name;
    EXPECT_EQ(base::read_file(at("keep.kz9")), "old contents") << c.name;
  }
  // Nothing but the output is left in the folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
  // An empty shape list means "no shapes".
  build_payloads(two, at("s.kz9"), std::nullopt, std::vector<std::array<double, 3>>{});
  EXPECT_EQ(_index(at("s.kz9")).idx[1].C, 1);
}

TEST(Binary16, GoldenValuesAndRounding) {
  EXPECT_EQ(half_to_float(0x3C00), 1.0f);
  EXPECT_TRUE(std::isinf(half_to_float(0x7C00)));
  EXPECT_EQ(half_to_float(0x0001), std::ldexp(1.0f, -24));
  const struct {
    double in;
    uint16_t out;
  } cases[] = {
      {251.015625, 0x5BD8},     // 251.0: steps of 1/8 from 128
      {-3.984375, 0xC3F8},      // exact
      {65504, 0x7BFF},          // largest finite
      {65519.99, 0x7BFF},       // below the halfway point to 65536
      {65520, 0x7C00},          // halfway, ties to even: overflow
      {1e300, 0x7C00},
      {-1e300, 0xFC00},
      {std::ldexp(1.0, -25), 0x0000},         // halfway to the smallest subnormal: even is 0
      {std::ldexp(1.5, -25), 0x0001},
      {std::ldexp(3.0, -25), 0x0002},         // 1.5 units: ties to even 2
      {std::ldexp(1023.5, -24), 0x0400},      // rounds up into the smallest normal
      {1.0 + std::ldexp(1.0, -11), 0x3C00},   // tie, even stays
      {1.0 + std::ldexp(3.0, -11), 0x3C02},   // tie, odd rounds up
      {1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40), 0x3C01},  // above the tie: one rounding from double
      {-0.0, 0x8000},
  };
  for (const auto& c : cases) EXPECT_EQ(half_from_double(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isnan(half_to_float(half_from_double(NAN))));
}

TEST(Binary16, EveryPatternSurvivesWidenThenNarrow) {
  for (uint32_t h = 0; h <= 0xFFFF; ++h) {
    const float f = half_to_float(static_cast<uint16_t>(h));
    if (std::isnan(f)) continue;
    ASSERT_EQ(half_from_double(f), h) << std::hex << h;
  }
}

}  // namespace
}  // namespace kz9_media
