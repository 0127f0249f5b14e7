// The page decoder against the in-memory reader: the same cells for every
// archive kind it opens, the same refusals where the stream directory is
// damaged, and the export contract (capacities, failures) of the page.
#include "apps/page_block/kz9_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codecs/qcsv/queryable_columnar.h"
#include "container/compress.h"
#include "container/pack.h"
#include "container/registry.h"
#include "core/files.h"
#include "query/engine.h"
#include "readers/kz9_reader.h"
#include "readers/reader_fixtures.h"

namespace {

using base::Bytes;

// Compresses small inputs into archives and checks what the page decoder's exports answer for
// them. Each archive is kept both as bytes and as a file: the decoder mostly opens the bytes,
// while the in-memory reader opens the file and supplies the expected cells, types, zone maps and
// block positions. Tests of damage change a copy of the bytes, or rewrite the meta record into a
// second file, and then look at whether the open or a later decode refuses. An open handle borrows
// the bytes, so the blob has to stay in place and unchanged until the handle is closed.
struct Made {
  Bytes blob;        // the archive's bytes
  std::string path;  // where it lies (inside the fixture's folder)
};

// Compresses `input` with the page profile (zstd streams and blocks) or
// the given backends; `guess_header` false is the no-header option.
Made make_archive(const base::TempDir& dir, const std::string& domain, const std::string& input,
                  uint64_t row_group, bool guess_header = true, int backend = kz9::B_ZSTD,
                  const std::string& block_backend = "zstd", const std::string& delim = ",") {
  // The counter is shared by all tests of the process, so several archives made in one folder
  // never overwrite each other's files.
  static int n = 0;
  const std::string in = dir.path() + "/in" + std::to_string(++n) + ".txt";
  const std::string out = dir.path() + "/out" + std::to_string(n) + ".kz9";
  base::write_file(in, input);
  kz9::CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.backend = backend;
  o.block_backend = block_backend;
  o.row_group = row_group;
  o.delimiter = delim;
  kz9::CodecFactory factory = [guess_header](const std::string& d, const kz9::MakeCodecOptions& mo) {
    kz9::CodecPtr codec = kz9::make_codec(d, mo);
    // The header option exists only on the qcolumnar codec. For qjson the cast gives null and
    // guess_header has no effect.
    if (auto* t = dynamic_cast<qcsv_codec::QueryableColumnar*>(codec.get())) t->guess_header = guess_header;
    return codec;
  };
  kz9::compress_with(factory, domain, in, out, o);
  return {base::read_file(out), out};
}

// Only a view of b: opening it in memory copies nothing, so a temporary must not be passed to a
// handle that outlives the statement.
const uint8_t* bytes_of(const Bytes& b) { return reinterpret_cast<const uint8_t*>(b.data()); }

// Every cell of column c over all groups, through the decoder's text export.
std::vector<std::string> decoded_column(int32_t h, int32_t c) {
  std::vector<std::string> cells;
  for (int32_t g = 0; g < kz9q_nrowgroups(h); ++g) {
    const int32_t n = kz9q_rows_in_group(h, g);
    // Value i lies between offsets[i] and offsets[i + 1], so n values need n + 1 entries; a group
    // with no data rows still needs one.
    std::vector<int32_t> offsets(static_cast<size_t>(n) + 1);
    int32_t need = -1;
    int32_t r = kz9q_decode_text(h, g, c, offsets.data(), n + 1, nullptr, 0, &need);
    std::vector<uint8_t> text;
    // The first call offers no text room, so -2 is the normal answer and need gives the exact
    // size. If all the cells are empty, the first call already returns n and no buffer is needed.
    if (r == -2) {
      text.resize(static_cast<size_t>(need));
      r = kz9q_decode_text(h, g, c, offsets.data(), n + 1, text.data(), need, &need);
    }
    // This check does not stop the test. On a failure r is negative, the loop below adds nothing,
    // and the shorter column also fails the caller's comparison.
    EXPECT_EQ(r, n) << "group " << g << " column " << c;
    for (int32_t i = 0; i < r; ++i)
      cells.emplace_back(reinterpret_cast<const char*>(text.data()) + offsets[i], offsets[i + 1] - offsets[i]);
  }
  return cells;
}

// The decoder and KZ9Reader agree on every cell, type, row count and
// integer zone map of the archive.
void expect_same_as_reader(const Made& m) {
  kz9_readers::KZ9Reader reader(m.path);
  // The stored rows (the page's decoder reads the row groups only; the
  // records kept verbatim are not in its blocks).
  const kz9::QueryResult all =
      kz9_query::run_query(reader.streams(), reader.meta(), reader.entries(), {}, std::nullopt, nullptr, {});
  const int32_t h = kz9q_open_memory(bytes_of(m.blob), m.blob.size());
  ASSERT_GT(h, 0);
  EXPECT_EQ(kz9_block::open_test(bytes_of(m.blob), m.blob.size()), nullptr);
  const kz9::MetaRecord& meta = reader.meta();
  // These two must stop the test on a mismatch, since the loops below use the decoder's counts to
  // index the reader's types and index entries.
  ASSERT_EQ(static_cast<uint64_t>(kz9q_ncols(h)), meta.ncols);
  ASSERT_EQ(static_cast<uint64_t>(kz9q_nrowgroups(h)), meta.nrg);
  EXPECT_EQ(static_cast<uint64_t>(kz9q_total_rows(h)), meta.n_struct);
  // Makes sure the query returned stored rows only; a verbatim line among them would shift every
  // expected cell after it.
  EXPECT_EQ(all.rows.size(), meta.n_struct);
  for (int32_t c = 0; c < kz9q_ncols(h); ++c) {
    EXPECT_EQ(kz9q_coltype(h, c), meta.coltypes[c]);
    std::vector<std::string> want;
    for (const auto& row : all.rows) want.push_back(row.at(c));
    EXPECT_EQ(decoded_column(h, c), want) << "column " << c;
    if (meta.coltypes[c] != 1) continue;
    std::vector<int64_t> ints;
    for (int32_t g = 0; g < kz9q_nrowgroups(h); ++g) {
      const int32_t n = kz9q_rows_in_group(h, g);
      std::vector<int64_t> v(static_cast<size_t>(n) + 1);
      // The capacity given is exactly n, so this also shows that a buffer with no spare room is
      // enough.
      ASSERT_EQ(kz9q_decode_int(h, g, c, v.data(), n), n);
      ints.insert(ints.end(), v.begin(), v.begin() + n);
      int64_t lo = 0, hi = 0;
      ASSERT_EQ(kz9q_zonemap_int(h, g, c, &lo, &hi), 1);
      // Index entries run group by group, with one entry per column inside each group. With 3
      // columns, group 2, column 1 is entry 2 * 3 + 1 = 7.
      const kz9::IndexEntry& e = reader.entries().at(static_cast<size_t>(g) * meta.ncols + c);
      EXPECT_EQ(lo, std::get<int64_t>(e.zmin));
      EXPECT_EQ(hi, std::get<int64_t>(e.zmax));
    }
    std::vector<int64_t> want_ints;
    // The expected integers are parsed from the reader's text cells, so the integer export is
    // checked against a path that does not use it.
    for (const auto& cell : want) want_ints.push_back(std::stoll(cell));
    EXPECT_EQ(ints, want_ints);
  }
  kz9q_close(h);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder.
class PageDecoder : public ::testing::Test {
 protected:
  base::TempDir dir_{"kz9_block_test"};
};

struct Case {
  const char* name;
  const char* domain;
  std::string input;
  uint64_t row_group;
  bool guess_header;
  const char* delim;
};

TEST_F(PageDecoder, EveryCellEqualsTheReadersForEachArchiveKind) {
  std::string many = "id,name,score\n";
  // The ids run from -9000 to 16863, so the zone maps cover negative and positive bounds. With the
  // header there are 701 stored rows, which makes 11 groups of at most 64.
  for (int i = 0; i < 700; ++i)
    many += std::to_string(i * 37 - 9000) + ",name " + std::to_string(i % 13) + "," + std::to_string(i % 7) + ".5\n";
  std::string ndjson;
  for (int i = 0; i < 300; ++i)
    ndjson += "{\"t\": " + std::to_string(1700000000 + i) + ", \"user\": \"u" + std::to_string(i % 9) +
              "\", \"ok\": " + (i % 2 ? "true" : "false") + "}\n";
  // Small group sizes put the header at a group's edge. With one row per group, "a,b" fills group
  // 0 alone: three stored rows make three groups, the first has no values, and its zone map has
  // min above max. The tab-separated case holds both ends of the signed 64-bit range, which must
  // survive as text, as integers and as bounds.
  const std::vector<Case> cases = {
      {"header, CRLF, quoted cell, ragged line", "qcolumnar",
       "id,name,price\r\n1,ann,2.5\r\n2,\"b,c\",3\r\nragged\r\n3,,4\r\n", 2, true, ","},
      {"same table under the no-header option", "qcolumnar",
       "id,name,price\r\n1,ann,2.5\r\n2,\"b,c\",3\r\nragged\r\n3,,4\r\n", 2, false, ","},
      {"first data row that reads as a label", "qcolumnar", "ann,n/a\nbob,1\ncy,2\n", 16384, false, ","},
      {"header alone in group 0", "qcolumnar", "a,b\n1,2\n3,4\n", 1, true, ","},
      {"tab-separated, extreme integers", "qcolumnar",
       "k\tv\n9223372036854775807\tx\n-9223372036854775808\ty\n0\tz\n", 2, true, "\t"},
      {"many groups of real compressed blocks", "qcolumnar", many, 64, true, ","},
      {"no final newline, latin-1 and UTF-8 bytes", "qcolumnar", "w,n\ncaf\xc3\xa9,1\n\xe9t\xe9,2", 16384, true, ","},
      {"qjson with a verbatim line", "qjson", "{\"a\": 1, \"b\": \"x\"}\n{\"a\": 2, \"b\": \"y\"}\noops\n", 16384,
       true, ","},
      {"qjson over many groups", "qjson", ndjson, 32, true, ","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_as_reader(make_archive(dir_, c.domain, c.input, c.row_group, c.guess_header, kz9::B_ZSTD, "zstd",
                                       c.delim));
  }
}

TEST_F(PageDecoder, HeaderFlagDecidesWhetherRowZeroIsAValue) {
  const std::string table = "name,n\nann,1\nbob,2\n";
  const Made guessed = make_archive(dir_, "qcolumnar", table, 16384, true);
  const Made plain = make_archive(dir_, "qcolumnar", table, 16384, false);
  const int32_t a = kz9q_open_memory(bytes_of(guessed.blob), guessed.blob.size());
  const int32_t b = kz9q_open_memory(bytes_of(plain.blob), plain.blob.size());
  EXPECT_EQ(decoded_column(a, 0), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(decoded_column(b, 0), (std::vector<std::string>{"name", "ann", "bob"}));
  // Column 1 is an integer column only while its label "n" is kept out of the values. Once row 0
  // counts as data, the same column is text.
  EXPECT_EQ(kz9q_coltype(a, 1), 1);
  EXPECT_EQ(kz9q_coltype(b, 1), 0);
  kz9q_close(a);
  kz9q_close(b);
}

TEST_F(PageDecoder, RefusesWhatThePageCannotRead) {
  const std::string table = "id,name\n1,alpha alpha alpha alpha\n2,beta beta beta beta beta\n";
  const Made xz_streams = make_archive(dir_, "qcolumnar", table, 16384, true, kz9::B_XZ, "zstd");
  const Made lzma_blocks = make_archive(dir_, "qcolumnar", table, 16384, true, kz9::B_ZSTD, "auto");
  const Made good = make_archive(dir_, "qcolumnar", table, 16384, true);
  // The integrity trailer is the last 36 bytes. Without it the stream set ends exactly at the end
  // of the file, which the decoder accepts and open_test does not.
  Bytes no_trailer = good.blob.substr(0, good.blob.size() - 36);
  Bytes padded = good.blob + '\0';
  // Removes the 36-byte trailer and 4 more bytes, so the last stream body claims more bytes than
  // the file has left.
  Bytes cut = good.blob.substr(0, good.blob.size() - 40);
  Bytes other_codec = good.blob;
  // Byte 4 follows the four magic bytes and holds the codec id; only 7 and 8 are accepted.
  other_codec[4] = 6;
  struct Refusal {
    const char* name;
    Bytes blob;
    const char* why;
    bool opens;  // kz9q_open takes it all the same
  };
  const std::vector<Refusal> cases = {
      {"xz streams", xz_streams.blob, "stream compressed with xz", false},
      {"LZMA2 blocks", lzma_blocks.blob, "block not compressed with zstd", false},
      {"plain text", "id,name\n1,a\n", "not a qcolumnar or qjson container", false},
      {"another codec id", other_codec, "not a qcolumnar or qjson container", false},
      {"a byte after the trailer", padded, "trailing bytes after the container", false},
      {"cut inside the blocks", cut, "stream body out of range", false},
      {"trailer cut away whole", no_trailer, "no integrity trailer", true},
      {"empty file", "", "not a qcolumnar or qjson container", false},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.name);
    const char* why = kz9_block::open_test(bytes_of(r.blob), r.blob.size());
    ASSERT_NE(why, nullptr);
    EXPECT_STREQ(why, r.why);
    const int32_t h = kz9q_open_memory(bytes_of(r.blob), r.blob.size());
    EXPECT_EQ(h > 0, r.opens);
    // For a refused blob h is 0, an unknown handle, which close ignores.
    kz9q_close(h);
  }
}

// The stream directory keeps the in-memory reader's limits: whatever the
// decoder opens, unpack reads to the end too, for every cut of a real
// archive and for damaged counts, name lengths and names.
TEST_F(PageDecoder, DirectoryAcceptedOnlyWhereTheReaderAcceptsIt) {
  const Made m = make_archive(dir_, "qjson", "{\"a\": 1}\n{\"a\": 2}\n", 16384);
  const Bytes body = m.blob.substr(0, m.blob.size() - 36);  // the container without its trailer
  // Offset 5 is the first byte after the magic and the codec id, where the stream set begins. Any
  // base::Error counts as a refusal; another kind of exception would fail the test.
  auto reader_takes = [](const Bytes& b) {
    try {
      kz9::unpack_to_end(b, 5);
      return true;
    } catch (const base::Error&) {
      return false;
    }
  };
  for (size_t k = 5; k <= body.size(); ++k) {
    const Bytes prefix = body.substr(0, k);
    const int32_t h = kz9q_open_memory(bytes_of(prefix), prefix.size());
    // The rule is checked in one direction: the decoder may refuse a prefix that the reader takes,
    // but may not open one that the reader refuses.
    if (h > 0) {
      EXPECT_TRUE(reader_takes(prefix)) << "cut at " << k;
    }
    kz9q_close(h);
  }
  // Without this check the loop above would also pass for a decoder that refused every prefix.
  EXPECT_GT(kz9q_open_memory(bytes_of(body), body.size()), 0);
  // Byte 5 is the stream count, byte 6 the first name's length, then the
  // name "meta".
  struct Damage {
    const char* name;
    size_t at;
    std::string bytes;
  };
  // The name length FF 7F is a varint of 14 set bits, 16383, far beyond this small archive. C3
  // opens a two-byte UTF-8 sequence, but 28 cannot continue it. Eleven bytes of 80 all say that
  // more follows, while a 64-bit varint ends within ten.
  const std::vector<Damage> damages = {
      {"count above the file size", 5, "\xff\xff\x03"},
      {"name longer than the file", 6, "\xff\x7f"},
      {"name that is not UTF-8", 7, "\xc3\x28"},
      {"varint longer than ten bytes", 5, std::string(11, '\x80')},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    Bytes bad = body;
    // Overwrites as many bytes as it inserts, so the file's length and the position of everything
    // after the damage stay the same.
    bad.replace(d.at, d.bytes.size(), d.bytes);
    EXPECT_FALSE(reader_takes(bad));
    EXPECT_EQ(kz9q_open_memory(bytes_of(bad), bad.size()), 0);
  }
}

TEST_F(PageDecoder, DamagedBlockFailsItsDecodeNotTheOthers) {
  std::string table = "id,word\n";
  for (int i = 0; i < 40; ++i) table += std::to_string(i) + ",w" + std::to_string(i * i) + "\n";
  Made m = make_archive(dir_, "qcolumnar", table, 16384);
  // The reader opens the file on disk, which stays intact; only the copy in m.blob is damaged
  // below.
  kz9_readers::KZ9Reader reader(m.path);
  // Flip the last byte of column 1's block (its frame checksum).
  const kz9::IndexEntry& e = reader.entries().at(1);
  // The "blocks" stream is stored and comes last, right before the 36-byte trailer, so its start
  // can be counted back from the end. Entry offsets are relative to that start.
  const size_t blocks_at = m.blob.size() - 36 - reader.streams().at("blocks").size();
  m.blob[blocks_at + e.off + e.clen - 1] ^= 0x01;
  const int32_t h = kz9q_open_memory(bytes_of(m.blob), m.blob.size());
  // The open has to succeed although a block is damaged: the damage must show only when that block
  // is decoded.
  ASSERT_GT(h, 0);
  std::vector<int32_t> offsets(42);
  int32_t need = 0;
  // There is no text room in either call, so the answers tell the columns apart. The damaged block
  // gives -1 rather than a size, while -2 for column 0 shows that its block was read far enough to
  // know the bytes needed.
  EXPECT_EQ(kz9q_decode_text(h, 0, 1, offsets.data(), 42, nullptr, 0, &need), -1);
  EXPECT_EQ(kz9q_decode_text(h, 0, 0, offsets.data(), 42, nullptr, 0, &need), -2);
  kz9q_close(h);
}

// An archive whose meta record misstates its groups' rows, its group
// count still that of its rows in groups of its size: the page decodes no
// block of a misstated group (a table's and a qjson archive's alike, text
// and integers), and every other block as before.
TEST_F(PageDecoder, ABlockThatDoesNotHoldItsGroupsRowsIsRefused) {
  std::string table = "id,word\n", lines;
  for (int i = 0; i < 40; ++i) {
    table += std::to_string(i) + ",w" + std::to_string(i * i) + "\n";
    lines += "{\"id\": " + std::to_string(i) + ", \"w\": \"w" + std::to_string(i) + "\"}\n";
  }
  // In groups of 8, the table stores 41 rows with its header, as five groups of 8 and one of 1.
  // The qjson archive has no header row and stores its 40 rows as five full groups.
  const Made t = make_archive(dir_, "qcolumnar", table, 8), j = make_archive(dir_, "qjson", lines, 8);
  struct Case {
    const char* name;
    const Made& from;
    std::function<void(kz9::MetaRecord&)> edit;
    // The groups whose row count, worked out from the edited meta, no longer matches what their
    // blocks hold.
    std::vector<int32_t> misstated;
  };
  // Each edit keeps the group count, so the archive still opens. With 47 data rows the table
  // claims 48 stored rows, still 6 groups, but group 5 should then hold 8 rows and holds 1. With
  // groups of 7, 41 rows still make 6 groups, of which none matches its block. For qjson, groups
  // of 9 still make 5, all wrong, and 39 rows leave 7 for the last group, whose block holds 8.
  const std::vector<Case> cases = {
      {"a table's data rows raised", t, [](kz9::MetaRecord& m) { m.n_struct = 47; }, {5}},
      {"a table's groups made smaller", t, [](kz9::MetaRecord& m) { m.rg = 7; }, {0, 1, 2, 3, 4, 5}},
      {"qjson's groups made larger", j, [](kz9::MetaRecord& m) { m.rg = 9; }, {0, 1, 2, 3, 4}},
      {"qjson's data rows lowered", j, [](kz9::MetaRecord& m) { m.n_struct = 39; }, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.path() + "/misstated.kz9";
    kz9_readers::testing_support::write_with_meta_head(c.from.path, path, kz9::B_ZSTD, c.edit);
    const Bytes blob = base::read_file(path);
    // The edited archive must pass the open test, so that the refusals below come from the decode
    // calls.
    ASSERT_EQ(kz9_block::open_test(bytes_of(blob), blob.size()), nullptr);
    const int32_t h = kz9q_open_memory(bytes_of(blob), blob.size());
    ASSERT_GT(h, 0);
    // The buffers are far larger than any group here needs, so a -1 cannot come from a lack of
    // room.
    std::vector<int32_t> offsets(64);
    std::vector<uint8_t> text(4096);
    std::vector<int64_t> ints(64);
    int32_t need = 0;
    for (int32_t g = 0; g < kz9q_nrowgroups(h); ++g) {
      const bool bad = std::find(c.misstated.begin(), c.misstated.end(), g) != c.misstated.end();
      for (int32_t col = 0; col < 2; ++col) {
        const int32_t got = kz9q_decode_text(h, g, col, offsets.data(), 64, text.data(), 4096, &need);
        // Works both ways: a misstated group must give -1, and a group whose rows still match must
        // not.
        EXPECT_EQ(got == -1, bad) << "group " << g << ", column " << col << ": " << got;
      }
      const int32_t got = kz9q_decode_int(h, g, 0, ints.data(), 64);
      EXPECT_EQ(got == -1, bad) << "group " << g << ": " << got;
    }
    kz9q_close(h);
  }
}

// In an archive whose meta says every block is checked (a table's and a
// qjson archive alike), a block whose method byte is an older unchecked
// one is refused; without the flag the same block reads as before.
TEST_F(PageDecoder, AnUncheckedBlockInAnArchiveOfCheckedBlocksIsRefused) {
  std::string table = "id,word\n";
  for (int i = 0; i < 40; ++i) table += std::to_string(i) + ",w" + std::to_string(i * i) + "\n";
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "{\"id\": " + std::to_string(i) + ", \"w\": \"w" + std::to_string(i) + "\"}\n";
  for (const auto& [domain, input] : {std::pair<std::string, std::string>{"qcolumnar", table}, {"qjson", lines}}) {
    SCOPED_TRACE(domain);
    Made m = make_archive(dir_, domain, input, 16384);
    kz9_readers::KZ9Reader reader(m.path);
    // The refusal depends on this meta flag, so the test would prove nothing for an archive
    // without it.
    ASSERT_TRUE(reader.meta().checked_blocks);
    const kz9::IndexEntry& e = reader.entries().at(1);
    const size_t blocks_at = m.blob.size() - 36 - reader.streams().at("blocks").size();
    // Confirms that the computed position is the block's method byte before it is overwritten; a
    // wrong offset would damage something else.
    ASSERT_EQ(m.blob[blocks_at + e.off], '\x5A');
    m.blob[blocks_at + e.off] = '\x02';  // the older unchecked zstd block
    // Unlike a damaged checksum, which fails one block's decode, a wrong method byte makes the
    // whole archive fail to open.
    EXPECT_STREQ(kz9_block::open_test(bytes_of(m.blob), m.blob.size()),
                 "an unchecked block in an archive of checked blocks");
    EXPECT_EQ(kz9q_open_memory(bytes_of(m.blob), m.blob.size()), 0);
  }
}

TEST_F(PageDecoder, ExportsKeepInsideTheirCapacitiesAndRefuseBadArguments) {
  const Made m = make_archive(dir_, "qcolumnar", "id,name\n1,ann\n2,bo\n3,\n", 16384);
  const int32_t h = kz9q_open_memory(bytes_of(m.blob), m.blob.size());
  ASSERT_GT(h, 0);
  // Guard words after every buffer stay untouched.
  std::vector<int32_t> offsets(4 + 2, 0x55555555);
  std::vector<uint8_t> text(5 + 2, 0xAA);
  int32_t need[2] = {0, 0x77};
  EXPECT_EQ(kz9q_decode_text(h, 0, 1, offsets.data(), 3, text.data(), 5, need), -1);  // offsets for 2 values
  // "ann", "bo" and the empty cell take 3 + 2 + 0 = 5 bytes, so a capacity of 4 is one short and
  // need must say 5.
  EXPECT_EQ(kz9q_decode_text(h, 0, 1, offsets.data(), 4, text.data(), 4, need), -2);
  EXPECT_EQ(need[0], 5);
  EXPECT_EQ(need[1], 0x77);
  EXPECT_EQ(kz9q_decode_text(h, 0, 1, offsets.data(), 4, text.data(), 5, need), 3);
  // The empty third cell appears as two equal offsets, 5 and 5.
  EXPECT_EQ(std::vector<int32_t>(offsets.begin(), offsets.begin() + 4), (std::vector<int32_t>{0, 3, 5, 5}));
  EXPECT_EQ(offsets[4], 0x55555555);
  EXPECT_EQ(std::string(text.begin(), text.begin() + 5), "annbo");
  EXPECT_EQ(text[5], 0xAA);

  std::vector<int64_t> ints(3 + 1, 0x1234);
  EXPECT_EQ(kz9q_decode_int(h, 0, 0, ints.data(), 2), -1);  // room for 2 of 3
  EXPECT_EQ(kz9q_decode_int(h, 0, 0, ints.data(), 3), 3);
  // The last entry lies past the capacity of 3 and must keep its guard value.
  EXPECT_EQ(ints, (std::vector<int64_t>{1, 2, 3, 0x1234}));
  EXPECT_EQ(kz9q_decode_int(h, 0, 1, ints.data(), 3), -1);  // a text column
  int64_t lo = 0, hi = 0;
  EXPECT_EQ(kz9q_zonemap_int(h, 0, 1, &lo, &hi), 0);
  EXPECT_EQ(kz9q_zonemap_int(h, 0, 0, &lo, &hi), 1);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 3);

  // The archive has the single group 0, so -1, 1 and 99 are all bad groups, with 1 the first past
  // the end. Column 1 does exist, so the type check uses 2 in its place.
  for (int32_t bad : {-1, 1, 99}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(kz9q_rows_in_group(h, bad), -1);
    EXPECT_EQ(kz9q_coltype(h, bad == 1 ? 2 : bad), -1);
    EXPECT_EQ(kz9q_decode_text(h, bad, 0, offsets.data(), 4, text.data(), 5, need), -1);
    EXPECT_EQ(kz9q_zonemap_int(h, bad, 0, &lo, &hi), 0);
  }
  EXPECT_EQ(kz9q_ncols(h + 100), -1);
  kz9q_close(h);
  // A closed handle must answer like one that was never given out.
  EXPECT_EQ(kz9q_ncols(h), -1);
  EXPECT_EQ(kz9q_open("/nonexistent/kz9_block_test.kz9"), 0);
  const int32_t from_file = kz9q_open(m.path.c_str());
  EXPECT_GT(from_file, 0);
  EXPECT_EQ(kz9q_total_rows(from_file), 3);
  kz9q_close(from_file);
}

}  // namespace
