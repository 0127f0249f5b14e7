/*
 * Checks the adapter pipeline end to end in a temporary folder, and the comparison table against
 * fixed text. The two adapters ignore the path they are given and return built-in data, so no
 * input file has to exist. The main test reads the written file back, compares each stream's raw
 * bytes, and then rebuilds the expected log from those streams. Compressed sizes are computed
 * afresh for that log instead of being written into the test.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "core/fields/adapter.h"
#include "core/fields/component_file.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/varint.h"

using namespace base;

namespace {

// A fixed adapter: "node" and "way" records, a "tag" vocabulary and an
// empty "role" one; "relation" is declared but absent, "area" is empty,
// "extra" is parsed but never declared.
class TestAdapter : public Adapter {
 public:
  std::string name() const override { return "test"; }
  ElementMap parse(const std::string&) override {
    // Both node fields fall from the first record to the second, so the test also covers negative
    // deltas.
    return {{"way", {{{"id", 7}, {"ref", 3}}}},
            {"node", {{{"id", 100}, {"ts", 50}}, {{"id", 90}, {"ts", 40}}}},
            {"area", {}},
            {"extra", {{{"id", 1}}}}};
  }
  FieldSpecMap get_field_specs() override {
    FieldSpecMap m;
    // The absent "relation" comes first on purpose: skipping it must leave "way" as stream 0. The
    // order of these set() calls is the stream order the test expects.
    m.set("relation", {{"id", DELTA_INT}});
    m.set("way", {{"id", DELTA_INT}, {"ref", VARINT}});
    m.set("area", {{"id", DELTA_INT}});
    m.set("node", {{"id", DELTA_INT}, {"ts", TIMESTAMP_DELTA}});
    return m;
  }
  VocabMap get_vocabs() override {
    VocabMap v;
    // "y" occurs twice, so ranking must move it ahead of "x", which came first.
    v.set("tag", {"x", "y", "y"});
    v.set("role", {});
    return v;
  }
};

// Overrides neither name() nor get_vocabs(), so the inherited defaults are tested as well.
class EmptyAdapter : public Adapter {
 public:
  ElementMap parse(const std::string&) override { return {}; }
  FieldSpecMap get_field_specs() override { return {}; }
};

// Times vary; blank them so the rest of the text can be compared.
std::string without_times(const std::string& s) {
  // The pattern needs one decimal, an "s" and a line end, so "0.3s" at the end of a line becomes
  // "Ts" while percentages and sizes stay.
  return std::regex_replace(s, std::regex(R"(\d+\.\ds\n)"), "Ts\n");
}

}  // namespace

TEST(AdapterPipeline, StreamsInFieldOrderThenVocabularies) {
  base::TempDir dir;
  const std::string out_path = dir.path() + "/out.kz";
  std::ostringstream log;
  TestAdapter adapter;
  const uint64_t size = adapter.compress("in.txt", out_path, 6, log);
  EXPECT_EQ(size, base::file_size(out_path));

  auto got = read_kz9_file(out_path);
  // Four of the seven names survive: "relation" and "area" have no records, and "extra" has no
  // specs.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].first, "way");
  // The signed delta is zigzag-coded, so 7 is stored as 14 (0x0e); the plain VARINT 3 stays 0x03.
  EXPECT_EQ(got[0].second, "\x0e\x03");  // each stream starts its chain at 0: delta 7
  EXPECT_EQ(got[1].first, "node");
  // Zigzag turns 100 into 200, which needs two varint bytes (c8 01), 50 into 100 (0x64) and -10
  // into 19 (0x13). Values go record by record, and each field keeps its own delta chain.
  EXPECT_EQ(got[1].second, Bytes("\xc8\x01\x64\x13\x13", 5));  // 100, 50, -10, -10
  EXPECT_EQ(got[2].first, "vocab_tag");
  EXPECT_EQ(got[2].second, encode_vocab({"y", "x"}));
  EXPECT_EQ(got[3].first, "vocab_role");
  // An empty vocabulary is a single zero byte. The count constructor is needed because a "\0"
  // literal would convert to an empty string.
  EXPECT_EQ(got[3].second, Bytes(1, '\0'));

  // Rebuilds a size line without the project's formatting helpers. It prints no thousands
  // separators, so it matches only while sizes stay below 1,000. `pad` is set for element streams,
  // whose names fill 12 columns.
  auto line = [&](const std::string& name, const Bytes& raw, bool pad) {
    Component c(name, raw);
    // Must be the preset the adapter ran with, or the compressed sizes could differ.
    c.compress(6);
    char buf[200];
    snprintf(buf, sizeof buf, pad ? "  %-12s: %12s -> %12s (%.1f%%)\n" : "  %s: %12s -> %12s (%.1f%%)\n",
             name.c_str(), std::to_string(c.raw_size()).c_str(), std::to_string(c.comp_size()).c_str(), c.ratio());
    return std::string(buf);
  };
  const std::string expected = "[test] Parsing in.txt...\n  Parsed 4 elements in Ts\n" +
                               line("way", got[0].second, true) + line("node", got[1].second, true) +
                               line("vocab_tag", got[2].second, false) + line("vocab_role", got[3].second, false) +
                               "\n  Output: " + std::to_string(size) + " bytes (0.00 MB)\n  Total time: Ts\n" +
                               "  Checking stream integrity (NOT a losslessness check)...\n  Stream integrity OK\n";
  EXPECT_EQ(without_times(log.str()), expected);
}

TEST(AdapterPipeline, EmptyAdapterWritesTheEmptyFile) {
  base::TempDir dir;
  std::ostringstream log;
  EmptyAdapter adapter;
  // 7 bytes of magic and a 4-byte component count of zero.
  EXPECT_EQ(adapter.compress("in", dir.path() + "/e.kz", 9, log), 11u);
  EXPECT_EQ(base::read_file(dir.path() + "/e.kz"), Bytes(MAGIC) + Bytes(4, '\0'));
  EXPECT_NE(log.str().find("[base] Parsing in...\n"), std::string::npos);
  EXPECT_NE(log.str().find("  Stream integrity OK\n"), std::string::npos);
}

TEST(AdapterPipeline, BaseClassFailsAfterTheParsingLine) {
  base::TempDir dir;
  std::ostringstream log;
  Adapter base_adapter;
  // parse() throws before anything is encoded or written, hence the single log line and the
  // missing file below.
  EXPECT_THROW(base_adapter.compress("in", dir.path() + "/x.kz", 9, log), base::NotImplementedError);
  EXPECT_EQ(log.str(), "[base] Parsing in...\n");
  EXPECT_FALSE(base::path_exists(dir.path() + "/x.kz"));
  EXPECT_THROW(base_adapter.get_field_specs(), base::NotImplementedError);
  EXPECT_TRUE(base_adapter.get_vocabs().empty());
}

TEST(ComparisonTable, RowsAndClosingLine) {
  const std::string head =
      "\nSource                               Size    Ratio\n"
      "--------------------------------------------------\n";
  struct Case { uint64_t in, out; std::optional<uint64_t> base; std::string text; };
  // The cases cover a win, no baseline, a zero baseline that must read the same as none, a tie, an
  // empty input and a zero output. In the tie, 500 of 2,000,000 is 0.025%, shown as 0.03%.
  const Case cases[] = {
      {1000, 250, 400,
       head + "Input                            1,000 B    100.0%\n"
              "kz9                                250 B    25.00%\n"
              "Baseline                           400 B    40.00%\n"
              "\n  KZ-9 beats baseline by 60.0%\n"},
      {1000, 250, std::nullopt,
       head + "Input                            1,000 B    100.0%\n"
              "kz9                                250 B    25.00%\n"},
      {1000, 250, 0,
       head + "Input                            1,000 B    100.0%\n"
              "kz9                                250 B    25.00%\n"},
      {2000000, 500, 500,
       head + "Input                        2,000,000 B    100.0%\n"
              "kz9                                500 B     0.03%\n"
              "Baseline                           500 B     0.03%\n"
              "\n  Baseline beats KZ-9 by 0.0%\n"},
      // Zero sizes print without the percentage that would divide by zero.
      {0, 0, std::nullopt,
       head + "Input                                0 B    100.0%\n"
              "kz9                                  0 B  \n"},
      {1000, 0, 400,
       head + "Input                            1,000 B    100.0%\n"
              "kz9                                  0 B     0.00%\n"
              "Baseline                           400 B    40.00%\n"
              "\n  KZ-9 beats baseline\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    print_results("kz9", c.in, c.out, c.base, out);
    // The sizes name the failing case, but the first three share 1000 and 250; only the compared
    // text tells those apart.
    EXPECT_EQ(out.str(), c.text) << c.in << " " << c.out;
  }
}
