/*
 * Checks the genotype codec in both directions. Encoder tests pass text through encode_text,
 * compare some streams byte for byte and then require decode to give the same text back. Decoder
 * tests start from the hand-written streams of decode_example, which returns a fresh set per call,
 * replace chosen streams and expect either exact output or a given error kind. Random inputs use
 * fixed seeds, so a failure can be repeated. The last test changes the decode ceiling, which
 * outlives a single decode call, and puts the old value back at its end.
 */
#include "codecs/vcf/lossless_vcf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/resources.h"
#include "core/testing/test_util.h"
#include "core/text.h"

namespace vcf_codec {
namespace {

using namespace std::string_literals;
using std::string;

// The lines carry no "\n", so the final newline travels as a separate flag. The texts "" and "\n"
// both give one empty line and differ in that flag alone.
kz9::LinesResult encode_text(const string& text) {
  auto split = base::split_lines(text);
  return LosslessVCF().encode_lines(split.lines, split.trailing_nl);
}

string hex_of(const base::StreamSet& s, const char* name) { return base::hex(s.at(name)); }

// Tab-joined fields.
string row(const std::vector<string>& f) {
  string out;
  for (size_t i = 0; i < f.size(); ++i) out += (i ? "\t" : "") + f[i];
  return out;
}

// All six lines start with "#", so they are verbatim. That includes the #CHROM line: its twelve
// fields would be enough for a structured line, but it neither counts as one nor fixes the sample
// count.
const string kHeader =
    "##fileformat=VCFv4.2\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##contig=<ID=1,length=1000000>\n"
    "##contig=<ID=X,length=1000000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\n";

TEST(LosslessVCF, WorkedExampleStreams) {
  const string text = "##x\n" + row({"#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT", "A", "B"}) +
                      "\n" + row({"1", "100", ".", "A", "G", "50", "PASS", ".", "GT", "0|0", "0|1"}) + "\n" +
                      row({"1", "105", ".", "C", "T", "60", "PASS", ".", "GT", "0|0", "0|0"}) + "\n";
  auto r = encode_text(text);
  std::vector<string> names;
  for (const auto& [k, v] : r.streams) names.push_back(k);
  EXPECT_EQ(names, (std::vector<string>{"meta", "flags", "chrom", "pos", "id", "ref", "alt", "qual", "filter", "info",
                                        "format", "gt", "verbatim"}));
  // Reads as 4 lines, final newline 1, 2 samples, POS deltas 1, then length 3 and "0|0" as
  // reference token, then a vocabulary of one entry, length 3 and "0|1". Three of the four cells
  // are "0|0", which makes it the reference.
  EXPECT_EQ(hex_of(r.streams, "meta"), "0401020103307c300103307c31");
  EXPECT_EQ(hex_of(r.streams, "flags"), "00000101");
  // Zigzag maps n >= 0 to 2n, and the first delta counts from 0. So 100 becomes 200, the varint c8
  // 01, and the step of 5 to 105 becomes 0a.
  EXPECT_EQ(hex_of(r.streams, "pos"), "c8010a");
  EXPECT_EQ(r.streams.at("qual"), "50\n60");
  EXPECT_EQ(r.streams.at("filter"), "PASS\nPASS");
  // The first line has one differing cell: count 1, gap 1 (sample index 1, counted from 0),
  // vocabulary id 0. The second line equals the reference throughout, so its count 0 is all it
  // stores.
  EXPECT_EQ(hex_of(r.streams, "gt"), "01010000");
  // The expected text stops before the "\n" that precedes the first variant line, because the
  // stream puts newlines between its lines and none after the last.
  EXPECT_EQ(r.streams.at("verbatim"), text.substr(0, text.find("\n1\t")));
  EXPECT_EQ(base::repr(r.stats), "{'lines': 4, 'structured': 2, 'verbatim': 2, 'samples': 2, 'vocab': 1}");
  EXPECT_EQ(LosslessVCF().decode(r.streams), text);
}

TEST(LosslessVCF, EmptyAndHeaderOnlyInputs) {
  struct Case {
    const char* name;
    string text;
    string meta_hex;
  };
  // With no structured line the meta stream still has its full layout: sample count 0, POS flag 1,
  // the reference token "0|0" as a default, and an empty vocabulary. The nine-field row stays
  // verbatim because a structured line needs at least one sample column.
  const std::vector<Case> cases = {
      {"empty file", "", "010000010330 7c3000"},
      {"single newline", "\n", "010100010330 7c3000"},
      {"header only", "##a\n#CHROM\tPOS\n", "020100010330 7c3000"},
      {"nine fields, no sample", row({"1", "5", ".", "A", "C", ".", ".", ".", "GT"}), "010000010330 7c3000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    string want = c.meta_hex;
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    auto r = encode_text(c.text);
    EXPECT_EQ(hex_of(r.streams, "meta"), want);
    // The POS flag is 1 in these cases although there is no position to store; a run of no deltas
    // is an empty stream.
    EXPECT_EQ(r.streams.at("pos"), "");
    EXPECT_EQ(r.stats.at("structured"), base::Value(0));
    EXPECT_EQ(LosslessVCF().decode(r.streams), c.text);
  }
}

TEST(LosslessVCF, RankingAndPosCodingChoices) {
  // 0/1 and 1/1 tie at two cells each; 0/1 was met first, so it ranks
  // first (reference token), 1/1 gets vocabulary id 0.
  auto r = encode_text(row({"1", "7", ".", "A", "C", ".", ".", ".", "GT", "0/1", "1/1"}) + "\n" +
                       row({"1", "3", ".", "A", "C", ".", ".", ".", "GT", "1/1", "0/1"}));
  EXPECT_EQ(hex_of(r.streams, "meta"), "02000201033" "02f3101033" "12f31");
  // Zigzag maps n < 0 to -2n - 1, so the step from 7 down to 3 is stored as 07. Positions need not
  // rise for delta coding to apply.
  EXPECT_EQ(hex_of(r.streams, "pos"), "0e07");  // 7, then the delta -4
  // Line one differs at sample 1 (count 1, gap 1, id 0) and line two at sample 0 (count 1, gap 0,
  // id 0). The gap starts from index 0 again on each line.
  EXPECT_EQ(hex_of(r.streams, "gt"), "010100010000");
}

TEST(LosslessVCF, RoundTripsVcfShapes) {
  auto v = [](std::vector<string> f) { return row(f) + "\n"; };
  struct Case {
    const char* name;
    string text;
    int64_t structured;
    bool pos_delta;
  };
  // The structured counts follow from the line rules. A "\r" before the newline belongs to the
  // last cell, so "0|0\r" and "0|0" are different tokens. In the case with other sample counts the
  // first row fixes three samples, so the row with one is verbatim and two remain structured. A
  // single POS that would not print back identically from a number, such as "007" or "+5", turns
  // the whole column into text.
  const std::vector<Case> cases = {
      {"multi-allelic and missing", kHeader + v({"1", "10", "rs1", "A", "G,T", "99", "PASS", "AC=1,1", "GT", "1/2", "./.", "0/0"}) +
                                        v({"1", "20", ".", "C", "<DEL>", ".", "q10", "SVTYPE=DEL", "GT", "0/0", "0/0", "."}),
       2, true},
      {"haploid and phased mix", kHeader + v({"X", "5", ".", "A", "T", ".", ".", ".", "GT", "0", "1", "0|1"}) +
                                     v({"X", "6", ".", "A", "T", ".", ".", ".", "GT", "1", "0", "1|0"}),
       2, true},
      {"extra format fields", kHeader + v({"1", "1", ".", "G", "A", "30", "PASS", "DP=12", "GT:DP:GQ", "0/0:4:12", "0/1:8:99", "0/0:4:13"}),
       1, true},
      {"crlf line ends", "##fileformat=VCFv4.2\r\n" + row({"1", "100", ".", "A", "G", ".", ".", ".", "GT", "0|0", "0|0\r"}) +
                             "\n" + row({"1", "101", ".", "A", "G", ".", ".", ".", "GT", "0|0", "0|1\r"}) + "\n",
       2, true},
      {"other sample counts are verbatim", kHeader + v({"1", "1", ".", "A", "C", ".", ".", ".", "GT", "0|0", "0|1", "1|1"}) +
                                               v({"1", "2", ".", "A", "C", ".", ".", ".", "GT", "0|0"}) +
                                               v({"1", "3", ".", "A", "C", ".", ".", ".", "GT", "0|0", "0|0", "0|0"}),
       2, true},
      {"leading-zero pos is text", v({"1", "007", ".", "A", "C", ".", ".", ".", "GT", "0"}) + v({"1", "8", ".", "A", "C", ".", ".", ".", "GT", "1"}),
       2, false},
      {"empty pos is text", v({"1", "", ".", "A", "C", ".", ".", ".", "GT", "0"}), 1, false},
      {"signed pos is text", v({"1", "+5", ".", "A", "C", ".", ".", ".", "GT", "0"}), 1, false},
      {"pos beyond 18 digits is text", v({"1", "1000000000000000000", ".", "A", "C", ".", ".", ".", "GT", "0"}), 1, false},
      {"pos zero keeps deltas", v({"1", "0", ".", "A", "C", ".", ".", ".", "GT", "0"}) + v({"2", "999999999999999999", ".", "A", "C", ".", ".", ".", "GT", "0"}) +
                                    v({"3", "1", ".", "A", "C", ".", ".", ".", "GT", "0"}),
       3, true},
      {"empty cells and fields", v({"", "1", "", "", "", "", "", "", "", "", ""}), 1, true},
      {"blank lines and no final newline", "\n\n" + row({"1", "9", ".", "A", "C", ".", ".", ".", "GT", "0|1"}), 1, true},
      {"latin-1 bytes and nul", v({"1", "2", "id\xe9\0"s, "A", "C", ".", ".", "\xff", "GT", "\x01/\x80"}), 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = encode_text(c.text);
    // Checking the count matters because a line wrongly left verbatim would still round-trip and
    // hide the mistake.
    EXPECT_EQ(r.stats.at("structured"), base::Value(c.structured));
    EXPECT_EQ(LosslessVCF().decode(r.streams), c.text);
    // The POS-delta flag sits after the line count, newline flag and
    // sample count (all one byte here).
    EXPECT_EQ(r.streams.at("meta")[3], c.pos_delta ? '\1' : '\0');
  }
}

TEST(LosslessVCF, RandomMatricesRoundTrip) {
  std::mt19937 rng(11);
  const char* gts[] = {"0|0", "0|1", "1|0", "1|1", "./.", "0/0", "0/1", "1/2", "0"};
  string text = kHeader;
  for (int i = 0; i < 400; ++i) {
    // The position wraps at 5000, so deltas also go negative: row 135 has 4996 and row 136 has 33.
    std::vector<string> f = {rng() % 3 ? "1" : "X", std::to_string(1 + i * 37 % 5000), ".", "A", "G", ".", "PASS", ".", "GT"};
    // About one row in twenty has two samples instead of three. Rows that do not match the count
    // of the first structured row become verbatim, so the decoder has to merge both kinds in line
    // order.
    int ns = rng() % 20 == 0 ? 2 : 3;
    for (int s = 0; s < ns; ++s) f.push_back(rng() % 4 ? "0|0" : gts[rng() % 9]);
    text += row(f) + "\n";
  }
  auto r = encode_text(text);
  EXPECT_EQ(LosslessVCF().decode(r.streams), text);
}

TEST(LosslessVCF, WideCellsAndLongReferenceRunsRoundTrip) {
  // Cells from one byte to a few hundred, a reference cell long enough
  // that runs of it span several of the decoder's blocks, and non-reference
  // cells both shorter and longer than it.
  std::mt19937 rng(5);
  // The prefix is four characters long, so the final substr cuts it for short lengths: 1 gives "0"
  // and 3 gives "0/1".
  auto cell = [&](size_t len) {
    string c = "0/1:";
    while (c.size() < len) c += static_cast<char>('0' + rng() % 10);
    return c.substr(0, len);
  };
  // The reference cell is 64 bytes, so the lengths 64 and 65 below test a cell of equal size and
  // one a single byte longer. A line made up of references holds 150 * 65 = 9750 bytes of cells,
  // tabs included.
  const string ref = "0/0:" + string(60, '7');
  std::vector<string> others;
  for (size_t len : {1, 3, 31, 32, 33, 64, 65, 300}) others.push_back(cell(len));
  string text = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
  for (int s = 0; s < 150; ++s) text += "\tS" + std::to_string(s);
  text += "\n";
  for (int i = 0; i < 60; ++i) {
    // INFO grows by one byte per row while the other fixed fields keep their width, so the sample
    // cells start at a different offset in each line.
    std::vector<string> f = {"2", std::to_string(1000 + i * 13), ".", "T", "C", "7", "PASS", "DP=" + string(i, '9'), "GT:AD"};
    // The four densities take turns: no differing cell, a few with long reference runs between
    // them, a mix, and nearly all differing. Over the whole file the reference remains the most
    // common cell.
    const int density = i % 4 == 0 ? 0 : i % 4 == 1 ? 2 : i % 4 == 2 ? 30 : 95;  // percent non-reference
    for (int s = 0; s < 150; ++s) f.push_back(static_cast<int>(rng() % 100) < density ? others[rng() % others.size()] : ref);
    text += row(f) + "\n";
  }
  auto r = encode_text(text);
  EXPECT_EQ(r.stats.at("structured"), base::Value(60));
  EXPECT_EQ(LosslessVCF().decode(r.streams), text);
}

TEST(LosslessVCF, EncodeFileHonoursLineLimit) {
  base::TempDir dir;
  const string path = dir.path() + "/a.vcf";
  base::write_file(path, "##a\n##b\n##c\n");
  auto r = LosslessVCF().encode(path, 2);
  EXPECT_EQ(*r.raw, "##a\n##b\n");
  EXPECT_EQ(LosslessVCF().decode(r.streams), "##a\n##b\n");
  base::write_file(path, "##a\n##b\n##c");
  r = LosslessVCF().encode(path, 2);
  EXPECT_EQ(*r.raw, "##a\n##b\n");  // as `head -n 2`: line 2 keeps its newline
  EXPECT_EQ(*LosslessVCF().encode(path).raw, "##a\n##b\n##c");
  EXPECT_THROW(LosslessVCF().encode(dir.path() + "/none.vcf"), base::OSError);
}

// The decode example: a verbatim line and two structured lines.
base::StreamSet decode_example() {
  base::StreamSet s;
  // The literal is split before "0|0" and "0|1" because a hex escape takes in as many hex digits
  // as follow it; "\x03" directly followed by 0 would be read as one escape.
  s.set("meta", "\x03\x01\x03\x01\x03" "0|0\x01\x03" "0|1");
  // The s suffix keeps the length of the literal. Without it the string would end at the first
  // NUL, which here is the very first byte.
  s.set("flags", "\x00\x01\x01"s);
  s.set("chrom", "1\n1");
  s.set("pos", "\xc8\x01\x02");
  s.set("id", ".\n.");
  s.set("ref", "A\nC");
  s.set("alt", "G\nT");
  s.set("qual", "50\n.");
  s.set("filter", ".\n.");
  s.set("info", ".\n.");
  s.set("format", "GT\nGT");
  s.set("verbatim", "#h");
  // The first structured line has one pair, sample 1 with id 0. The second has two pairs: gap 0
  // gives sample 0, then gap 2 gives sample 2, both with id 0.
  s.set("gt", "\x01\x01\x00\x02\x00\x00\x02\x00"s);
  return s;
}

TEST(LosslessVCFDecode, RebuildsTheExampleAndToleratesOddBytes) {
  const string want = "#h\n" + row({"1", "100", ".", "A", "G", "50", ".", ".", "GT", "0|0", "0|1", "0|0"}) + "\n" +
                      row({"1", "101", ".", "C", "T", ".", ".", ".", "GT", "0|1", "0|0", "0|1"}) + "\n";
  EXPECT_EQ(LosslessVCF().decode(decode_example()), want);

  base::StreamSet s = decode_example();
  s.set("flags", "\x00\x02\x05\x01"s);  // any non-zero byte is structured; surplus ignored
  s.set("gt", s.at("gt") + "\x7f\x7f");
  s.set("meta", s.at("meta") + "junk");
  EXPECT_EQ(LosslessVCF().decode(s), want);

  s = decode_example();
  s.set("meta", "\x01\x02\x03\x01\x03" "0|0\x02\x03" "0|1\x03" "1|1");  // newline flag 2: none
  s.set("flags", "\x01"s);
  s.set("gt", "\x02\x01\x00\x00\x01"s);  // the second pair on sample 1 replaces the first
  EXPECT_EQ(LosslessVCF().decode(s), row({"1", "100", ".", "A", "G", "50", ".", ".", "GT", "0|0", "1|1", "0|0"}));

  s = decode_example();
  s.set("meta", "\x01\x00\x03\x00\x03" "0|0\x00"s);  // POS as text
  s.set("pos", "0042");
  s.set("flags", "\x01"s);
  s.set("gt", "\x00"s);
  EXPECT_EQ(LosslessVCF().decode(s), row({"1", "0042", ".", "A", "G", "50", ".", ".", "GT", "0|0", "0|0", "0|0"}));

  s = decode_example();
  s.set("meta", "\x02\x01\x01\x01\x01" "0\x00"s);
  s.set("flags", "\x01\x01"s);
  // Zigzag 1 is -1 and 3 is -2, and the deltas add up to -1 and -3. The encoder keeps signed
  // positions as text, but the decoder still prints negative sums.
  s.set("pos", "\x01\x03"s);  // -1, then -3
  s.set("gt", "\x00\x00"s);
  EXPECT_EQ(LosslessVCF().decode(s), row({"1", "-1", ".", "A", "G", "50", ".", ".", "GT", "0"}) + "\n" +
                                         row({"1", "-3", ".", "C", "T", ".", ".", ".", "GT", "0"}) + "\n");
}

TEST(LosslessVCFDecode, DamagedStreamsFailWithPlainErrors) {
  struct Case {
    const char* name;
    const char* stream;
    string bytes;  // "<drop>" removes the stream
    string kind;
  };
  // Each case replaces one stream of the example, which has 3 lines, 3 samples and one vocabulary
  // entry. Sample index 3 and genotype id 1 are therefore the first values out of range. Flags 0,
  // 0, 1 ask for two verbatim lines where the stream holds one. The huge counts are well-formed
  // varints of 2^63 - 1: the line count fails when the flags run out, while the sample count has
  // to be refused without trying to build such a line.
  const std::vector<Case> cases = {
      {"missing column", "alt", "<drop>", "KeyError"},
      {"missing gt", "gt", "<drop>", "KeyError"},
      {"meta truncated varint", "meta", "\x83", "ValueError"},
      {"meta without newline flag", "meta", "\x03", "IndexError"},
      {"meta without POS flag", "meta", "\x03\x01\x03", "IndexError"},
      {"reference longer than meta", "meta", "\x03\x01\x03\x01\x7f" "0|0", "ValueError"},
      {"flags shorter than lines", "flags", "\x00\x01"s, "IndexError"},
      {"column runs short", "ref", "A", "IndexError"},
      {"pos deltas run short", "pos", "\xc8\x01", "IndexError"},
      {"pos delta cut", "pos", "\xc8\x01\x82", "ValueError"},
      {"verbatim runs short", "flags", "\x00\x00\x01"s, "IndexError"},
      {"gt cut", "gt", "\x01\x01"s, "ValueError"},
      {"sample index at nsamp", "gt", "\x01\x03\x00"s, "IndexError"},
      {"genotype id beyond vocabulary", "gt", "\x01\x00\x01"s, "IndexError"},
      {"gt varint too long", "gt", string(10, '\xff') + "\x01", "ValueError"},
      {"huge sample count", "meta", "\x03\x01\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x01\x03" "0|0\x01\x03" "0|1"s, "ValueError"},
      {"huge line count", "meta", "\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x01\x03\x01\x03" "0|0\x01\x03" "0|1"s, "IndexError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::StreamSet s = decode_example();
    if (c.bytes == "<drop>") {
      s.erase(c.stream);
    } else {
      s.set(c.stream, c.bytes);
    }
    try {
      LosslessVCF().decode(s);
      // This records a failure without throwing, so the loop goes on to the remaining cases.
      ADD_FAILURE() << "decoded without error";
    } catch (const base::Error& e) {
      EXPECT_EQ(string(e.kind()), c.kind) << e.what();
      // The pointer form of dynamic_cast gives null when the type does not match, so this requires
      // that damage is not reported as a KZ9Error.
      EXPECT_EQ(dynamic_cast<const base::KZ9Error*>(&e), nullptr);
    }
  }
}

TEST(LosslessVCFDecode, DamagedPosFailsEvenWithoutLines) {
  base::StreamSet s = decode_example();
  s.set("meta", "\x00\x01\x03\x01\x03" "0|0\x00"s);
  // With a line count of 0 the newline flag alone still produces "\n", and the leftover column
  // data is ignored.
  EXPECT_EQ(LosslessVCF().decode(s), "\n");
  // A lone continuation byte is a cut varint. No line would use this position, yet decode must
  // fail, so the delta run is checked independently of the line count.
  s.set("pos", "\x80");
  EXPECT_THROW(LosslessVCF().decode(s), base::ValueError);
}

// Variations of one small file made by an independent VCF tool: its own
// header lines, split multi-allelic sites, sites-only output, unphased
// rewriting. Skipped where the tool is not installed.
TEST(LosslessVCF, RoundTripsToolMadeVariations) {
  if (std::system("bcftools --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "bcftools not installed";
  base::TempDir dir;
  const string src = dir.path() + "/in.vcf";
  string text = kHeader;
  // The rows below use DP in INFO, which kHeader declares only as a FORMAT field, so the
  // declaration is added ahead of the #CHROM line.
  text.insert(text.find("#CHROM"), "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n");
  text += row({"1", "10", "rs1", "A", "G,T", "99", "PASS", "DP=10", "GT:DP", "1/2:3", "./.:.", "0/0:7"}) + "\n";
  text += row({"1", "20", ".", "C", "T", "50", "PASS", "DP=5", "GT:DP", "0|1:2", "0|0:1", "1|1:2"}) + "\n";
  text += row({"X", "30", ".", "G", "A", ".", ".", ".", "GT:DP", "0:1", "1:4", "0/1:3"}) + "\n";
  base::write_file(src, text);
  const std::vector<string> commands = {
      "bcftools view", "bcftools norm -m-any", "bcftools view -G", "bcftools +setGT -- -t a -n u",
      "bcftools annotate -x FORMAT/DP", "bcftools view -s S2,S3"};
  int made = 0;
  for (const auto& cmd : commands) {
    SCOPED_TRACE(cmd);
    const string out = dir.path() + "/out.vcf";
    // A command that this installation cannot run is passed over; the count at the end keeps the
    // test from succeeding when too few of them worked.
    if (std::system((cmd + " -Ov -o '" + out + "' '" + src + "' 2>/dev/null").c_str()) != 0) continue;
    ++made;
    const string data = base::read_file(out);
    auto r = encode_text(data);
    EXPECT_EQ(LosslessVCF().decode(r.streams), data);
  }
  EXPECT_GE(made, 4);
}

}  // namespace
}  // namespace vcf_codec

namespace vcf_codec {
namespace {

// Flipped, cut and grown streams end in a result or a plain error, never a
// crash or a runaway allocation.
TEST(LosslessVCFDecode, RandomlyDamagedStreamsFailCleanly) {
  string text = kHeader;
  // "0|0" fills 50 of the 90 cells and is the reference. Each row then stores a pair for its
  // "1|1", and every third row a second one for "0|1", so damage to the gt stream can hit counts,
  // gaps and ids.
  for (int i = 0; i < 30; ++i)
    text += row({"1", std::to_string(100 + i), ".", "A", "G", ".", ".", ".", "GT", i % 3 ? "0|0" : "0|1", "1|1", "0|0"}) + "\n";
  const base::StreamSet good = encode_text(text).streams;
  base::decode_damaged_copies(good, 3000, 5, [](const base::StreamSet& s) { LosslessVCF().decode(s); });
}

}  // namespace
}  // namespace vcf_codec

namespace vcf_codec {
namespace {

TEST(LosslessVCFDecode, OutputBeyondTheCeilingIsRefused) {
  base::StreamSet s = decode_example();
  // 200,000 samples on each of two lines: about 1.6 MB of output from a
  // few bytes of streams.
  s.set("meta", "\x03\x01\xc0\x9a\x0c\x01\x03" "0|0\x01\x03" "0|1"s);
  // "#h\n", then two lines of 21 and 20 bytes of fixed fields plus 4 bytes
  // a sample, each ended by "\n".
  EXPECT_EQ(LosslessVCF().decode(s).size(), 3u + (21 + 800000 + 1) + (20 + 800000 + 1));
  // The ceiling stays in force across decode calls, so the value found here is kept and set again
  // at the end; otherwise later tests in this process would run under the small limit.
  const uint64_t saved = base::decode_ceiling(base::DecodeBound::kVcfOutput);
  base::set_decode_ceiling(base::DecodeBound::kVcfOutput, 1000000);
  EXPECT_THROW(LosslessVCF().decode(s), base::ValueError);
  // An output of exactly the ceiling is allowed, one byte more is not.
  const uint64_t size = 3u + (21 + 800000 + 1) + (20 + 800000 + 1);
  base::set_decode_ceiling(base::DecodeBound::kVcfOutput, size);
  EXPECT_EQ(LosslessVCF().decode(s).size(), size);
  base::set_decode_ceiling(base::DecodeBound::kVcfOutput, size - 1);
  EXPECT_THROW(LosslessVCF().decode(s), base::ValueError);

  // The first error wins: a cell is written (and counted against the
  // ceiling) when the next pair has been read and checked, so a bad pair
  // right after a cell far beyond the ceiling is reported, and a bad pair
  // one later is not.
  base::set_decode_ceiling(base::DecodeBound::kVcfOutput, 100000);
  s = decode_example();
  s.set("meta", "\x01\x01\xc0\x9a\x0c\x01\x03" "0|0\x01\x03" "0|1"s);  // one line of 200,000 samples
  s.set("flags", "\x01"s);
  // The gap f0 93 09 is 112 + 19 * 128 + 9 * 16384 = 150,000, followed by id 0. Reaching that cell
  // takes about 600,000 bytes of output, six times the ceiling.
  const string far = "\xf0\x93\x09\x00"s;  // the cell of sample 150,000
  struct Case {
    string gt;
    string error;
  };
  // In the first two cases the second pair is bad (id 5 with one vocabulary entry, or index
  // 150,000 + 262,143) and is reported before the far cell is written. In the third the second
  // pair is valid, so the far cell is written and hits the ceiling before the bad third pair is
  // read. In the last no pair follows, and the ceiling is met when the line is finished.
  const Case cases[] = {
      {"\x02" + far + "\x01\x05", "genotype id out of range"},
      {"\x02" + far + "\xff\xff\x0f\x00"s, "sample index out of range"},
      {"\x03" + far + "\x01\x00\x01\x05"s, "vcf: decoded output exceeds the decode ceiling of 100000 bytes"},
      {"\x01" + far, "vcf: decoded output exceeds the decode ceiling of 100000 bytes"},
  };
  for (const auto& c : cases) {
    s.set("gt", c.gt);
    try {
      LosslessVCF().decode(s);
      ADD_FAILURE() << "decoded without error";
    } catch (const base::Error& e) {
      // The full message is compared because a bad id and a bad sample index share the same error
      // kind.
      EXPECT_EQ(string(e.what()), c.error);
    }
  }
  base::set_decode_ceiling(base::DecodeBound::kVcfOutput, saved);
}

}  // namespace
}  // namespace vcf_codec
