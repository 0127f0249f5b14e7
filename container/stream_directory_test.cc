#include "container/stream_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "container/backends.h"
#include "container/pack.h"
#include "container/test_support.h"
#include "core/byte_source.h"
#include "core/entropy.h"
#include "core/files.h"
#include "core/testing/test_util.h"
#include "core/varint.h"

namespace kz9 {
namespace {

using base::ByteSource;
using base::MemorySource;
using base::WindowedSource;
using kz9_test::raised;
using namespace std::string_literals;

// Counts the reads that reach the medium and the bytes they ask for.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(BytesView data) : memory_(data) {}
  BytesView read(uint64_t off, uint64_t n, Bytes& scratch) const override {
    ++reads;
    asked.push_back({off, n});
    BytesView v = memory_.read(off, n, scratch);
    scratch.assign(v);  // as a medium that copies
    return scratch;
  }
  std::optional<uint64_t> size() const override { return memory_.size(); }
  mutable int reads = 0;
  mutable std::vector<std::pair<uint64_t, uint64_t>> asked;

 private:
  MemorySource memory_;
};

StreamSet sample() {
  StreamSet s;
  s.set("meta", "abc");
  s.set("index", Bytes(300, 'i'));
  s.set("blocks", Bytes(5000, 'b'));
  return s;
}

TEST(StreamDirectory, EveryWindowReadsWhatMemoryReads) {
  const Bytes blob = "xyz"s + pack(sample(), 6).blob;  // the set starts at 3, as in a container at 5
  const StreamDirectory want = read_stream_directory(MemorySource(blob), 3);
  EXPECT_EQ(want.end, blob.size());
  EXPECT_EQ(want.streams.at("index"), Bytes(300, 'i'));
  for (uint64_t window : {1, 2, 7, 64, 1 << 20}) {
    CountingSource medium(blob);
    const StreamDirectory got = read_stream_directory(WindowedSource(medium, window), 3);
    EXPECT_TRUE(got.streams.entries() == want.streams.entries()) << window;
    EXPECT_EQ(got.end, want.end) << window;
    // Each medium read continues where the last ended: no byte twice.
    for (size_t i = 1; i < medium.asked.size(); ++i)
      EXPECT_EQ(medium.asked[i].first, medium.asked[i - 1].first + medium.asked[i - 1].second) << window;
  }
}

TEST(StreamDirectory, LocatedStreamIsNeitherReadNorBoundByTheEnd) {
  StreamSet s;
  s.set("meta", "abc");
  s.set("blocks", Bytes(1000, 'b'));
  const Bytes blob = pack(s, 6, B_STORED).blob;
  // 02 <crc> 04 "meta" 02 03 <crc crc> "abc" 06 "blocks" 02 E8 07 <crc crc> <1000 bytes>
  ASSERT_EQ(blob.substr(0, 41), "\x02\xa1\x8e\x0c\x3c\x04meta\x02\x03\xc2\x41\x24\x35\x5a\x6e\x47\xec"
                                "abc\x06\x62\x6c\x6f\x63\x6b\x73\x02\xe8\x07\x4f\xa2\x04\xb6\x64\x6e\xd6\xef"s);
  DirectoryRules rules;
  rules.located = "blocks";
  const Bytes cut = blob.substr(0, 50);  // the blocks body runs past the end
  CountingSource medium(cut);
  const StreamDirectory dir = read_stream_directory(WindowedSource(medium, 64), 0, rules);
  ASSERT_TRUE(dir.located);
  EXPECT_EQ(dir.located->offset, 41u);
  EXPECT_EQ(dir.located->length, 1000u);
  EXPECT_EQ(dir.located->backend, B_STORED);
  EXPECT_EQ(dir.located->crc, base::crc32_of(s.at("blocks")));
  EXPECT_FALSE(dir.streams.contains("blocks"));
  EXPECT_EQ(dir.streams.at("meta"), "abc");
  EXPECT_EQ(medium.reads, 1);  // the last record: nothing after the head is read
  // Without the rule the same bytes are a body out of range.
  EXPECT_EQ(raised([&] { read_stream_directory(MemorySource(cut), 0); }).text, "stream body out of range");
}

[[noreturn]] void named_fault(DirectoryFault f) { throw base::KeyError("fault " + std::to_string(static_cast<int>(f))); }

TEST(StreamDirectory, EachFaultRaisesTheCallersError) {
  const Bytes good = pack(sample(), 6, B_STORED).blob;
  struct Case {
    const char* what;
    Bytes blob;
    DirectoryFault fault;
    const char* unpack_text;
    bool checked = false;
  };
  // The cut heads in the unchecked form; the cut body in the checked one,
  // whose heads are sound.
  const Case cases[] = {
      {"count above the size", "\x7f"s, DirectoryFault::kCountTooLarge, "stream count exceeds input size"},
      {"name past the end", "\x01\x09met"s, DirectoryFault::kNameCut, "stream name out of range"},
      {"no backend byte", "\x01\x04meta"s, DirectoryFault::kHeaderCut, "truncated stream header"},
      {"body cut", good.substr(0, good.size() - 1), DirectoryFault::kBodyCut, "stream body out of range", true},
      {"varint cut", "\x01\x84"s, DirectoryFault::kVarintCut, "truncated varint"},
      {"checked: no head checksum", stream_count_head(1) + "\x01m\x02\x01"s, DirectoryFault::kHeaderCut,
       "truncated stream header", true},
  };
  DirectoryRules rules;
  rules.fault = named_fault;
  for (const Case& c : cases) {
    rules.checked = c.checked;
    EXPECT_EQ(raised([&] { unpack(c.blob, 0, c.checked); }).text, c.unpack_text) << c.what;
    // Reading the heads alone meets each fault as a full read does.
    for (const bool heads_only : {false, true}) {
      rules.heads_only = heads_only;
      auto r = raised([&] { read_stream_directory(WindowedSource(MemorySource(c.blob), 3), 0, rules); });
      EXPECT_EQ(r.kind, "KeyError") << c.what << (heads_only ? " (heads only)" : "");
      EXPECT_EQ(r.text, "fault " + std::to_string(static_cast<int>(c.fault))) << c.what;
    }
  }
  rules.heads_only = false;
  rules.checked = true;
  rules.max_streams = 2;
  EXPECT_EQ(raised([&] { read_stream_directory(MemorySource(good), 0, rules); }).text, "fault 0");
  rules.max_streams.reset();
  rules.max_name_len = 4;
  EXPECT_EQ(raised([&] { read_stream_directory(MemorySource(good), 0, rules); }).text, "fault 1");  // "index"
  // A varint of eleven bytes is too long, not cut.
  EXPECT_EQ(raised([&] { unpack(Bytes(11, '\x80')); }).text, "varint too long");
}

// The heads alone: every record's head is read and checked, no body is
// read, and the directory's end is where a full read ends.
TEST(StreamDirectory, HeadsOnlyReadsNoBody) {
  const Bytes good = pack(sample(), 6, B_STORED).blob;
  DirectoryRules rules;
  rules.heads_only = true;
  CountingSource medium(good);
  const StreamDirectory heads = read_stream_directory(medium, 0, rules);
  EXPECT_EQ(heads.end, read_stream_directory(MemorySource(good), 0).end);
  EXPECT_EQ(heads.end, good.size());
  EXPECT_TRUE(heads.streams.empty());
  for (const auto& [off, n] : medium.asked) EXPECT_LT(n, 300u) << "a read of " << n << " bytes at " << off;
  // A damaged body is no fault of the heads; a damaged head is.
  Bytes body = good;
  body[body.size() - 100] ^= 0x01;  // inside the blocks
  EXPECT_EQ(read_stream_directory(MemorySource(body), 0, rules).end, good.size());
  EXPECT_EQ(raised([&] { read_stream_directory(MemorySource(body), 0); }).text, stream_damage_text("blocks"));
  Bytes head = good;
  head[6] ^= 0x01;  // the first record's name
  EXPECT_EQ(raised([&] { read_stream_directory(MemorySource(head), 0, rules); }).text, directory_damage_text(1, 3));
}

TEST(StreamDirectory, FileSourceReadsWhatIsThere) {
  base::TempDir dir;
  const Bytes blob = pack(sample(), 6).blob;
  const std::string path = dir.path() + "/set";
  base::write_file(path, blob);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  base::FileSource file(fd, blob.size());
  const StreamDirectory got = read_stream_directory(WindowedSource(file, 16), 0);
  EXPECT_TRUE(got.streams.entries() == sample().entries());
  Bytes scratch;
  EXPECT_EQ(file.read(blob.size() - 2, 1u << 30, scratch).size(), 2u);  // no allocation past the end
  ::close(fd);
}

// Bytes that no backend shrinks, so each body stays as big as its stream.
Bytes noisy(size_t n, uint64_t seed) { return base::noise_bytes(n, 0x9E3779B97F4A7C15ull * seed); }

// Decodes with KZ9_ENCODE_WORKERS at `workers`: the streams, or the error.
std::pair<StreamSet, kz9_test::Raised> decode_with(const char* workers, BytesView blob, bool windowed = false,
                                                   bool checked = true) {
  ::setenv("KZ9_ENCODE_WORKERS", workers, 1);
  StreamSet got;
  DirectoryRules rules;
  rules.checked = checked;
  kz9_test::Raised r = raised([&] {
    MemorySource memory(blob);
    got = windowed ? read_stream_directory(WindowedSource(memory, 4096), 0, rules).streams
                   : read_stream_directory(memory, 0, rules).streams;
  });
  ::unsetenv("KZ9_ENCODE_WORKERS");
  return {std::move(got), r};
}

TEST(StreamDirectory, ThreadsDecodeAsOneAndRaiseTheFirstStreamsError) {
  // Six streams of bodies big enough for worker threads, xz and zstd in turn.
  constexpr int kStreams = 6;
  StreamSet want;
  std::vector<Bytes> bodies;
  for (int i = 0; i < kStreams; ++i) {
    want.set("s" + std::to_string(i), noisy(70000 + 1000 * static_cast<size_t>(i), static_cast<uint64_t>(i) + 1));
    bodies.push_back(_backend_compress(want.entries()[static_cast<size_t>(i)].second, i % 2 ? B_ZSTD : B_XZ, 1));
  }
  auto has = [](const std::vector<int>& v, int i) { return std::find(v.begin(), v.end(), i) != v.end(); };
  // The packed set with the bodies in `cut` shortened by 20 bytes (their
  // lengths and checksums written to match, so the decoder meets the
  // fault), the bodies in `flip` with one byte changed after their
  // checksum was taken, and the whole blob ending `chop` bytes early.
  // `checked` false: the unchecked form, where every damage reaches the
  // decoder.
  auto build = [&](std::vector<int> cut, size_t chop = 0, std::vector<int> flip = {}, bool checked = true) {
    Bytes blob = checked ? stream_count_head(kStreams) : base::encode_varint(kStreams);
    for (int i = 0; i < kStreams; ++i) {
      const int backend = i % 2 ? B_ZSTD : B_XZ;
      Bytes body = bodies[static_cast<size_t>(i)];
      if (has(cut, i)) body.resize(body.size() - 20);
      const std::string name = "s" + std::to_string(i);
      if (checked) {
        blob += record_head(name, backend, body);
      } else {
        base::append_varint(blob, name.size());
        blob += name;
        blob.push_back(static_cast<char>(backend));
        base::append_varint(blob, body.size());
      }
      if (has(flip, i)) body[body.size() / 2] ^= 0x10;
      blob += body;
    }
    return blob.substr(0, blob.size() - chop);
  };
  const std::string lzma = "corrupt backend stream (LZMAError)", zstd = "corrupt zstd stream";
  auto mismatch = [](int i) { return "corrupt stream 's" + std::to_string(i) + "': checksum mismatch"; };
  struct Case {
    const char* what;
    Bytes blob;
    std::string text;  // empty: decodes
    bool checked = true;
  };
  const Case cases[] = {
      {"intact", build({}), ""},
      {"zstd body before an xz body", build({1, 4}), zstd},
      {"xz body before a zstd body", build({0, 3}), lzma},
      {"only the last body", build({5}), zstd},
      {"damaged body before a cut directory", build({2}, 100), lzma},
      {"cut directory", build({}, 100), "stream body out of range"},
      // The checksum's error is raised in stream order with the decoders'.
      {"flipped body before a damaged one", build({4}, 0, {1}), mismatch(1)},
      {"damaged body before a flipped one", build({1}, 0, {4}), zstd},
      {"flipped body before a cut directory", build({}, 100, {2}), mismatch(2)},
      {"unchecked: intact", build({}, 0, {}, false), "", false},
      {"unchecked: flipped zstd body before a cut xz body", build({2}, 0, {1}, false), zstd, false},
      {"unchecked: flipped xz body before a cut directory", build({}, 100, {2}, false), lzma, false},
  };
  for (const Case& c : cases) {
    for (bool windowed : {false, true}) {
      auto [one, one_error] = decode_with("1", c.blob, windowed, c.checked);
      auto [many, many_error] = decode_with("4", c.blob, windowed, c.checked);
      EXPECT_EQ(one_error.text, c.text) << c.what;
      EXPECT_EQ(many_error.text, c.text) << c.what << " windowed " << windowed;
      if (c.text.empty()) {
        EXPECT_TRUE(one.entries() == want.entries()) << c.what;
        EXPECT_TRUE(many.entries() == want.entries()) << c.what << " windowed " << windowed;
      }
    }
  }
}

}  // namespace
}  // namespace kz9
