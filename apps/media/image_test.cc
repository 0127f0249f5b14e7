// PNG packets and the perceptual feature.
#include <gtest/gtest.h>

#include <random>

#include "apps/media/build.h"
#include "apps/media/image.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/testing/test_util.h"

namespace kz9_media {
namespace {

// The same seed gives the same samples, since std::mt19937 has a fixed sequence. One channel
// yields ndim 2, the form _png_decode returns, so round trips can compare whole frames.
FrameArray random_frame(size_t H, size_t W, size_t C, unsigned seed) {
  FrameArray f = C == 1 ? FrameArray::grey(H, W) : FrameArray{H, W, C, 3, std::vector<uint8_t>(H * W * C)};
  std::mt19937 rng(seed);
  for (auto& v : f.data) v = static_cast<uint8_t>(rng());
  return f;
}

std::vector<float> widened(const Feature& f) {
  std::vector<float> out;
  for (uint16_t h : f) out.push_back(half_to_float(h));
  return out;
}

TEST(MediaPng, PacketsDecodeToTheExactFrame) {
  const struct {
    size_t H, W, C;
  } shapes[] = {{1, 1, 1}, {2, 2, 1}, {47, 63, 1}, {48, 64, 3}, {1, 300, 3}, {300, 1, 1}};
  unsigned seed = 1;
  for (const auto& s : shapes) {
    const FrameArray f = random_frame(s.H, s.W, s.C, seed++);
    EXPECT_EQ(_png_decode(_png_encode(f)), f) << s.H << "x" << s.W << "x" << s.C;
  }
}

TEST(MediaPng, PacketIsPlainEightBitPngAsPngcheckSees) {
  base::TempDir dir;
  const struct {
    FrameArray f;
    // pngcheck prints width before height, so H 48 and W 64 read as 64 x 48, and RGB counts 24
    // bits per pixel.
    const char* kind;
  } cases[] = {{random_frame(48, 64, 1, 7), "64 x 48 image, 8-bit grayscale, non-interlaced"},
               {random_frame(48, 64, 3, 8), "64 x 48 image, 24-bit RGB, non-interlaced"}};
  for (const auto& c : cases) {
    base::write_file(dir.path() + "/p.png", _png_encode(c.f));
    const auto [status, out] = base::run_output("pngcheck -v '" + dir.path() + "/p.png' 2>&1");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find(c.kind), std::string::npos) << out;
    // Only IHDR, IDAT and IEND: no ancillary chunks.
    for (size_t at = out.find("chunk "); at != std::string::npos; at = out.find("chunk ", at + 1)) {
      // The searched word "chunk " is 6 characters long, so the four-letter type starts at at + 6.
      const std::string name = out.substr(at + 6, 4);
      EXPECT_TRUE(name == "IHDR" || name == "IDAT" || name == "IEND") << name;
    }
  }
}

TEST(MediaPng, RefusesWhatIsNotAFrameOrNotAPng) {
  EXPECT_THROW(_png_encode(FrameArray::grey(0, 5)), base::ValueError);
  // Sixteen samples fit 2 x 2 x 4, so it is the channel count that is refused, not the size.
  EXPECT_THROW(_png_encode(FrameArray{2, 2, 4, 3, std::vector<uint8_t>(16)}), base::ValueError);
  const base::Bytes png = _png_encode(random_frame(20, 20, 3, 3));
  EXPECT_THROW(_png_decode("\x00\x00\x01\xb3 an H.264 frame"), base::ValueError);
  // Cut in half, the stream runs out while libpng still asks for bytes, and read_from_view raises
  // the error.
  EXPECT_THROW(_png_decode(png.substr(0, png.size() / 2)), base::ValueError);
  // A PNG header claiming 70000 x 70000 pixels is refused, not allocated.
  base::Bytes huge = png;
  // The width is a big-endian 32-bit field at offset 16, after the 8-byte signature and the
  // chunk's length and type of 4 bytes each; 0x00011170 is 70000.
  huge[16] = 0, huge[17] = 1, huge[18] = 0x11, huge[19] = 0x70;  // width 70000
  EXPECT_THROW(_png_decode(huge), base::ValueError);
}

TEST(MediaPng, OtherPngVariantsDecodeToGreyOrRgb) {
  // Palette, 16-bit, grey-with-alpha and RGBA files made by ffmpeg.
  base::TempDir dir;
  // Together these reach the conversions in decode_rows: pal8 the palette, ya8 and rgba the alpha
  // removal, the two 16-bit formats the strip to 8, monob the expansion of 1-bit grey.
  const struct {
    const char* pix_fmt;
    size_t C;
  } cases[] = {{"pal8", 3}, {"rgb48be", 3}, {"ya8", 1}, {"rgba", 3}, {"gray16be", 1}, {"monob", 1}};
  for (const auto& c : cases) {
    const std::string png = dir.path() + "/" + c.pix_fmt + ".png";
    ASSERT_EQ(base::run_status("ffmpeg -v error -y -f lavfi -i testsrc=size=16x8 -frames:v 1 -pix_fmt " + std::string(c.pix_fmt) + " '" + png + "'"), 0);
    const FrameArray f = _png_decode(base::read_file(png));
    EXPECT_EQ(f.C, c.C) << c.pix_fmt;
    EXPECT_EQ(f.H, 8u);
    EXPECT_EQ(f.W, 16u);
  }
}

TEST(MediaFeature, KnownFrames) {
  // Uniform frames of any size, a 1 x 1 frame, and pixels 10, 20, 31.
  FrameArray uniform = FrameArray::grey(37, 91);
  std::fill(uniform.data.begin(), uniform.data.end(), 200);
  FrameArray rgb = FrameArray::rgb(5, 9);
  for (size_t i = 0; i < 45; ++i) rgb.data[3 * i] = 10, rgb.data[3 * i + 1] = 20, rgb.data[3 * i + 2] = 31;
  // A thumbnail with equal cells has zero difference from its mean. The colour pixels average to
  // 61 / 3 = 20 after truncation, the same in each cell.
  for (const FrameArray& f : {uniform, FrameArray::grey(1, 1), rgb}) EXPECT_EQ(widened(_feat(f)), std::vector<float>(64, 0.0f));

  // An 8 x 8 frame is its own thumbnail: one 255 among zeros.
  FrameArray eight = FrameArray::grey(8, 8);
  // Index 10 is row 1, column 2. The mean is 255 / 64 = 3.984375, and 255 minus it is 251.015625,
  // which binary16 rounds to 251 because values there lie 0.125 apart.
  eight.data[10] = 255;
  const std::vector<float> f = widened(_feat(eight));
  for (size_t k = 0; k < 64; ++k) EXPECT_EQ(f[k], k == 10 ? 251.0f : -3.984375f) << k;
  const FrameArray random8 = random_frame(8, 8, 1, 4);
  // With 8 inputs for 8 outputs the kernel is sampled at whole distances, giving weight 1 to the
  // cell itself and 0 to its neighbours.
  EXPECT_EQ(thumbnail8(random8.data.data(), 8, 8), random8.data);
}

TEST(MediaFeature, GreyAndRepeatedRgbAgreeAndDecodedPacketsKeepIt) {
  const FrameArray grey = random_frame(45, 71, 1, 9);
  FrameArray rgb = FrameArray::rgb(45, 71);
  // Three equal samples v give 3v / 3 = v, so the averaged plane matches the grey one, which _feat
  // uses directly.
  for (size_t i = 0; i < grey.data.size(); ++i) rgb.data[3 * i] = rgb.data[3 * i + 1] = rgb.data[3 * i + 2] = grey.data[i];
  EXPECT_EQ(_feat(grey), _feat(rgb));
  const FrameArray colour = random_frame(30, 50, 3, 10);
  EXPECT_EQ(_feat(_png_decode(_png_encode(colour))), _feat(colour));
  // A reduced thumbnail averages the frame: left half black, right half
  // white gives a dark left and a bright right side.
  FrameArray half = FrameArray::grey(64, 64);
  for (size_t y = 0; y < 64; ++y)
    for (size_t x = 32; x < 64; ++x) half.data[y * 64 + x] = 255;
  const std::vector<uint8_t> t = thumbnail8(half.data.data(), 64, 64);
  // Column 0 draws on inputs 0 to 19 and column 7 on 44 to 63, so both stay pure; columns 3 and 4
  // straddle the edge at 32.
  for (size_t y = 0; y < 8; ++y) {
    EXPECT_EQ(t[y * 8 + 0], 0);
    EXPECT_EQ(t[y * 8 + 7], 255);
    EXPECT_LT(t[y * 8 + 3], t[y * 8 + 4]);
  }
}

TEST(MediaBuild, FramesBecomePngPacketsWithTimesAndShapes) {
  base::TempDir dir;
  const std::string out = dir.path() + "/f.kz9";
  FrameArray floats_as_zero = FrameArray::rgb(2, 3);  // the C++ API takes 8-bit samples only
  const std::vector<FrameArray> frames{random_frame(2, 2, 1, 1), floats_as_zero, random_frame(7, 5, 3, 2)};
  const BuildResult r = build(frames, out);
  EXPECT_EQ(r.frames, 3u);
  // The fixed part is 17 header bytes and a 32-byte global digest, plus 181 bytes for each of
  // three index records: 592.
  EXPECT_EQ(r.payload_start, 49u + 181u * 3);
  ContainerIndex ci = _index(out);
  EXPECT_EQ(r.bytes, ci.ps + ci.idx[2].off + ci.idx[2].ln);
  EXPECT_EQ(ci.idx[0].t, 0.0);
  EXPECT_EQ(static_cast<float>(ci.idx[1].t), 0.033333335f);
  EXPECT_EQ(static_cast<float>(ci.idx[2].t), 0.06666667f);
  EXPECT_EQ(ci.idx[0].H, 2);
  EXPECT_EQ(ci.idx[0].C, 1);
  EXPECT_EQ(ci.idx[2].H, 7);
  EXPECT_EQ(ci.idx[2].W, 5);
  EXPECT_EQ(ci.idx[2].C, 3);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(_png_decode(_payload(ci.f, ci.ps, ci.idx[i])), frames[i]);
    EXPECT_EQ(ci.idx[i].feat, widened(_feat(frames[i])));
  }
  // Nothing is written when a frame cannot be encoded, and a zero rate
  // fails before the output exists.
  EXPECT_THROW(build({frames[0], FrameArray::grey(0, 3)}, dir.path() + "/bad.kz9"), base::ValueError);
  EXPECT_THROW(build(frames, dir.path() + "/bad.kz9", 0.0), base::ValueError);
  // Covers both failed builds above, which name the same output.
  EXPECT_FALSE(base::path_exists(dir.path() + "/bad.kz9"));
}

TEST(MediaBuild, ParallelPacketsEqualSerialOnes) {
  base::TempDir dir;
  std::vector<FrameArray> frames;
  // Grey and colour alternate, and 37 does not divide evenly by 4 workers.
  for (unsigned k = 0; k < 37; ++k) frames.push_back(random_frame(40, 30, k % 2 ? 3 : 1, k));
  setenv("KZ9_ENCODE_WORKERS", "1", 1);
  build(frames, dir.path() + "/serial.kz9");
  setenv("KZ9_ENCODE_WORKERS", "4", 1);
  build(frames, dir.path() + "/parallel.kz9");
  // The variable is process-wide, so it is cleared for tests that run later.
  unsetenv("KZ9_ENCODE_WORKERS");
  EXPECT_EQ(base::read_file(dir.path() + "/serial.kz9"), base::read_file(dir.path() + "/parallel.kz9"));
}

}  // namespace
}  // namespace kz9_media
