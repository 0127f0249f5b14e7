// VCF region extraction: the region grammar, the byte-exact line filter,
// and a whole extraction whose lines carry CR and bytes that are not UTF-8.
#include "container/inspect/region.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "container/compress.h"
#include "container/decompress.h"
#include "container/test_support.h"
#include "core/files.h"

namespace {

TEST(VcfRegion, Grammar) {
  struct Good {
    const char* text;
    const char* chrom;
    const char* start;
    const char* end;
  };
  const Good good[] = {
      {"chr1:0100-0200", "chr1", "100", "200"},
      {"chr1:1-2\n", "chr1", "1", "2"},
      {"X Y:0-000", "X Y", "0", "0"},
      {"chr1:123456789012345678901234567890-9", "chr1", "123456789012345678901234567890", "9"},
  };
  for (const auto& g : good) {
    const kz9::VcfRegion r = kz9::parse_vcf_region(g.text);
    EXPECT_EQ(r.chrom, g.chrom);
    EXPECT_EQ(r.start, g.start);
    EXPECT_EQ(r.end, g.end);
  }
  for (const char* bad : {"chr1:100", "chr1:100-", "chr1:-5-10", ":1-2", "chr1:1-2 ", "chr1:1-2\n\n", "chr1:1a-2",
                          "c:h:1-2", "chr1:+1-2", ""}) {
    const auto r = kz9_test::raised([&] { kz9::parse_vcf_region(bad); });
    EXPECT_EQ(r.kind, "KZ9Error") << bad;
    EXPECT_EQ(r.text, std::string("bad region '") + bad + "', expected CHR:START-END");
  }
}

TEST(VcfRegion, FilterKeepsLinesByteForByte) {
  const std::string text =
      "##meta \xff\n#CHROM\tPOS\n"
      "chr1\t100\tA\n"           // START itself
      "chr1\t 150 \tB\n"         // blanks around POS
      "chr1\t+160\n"             // two fields, sign
      "chr1\t1.5e2\tC\n"         // not an integer
      "chr1\t\tD\n"              // empty POS
      "chr1\n\n"                 // no tab, empty line
      "CHR1\t150\tE\n1\t150\tF\n"  // other chromosomes
      "chr1\t99\tG\n#mid\n"
      "chr1\t200\t\xff\xfe not utf-8\r\n"  // END itself, CR kept
      "chr1\t180\tA\rchr1\t999\n"          // a lone CR does not split the line
      "chr1\t1_50\tH\nchr1\t201\tI\n"
      "chr1\t150";  // last line without its line feed
  const std::string want =
      "##meta \xff\n#CHROM\tPOS\nchr1\t100\tA\nchr1\t 150 \tB\nchr1\t+160\n#mid\n"
      "chr1\t200\t\xff\xfe not utf-8\r\nchr1\t180\tA\rchr1\t999\nchr1\t1_50\tH\nchr1\t150";
  base::Bytes out;
  EXPECT_EQ(kz9::filter_vcf_lines(text, kz9::parse_vcf_region("chr1:100-200"), out), 7u);
  EXPECT_EQ(out, want);

  struct Case {
    const char* region;
    const char* text;
    uint64_t count;
  };
  const Case cases[] = {
      {"chr1:200-100", "#h\nchr1\t150\n", 0},
      {"chr1:0-0", "chr1\t-0\nchr1\t-1\nchr1\t0\n", 2},
      {"c:99999999999999999999-100000000000000000000", "c\t100000000000000000000\nc\t99999999999999999998\n", 1},
  };
  for (const auto& c : cases) {
    base::Bytes o;
    EXPECT_EQ(kz9::filter_vcf_lines(c.text, kz9::parse_vcf_region(c.region), o), c.count) << c.region;
  }
}

TEST(VcfRegion, ExtractionWritesTheSelectedBytes) {
  base::TempDir dir, tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const std::string src =
      "##fileformat=VCFv4.2\r\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\r\n"
      "chr1\t100\tid\xe9\xff\tA\tG\t.\tPASS\t.\tGT\t0|1\r\n"
      "chr1\t300\t.\tA\tG\t.\tPASS\t.\tGT\t0|1\r\n";
  base::write_file(dir.path() + "/v.vcf", src);
  kz9::CompressOptions o;
  o.quiet = true;
  o.delimiter = "\t";
  kz9::compress("vcf", dir.path() + "/v.vcf", dir.path() + "/v.kz9", o);
  uint64_t n = 0;
  kz9_test::captured_stdout(
      [&] { n = kz9::extract_vcf_region(dir.path() + "/v.kz9", "chr1:1-200", dir.path() + "/r.kz9"); });
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(kz9::decompress_bytes(base::read_file(dir.path() + "/r.kz9")),
            src.substr(0, src.find("chr1\t300")));
  EXPECT_TRUE(kz9_test::shell("ls -A '" + tmp.path() + "'").out.empty());
  // A failing decode leaves nothing behind either.
  base::write_file(dir.path() + "/junk.kz9", "KZ9\x02\x05junk");
  EXPECT_EQ(kz9_test::raised([&] {
              kz9::extract_vcf_region(dir.path() + "/junk.kz9", "chr1:1-2", dir.path() + "/j.kz9");
            }).kind.empty(),
            false);
  EXPECT_TRUE(kz9_test::shell("ls -A '" + tmp.path() + "'").out.empty());
  EXPECT_FALSE(base::path_exists(dir.path() + "/j.kz9"));
  ::unsetenv("TMPDIR");
}

}  // namespace
