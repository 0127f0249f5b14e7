/*
 * Checks the image coders in both directions against outside tools and against damaged input.
 * native_image() cuts the first frame and its geometry out of a generated fixture, and payloads()
 * encodes that image once while the seam records what each coder wrote. Those recorded payloads
 * are then read back by opj_decompress and dcmdjpls, swapped for wrong ones, padded, truncated or
 * decoded with a wrong size. The seam stays installed after the call that sets it, so payloads(),
 * which clears it on the way out, has to run before a test installs a seam of its own.
 */
#include "codecs/dicom/image_coders.h"

#include <charls/charls.h>
#include <gtest/gtest.h>

#include <map>
#include <cctype>

#include "codecs/dicom/dicom_parser.h"
#include "codecs/dicom/test_writer.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/testing/test_util.h"

namespace dicom_codec {
namespace {

using dicom_test::DicomWriter;
using dicom_test::fixture;

struct Image {
  Bytes region;
  Geometry g;
};

// The first frame of a generated native file and its geometry.
Image native_image(const std::string& name) {
  const Bytes file = base::read_file(fixture(name));
  const DicomInfo info = parse_dicom(file);
  // EXPECT rather than ASSERT, because a fatal assertion can only return from a void function.
  // After a parse failure the fallbacks below apply: zero rows or cols give an empty region, and
  // the caller's own checks fail in turn.
  EXPECT_EQ(info.failure, "");
  Image im;
  im.g = {info.rows.value_or(0), info.cols.value_or(0), info.samples.value_or(1), info.bits.value_or(8)};
  // Only one frame's worth is taken, whatever follows it in the file. 16-bit samples count two
  // bytes each, so a 64 x 64 image of one sample gives 64 * 64 * 1 * 2 = 8192 bytes.
  im.region = file.substr(info.pixel_offset, im.g.rows * im.g.cols * im.g.samples * byte_width(im.g.bits));
  return im;
}

// Both coders' payloads for `im`, recorded through the seam.
std::map<uint8_t, Bytes> payloads(const Image& im) {
  std::map<uint8_t, Bytes> seen;
  // The payload is handed on unchanged, so recording does not affect the choice. Both coders'
  // payloads land in the map, not just the winner that image_candidate() returns.
  set_payload_seam([&](uint8_t tid, Bytes p) {
    seen[tid] = p;
    return p;
  });
  image_candidate(im.region, im.g);
  // The lambda refers to the local map, so it must be gone before this function returns. This also
  // drops any seam the caller had set.
  set_payload_seam(nullptr);
  return seen;
}

// Samples of a binary PGM/PPM as our region layout (16-bit little endian).
Bytes netpbm_samples(const Bytes& file) {
  size_t pos = 0;
  // Leaves pos on the whitespace byte that ended the token. The next call skips it, and the cut of
  // the body below relies on it.
  auto token = [&] {  // the next header token, comments skipped
    for (;;) {
      while (pos < file.size() && std::isspace(static_cast<unsigned char>(file[pos]))) ++pos;
      if (pos < file.size() && file[pos] == '#') {
        pos = file.find('\n', pos);
        continue;
      }
      const size_t start = pos;
      while (pos < file.size() && !std::isspace(static_cast<unsigned char>(file[pos]))) ++pos;
      return file.substr(start, pos - start);
    }
  };
  const std::string magic = token();
  // The three initialisers run left to right, which is the order of width, height and maximum
  // value in the header.
  const uint64_t w = std::stoull(token()), h = std::stoull(token()), maxval = std::stoull(token());
  const uint64_t n = w * h * (magic == "P6" ? 3 : 1);
  // Exactly one whitespace byte stands between the maximum value and the samples. Skipping more
  // would swallow samples that happen to have the value of a space or newline.
  const Bytes body = file.substr(pos + 1);
  if (maxval < 256) return body.substr(0, n);
  Bytes out(2 * n, '\0');
  for (uint64_t i = 0; i < n; ++i) {  // big endian in the file
    out[2 * i] = body[2 * i + 1];
    out[2 * i + 1] = body[2 * i];
  }
  return out;
}

class ImageCoders : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test reads files from an empty
  // folder name.
  void SetUp() override { ASSERT_FALSE(dicom_test::fixture_dir().empty()) << "fixture generation failed"; }
  // Runs even when an assertion leaves the test body early, so a seam holding references to that
  // body's locals does not reach the next test.
  void TearDown() override { set_payload_seam(nullptr); }
  base::TempDir tmp_{"dicom-img"};
};

TEST_F(ImageCoders, J2kPayloadsReadBackWithOpjDecompress) {
  for (const char* name : {"ct16_le", "gray8_le", "rgb8_le"}) {
    SCOPED_TRACE(name);
    const Image im = native_image(name);
    const auto p = payloads(im);
    ASSERT_TRUE(p.count(T_IMG_J2K));
    // The output extension selects the format opj_decompress writes: PPM for three samples, PGM
    // for one.
    const std::string j2k = tmp_.path() + "/a.j2k", out = tmp_.path() + (im.g.samples == 3 ? "/a.ppm" : "/a.pgm");
    base::write_file(j2k, p.at(T_IMG_J2K));
    ASSERT_EQ(base::run_status("opj_decompress -quiet -i " + j2k + " -o " + out + " >/dev/null 2>&1"), 0);
    EXPECT_EQ(netpbm_samples(base::read_file(out)), im.region);
  }
}

TEST_F(ImageCoders, JlsPayloadsReadBackWithDcmdjpls) {
  for (const char* name : {"ct16_le", "rgb8_le"}) {
    SCOPED_TRACE(name);
    const Image im = native_image(name);
    const auto p = payloads(im);
    ASSERT_TRUE(p.count(T_IMG_JLS));
    // The 16-bit case declares 12 bits stored in 16 allocated, which makes the high bit 11 below;
    // the 8-bit case gives 8 and 7.
    const uint16_t bits = static_cast<uint16_t>(im.g.bits), stored = bits == 16 ? 12 : 8;
    DicomWriter w;
    w.transfer_syntax("1.2.840.10008.1.2.4.80")
        .element(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7")
        .element(0x0008, 0x0018, "UI", "1.2.3.4.5.6")
        .us(0x0028, 0x0002, static_cast<uint16_t>(im.g.samples))
        .element(0x0028, 0x0004, "CS", im.g.samples == 3 ? "RGB " : "MONOCHROME2 ");
    // Planar Configuration belongs only to images with more than one sample. The value 0 says the
    // samples are interleaved by pixel, as in the region. The elements are written in ascending
    // tag order, so it goes in before Rows.
    if (im.g.samples == 3) w.us(0x0028, 0x0006, 0);
    w.us(0x0028, 0x0010, static_cast<uint16_t>(im.g.rows))
        .us(0x0028, 0x0011, static_cast<uint16_t>(im.g.cols))
        .us(0x0028, 0x0100, bits)
        .us(0x0028, 0x0101, stored)
        .us(0x0028, 0x0102, stored - 1)
        .us(0x0028, 0x0103, 0)
        .encapsulated({p.at(T_IMG_JLS)});
    const std::string in = tmp_.path() + "/jls.dcm", out = tmp_.path() + "/plain.dcm";
    base::write_file(in, w.out);
    ASSERT_EQ(base::run_status("dcmdjpls " + in + " " + out + " 2>/dev/null"), 0);
    const Bytes plain = base::read_file(out);
    const DicomInfo info = parse_dicom(plain);
    ASSERT_EQ(info.failure, "");
    // Compared over the region's length only, since the value may be followed by padding or
    // further elements.
    EXPECT_EQ(plain.substr(info.pixel_offset, im.region.size()), im.region);
  }
}

TEST_F(ImageCoders, PeerPayloadsDecode) {
  const Image ct = native_image("ct16_le");
  // dcmcjpls: the one fragment after the empty offset table.
  const Bytes jls_file = base::read_file(fixture("ct16_jls"));
  const DicomInfo info = parse_dicom(jls_file);
  ASSERT_EQ(info.failure, "");
  BytesView v = BytesView(jls_file).substr(info.pixel_offset, info.pixel_length);
  // Bytes 0 to 3 are the item tag and bytes 4 to 7 its length, little endian. The low two length
  // bytes are enough for the offset table expected here.
  const uint32_t table = static_cast<uint8_t>(v[4]) | static_cast<uint8_t>(v[5]) << 8;
  // Drops the offset table's item header, the table itself and the fragment's item header. With an
  // empty table that is 8 + 0 + 8 = 16 bytes, and the view then starts at the JPEG-LS stream.
  v.remove_prefix(8 + table + 8);
  EXPECT_EQ(decode_image(T_IMG_JLS, v, ct.region.size()), ct.region);

  // opj_compress on a 16-bit PGM of the same image (lossless by default).
  Bytes pgm = "P5\n64 64\n65535\n";
  // PGM stores 16-bit samples high byte first, so each little-endian pair is swapped: 34 12 in the
  // region becomes 12 34 in the file.
  for (size_t i = 0; i < ct.region.size(); i += 2) pgm += {ct.region[i + 1], ct.region[i]};
  const std::string pgm_path = tmp_.path() + "/ct.pgm", j2k = tmp_.path() + "/ct.j2k";
  base::write_file(pgm_path, pgm);
  ASSERT_EQ(base::run_status("opj_compress -i " + pgm_path + " -o " + j2k + " >/dev/null 2>&1"), 0);
  EXPECT_EQ(decode_image(T_IMG_J2K, base::read_file(j2k), ct.region.size()), ct.region);
}

TEST_F(ImageCoders, FailingOrLossyCodersAreDropped) {
  const Image ct = native_image("ct16_le");
  Image other = ct;
  // Flips the lowest bit of element 50 (byte 100 of 16-bit samples). The shape is unchanged, so
  // the headers still agree and only the byte comparison can tell the images apart.
  other.region[100] ^= 1;
  const auto wrong = payloads(other);  // both payloads decode to a different image
  struct Case {
    const char* name;
    std::set<uint8_t> throws, lossy;
    std::optional<uint8_t> winner;
  };
  const std::vector<Case> cases = {
      {"J2K fails", {T_IMG_J2K}, {}, T_IMG_JLS},
      {"J2K lossy", {}, {T_IMG_J2K}, T_IMG_JLS},
      {"JLS fails", {T_IMG_JLS}, {}, T_IMG_J2K},
      {"both fail", {T_IMG_J2K, T_IMG_JLS}, {}, std::nullopt},
      {"both lossy", {}, {T_IMG_J2K, T_IMG_JLS}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A throw stands for a coder that fails. A swapped payload stands for one that writes a
    // readable but inexact image.
    set_payload_seam([&](uint8_t tid, Bytes p) {
      if (c.throws.count(tid)) throw std::runtime_error("coder refused");
      return c.lossy.count(tid) ? wrong.at(tid) : p;
    });
    const auto got = image_candidate(ct.region, ct.g);
    ASSERT_EQ(got.has_value(), c.winner.has_value());
    if (got) {
      EXPECT_EQ(got->tid, *c.winner);
    }
  }
}

TEST_F(ImageCoders, EqualLengthsKeepJ2k) {
  const Image ct = native_image("ct16_le");
  // Recorded before the padding seam goes in, because payloads() would otherwise remove it again.
  const auto p = payloads(ct);
  set_payload_seam([&](uint8_t tid, Bytes pl) {
    // Pad the shorter payload with bytes after its end marker, which both
    // decoders ignore, until both are the same length.
    const size_t n = std::max(p.at(T_IMG_J2K).size(), p.at(T_IMG_JLS).size());
    (void)tid;
    pl.resize(n, '\0');
    return pl;
  });
  const auto got = image_candidate(ct.region, ct.g);
  if (got) {
    EXPECT_EQ(got->tid, T_IMG_J2K);
  }
}

TEST_F(ImageCoders, ShapesTable) {
  const Image rgb = native_image("rgb8_le");
  struct Case {
    const char* name;
    Bytes region;
    Geometry g;
    bool admitted;
  };
  Bytes bytes32(16 * 16 * 4, '\0');
  // Sets the first byte of each four and leaves the rest 0. Taken as bytes 16 wide, the 1024 bytes
  // make 64 rows, not the 16 the geometry names.
  for (size_t i = 0; i < bytes32.size(); i += 4) bytes32[i] = static_cast<char>(i / 7);
  const std::vector<Case> cases = {
      {"colour one element short", rgb.region.substr(1), rgb.g, false},
      {"one sample, not a multiple of cols", Bytes(31, 'a'), {4, 8, 1, 8}, false},
      {"cols 0", Bytes(32, 'a'), {4, 0, 1, 8}, false},
      {"32-bit samples as bytes", bytes32, {16, 16, 1, 32}, true},
      {"colour", rgb.region, rgb.g, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = image_candidate(c.region, c.g);
    ASSERT_EQ(got.has_value(), c.admitted);
    if (got) {
      EXPECT_EQ(decode_image(got->tid, got->payload, c.region.size()), c.region);
    }
  }
}

TEST_F(ImageCoders, DecodeRefusesHeadersThatDisagreeAndUnreadablePayloads) {
  const Image ct = native_image("ct16_le");
  const auto p = payloads(ct);
  for (uint8_t tid : {T_IMG_J2K, T_IMG_JLS}) {
    SCOPED_TRACE(int(tid));
    for (std::optional<uint64_t> wrong : {std::optional<uint64_t>(ct.region.size() + 2),
                                          std::optional<uint64_t>(ct.region.size() / 2), std::optional<uint64_t>()}) {
      try {
        decode_image(tid, p.at(tid), wrong);
        ADD_FAILURE() << "accepted";
      } catch (const base::ValueError& e) {
        EXPECT_STREQ(e.what(), "dicom: pixel size mismatch");
      }
    }
    EXPECT_THROW(decode_image(tid, "not an image", 8), base::ValueError);
    // The expected size is the true one here, so the refusal has to come from reading the cut
    // stream rather than from a size disagreement.
    EXPECT_THROW(decode_image(tid, p.at(tid).substr(0, p.at(tid).size() / 2), ct.region.size()), base::ValueError);
  }
  // Any id but the J2K one reads JPEG-LS.
  EXPECT_EQ(decode_image(99, p.at(T_IMG_JLS), ct.region.size()), ct.region);
}

// CharLS is opened on first use; a stream it refuses still reads as
// "JPEG-LS: " and the library's own message for the error.
TEST_F(ImageCoders, JpeglsStreamsTheLibraryRefusesCarryItsMessage) {
  // The lengths are given explicitly because a plain C string would end at the first zero byte and
  // lose the tail of the second stream. The first stream is a start marker followed at once by the
  // end marker; the second does not begin with the 0xFF that opens a marker.
  const struct {
    std::string stream;
    charls::jpegls_errc errc;
  } cases[] = {
      {std::string("\xFF\xD8\xFF\xD9", 4), charls::jpegls_errc::unexpected_end_of_image_marker},
      {std::string("abc\xFF\xD9\0\0", 7), charls::jpegls_errc::jpeg_marker_start_byte_not_found},
  };
  for (const auto& c : cases) {
    try {
      decode_image(T_IMG_JLS, c.stream, 8);
      ADD_FAILURE() << "accepted";
    } catch (const base::ValueError& e) {
      // The expected text is taken from the library itself, so the test holds for whatever wording
      // the linked CharLS uses.
      EXPECT_EQ(std::string(e.what()), std::string("JPEG-LS: ") + charls::jpegls_error(c.errc).what());
    }
  }
}

}  // namespace
}  // namespace dicom_codec
