/*
 * Checks parse_dicom against files whose right answer is known. The hand-built cases chain
 * DicomWriter calls, take the finished bytes from `out`, parse them, and compare the failure kind,
 * the place of the pixel value and the geometry fields. The last test instead takes generated
 * fixture files and holds the parser's answers against what dcmdump prints for the same file. The
 * tests share just the constant kPix and the helper nested().
 */
#include "codecs/dicom/dicom_parser.h"

#include <gtest/gtest.h>

#include <regex>

#include "codecs/dicom/test_writer.h"
#include "core/files.h"
#include "core/testing/test_util.h"

namespace dicom_codec {
namespace {

using base::Bytes;
using dicom_test::DicomWriter;
using dicom_test::fixture;

const Bytes kPix(64, '\x07');

// A nested sequence `depth` levels deep (items of undefined length).
Bytes nested(int depth) {
  // Every level is left open on the way down, so the second loop has to close them from the inside
  // out: the item delimiter (E00D) first, then the delimiter of the sequence holding it (E0DD).
  // The top-level pixel data comes last, so it is found only if the walk climbs back out of all
  // `depth` levels.
  DicomWriter w;
  w.transfer_syntax(kExplicitLE).geometry(4, 4, 1, 8);
  for (int i = 0; i < depth; ++i) w.open_sequence(0x0040, 0x0100).open_item();
  for (int i = 0; i < depth; ++i) w.delimiter(0xE00D).delimiter(0xE0DD);
  return w.pixel_data(Bytes(16, 'p'), "OB").out;
}

TEST(DicomParser, HandBuiltFilesTable) {
  struct Case {
    const char* name;
    Bytes file;
    std::string failure;
    bool has_uid;
  };
  const Bytes base_pix = DicomWriter().transfer_syntax(kExplicitLE).geometry(8, 8, 1, 8).pixel_data(kPix, "OB").out;
  // One byte is dropped from the end, so the pixel element still declares 64 bytes while 63 are
  // there.
  Bytes cut = base_pix;
  cut.resize(cut.size() - 1);
  const Bytes nested_pixel = DicomWriter()
                                 .transfer_syntax(kExplicitLE)
                                 .open_sequence(0x0008, 0x1115)
                                 .open_item()
                                 .pixel_data(Bytes(8, 'n'), "OB")
                                 .delimiter(0xE00D)
                                 .delimiter(0xE0DD)
                                 .out;
  // The two nesting cases stand on either side of kMaxDepth: 63 levels must parse and 65 must
  // fail. The 131-byte case is one byte short of the 132 that the preamble and "DICM" take.
  const std::vector<Case> cases = {
      {"explicit LE", base_pix, "", true},
      {"no meta transfer syntax", DicomWriter().geometry(8, 8, 1, 8).pixel_data(kPix, "OB").out, "", false},
      {"no uid, implicit data set",
       DicomWriter().implicit(0x0028, 0x0010, base::hex_bytes({8, 0})).implicit(0x7FE0, 0x0010, kPix).out, "", false},
      {"no pixel data", DicomWriter().transfer_syntax(kExplicitLE).geometry(8, 8, 1, 8).out, "missing-pixeldata", true},
      {"pixel data only inside a sequence", nested_pixel, "missing-pixeldata", true},
      {"value length past the end", cut, "malformed-dataset", true},
      {"header cut inside an element", base_pix.substr(0, 175), "malformed-dataset", true},
      {"sequence without its delimiter",
       DicomWriter().transfer_syntax(kExplicitLE).open_sequence(0x0008, 0x1115).open_item().out, "malformed-dataset",
       true},
      {"nesting at the cap", nested(kMaxDepth - 1), "", true},
      {"nesting past the cap", nested(kMaxDepth + 1), "malformed-dataset", true},
      {"no DICM", Bytes(200, 'x'), "no-dicm-prefix", false},
      {"131 bytes", Bytes(128, '\0') + "DIC", "no-dicm-prefix", false},
      {"deflated", DicomWriter().transfer_syntax(kDeflatedLE).raw("zz").out, "deflated-dataset", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DicomInfo info = parse_dicom(c.file);
    EXPECT_EQ(info.failure, c.failure);
    // Checked for failed parses too: a UID read from the meta group must be reported even when the
    // data set after it is broken, deflated or without pixel data.
    EXPECT_EQ(info.transfer_syntax.has_value(), c.has_uid);
    if (c.failure.empty()) {
      // An assertion rather than an expectation, because the unsigned subtraction on the next line
      // would wrap if the offset lay past the end.
      ASSERT_LE(info.pixel_offset + info.pixel_length, c.file.size());
      EXPECT_EQ(info.pixel_length, c.file.size() - info.pixel_offset);  // every case ends with its value
    }
  }
}

TEST(DicomParser, TopLevelPixelDataWinsOverANestedOne) {
  // The nested value comes first in the file and differs in both length and letter (8 of 'n'
  // against 6 of 't'), so a walker that took the first Pixel Data tag it met would be caught.
  const Bytes f = DicomWriter()
                      .transfer_syntax(kExplicitLE)
                      .open_sequence(0x0008, 0x1115)
                      .open_item()
                      .pixel_data(Bytes(8, 'n'), "OB")
                      .delimiter(0xE00D)
                      .delimiter(0xE0DD)
                      .pixel_data(Bytes(6, 't'), "OB")
                      .out;
  const DicomInfo info = parse_dicom(f);
  ASSERT_EQ(info.failure, "");
  EXPECT_EQ(f.substr(info.pixel_offset, info.pixel_length), Bytes(6, 't'));
}

TEST(DicomParser, EncapsulatedValueIsItsItemsWithoutTheDelimiter) {
  const Bytes f = DicomWriter().transfer_syntax("1.2.840.10008.1.2.4.80").encapsulated({"abc", "defg"}).out;
  const DicomInfo info = parse_dicom(f);
  ASSERT_EQ(info.failure, "");
  const BytesView v = BytesView(f).substr(info.pixel_offset, info.pixel_length);
  // 32 bytes: an 8-byte item header for the offset table, then two fragments of an 8-byte header
  // and 4 bytes each, "abc" being padded to even length.
  EXPECT_EQ(v.size(), 8u + 8 + 4 + 8 + 4);  // empty offset table, two padded fragments
  // What follows the value must be exactly the sequence delimiter, tag (FFFE,E0DD) in little
  // endian with a zero length, and nothing more.
  EXPECT_EQ(BytesView(f).substr(info.pixel_offset + info.pixel_length), base::hex_bytes({0xFE, 0xFF, 0xDD, 0xE0, 0, 0, 0, 0}));
}

TEST(DicomParser, GeometryThatIsNotOneUnsignedIntegerIsAbsent) {
  const Bytes f = DicomWriter()
                      .transfer_syntax(kExplicitLE)
                      .element(0x0028, 0x0002, "US", "")                  // empty
                      .element(0x0028, 0x0010, "US", base::hex_bytes({1, 0, 2, 0}))  // two values
                      .element(0x0028, 0x0011, "UL", base::hex_bytes({0, 1, 0, 0}))  // one UL: 256
                      .element(0x0028, 0x0100, "IS", "16")                // not binary
                      .pixel_data(kPix)
                      .out;
  const DicomInfo info = parse_dicom(f);
  // Unusable geometry leaves its field empty but does not fail the walk.
  ASSERT_EQ(info.failure, "");
  EXPECT_FALSE(info.samples);
  EXPECT_FALSE(info.rows);
  EXPECT_EQ(info.cols, 256u);
  EXPECT_FALSE(info.bits);
}

// Our reading of every generated file agrees with dcmdump's: the transfer
// syntax UID and the four geometry values.
TEST(DicomParser, AgreesWithDcmdumpOnGeneratedFiles) {
  ASSERT_FALSE(dicom_test::fixture_dir().empty()) << "fixture generation failed (dcmtk installed?)";
  for (const char* name : {"ct16_le", "ct16_ti", "ct16_be", "gray8_le", "gray32_le", "rgb8_le", "pad8_le",
                           "frames16_le", "norows16_le", "nocols16_le", "bits1_le", "ct16_jls", "ct16_rle",
                           "gray8_jpeg", "rgb8_jls"}) {
    SCOPED_TRACE(name);
    const std::string path = fixture(name);
    const DicomInfo info = parse_dicom(base::read_file(path));
    ASSERT_EQ(info.failure, "");
    // -Un makes dcmdump print UIDs as numbers rather than names, which the digits-and-dots pattern
    // below relies on; each +P limits the output to one more tag.
    auto [status, out] = base::run_output("dcmdump -Un +P 0002,0010 +P 0028,0010 +P 0028,0011 +P 0028,0002 "
                                          "+P 0028,0100 " + path);
    ASSERT_EQ(status, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\(0002,0010\) UI \[([0-9.]+)\])")));
    EXPECT_EQ(info.transfer_syntax, m[1].str());
    const std::pair<const char*, const std::optional<uint64_t>*> attrs[] = {
        {"0028,0010", &info.rows}, {"0028,0011", &info.cols}, {"0028,0002", &info.samples}, {"0028,0100", &info.bits}};
    for (const auto& [tag, value] : attrs) {
      // The pattern wants a US value with digits. When dcmdump shows none for a tag, the parser
      // has to report the attribute as absent too.
      if (std::regex_search(out, m, std::regex(std::string(R"(\()") + tag + R"(\) US (\d+))"))) {
        EXPECT_EQ(*value, std::stoull(m[1].str())) << tag;
      } else {
        EXPECT_FALSE(*value) << tag;
      }
    }
  }
}

}  // namespace
}  // namespace dicom_codec
