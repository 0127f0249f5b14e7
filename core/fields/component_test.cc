/*
 * Checks component compression and the component file's writer and reader against layouts built by
 * hand and against the xz command-line program, which must be installed. The helpers u32 and
 * record rebuild the record layout without the writer, so a mistake shared by writer and reader
 * still shows. The file tests use a fixture whose read_bytes puts an in-memory image on disk and
 * reads it back, which makes a damaged file just an edited string.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/fields/component.h"
#include "core/fields/component_file.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/testing/test_util.h"

using namespace base;

namespace {

// Standard output of a shell command that must succeed.
Bytes run(const std::string& cmd) {
  // EXPECT rather than ASSERT: gtest's fatal checks return without a value, so they do not compile
  // in a function that returns Bytes.
  auto [status, out] = base::run_output(cmd);
  EXPECT_EQ(status, 0) << cmd;
  return out;
}

// Low byte first, whatever the host's byte order: u32(700) gives BC 02 00 00.
Bytes u32(uint32_t v) {
  Bytes b;
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  return b;
}

// Repeatable test data of exactly n bytes. The 14-character text repeats, and each run of 997
// bytes shifts its characters by 0, 1 or 2, so the data compresses well without being one plain
// repetition: byte 997 is the space at index 3 plus 1, '!'.
Bytes sample(size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b += static_cast<char>("kz9 component "[i % 14] + (i / 997) % 3);
  return b;
}

// One file record as the writer lays it out.
Bytes record(const std::string& name, const Bytes& payload, uint32_t raw_len) {
  // Name and payload lengths are taken from the arguments, but the raw length is passed in, so a
  // test can state a wrong one.
  return u32(name.size()) + name + u32(payload.size()) + payload + u32(raw_len);
}

class ComponentFile : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  // Writes `bytes` as a file and reads it back as a component file.
  std::vector<std::pair<std::string, Bytes>> read_bytes(const Bytes& bytes) {
    base::write_file(path("in.kz"), bytes);
    return read_kz9_file(path("in.kz"));
  }
  // gtest builds a new fixture object for each test, so files of one test are not seen by another.
  base::TempDir dir_;
};

}  // namespace

TEST(Components, SizesAndRatio) {
  Component c("c", Bytes(1000, 'x'));
  EXPECT_EQ(c.comp_size(), 0u);
  EXPECT_EQ(c.ratio(), 0.0);
  // The compressed bytes are set by hand to get a known ratio: 250 of 1000 bytes is 25.0, a
  // percentage of the raw size.
  c.compressed = Bytes(250, 'y');
  EXPECT_EQ(c.ratio(), 25.0);

  Component empty("e", "");
  empty.compress();
  EXPECT_EQ(empty.raw_size(), 0u);
  EXPECT_GT(empty.comp_size(), 0u);
  // With a raw size of 0 the ratio is defined as 0.0, although the xz stream itself has bytes.
  EXPECT_EQ(empty.ratio(), 0.0);

  // The last call's preset decides; a refused preset changes nothing.
  Component twice("t", sample(100000));
  Bytes at9 = twice.compress(9);
  Bytes at0 = twice.compress(0);
  EXPECT_EQ(*twice.compressed, compress_stream(twice.raw, 0));
  EXPECT_NE(at9, at0);
  EXPECT_THROW(twice.compress(10), base::LZMAError);
  EXPECT_THROW(twice.compress(-1), base::LZMAError);
  EXPECT_EQ(*twice.compressed, at0);
}

TEST_F(ComponentFile, XzProgramDecodesWhatWeWrite) {
  // Size 0 matters because an empty input must still give a complete stream that xz accepts.
  for (size_t n : {size_t{0}, size_t{1}, size_t{70000}}) {
    const Bytes data = sample(n);
    base::write_file(path("s.xz"), compress_stream(data));
    EXPECT_EQ(run("xz -dc '" + path("s.xz") + "'"), data) << n;
  }
}

TEST_F(ComponentFile, GoldenLayouts) {
  write_kz9_file(path("empty.kz"), {});
  // The explicit length 11 keeps the four zero count bytes; without it the string would end at the
  // first one.
  EXPECT_EQ(base::read_file(path("empty.kz")), Bytes("KZ9FRM1\0\0\0\0", 11));
  EXPECT_TRUE(read_kz9_file(path("empty.kz")).empty());

  std::vector<Component> one{Component("a", "abc")};
  one[0].compress();
  write_kz9_file(path("one.kz"), one);
  // The payload comes from the component itself, so this pins the framing and not the compressed
  // bytes; 3 is the raw length of "abc".
  EXPECT_EQ(base::read_file(path("one.kz")), Bytes(MAGIC) + u32(1) + record("a", *one[0].compressed, 3));
}

TEST_F(ComponentFile, RoundTripsEveryRecordInOrder) {
  // Covers what a reader keyed by name would lose: "node" appears twice, and one name is empty.
  // The last name is 5 bytes for 3 characters, so lengths must count bytes.
  std::vector<Component> comps{Component("node", sample(5000)), Component("", "x"), Component("empty", ""),
                               Component("node", "second"), Component("\xC3\xA9t\xC3\xA9", sample(3))};
  for (auto& c : comps) c.compress(1);
  write_kz9_file(path("f.kz"), comps);
  const Bytes file = base::read_file(path("f.kz"));
  // 7 magic bytes plus the 4-byte count; each record then adds 12 bytes for its three length
  // fields besides name and payload.
  size_t expected = 11;
  for (const auto& c : comps) expected += 12 + c.name.size() + c.comp_size();
  EXPECT_EQ(file.size(), expected);

  auto check = [&](const std::vector<std::pair<std::string, Bytes>>& got) {
    // A fatal check leaves only this lambda, which is enough to keep the loop from indexing past a
    // short result.
    ASSERT_EQ(got.size(), comps.size());
    for (size_t i = 0; i < comps.size(); ++i) {
      EXPECT_EQ(got[i].first, comps[i].name);
      EXPECT_EQ(got[i].second, comps[i].raw);
    }
  };
  check(read_kz9_file(path("f.kz")));
  check(read_bytes(file + "trailing junk"));  // nothing after the last record is read
}

TEST_F(ComponentFile, ReadsLzmaAloneAndConcatenatedStreams) {
  const Bytes a = sample(3000), b = "second stream";
  base::write_file(path("a"), a);
  const Bytes alone = run("xz --format=lzma -c '" + path("a") + "'");
  const Bytes xa = compress_stream(a), xb = compress_stream(b, 0);
  Bytes corrupt = xa;
  // Flips one bit in the middle of the stream and keeps its length, so the stream is damaged but
  // not cut short.
  corrupt[corrupt.size() / 2] ^= 0x20;
  struct Case { const char* what; Bytes payload; Bytes raw; };
  const Case cases[] = {
      {"lzma-alone", alone, a},
      {"two xz streams", xa + xb, a + b},
      {"xz then lzma-alone", xb + alone, b + a},
      {"garbage after a stream is ignored", xb + "not a stream", b},
      {"a corrupt further stream is dropped", xb + corrupt, b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The stated raw length is that of the expected output, so it spans all joined streams; for a
    // dropped stream it is 13, the length of b alone.
    auto got = read_bytes(Bytes(MAGIC) + u32(1) + record("s", c.payload, c.raw.size()));
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].second, c.raw) << c.what;
  }
}

TEST_F(ComponentFile, DamagedFilesGiveTheirErrors) {
  const Bytes good = compress_stream("abc");
  const Bytes head = Bytes(MAGIC) + u32(1);
  struct Case { const char* what; Bytes file; std::string kind; std::string message; };
  // An empty message means that only the error kind is compared. The cut at 9 + good.size() + 2
  // keeps name length (4), name (1), payload length (4), the payload and 2 of the 4 raw length
  // bytes. A further stream that is cut short raises LZMAError, unlike the corrupt one dropped in
  // the test above.
  const Case cases[] = {
      {"empty file", "", "AssertionError", "Bad magic: b''"},
      {"other magic", "KZ9FRM2rest", "AssertionError", "Bad magic: b'KZ9FRM2'"},
      {"short file", "KZ\x01", "AssertionError", "Bad magic: b'KZ\\x01'"},
      {"cut count", Bytes(MAGIC) + "\x01\x00", "FieldError", ""},
      {"count beyond the records", Bytes(MAGIC) + u32(2) + record("a", good, 3), "FieldError", ""},
      {"cut raw length", head + record("a", good, 3).substr(0, 9 + good.size() + 2), "FieldError", ""},
      {"raw length altered", head + record("col", good, 4), "AssertionError", "col: size mismatch"},
      {"raw length shorter", head + record("col", good, 2), "AssertionError", "col: size mismatch"},
      {"name not UTF-8", head + record("\xFF", good, 3), "UnicodeDecodeError", ""},
      {"empty payload", head + record("a", "", 0), "LZMAError", ""},
      {"not xz", head + record("a", "\xFD" "nonsense", 3), "LZMAError", ""},
      {"truncated payload", head + record("a", good.substr(0, good.size() - 5), 3), "LZMAError", ""},
      {"truncated further stream", head + record("a", good + good.substr(0, 30), 6), "LZMAError", ""},
  };
  for (const auto& c : cases) {
    try {
      read_bytes(c.file);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.kind(), c.kind.c_str()) << c.what << ": " << e.what();
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.what;
      }
    }
  }
}

TEST_F(ComponentFile, RefusalWritesNothing) {
  base::write_file(path("out.kz"), "previous");
  // The component that cannot be written comes second, so a writer that checked each one only on
  // reaching it would already have begun the file.
  std::vector<Component> comps{Component("ok", "data"), Component("raw only", "data")};
  comps[0].compress();
  EXPECT_THROW(write_kz9_file(path("out.kz"), comps), base::ValueError);
  EXPECT_EQ(base::read_file(path("out.kz")), "previous");
  EXPECT_THROW(write_kz9_file(path("new.kz"), comps), base::ValueError);
  EXPECT_FALSE(base::path_exists(path("new.kz")));

  comps[1].compress();
  comps[1].name = "\xFF";
  EXPECT_THROW(write_kz9_file(path("out.kz"), comps), base::UnicodeEncodeError);
  EXPECT_EQ(base::read_file(path("out.kz")), "previous");
  // The list is empty, so no component check can fail first and the error must come from the path.
  EXPECT_THROW(write_kz9_file(dir_.path() + "/missing/dir/x.kz", {}), base::OSError);
}
