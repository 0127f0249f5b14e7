/*
 * Runs the selection on small files and compares the chosen domain and delimiter with the expected
 * ones. Factories passed to auto_select_with stand in for the real codecs: they record what is
 * built, fix which trial comes out smallest, or throw, so a result depends on the selection rules
 * and not on real compression. The fixture points TMPDIR at a directory of its own, where a slice
 * file left behind would show. The slice functions are tested directly at the end.
 */
#include "container/auto_select.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "container/pipeline_test_codecs.h"
#include "core/files.h"

namespace kz9 {
namespace {

using testing_codecs::Behaviour;
using testing_codecs::Calls;
using testing_codecs::Shape;

// Slice files go to a private temporary directory, so the test can see
// that none is left behind.
class AutoSelect : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    old_tmp = old ? old : "";
    // Tells an unset TMPDIR from an empty one; old_tmp is empty in both cases, but TearDown must
    // unset the first and restore the second.
    had_tmp = old != nullptr;
    setenv("TMPDIR", tmp.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_tmp) {
      setenv("TMPDIR", old_tmp.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  std::string file(const std::string& name, const std::string& data) {
    base::write_file(dir.path() + "/" + name, data);
    return dir.path() + "/" + name;
  }
  bool tmp_empty() const { return std::filesystem::is_empty(tmp.path()); }

  // Inputs go to dir and slices to tmp; sharing one directory would make tmp_empty fail on the
  // inputs themselves. TearDown restores TMPDIR before these members are destroyed.
  base::TempDir dir, tmp;
  std::string old_tmp;
  bool had_tmp = false;
};

const std::string CSV = "a,b,c\n1,2,3\n4,5,6\n7,8,9\n";
const std::string NDJSON = "{\"a\": 1}\n{\"a\": 2}\n{\"a\": 3}\n";
// Used doubled where ssh must be a candidate, and once behind 70001 bytes of filler, where it must
// go unnoticed.
const std::string SSHD = "Mar  3 06:12:00 gw01 sshd[31201]: Connection closed by 192.0.2.1 port 22 [preauth]\n";

TEST_F(AutoSelect, DecidedWithoutTrial) {
  struct Case {
    const char* name;
    std::string data;
    std::string optimize;
    Selection expect;
  };
  const std::vector<Case> cases = {
      {"vcf", "##fileformat=VCFv4.2\n", "size", {"vcf", std::nullopt}},
      {"json document", "{\"a\": [1, 2]}\n", "query", {"jsondoc", std::nullopt}},
      {"table under query", CSV, "query", {"qcolumnar", ","}},
      // A table stays queryable at any size, though three lines make one
      // for sniffing.
      {"two-line table under query", ",a,b\n0,x,1\n", "query", {"qcolumnar", ","}},
      {"header-only TSV under query", "id\tname\n", "query", {"qcolumnar", "\t"}},
      {"two lines, one without a delimiter, under query", "Hello, world\nbye\n", "query", {"log", std::nullopt}},
      {"ndjson under query", NDJSON, "query", {"qjson", std::nullopt}},
      {"log without sshd", "plain line one\nplain line two\n", "size", {"log", std::nullopt}},
      {"sshd beyond the head", std::string(70000, '.') + "\n" + SSHD, "size", {"log", std::nullopt}},
      {"empty file", "", "size", {"log", std::nullopt}},
  };
  for (const auto& c : cases) {
    Calls calls;
    EXPECT_EQ(auto_select_with(testing_codecs::factory({}, &calls), file("in", c.data), c.optimize), c.expect)
        << c.name;
    // A trial could reach the same choice, so the right answer alone proves nothing about trials;
    // the record of codecs must be empty too.
    EXPECT_TRUE(calls.domains.empty()) << c.name;
  }
  EXPECT_TRUE(tmp_empty());
}

// A trial-only codec whose packed form is a few bytes: it beats any raw
// container. (Trials pack but never decode.)
class TinyCodec : public Codec {
 public:
  // The name listed here must match the stream that encode_bytes sets.
  explicit TinyCodec(std::string delimiter) : delimiter_(std::move(delimiter)) { stored_streams = {"x"}; }
  EncodeResult encode_bytes(BytesView) override {
    StreamSet s;
    s.set("x", delimiter_);
    return {s, {}, std::nullopt};
  }
  Bytes decode(const StreamSet&) override { return {}; }

 private:
  std::string delimiter_;
};

// A bloating codec costs more than the raw container, so its trial is capped at the raw size. With
// two such candidates the costs are equal and the name decides: "columnar" before "qcolumnar",
// "log" before "ssh". Making one domain tiny breaks the tie.
TEST_F(AutoSelect, BakeOff) {
  struct Case {
    const char* name;
    std::string data;
    std::string optimize;
    std::string tiny;  // domain whose trial beats raw ("" = none: all tie at the raw size)
    Selection expect;
  };
  const std::vector<Case> cases = {
      {"table tie goes to the first name", CSV, "size", "", {"columnar", ","}},
      {"ndjson tie", NDJSON, "size", "", {"json", std::nullopt}},
      {"sshd tie, any policy but query is size", SSHD + SSHD, "other", "", {"log", std::nullopt}},
      {"smaller table codec wins", CSV, "size", "qcolumnar", {"qcolumnar", ","}},
      {"smaller sshd codec wins", SSHD + SSHD, "size", "ssh", {"ssh", std::nullopt}},
      {"ndjson under size never offers qjson", NDJSON, "size", "qjson", {"json", std::nullopt}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> built;
    std::vector<std::string> delimiters;
    CodecFactory f = [&](const std::string& domain, const MakeCodecOptions& o) -> CodecPtr {
      built.push_back(domain);
      delimiters.push_back(o.delimiter);
      // In the last case this never matches, because qjson is not offered under "size"; json then
      // wins although a tiny qjson would have beaten it.
      if (domain == c.tiny) return std::make_unique<TinyCodec>(o.delimiter);
      return std::make_unique<testing_codecs::TestCodec>(Behaviour{Shape::kBloat}, nullptr);
    };
    EXPECT_EQ(auto_select_with(f, file("in", c.data), c.optimize), c.expect) << c.name;
    // Two candidates, each built once; a third build would mean an extra candidate or a repeated
    // trial.
    EXPECT_EQ(built.size(), 2u) << c.name;
    for (const auto& d : delimiters) EXPECT_EQ(d, ",") << c.name;
  }
  // The detected delimiter reaches every trial.
  std::vector<std::string> delimiters;
  CodecFactory f = [&](const std::string&, const MakeCodecOptions& o) -> CodecPtr {
    delimiters.push_back(o.delimiter);
    return std::make_unique<testing_codecs::TestCodec>(Behaviour{Shape::kBloat}, nullptr);
  };
  EXPECT_EQ(auto_select_with(f, file("t.csv", "a;b\n1;2\n3;4\n"), "size"), (Selection{"columnar", ";"}));
  // Both trials must see ";". A delimiter lost on the way would show up as the "," that the cases
  // above receive.
  EXPECT_EQ(delimiters, (std::vector<std::string>{";", ";"}));
  EXPECT_TRUE(tmp_empty());
}

TEST_F(AutoSelect, FailingTrialsFallBackToTheFirstCandidate) {
  CodecFactory throwing = [](const std::string& domain, const MakeCodecOptions&) -> CodecPtr {
    throw base::ValueError("no codec for " + domain);
  };
  // With every trial failed there is no size to compare, yet the selection still returns a usable
  // codec, and for a table its delimiter.
  EXPECT_EQ(auto_select_with(throwing, file("t.csv", CSV), "size"), (Selection{"columnar", ","}));
  EXPECT_EQ(auto_select_with(throwing, file("n.json", NDJSON), "size"), (Selection{"json", std::nullopt}));
  // Only the failing candidate drops out.
  CodecFactory half = [](const std::string& domain, const MakeCodecOptions&) -> CodecPtr {
    if (domain == "log") throw base::ValueError("log fails");
    return std::make_unique<testing_codecs::TestCodec>(Behaviour{Shape::kBloat}, nullptr);
  };
  // "log" would win this tie by name, as in BakeOff, so getting "ssh" shows that the failed
  // candidate was dropped.
  EXPECT_EQ(auto_select_with(half, file("s.log", SSHD + SSHD), "size"), (Selection{"ssh", std::nullopt}));
  // An exit request is not an ordinary failure: it passes, and the slice
  // file is still removed.
  CodecFactory exiting = [](const std::string&, const MakeCodecOptions&) -> CodecPtr { throw base::ExitRequest{2}; };
  EXPECT_THROW(auto_select_with(exiting, file("t.csv", CSV), "size"), base::ExitRequest);
  EXPECT_TRUE(tmp_empty());
}

TEST_F(AutoSelect, NewlineAlignedSlice) {
  struct Case {
    const char* name;
    std::string data;
    uint64_t cap;
    std::string expect;
  };
  // With cap 7, "ab\ncd\nef\n" is first cut to "ab\ncd\ne"; its last newline is at offset 5, so
  // bytes 0 to 4 remain and that newline is dropped. Cutting at a newline at offset 0 would leave
  // nothing, so that case keeps all 4 bytes.
  const std::vector<Case> cases = {
      {"short file whole, final newline kept", "ab\ncd\n", 10, "ab\ncd\n"},
      {"exactly cap bytes", "abcd\n", 5, "abcd\n"},
      {"cut before the last newline within cap", "ab\ncd\nef\n", 7, "ab\ncd"},
      {"no newline within cap", "abcdefgh\n", 4, "abcd"},
      {"only a newline at offset 0", "\nabcdefgh", 4, "\nabc"},
  };
  for (const auto& c : cases) EXPECT_EQ(_newline_slice(file("s", c.data), c.cap), c.expect) << c.name;
  std::string t = _newline_slice_to_tmp(file("s", "ab\ncd\nef\n"), 7);
  // The suffix has 11 characters; the size check comes first because size() - 11 would wrap around
  // on a shorter name.
  EXPECT_TRUE(t.size() > 11 && t.substr(t.size() - 11) == ".kz9autosel") << t;
  EXPECT_EQ(base::read_file(t), "ab\ncd");
  // The direct call leaves the file to its caller, so the test removes it.
  base::remove_temp_file(t);
}

}  // namespace
}  // namespace kz9
