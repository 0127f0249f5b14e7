/*
 * Checks that the DICOM codec sorts a file into the right mode, records it in the expected streams
 * and gives back the exact bytes. Encoding tests start from generated fixture files or from small
 * files put together with DicomWriter, then compare mode, reason, stored streams and the decoded
 * result. Decoding tests skip the encoder and build stream sets by hand, so that damaged meta
 * records and wrong lengths can be tried, and run them through whole, piecewise and arriving
 * decodes. A codec reads its image switch from the environment when constructed, so a test that
 * sets the switch must do so before it makes the codec.
 */
#include "codecs/dicom/dicom_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "codecs/arriving_check.h"
#include "codecs/dicom/dicom_parser.h"
#include "codecs/dicom/test_writer.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/testing/test_util.h"
#include "core/varint.h"

namespace dicom_codec {
namespace {

using base::hex_bytes;
using dicom_test::DicomWriter;
using dicom_test::fixture;

// Sets or unsets KZ9_DICOM_IMAGE_CODECS for one scope.
class ImageSwitch {
 public:
  // Null and "" are different states here: null removes the variable, while "" leaves it present
  // but empty. The codec treats both as off.
  explicit ImageSwitch(const char* value) {
    if (value) {
      // The last argument makes setenv replace a value that is already there; with 0 an existing
      // value would stay in force.
      setenv("KZ9_DICOM_IMAGE_CODECS", value, 1);
    } else {
      unsetenv("KZ9_DICOM_IMAGE_CODECS");
    }
  }
  // Ends with the variable unset whatever it held before the scope, so these objects must not be
  // nested: the inner one would switch off the outer one's setting.
  ~ImageSwitch() { unsetenv("KZ9_DICOM_IMAGE_CODECS"); }
};

// std::get throws when the entry holds another type, so a statistic recorded with the wrong type
// fails the test instead of being converted.
int64_t stat_int(const base::Stats& st, const std::string& key) { return std::get<int64_t>(st.at(key).v); }
std::string stat_str(const base::Stats& st, const std::string& key) { return std::get<std::string>(st.at(key).v); }

class DicomCodecFiles : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a failed fixture generation
  // is reported once and not as a row of missing files.
  void SetUp() override { ASSERT_FALSE(dicom_test::fixture_dir().empty()) << "fixture generation failed"; }
  // GoogleTest builds a new fixture object for each test, so tests do not see each other's output
  // files.
  base::TempDir tmp_{"dicom-codec"};
};

// Every generated file: its mode and reason (or pad and transform class)
// with image coding off and on, an exact decode, and a round trip through
// the kz9 program.
TEST_F(DicomCodecFiles, GeneratedFilesTable) {
  struct Case {
    const char* name;
    const char* mode;
    const char* reason;      // verbatim only
    int64_t pad;             // native only
    bool raw_only;           // native: only T_RAW was offered
  };
  // Without rows or columns there is no frame size, so norows16_le and nocols16_le can only be raw
  // with pad 0. frames16_le has 2 * 32 * 32 * 2 = 4096 bytes after its first frame, which become
  // the pad. For ct16_deflated the parser stops at the transfer syntax with `deflated` set and no
  // pixel position; the codec reports that as not locatable, without the prefix it puts before
  // other parser failures.
  const std::vector<Case> cases = {
      {"ct16_le", "native", "", 0, false},
      {"ct16_ti", "native", "", 0, false},
      {"ct16_be", "native", "", 0, false},
      {"gray8_le", "native", "", 0, false},
      {"gray32_le", "native", "", 0, false},
      {"rgb8_le", "native", "", 0, false},
      {"pad8_le", "native", "", 1, false},
      {"frames16_le", "native", "", 2 * 32 * 32 * 2, false},
      {"norows16_le", "native", "", 0, true},
      {"nocols16_le", "native", "", 0, true},
      {"bits1_le", "native", "", 0, true},
      {"ct16_deflated", "verbatim", "pixeldata-not-uniquely-locatable", 0, false},
      {"ct16_jls", "encapsulated-verbatim", "", 0, false},
      {"ct16_rle", "encapsulated-verbatim", "", 0, false},
      {"gray8_jpeg", "encapsulated-verbatim", "", 0, false},
      {"rgb8_jls", "encapsulated-verbatim", "", 0, false},
  };
  // The cast gives both list entries the type const char*; a bare nullptr beside a string literal
  // would leave the loop's list type undeducible.
  for (const char* image : {static_cast<const char*>(nullptr), "1"}) {
    ImageSwitch sw(image);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (image ? " image on" : " image off"));
      const std::string path = fixture(c.name);
      DicomCodec codec;
      const kz9::EncodeResult r = codec.encode(path);
      ASSERT_EQ(*r.raw, base::read_file(path));
      EXPECT_EQ(stat_str(r.stats, "mode"), c.mode);
      const std::string mode = c.mode;
      if (mode == "verbatim") {
        EXPECT_EQ(stat_str(r.stats, "reason"), c.reason);
        EXPECT_TRUE(codec.stored_streams.empty());
      } else if (mode == "native") {
        EXPECT_EQ(stat_int(r.stats, "pad"), c.pad);
        const int64_t tid = stat_int(r.stats, "transform"), dc = stat_int(r.stats, "decode_class");
        // raw_only is checked in one direction: where it is false any transform may win, since the
        // choice depends on which one compresses smallest.
        if (c.raw_only) {
          EXPECT_EQ(tid, T_RAW);
        }
        // The decode class follows from the transform id: ids from 10 up are image payloads, lower
        // ones are undone at byte level. With the switch off no image candidate may appear at all.
        EXPECT_EQ(dc, tid >= 10 ? DC_IMAGE : DC_BYTELEVEL);
        if (!image) {
          EXPECT_EQ(dc, DC_BYTELEVEL);
        }
        EXPECT_EQ(codec.stored_streams, dc == DC_IMAGE ? std::vector<std::string>{"pix"} : std::vector<std::string>{});
      } else {
        EXPECT_EQ(codec.stored_streams, std::vector<std::string>{"pix"});
      }
      // A newly made codec decodes, which shows that the streams alone are enough and nothing is
      // carried over from the encoding object.
      EXPECT_EQ(DicomCodec().decode(r.streams), *r.raw);

      // Both names are reused by every case, so each run must replace the previous case's files; a
      // stale back.dcm would show up as a mismatch below.
      const std::string kz = tmp_.path() + "/out.kz9", back = tmp_.path() + "/back.dcm";
      auto [st, out] = base::run_output(std::string(KZ9_BIN_DIR) + "/kz9 compress dicom " + path + " " + kz);
      ASSERT_EQ(st, 0) << out;
      ASSERT_EQ(base::run_status(std::string(KZ9_BIN_DIR) + "/kz9 decompress " + kz + " " + back + " >/dev/null"), 0);
      EXPECT_EQ(base::read_file(back), *r.raw);
    }
  }
}

