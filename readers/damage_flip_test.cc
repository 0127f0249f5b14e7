// Every single-bit flip over the stream directory and the streams a
// reader trusts besides the blocks (meta, index, templates) of small
// queryable archives: the reader either refuses the archive or answers
// exactly as from the undamaged one, and a decode of the copy without its
// integrity trailer (so only the container's own checks stand) either
// fails or gives the original; with the checks in place, all of them fail.
// Bounded: a few thousand flips per archive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/decompress.h"
#include "container/stream_directory.h"
#include "core/files.h"
#include "core/varint.h"
#include "query/predicate.h"
#include "readers/kz9_reader.h"
#include "readers/range_reader.h"
#include "readers/reader_fixtures.h"

namespace kz9_readers {
namespace {

using namespace testing_support;

struct FlipCase {
  std::string name;
  std::string domain;
  std::string text;
  int backend;
};

// The byte ranges [from, to) of the stream set that are not the body of
// "blocks": the directory and every other stream (checked form only).
std::vector<std::pair<size_t, size_t>> trusted_ranges(const std::string& file, size_t set_end) {
  size_t pos = 5;
  auto varint = [&] {
    auto [v, next] = base::decode_varint(file, pos);
    pos = next;
    return static_cast<uint64_t>(v);
  };
  const uint64_t count = varint();
  pos += 4;
  std::vector<std::pair<size_t, size_t>> out;
  size_t from = 5;
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t name_len = varint();
    const std::string name = file.substr(pos, name_len);
    pos += name_len + 1;
    const uint64_t body_len = varint();
    pos += 8;
    if (name == "blocks") {
      out.emplace_back(from, pos);
      from = pos + body_len;
    }
    pos += body_len;
  }
  EXPECT_EQ(pos, set_end);
  out.emplace_back(from, set_end);
  return out;
}

// The answers the readers give, in memory and by positioned reads: every
// row, and the rows of a range on the first column.
std::vector<Rows> answers(const std::string& path) {
  const KZ9Reader memory(path);
  const kz9::Predicates range{{0, kz9_query::range_from_texts("100", "170")}};
  std::vector<Rows> out{memory.scan().rows, memory.scan(range).rows};
  const RangeReader seeks(path);
  out.push_back(seeks.scan().rows);
  out.push_back(seeks.query(range).rows);
  return out;
}

TEST(DamageFlips, EveryFlipOfTheTrustedBytesErrsOrAnswersExactly) {
  const std::vector<FlipCase> cases = {
      {"qcolumnar", "qcolumnar", make_csv(0, 240), kz9::B_XZ},
      {"qjson", "qjson", make_ndjson(0, 240), kz9::B_XZ},
      {"qjson zstd", "qjson", make_ndjson(0, 240), kz9::B_ZSTD},
  };
  base::TempDir dir("kz9flips");
  for (const FlipCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir.path() + "/src", path = dir.path() + "/a.kz9", copy = dir.path() + "/b.kz9";
    base::write_file(src, c.text);
    kz9::CompressOptions o;
    o.quiet = true;
    o.keep_queryable = true;
    o.row_group = 60;
    o.backend = c.backend;
    kz9::compress(c.domain, src, path, o);
    const std::string file = base::read_file(path);
    ASSERT_TRUE(base::BytesView(file).substr(0, 4) == kz9::MAGIC);
    const std::string core = file.substr(0, file.size() - kz9::INTEG_LEN);  // no trailer: only the checks stand
    const std::vector<Rows> want = answers(path);
    ASSERT_FALSE(want[0].empty());
    ASSERT_FALSE(want[1].empty());
    size_t flips = 0, reader_refused = 0, decode_refused = 0;
    for (auto [from, to] : trusted_ranges(file, core.size())) {
      for (size_t at = from; at < to; ++at) {
        for (int bit = 0; bit < 8; ++bit) {
          std::string damaged = core;
          damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
          ++flips;
          base::write_file(copy, damaged);
          try {
            EXPECT_TRUE(answers(copy) == want) << "a wrong answer after flipping bit " << bit << " of byte " << at;
          } catch (const base::Error&) {
            ++reader_refused;
          }
          try {
            EXPECT_TRUE(kz9::decompress_bytes(damaged) == c.text) << "wrong bytes after flipping bit " << bit
                                                                  << " of byte " << at;
          } catch (const base::Error&) {
            ++decode_refused;
          }
        }
      }
    }
    // Every byte here is under a checksum that is checked before the byte
    // is used, so every flip is refused, by the reader before it answers
    // and by the decode before it writes.
    EXPECT_GT(flips, 1000u);
    EXPECT_EQ(reader_refused, flips);
    EXPECT_EQ(decode_refused, flips);
  }
}

}  // namespace
}  // namespace kz9_readers