TEST_F(DicomCodecFiles, AutoPicksDicom) {
  auto [st, out] = base::run_output(std::string(KZ9_BIN_DIR) + "/kz9 compress auto " + fixture("ct16_le") + " " +
                                    tmp_.path() + "/a.kz9");
  ASSERT_EQ(st, 0) << out;
  EXPECT_NE(out.find("[dicom] "), std::string::npos) << out;
  EXPECT_NE(out.find("'mode': 'native'"), std::string::npos) << out;
}

TEST(DicomCodec, MetaRecordOf8Bit512By512) {
  Bytes pix(512 * 512, '\0');
  // Half the column number plus a small row offset, cut to a byte: neighbours in a row mostly
  // differ by 0 or 1. The value is exactly one frame of 512 * 512 bytes, so no pad arises.
  for (size_t i = 0; i < pix.size(); ++i) pix[i] = static_cast<char>((i % 512) / 2 + (i / 512) % 7);
  const Bytes file =
      DicomWriter().transfer_syntax(kExplicitLE).geometry(512, 512, 1, 8).pixel_data(pix, "OB").raw("tail").out;
  DicomCodec codec;
  auto [s, st] = codec._encode_bytes(file);
  const Bytes& meta = s.at("meta");
  // One byte each for mode, transform and class, two each for rows and cols, one each for samples,
  // bits and pad length: 3 + 4 + 3 = 10.
  ASSERT_EQ(meta.size(), 10u);
  EXPECT_EQ(meta[0], '\x01');
  // 512 is 4 * 128, so its varint is 80 (low seven bits zero, more to come) then 04. The leading
  // 00 is the byte-level class, which needs the image switch to be off while this test runs.
  EXPECT_EQ(meta.substr(2), hex_bytes({0x00, 0x80, 0x04, 0x80, 0x04, 0x01, 0x08, 0x00}));
  // The winning transform is not fixed by the test; only the agreement of the record with the
  // statistics is.
  EXPECT_EQ(meta[1], static_cast<char>(stat_int(st, "transform")));
  EXPECT_EQ(s.entries()[1].first, "pre");
  EXPECT_EQ(s.entries()[2].first, "suf");
  EXPECT_EQ(s.entries()[3].first, "pix");
  EXPECT_EQ(s.at("suf"), "tail");
  // Since `pre` runs up to the value's first byte, it includes the Pixel Data element's own
  // header.
  EXPECT_EQ(s.at("pre") + pix + "tail", file);
  EXPECT_EQ(codec.decode(s), file);
}

TEST(DicomCodec, HandBuiltFilesTable) {
  const Bytes pix16(8 * 8 * 2, '\x05');
  // One byte short of the 8 * 8 * 2 = 128 byte frame, so there is no whole frame to transform.
  Bytes odd16(127, '\x03');
  struct Case {
    const char* name;
    Bytes file;
    std::string mode;
    std::string reason;
  };
  // "ABCD" stands both in the name element and as the pixel value, so searching the file for the
  // value gives two places and the split is refused.
  const Bytes twice = DicomWriter()
                          .transfer_syntax(kExplicitLE)
                          .element(0x0010, 0x0010, "PN", "ABCD")
                          .pixel_data("ABCD", "OB")
                          .out;
  // The reason prefix marks failures from the parser; an empty value parses well and is turned
  // down by the codec, hence no prefix. Encapsulated mode is chosen by transfer syntax, not by how
  // the length is written: a missing or unknown UID is not a native one, so even a plain
  // defined-length value is kept unchanged.
  const std::vector<Case> cases = {
      {"text file", Bytes("hello\n"), "verbatim", "not-dicom-or-no-pixeldata:no-dicm-prefix"},
      {"no pixel data", DicomWriter().transfer_syntax(kExplicitLE).out, "verbatim",
       "not-dicom-or-no-pixeldata:missing-pixeldata"},
      {"cut short", DicomWriter().transfer_syntax(kExplicitLE).pixel_data(pix16).out.substr(0, 170), "verbatim",
       "not-dicom-or-no-pixeldata:malformed-dataset"},
      {"empty pixel data", DicomWriter().transfer_syntax(kExplicitLE).pixel_data("").out, "verbatim",
       "empty-pixeldata"},
      {"value found twice", twice, "verbatim", "pixeldata-not-uniquely-locatable"},
      {"no transfer syntax: encapsulated", DicomWriter().geometry(8, 8, 1, 16).pixel_data(pix16).out,
       "encapsulated-verbatim", ""},
      {"unknown syntax: encapsulated", DicomWriter().transfer_syntax("1.2.3.4").geometry(8, 8, 1, 16).pixel_data(pix16).out,
       "encapsulated-verbatim", ""},
      {"odd-length 16-bit value", DicomWriter().transfer_syntax(kExplicitLE).geometry(8, 8, 1, 16).pixel_data(odd16).out,
       "native", ""},
  };
  for (const char* image : {static_cast<const char*>(nullptr), "1"}) {
    ImageSwitch sw(image);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      DicomCodec codec;
      auto [s, st] = codec._encode_bytes(c.file);
      EXPECT_EQ(stat_str(st, "mode"), c.mode);
      if (c.mode == "verbatim") {
        EXPECT_EQ(stat_str(st, "reason"), c.reason);
        EXPECT_EQ(s.at("meta"), Bytes(1, '\0'));
        EXPECT_EQ(s.at("raw"), c.file);
      }
      if (c.mode == "encapsulated-verbatim") {
        EXPECT_EQ(s.at("meta").substr(0, 3), hex_bytes({1, 0, 0}));
      }
      // The only native entry in this table is the odd-length one, so raw is expected outright; a
      // native case with a whole frame would need its own expectation.
      if (c.mode == "native") {
        EXPECT_EQ(stat_int(st, "transform"), T_RAW);
      }
      EXPECT_EQ(DicomCodec().decode(s), c.file);
    }
  }
}

TEST(DicomCodec, StoredStreamsDescribeTheLatestEncode) {
  base::TempDir dir("dicom-stored");
  const std::string enc = dir.path() + "/enc.dcm", text = dir.path() + "/t.txt";
  // No transfer syntax is written, which puts the four bytes on the encapsulated path and makes
  // "pix" a stored stream.
  base::write_file(enc, DicomWriter().geometry(2, 2, 1, 8).pixel_data("wxyz", "OB").out);
  base::write_file(text, "plain text");
  DicomCodec codec;
  EXPECT_TRUE(codec.stored_streams.empty());
  codec.encode(enc);
  EXPECT_EQ(codec.stored_streams, std::vector<std::string>{"pix"});
  // The same object encodes again, so this fails if the list from the previous file is not
  // cleared.
  const kz9::EncodeResult a = codec.encode(text, 3);
  EXPECT_TRUE(codec.stored_streams.empty());
  EXPECT_EQ(a.streams.at("raw"), "plain text");
}

TEST(DicomCodec, WinningCandidateIsHandedOverAsSized) {
  // The winner was compressed in full to size it; that payload goes to the
  // pack with the sizing preset, and only for the byte-level winner of the
  // latest encode.
  Bytes pix(256 * 256 * 2, '\0');
  // Only the low byte of each sample is written; the high bytes stay 0. With 512 bytes to a row, i
  // / 512 is the row, and the largest value is 85 + 4 = 89, so nothing wraps.
  for (size_t i = 0; i < pix.size(); i += 2) pix[i] = static_cast<char>((i / 2) % 256 / 3 + (i / 512) % 5);
  const Bytes native =
      DicomWriter().transfer_syntax(kExplicitLE).geometry(256, 256, 1, 16).pixel_data(pix, "OW").out;
  DicomCodec codec;
  const kz9::EncodeResult r = codec.encode_bytes(native);
  ASSERT_EQ(codec.ready_payloads.size(), 1u);
  const base::ReadyPayload& ready = codec.ready_payloads.at("pix");
  EXPECT_EQ(ready.backend, base::B_XZ);
  EXPECT_EQ(ready.preset, 6);
  // Comparing with a separate compression at the same backend and preset shows that the payload
  // belongs to the `pix` stream returned, not to a losing candidate.
  EXPECT_EQ(ready.payload, base::_backend_compress(r.streams.at("pix"), base::B_XZ, 6));
  codec.encode_bytes(Bytes("plain text"));
  EXPECT_TRUE(codec.ready_payloads.empty());
  codec.encode_bytes(DicomWriter().geometry(2, 2, 1, 8).pixel_data("wxyz", "OB").out);  // encapsulated
  EXPECT_TRUE(codec.ready_payloads.empty());
}

TEST(DicomCodec, ImageSwitchTable) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case c : {Case{nullptr, false}, Case{"", false}, Case{"0", true}, Case{"yes", true}}) {
    ImageSwitch sw(c.value);
    DicomCodec codec;
    // The null case is replaced by "unset" because a null char pointer must not be streamed as
    // text.
    EXPECT_EQ(codec.image_codecs, c.on) << (c.value ? c.value : "unset");
    unsetenv("KZ9_DICOM_IMAGE_CODECS");
    EXPECT_EQ(codec.image_codecs, c.on);  // fixed at construction
  }
}

// A structured stream set built by hand.
base::StreamSet structured(Bytes meta, Bytes pix, Bytes pre = "P", Bytes suf = "S") {
  base::StreamSet s;
  s.set("meta", std::move(meta));
  s.set("pre", std::move(pre));
  s.set("suf", std::move(suf));
  s.set("pix", std::move(pix));
  return s;
}

TEST(DicomCodec, DecodeTable) {
  struct Case {
    const char* name;
    base::StreamSet streams;
    std::string kind;    // "" for success
    std::string result;  // output, or error text
  };
  // The two bytes after mode 00 must have no effect on the result.
  base::StreamSet verb;
  verb.set("meta", hex_bytes({0, 9, 9}));
  verb.set("raw", "whole");
  base::StreamSet no_pix = structured(hex_bytes({1, 0, 0, 1, 1, 1, 8, 0}), "");
  no_pix.erase("pix");
  // Reads as structured, transform 1, byte-level class, 2 rows, 2 cols, 1 sample, 8 bits, no pad:
  // a frame of 4 bytes.
  const Bytes m_2x2 = hex_bytes({1, 1, 0, 2, 2, 1, 8, 0});
  // rows 2^64 via a ten-byte varint: the product passes 2^64.
  Bytes long_region(700000, '\0');
  // The i / 1000 term shifts the pattern as it goes on, so a piece that is lost, repeated or out
  // of order changes the joined bytes.
  for (size_t i = 0; i < long_region.size(); ++i) long_region[i] = static_cast<char>(i * 7 + i / 1000);
  // Nine 80 bytes add zeros and move the tenth byte to bit 63, so 02 there gives 2 * 2^63 = 2^64
  // rows. frame_bytes then returns no size, and decoding ends in the size mismatch.
  const Bytes huge = hex_bytes({1, 1, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 2, 1, 8, 0});
  // Byte planes of a 2 x 2 frame of 16-bit samples: high bytes, then low.
  const Bytes m_planes = hex_bytes({1, 3, 0, 2, 2, 1, 16, 0});
  const Bytes planes = hex_bytes({0x12, 0x34, 0x56, 0x78, 0xAB, 0xCD, 0xEF, 0x01});
  // Each sample is written low byte first: the first low byte AB goes before the first high byte
  // 12, and so on.
  const Bytes merged = hex_bytes({0xAB, 0x12, 0xCD, 0x34, 0xEF, 0x56, 0x01, 0x78});
  base::StreamSet planes_no_pre = structured(m_planes, planes);
  planes_no_pre.erase("pre");
  // rows 2^40: a frame of 4 TiB that the stream does not hold.
  const Bytes m_vast = hex_bytes({1, 3, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 2, 1, 16, 0});
  // Horizontal delta starts anew in each row: 1 1 | 5 1 gives 1 2 | 5 6. Transform 2 adds the row
  // above: 1 2 | 1 1 gives 1 2 | 2 3. Raw takes the stream at any length, so zero dimensions do no
  // harm there, while a delta needs a frame size. In the 8-bit plane case the 4 stream bytes match
  // the 4-byte frame, split into 12 34 and 56 78, and only the second half comes out.
  const std::vector<Case> cases = {
      {"verbatim ignores the rest", verb, "", "whole"},
      {"empty meta", structured("", ""), "ValueError", "dicom: bad meta mode"},
      {"mode 2", structured(hex_bytes({2}), ""), "ValueError", "dicom: bad meta mode"},
      {"meta of two bytes", structured(hex_bytes({1, 0}), ""), "IndexError",
       "dicom: meta ends before its transform and channel bytes"},
      {"varint cut", structured(hex_bytes({1, 0, 0, 0x80}), ""), "ValueError", "truncated varint"},
      {"missing pix", no_pix, "KeyError", ""},
      {"raw ignores dimensions", structured(hex_bytes({1, 0, 0, 0, 0, 1, 8, 0}), "abc"), "", "PabcS"},
      {"pad then suffix", structured(hex_bytes({1, 0, 0, 0, 0, 1, 8, 2, 'x', 'y'}), "abc"), "", "PabcxyS"},
      {"pad cut at the end of meta", structured(hex_bytes({1, 0, 0, 0, 0, 1, 8, 5, 'x'}), "abc"), "", "PabcxS"},
      {"bytes after the pad are no part of the file",
       structured(hex_bytes({1, 0, 0, 0, 0, 1, 8, 1, 'x', 'y', 'z'}), "abc"), "", "PabcxS"},
      {"horizontal delta", structured(m_2x2, hex_bytes({1, 1, 5, 1})), "", Bytes("P") + hex_bytes({1, 2, 5, 6}) + "S"},
      {"delta one byte short", structured(m_2x2, hex_bytes({1, 1, 5})), "ValueError", "dicom: pixel size mismatch"},
      {"delta with rows 0", structured(hex_bytes({1, 1, 0, 0, 2, 1, 8, 0}), ""), "ValueError",
       "dicom: pixel size mismatch"},
      {"size past 2^64", structured(huge, "abcd"), "ValueError", "dicom: pixel size mismatch"},
      {"class 7 is byte level", structured(hex_bytes({1, 2, 7, 2, 2, 1, 8, 0}), hex_bytes({1, 2, 1, 1})), "",
       Bytes("P") + hex_bytes({1, 2, 2, 3}) + "S"},
      {"image class with a header that disagrees", structured(hex_bytes({1, 10, 1, 2, 2, 1, 8, 0}), "junk"),
       "ValueError", ""},
      {"region longer than a piece", structured(hex_bytes({1, 0, 0, 0, 0, 1, 8, 1, 'x'}), long_region), "",
       "P" + long_region + "xS"},
      {"byte planes", structured(m_planes, planes), "", "P" + merged + "S"},
      {"byte planes one byte short", structured(m_planes, planes.substr(1)), "ValueError",
       "dicom: pixel size mismatch"},
      {"byte planes one byte long", structured(m_planes, planes + "x"), "ValueError", "dicom: pixel size mismatch"},
      {"byte planes of a frame the stream does not hold", structured(m_vast, planes), "ValueError",
       "dicom: pixel size mismatch"},
      {"byte planes of 8-bit samples keep the low plane",
       structured(hex_bytes({1, 3, 0, 2, 2, 1, 8, 0}), planes.substr(0, 4)), "", Bytes("P") + hex_bytes({0x56, 0x78}) + "S"},
      {"byte planes without a preamble", planes_no_pre, "KeyError", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const Bytes out = DicomCodec().decode(c.streams);
      // Reached only when nothing was thrown, so a case that expects an error but decodes fails
      // here.
      EXPECT_EQ(c.kind, "");
      EXPECT_EQ(out, c.result);
    } catch (const base::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      // An error case with an empty result checks the kind alone, leaving the message open.
      if (!c.result.empty()) {
        EXPECT_EQ(e.what(), c.result);
      }
    }
    // Handed on in pieces: the same bytes, or the same error before any piece.
    Bytes joined;
    size_t pieces = 0;
    try {
      DicomCodec().decode_into(c.streams, [&](BytesView piece) {
        joined.append(piece);
        ++pieces;
      });
      EXPECT_EQ(c.kind, "");
      EXPECT_EQ(joined, c.result);
    } catch (const base::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      // All checks must pass before the first piece goes out, since a sink cannot take back what
      // it was given. The arriving route below is looser: it may find a wrong pixel length only at
      // the end of the stream.
      EXPECT_EQ(pieces, 0u);
    }
    // The pixel stream taken as it arrives, in pieces of any size: the
    // same bytes or the same error (a long stream in pieces that cut it
    // unevenly, not byte by byte).
    const Bytes* pix = c.streams.find("pix");
    // The stream may be absent (the verbatim case and the erased one), so the pointer is tested
    // before its size is read.
    const std::vector<size_t> cuts =
        pix && pix->size() > 4096 ? std::vector<size_t>{4093, 65537} : std::vector<size_t>{1, 5, 4096};
    EXPECT_EQ(kz9::arriving_disagreement([] { return std::make_unique<DicomCodec>(); }, c.streams, cuts), "");
  }
}

// Frames larger than the pieces the streams arrive in, and than the
// chunks the high plane is held in, with a pad (the frames after the
// first) longer than a piece: every cut gives decode()'s bytes.
TEST(DicomCodec, LargeFramesArriveInPieces) {
  // A frame takes 2 * 1025 * 1024 = 2099200 bytes, so each byte plane has 1049600, which is 1024
  // more than 1 MiB.
  const Geometry g{1025, 1024, 1, 16};
  Bytes region(2 * 1025 * 1024, '\0');
  for (size_t i = 0; i < region.size(); ++i) region[i] = static_cast<char>(i * 31 + i / 4099);
  const Bytes pad = region.substr(7, 300001);
  // One transform for each route: raw is passed on as it comes, byte planes are merged as the low
  // plane comes, and the vertical delta is gathered whole first.
  for (uint8_t tid : {T_RAW, T_BYTEPLANE, T_VDELTA}) {
    SCOPED_TRACE(static_cast<int>(tid));
    Bytes meta{'\x01', static_cast<char>(tid), '\0'};
    for (uint64_t v : {g.rows, g.cols, g.samples, g.bits, static_cast<uint64_t>(pad.size())})
      base::append_varint(meta, v);
    const base::StreamSet s = structured(meta + pad, transform(tid, region, g));
    // The expected bytes are spelled out first because the check after it only compares the
    // arriving route with decode(); an error common to both would pass unseen.
    ASSERT_EQ(DicomCodec().decode(s), "P" + region + pad + "S");
    // Cuts of half the region minus and plus one byte end a piece just before and just after the
    // border between the high and the low plane.
    EXPECT_EQ(kz9::arriving_disagreement([] { return std::make_unique<DicomCodec>(); }, s,
                                         {4096, region.size() / 2 - 1, region.size() / 2 + 1, (size_t{1} << 20) + 1}),
              "");
  }
}

TEST(DicomCodec, FrameBytesChecksOverflow) {
  EXPECT_EQ(frame_bytes(512, 512, 1, 16), 524288u);
  // Seven bits still occupy a whole byte, so the frame is 2 * 2 * 1 = 4 bytes.
  EXPECT_EQ(frame_bytes(2, 2, 1, 7), 4u);
  EXPECT_EQ(frame_bytes(0, 2, 1, 8), std::nullopt);
  // 2^32 * 2^32 is 2^64, the first size that no longer fits.
  EXPECT_EQ(frame_bytes(uint64_t{1} << 32, uint64_t{1} << 32, 1, 8), std::nullopt);
  // The samples and bytes per sample count too: 2^31 * 2^31 * 2 is 2^63, and two bytes each make
  // 2^64.
  EXPECT_EQ(frame_bytes(uint64_t{1} << 31, uint64_t{1} << 31, 2, 16), std::nullopt);
  // The cast must come before the shift, since shifting a 64-bit 1 by 69 is undefined.
  EXPECT_EQ(frame_bytes(static_cast<unsigned __int128>(1) << 69, 1, 1, 8), std::nullopt);
}

}  // namespace
}  // namespace dicom_codec
