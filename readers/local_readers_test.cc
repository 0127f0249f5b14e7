// The local readers (in memory, positioned reads) and the catalog: files
// they refuse, column references, damaged files, zone-map bounds, scans
// from several threads, file-level skipping and the schema program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <tuple>

#include "container/kz9.h"
#include "query/type_codes.h"
#include "readers/catalog.h"
#include "readers/range_reader.h"
#include "readers/reader_fixtures.h"

namespace kz9_readers {
namespace {

using namespace testing_support;
using kz9::Predicate;

int64_t stat(const base::Stats& s, const std::string& k) { return s.at(k).as_int(); }

class LocalReaders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new base::TempDir("kz9local");
    csv = new std::string(dir->path() + "/t.kz9");
    write_container("qcolumnar", make_csv(0), *csv);
    ndjson = new std::string(dir->path() + "/e.kz9");
    write_container("qjson", make_ndjson(0), *ndjson);
  }
  static void TearDownTestSuite() {
    delete csv;
    delete ndjson;
    delete dir;
  }
  static std::string write(const std::string& name, const std::string& bytes) {
    std::string p = dir->path() + "/" + name;
    base::write_file(p, bytes);
    return p;
  }
  static base::TempDir* dir;
  static std::string* csv;
  static std::string* ndjson;
};
base::TempDir* LocalReaders::dir = nullptr;
std::string* LocalReaders::csv = nullptr;
std::string* LocalReaders::ndjson = nullptr;

TEST_F(LocalReaders, FilesThatAreNotQueryable) {
  base::StreamSet meta_only;
  meta_only.set("meta", "x");
  const std::string packed = kz9::pack(meta_only, 0, kz9::B_STORED).blob;
  // A framed container whose one frame (raw, stored) and trailer are in
  // place.
  const std::string framed = std::string(kz9::MAGIC_STREAM) + "\x03\x01\x03\x01\x02" "b" + std::string(32, 'd') +
                             std::string(kz9::INTEG_MAGIC);
  struct Case {
    std::string name, bytes;
    std::string seek_error;  // RangeReader's message after the path, or an error kind
    std::string refused = "";  // a file the framing check refuses: both readers refuse it with these words
  };
  const std::vector<Case> cases = {
      {"empty", "", "", "it is empty"},
      {"magic only", std::string(kz9::MAGIC), "", "it ends before its codec id"},
      {"text", "id,name\n1,a\n", "", "not a KZ-9 file"},
      {"framed stream", framed, " is not a queryable (qcolumnar/qjson) file"},
      {"framed stream without its trailer", std::string(kz9::MAGIC_STREAM) + '\x03' + packed, "",
       "it ends before its integrity trailer"},
      {"raw fallback", std::string(kz9::MAGIC) + '\xff' + "\x02payload",
       " is not a queryable KZ-9 file (it is stored in its raw form); re-compress with `kz9 compress qcolumnar ... "
       "--keep-queryable` (CSV) or `kz9 compress qjson ... --keep-queryable` (NDJSON)"},
      {"raw fallback whose payload is no xz", std::string(kz9::MAGIC) + '\xff' + "payload", "",
       "its payload is not xz data"},
      {"bundle", std::string(kz9::MAGIC) + '\x0c' + packed, " is not a queryable (qcolumnar/qjson) file"},
      {"ssh codec", std::string(kz9::MAGIC) + '\x00' + packed, " is not a queryable (qcolumnar/qjson) file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = write("bad.kz9", c.bytes);
    if (!c.refused.empty()) {
      for (int seek = 0; seek < 2; ++seek) {
        try {
          if (seek) RangeReader r(p);
          else KZ9Reader r(p);
          ADD_FAILURE() << "read";
        } catch (const base::FramingDamage& e) {
          EXPECT_EQ(std::string(e.what()), c.refused);
        }
      }
      continue;
    }
    // The raw form's advice names the option that keeps the queryable
    // encoding where the raw one is smaller.
    const bool raw_form = c.bytes.size() > 4 && c.bytes[4] == '\xff';
    try {
      KZ9Reader r(p);
      ADD_FAILURE();
    } catch (const NotQueryable& e) {
      EXPECT_EQ(std::string(e.what()),
                "'" + p +
                    (raw_form ? "' is not a queryable KZ-9 file (it is stored in its raw form); re-compress with `kz9 "
                                "compress qcolumnar ... --keep-queryable` (CSV) or `kz9 compress qjson ... "
                                "--keep-queryable` (NDJSON)"
                              : "' is not a queryable KZ-9 file; re-compress with `kz9 compress qcolumnar ...` (CSV) "
                                "or `kz9 compress qjson ...` (NDJSON)"));
    }
    try {
      RangeReader r(p);
      ADD_FAILURE();
    } catch (const NotQueryable& e) {
      EXPECT_EQ(std::string(e.what()), "'" + p + "'" + c.seek_error);
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.kind()), c.seek_error) << e.what();
    }
  }
  EXPECT_THROW(KZ9Reader(dir->path() + "/missing.kz9"), base::FileNotFoundError);
  EXPECT_THROW(RangeReader(dir->path() + "/missing.kz9"), base::FileNotFoundError);
}

TEST_F(LocalReaders, ColumnReferences) {
  KZ9Reader mem(*csv);
  RangeReader seek(*csv);
  EXPECT_EQ(*mem.column_names(), (std::vector<std::string>{"id", "name", "price", "qty"}));
  EXPECT_EQ(*seek.column_names(), *mem.column_names());
  struct Case {
    ColumnRef ref;
    int64_t mem, seek;  // -99: KeyError, -98: ValueError
  };
  const std::vector<Case> cases = {
      {int64_t{5}, 5, 5},  {std::string("5"), 5, 5},  {std::string("-1"), -1, -1}, {std::string("007"), 7, 7},
      {std::string("qty"), 3, 3}, {std::string("name"), 1, 1}, {std::string("c2"), 2, 2}, {std::string("C0"), 0, 0},
      {std::string("c4"), -99, -99}, {std::string("c"), -99, -99}, {std::string("c-1"), -99, -99},
      {std::string(" 1"), -99, -99}, {std::string("--3"), -98, -98}, {std::string("99999999999999999999"), -98, -98},
  };
  auto outcome = [](auto&& f) -> int64_t {
    try {
      return f();
    } catch (const base::KeyError&) {
      return -99;
    } catch (const base::ValueError&) {
      return -98;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoted_ref(c.ref));
    EXPECT_EQ(outcome([&] { return mem.resolve(c.ref); }), c.mem);
    EXPECT_EQ(outcome([&] { return seek.resolve(c.ref); }), c.seek);
  }
  try {
    mem.resolve(std::string("nope"));
  } catch (const base::KeyError& e) {
    EXPECT_EQ(std::string(e.what()), "unknown column/field 'nope'; available: ['id', 'name', 'price', 'qty']");
  }
  EXPECT_EQ(seek.coltype(std::string("price")), kz9_query::T_DEC);
  EXPECT_THROW(seek.coltype(int64_t{4}), base::IndexError);

  KZ9Reader events(*ndjson);
  RangeReader events_seek(*ndjson);
  EXPECT_EQ(*events.fields(), (std::vector<std::string>{"ts", "user", "val", "tags"}));
  EXPECT_EQ(events_seek.resolve(std::string("val")), 2);
  EXPECT_FALSE(mem.fields());
  EXPECT_FALSE(seek.fields());

  // Column indices outside the table are refused by every query.
  EXPECT_THROW(mem.scan({{4, Predicate::range(1, 2)}}), base::IndexError);
  EXPECT_THROW(mem.scan({}, std::vector<int64_t>{-1}), base::IndexError);
  EXPECT_THROW(seek.scan({}, std::vector<ColumnRef>{int64_t{7}}), base::IndexError);
  EXPECT_THROW(seek.scan({{std::string("nope"), Predicate::eq("x")}}), base::KeyError);

  // A name two columns share: the archive names the repeat as DuckDB
  // does ("r", then "r_1"), and both readers answer every name, also
  // written in other case, from the one column it names.
  const std::string repeated = dir->path() + "/r.kz9";
  write_container("qcolumnar", "id,r,x,r\n1,2,3,4\n5,6,7,8\n", repeated);
  KZ9Reader mem_r(repeated);
  RangeReader seek_r(repeated);
  EXPECT_EQ(*mem_r.column_names(), (std::vector<std::string>{"id", "r", "x", "r_1"}));
  EXPECT_EQ(*seek_r.column_names(), *mem_r.column_names());
  for (const auto& [ref, col] : std::vector<std::pair<std::string, int64_t>>{{"r", 1}, {"R", 1}, {"r_1", 3}, {"R_1", 3}}) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(mem_r.resolve(ref), col);
    EXPECT_EQ(seek_r.resolve(ref), col);
  }
  EXPECT_EQ(seek_r.scan({{std::string("r_1"), Predicate::range(8, 8)}}, std::vector<ColumnRef>{std::string("r")}).rows,
            (std::vector<std::vector<std::string>>{{"6"}}));
  EXPECT_EQ(mem_r.resolve(std::string("x")), 2);
  EXPECT_EQ(seek_r.scan({{std::string("c3"), Predicate::range(8, 8)}}, std::vector<ColumnRef>{int64_t{1}}).rows,
            (std::vector<std::vector<std::string>>{{"6"}}));
}

TEST_F(LocalReaders, SchemaBoundsAndMonotonicity) {
  KZ9Reader mem(*csv);
  base::Stats s = mem.schema();
  EXPECT_EQ(base::repr(s), "{'kind': 'qcolumnar', 'rows': 1005, 'structured': 1000, 'columns': 4, 'coltypes': "
                           "['int', 'text', 'dec', 'int'], 'row_groups': 21, 'row_group': 50, "
                           "'compressed_block_bytes': " +
                               std::to_string(mem.streams().at("blocks").size()) + ", 'delimiter': ','}");
  EXPECT_EQ(mem.column_bounds(0), std::make_pair(int64_t{0}, int64_t{999}));
  EXPECT_EQ(mem.column_bounds(3), std::make_pair(int64_t{0}, int64_t{12}));
  EXPECT_FALSE(mem.column_bounds(2));  // decimal
  EXPECT_FALSE(mem.column_bounds(1));  // text
  EXPECT_THROW(mem.column_bounds(4), base::IndexError);
  EXPECT_TRUE(mem.is_monotonic(0));
  EXPECT_FALSE(mem.is_monotonic(3));
  kz9::QueryResult t = mem.time_range(0, 2000, nullptr);
  EXPECT_TRUE(t.rows.empty());
  EXPECT_TRUE(t.stats.at("monotonic").as_bool());

  KZ9Reader events(*ndjson);
  EXPECT_EQ(base::repr(events.schema().at("fields")), "['ts', 'user', 'val', 'tags']");
  EXPECT_FALSE(events.schema().contains("delimiter"));
}

// The typed type of a column is the one its non-empty cells make, read
// from its blocks across row groups (the header row is no cell of it); a
// column of empty cells only stays text, and the stored codes are left as
// the writer made them.
TEST_F(LocalReaders, TypedColumnTypesFollowTheNonEmptyCells) {
  using kz9_query::T_DEC, kz9_query::T_INT, kz9_query::T_TEXT;
  struct Case {
    const char* name;
    const char* domain;
    std::string text;
    std::vector<uint8_t> stored, typed;
  };
  std::string late_word = "n,v\n";  // numbers in every group but the last, which holds a word
  for (int i = 0; i < 9; ++i) late_word += std::to_string(i) + "," + (i == 8 ? "x" : i % 2 ? "" : "5") + "\n";
  const Case cases[] = {
      {"empty_and_quoted_empty_cells", "qcolumnar",
       "id,v,r,w,e\n1,,\"\",a,\n2,,,b,\n3,,2.5,,\n4,7,,c,\"\"\n5,,1,d,\n6,-3,\"\",,\n",
       {T_INT, T_TEXT, T_TEXT, T_TEXT, T_TEXT}, {T_INT, T_INT, T_DEC, T_TEXT, T_TEXT}},
      {"a_word_in_the_last_group", "qcolumnar", late_word, {T_INT, T_TEXT}, {T_INT, T_TEXT}},
      {"header_over_empty_cells", "qcolumnar", "n,v\n1,\n2,\n", {T_INT, T_TEXT}, {T_INT, T_TEXT}},
      // Quoting does not make a number text: a quoted cell is its text.
      {"quoted_numbers", "qcolumnar", "k,v,d,w\n\"a\",\"5\",\"1.5\",\"x\"\n\"b\",\"7\",2,\"5\"\n\"c\",\"\",,\"\"\n",
       {T_TEXT, T_TEXT, T_TEXT, T_TEXT}, {T_TEXT, T_INT, T_DEC, T_TEXT}},
      {"json_nulls", "qjson",
       "{\"a\":1,\"v\":null,\"s\":\"5\",\"z\":null}\n{\"a\":2,\"v\":2.5,\"s\":null,\"z\":null}\n"
       "{\"a\":3,\"v\":null,\"s\":\"x\",\"z\":null}\n",
       {T_INT, T_TEXT, T_TEXT, T_TEXT}, {T_INT, T_DEC, T_TEXT, T_TEXT}},
      // White space around an integer, or before a decimal, leaves a
      // number; after a decimal it is text, and an integer with white space
      // after it is a number only before the first decimal (row groups of
      // two: the order runs across them).
      {"white_space_around_numbers", "qcolumnar",
       "k,v,w,d,e,f\na, 5,5 ,\" 1.5\",1.5,5 \nb,7,\"\t7\",2.5,1,7\nc,8 , 9,-3,7 ,7.5\n",
       {T_TEXT, T_TEXT, T_TEXT, T_TEXT, T_TEXT, T_TEXT}, {T_TEXT, T_INT, T_INT, T_DEC, T_TEXT, T_DEC}},
      // "-0" is the integer 0; a decimal column of whole numbers is read
      // for them, one whose zone maps hold a fraction is not.
      {"minus_zero", "qcolumnar", "k,v,d,f,p\na,-0,-0.0,0.5,+1\nb,5,1e3,-0,2\nc,-05,2,3,3\n",
       {T_TEXT, T_DEC, T_DEC, T_DEC, T_DEC}, {T_TEXT, T_INT, T_DEC, T_DEC, T_TEXT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir->path() + "/typed.kz9";
    write_container(c.domain, c.text, p, /*row_group=*/2);
    KZ9Reader mem(p);
    RangeReader seek(p);
    ASSERT_EQ(mem.meta().coltypes, c.stored);
    for (size_t i = 0; i < c.typed.size(); ++i) {
      EXPECT_EQ(mem.typed_coltype(static_cast<int64_t>(i)), c.typed[i]) << "column " << i;
      EXPECT_EQ(seek.typed_coltype(static_cast<int64_t>(i)), c.typed[i]) << "column " << i;
    }
    EXPECT_THROW(mem.typed_coltype(static_cast<int64_t>(c.typed.size())), base::IndexError);
    EXPECT_THROW(mem.typed_coltype(-1), base::IndexError);
  }
  // A damaged block of the column is the archive's damage.
  const std::string p = dir->path() + "/typed_damaged.kz9";
  write_container("qcolumnar", "n,v\n1,\n2,3\n", p);
  RangeReader seek(p);
  std::string bytes = base::read_file(p);
  bytes[*seek.blocks_off() + seek.entries()[1].off + seek.entries()[1].clen - 1] ^= 0x55;
  base::write_file(p, bytes);
  KZ9Reader damaged(p);
  EXPECT_EQ(damaged.typed_coltype(0), T_INT);  // a stored number type reads no block
  EXPECT_THROW(damaged.typed_coltype(1), kz9::KZ9Error);
  // A decimal column is read only when its zone maps allow whole numbers.
  for (const auto& [text, reads] : {std::pair<std::string, bool>{"v\n0.5\n-0\n", false}, {"v\n-0\n1\n", true}}) {
    SCOPED_TRACE(text);
    write_container("qcolumnar", text, p);
    RangeReader at(p);
    std::string dec = base::read_file(p);
    dec[*at.blocks_off() + at.entries()[0].off + at.entries()[0].clen - 1] ^= 0x55;
    base::write_file(p, dec);
    if (reads) {
      EXPECT_THROW(KZ9Reader(p).typed_coltype(0), kz9::KZ9Error);
    } else {
      EXPECT_EQ(KZ9Reader(p).typed_coltype(0), T_DEC);
    }
  }
}

// The schema report's type of a column is the one every typed reader gives
// the whole table: a number column holding a value that would not arrive as
// written as that number (a zip code's leading zero, a "+", an integer past
// 64 bits, a decimal a double would change, a value on a line kept
// verbatim) is text, from the memory and the seek reader alike; the stored
// codes stay.
TEST_F(LocalReaders, TableTypesAreTheTypedReadersTypes) {
  using kz9_query::T_DEC, kz9_query::T_INT, kz9_query::T_TEXT;
  struct Case {
    const char* name;
    const char* domain;
    std::string text;
    std::vector<uint8_t> typed;
  };
  const Case cases[] = {
      {"zip_codes_and_signs", "qcolumnar", "zip,s,n\n00501,+5,1\n10001,7,2\n02134,8,3\n", {T_TEXT, T_TEXT, T_INT}},
      {"past_64_bits", "qcolumnar", "id,big,d\n1,18446744073709551617,0.5\n2,3,9007199254740993\n",
       {T_INT, T_TEXT, T_TEXT}},
      {"quoted_numbers_and_a_quoted_zip", "qcolumnar", "v,z\n\"5\",\"00501\"\n\"\",\"7\"\n\"7\",\"8\"\n",
       {T_INT, T_TEXT}},
      {"a_verbatim_value", "qcolumnar", "id,v\n1,2\n2,3\n3,n/a,x\n4\n", {T_INT, T_TEXT}},
      {"verbatim_empty_cells_stay_numbers", "qcolumnar", "id,v\n1,2\n2,,x\n\n4\n", {T_INT, T_INT}},
      {"one_column_with_blank_rows", "qcolumnar", "v\n1\n\n\"\"\n3\n\n", {T_INT}},
      {"one_column_of_blank_lines", "qcolumnar", "\n\n", {T_TEXT}},
      // A table's value is read as DuckDB reads it, on a line kept
      // verbatim too: white space around it and "-0" leave a number, an
      // underscore does not.
      {"white_space_and_minus_zero", "qcolumnar", "k,v,z\na, 5,-0\nb,7 ,5\nc,\" 8\",-3\n", {T_TEXT, T_INT, T_INT}},
      {"verbatim_spaced_and_underscored", "qcolumnar", "id,v,u\n1,2,3\n2,3,4\n3, 4 ,1_000,x\n",
       {T_INT, T_INT, T_TEXT}},
      {"json_string_of_digits", "qjson", "{\"a\":1,\"p\":80}\n{\"a\":2,\"p\":\"443\"}\n{\"p\":1,\"a\":3}\n",
       {T_INT, T_TEXT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir->path() + "/table_types.kz9";
    write_container(c.domain, c.text, p, /*row_group=*/2);
    KZ9Reader mem(p);
    RangeReader seek(p);
    ASSERT_EQ(mem.meta().ncols, c.typed.size());
    for (size_t i = 0; i < c.typed.size(); ++i) {
      EXPECT_EQ(mem.typed_table_coltype(static_cast<int64_t>(i)), c.typed[i]) << "column " << i;
      EXPECT_EQ(seek.typed_table_coltype(static_cast<int64_t>(i)), c.typed[i]) << "column " << i;
    }
    std::string words;
    for (uint8_t t : c.typed)
      words += std::string(words.empty() ? "" : ", ") + (t == T_INT ? "'int'" : t == T_DEC ? "'dec'" : "'text'");
    EXPECT_EQ(base::repr(mem.schema(/*typed=*/true).at("coltypes")), "[" + words + "]");
    EXPECT_THROW(mem.typed_table_coltype(static_cast<int64_t>(c.typed.size())), base::IndexError);
  }
}

TEST_F(LocalReaders, DamagedTrailerStillOpens) {
  std::string bytes = base::read_file(*csv);
  bytes[bytes.size() - 10] ^= 0x55;  // inside the digest
  std::string p = write("trailer.kz9", bytes);
  KZ9Reader mem(p);
  RangeReader seek(p);
  EXPECT_EQ(mem.scan({{0, Predicate::range(3, 4)}}).rows.size(), 2u);
  EXPECT_EQ(seek.scan({{int64_t{0}, Predicate::range(3, 4)}}).rows.size(), 2u);
}

// A file cut inside its blocks body opens; only the lost blocks fail, and
// the byte counts never go negative.
TEST_F(LocalReaders, BlocksBodyCutShort) {
  KZ9Reader whole(*csv);
  RangeReader full(*csv);
  const uint64_t ncols = whole.meta().ncols;
  const uint64_t last = whole.meta().nrg - 1;
  uint64_t cut = *full.blocks_off() + whole.entries()[last * ncols].off + 2;
  std::string p = write("cut.kz9", base::read_file(*csv).substr(0, cut));

  // A file cut inside its blocks is refused by both readers alike, even
  // where the blocks a query needs are all there: the file is cut, and a
  // reader that answered from it would answer what the other refuses.
  for (int seek = 0; seek < 2; ++seek) {
    try {
      if (seek) RangeReader r(p);
      else KZ9Reader r(p);
      ADD_FAILURE() << "read a cut file";
    } catch (const base::CutShort& e) {
      EXPECT_EQ(std::string(e.what()), "it ends inside its streams");
    }
  }
  // The catalog, which reads many files, says which one.
  try {
    KZ9Catalog(std::vector<std::string>{p, *csv});
    ADD_FAILURE() << "cataloged a cut file";
  } catch (const base::NamedDamage& e) {
    EXPECT_EQ(std::string(e.what()), "'" + p + "' is cut short: it ends inside its streams");
  }

  // A declared blocks region ends where it ends: one byte more is refused.
  const uint64_t len = full.blocks_len();
  EXPECT_EQ(full._read_block(len - 1, 1).size(), 1u);
  EXPECT_THROW(full._read_block(len - 1, 2), base::ValueError);
  EXPECT_THROW(full._read_block(UINT64_MAX, 2), base::ValueError);
  try {
    full._read_block(100, len);
  } catch (const base::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "block range [100," + std::to_string(100 + len) +
                                         ") outside blocks region (len " + std::to_string(len) + ")");
  }
}

TEST_F(LocalReaders, ConcurrentScansOfOneReader) {
  KZ9Reader mem(*csv);
  RangeReader seek(*csv);
  const std::vector<RefPredicates> queries = {
      {{int64_t{0}, Predicate::range(100, 400)}},
      {{std::string("qty"), Predicate::eq("3")}},
      {{int64_t{2}, Predicate::range("1", "2")}, {int64_t{0}, Predicate::range(nullptr, 700)}},
  };
  std::vector<kz9::QueryResult> serial;
  for (const auto& q : queries) serial.push_back(seek.scan(q));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        size_t k = static_cast<size_t>(t + round) % queries.size();
        kz9::QueryResult r = seek.scan(queries[k]);
        if (r.rows != serial[k].rows || base::repr(r.stats) != base::repr(serial[k].stats)) ++mismatches;
        kz9::QueryResult m = mem.scan({{0, Predicate::range(100, 400)}});
        if (m.rows != serial[0].rows) ++mismatches;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(LocalReaders, CatalogListsAndSkipsFiles) {
  base::TempDir d("kz9cat");
  auto copy = [&](const std::string& from, const std::string& name) {
    std::filesystem::copy_file(from, d.path() + "/" + name);
  };
  // The second file keeps every line in its row groups: only such a file
  // is skipped for its bounds.
  std::string second = d.path() + "/b.kz9";
  write_container("qcolumnar", make_csv(1000, 1000, false), second);
  copy(*csv, "a.kz9");
  copy(*csv, ".hidden.kz9");
  copy(*csv, "a.kz9.bak");
  base::write_file(d.path() + "/raw.kz9", std::string(kz9::MAGIC) + '\xff' + "\x02x");  // stored: sound
  base::write_file(d.path() + "/text.kz9", "hello");

  KZ9Catalog cat(d.path());
  ASSERT_EQ(cat.entries().size(), 2u);
  EXPECT_EQ(cat.entries()[0].path, d.path() + "/a.kz9");
  EXPECT_EQ(cat.entries()[1].path, second);
  EXPECT_EQ(base::repr(cat.schema()), "{'files': 2, 'kind': 'qcolumnar', 'columns': 4, 'names': ['id', 'name', "
                                      "'price', 'qty'], 'total_rows': 2006}");
  const CatalogEntry& e = cat.entries()[1];
  EXPECT_EQ(e.bounds.size(), 3u);  // id, price, qty
  EXPECT_EQ(std::get<int64_t>(e.bounds.at(0).first), 1000);
  EXPECT_EQ(std::get<int64_t>(e.bounds.at(0).second), 1999);
  EXPECT_EQ(std::get<double>(e.bounds.at(2).second), 4.0);

  const uint64_t total = e.size + cat.entries()[0].size;
  struct Case {
    std::string name;
    RefPredicates where;
    int skipped;
    size_t matched;
  };
  const std::vector<Case> cases = {
      {"second file only", {{std::string("id"), Predicate::range(1500, 1509)}}, 0, 10},
      {"first file only", {{std::string("id"), Predicate::range(500, 509)}}, 1, 10},
      {"bound touching the maximum", {{int64_t{0}, Predicate::range(999, 1000)}}, 0, 2},
      {"text bounds, one quoted", {{std::string("0"), Predicate::range("5", "\"9\"")}}, 1, 5},
      {"equality on a number", {{int64_t{0}, Predicate::eq("42")}}, 1, 1},
      {"equality on a text", {{std::string("name"), Predicate::eq("zed")}}, 0, 0},
      {"a column the files lack", {{std::string("missing"), Predicate::eq("1")}}, 2, 0},
      {"decimal bounds", {{std::string("price"), Predicate::range(4.5, 9)}}, 1, 0},
      // A numeric range on a text column: no name spells a number.
      {"predicate on a text column", {{int64_t{1}, Predicate::range(1, 2)}}, 0, 0},
      {"text range on a text column", {{int64_t{1}, Predicate::range("b", "c")}}, 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogScan s = cat.scan(c.where, std::vector<ColumnRef>{int64_t{0}});
    EXPECT_EQ(stat(s.stats, "files_total"), 2);
    EXPECT_EQ(stat(s.stats, "files_skipped"), c.skipped);
    EXPECT_EQ(stat(s.stats, "files_scanned"), 2 - c.skipped);
    EXPECT_EQ(stat(s.stats, "total_size"), static_cast<int64_t>(total));
    EXPECT_EQ(s.rows.size(), c.matched);
    EXPECT_EQ(stat(s.stats, "matched"), static_cast<int64_t>(c.matched));
    if (c.skipped == 2) {
      EXPECT_EQ(stat(s.stats, "file_bytes_read"), 0);
    }
  }
  // A numeric reference outside the table skips nothing; the scan fails.
  EXPECT_THROW(cat.scan({{std::string("9"), Predicate::range(1, 2)}}), base::IndexError);

  EXPECT_EQ(KZ9Catalog(d.path() + "/[ab].kz9").entries().size(), 2u);
  EXPECT_TRUE(KZ9Catalog(d.path() + "/none*.kz9").entries().empty());
  KZ9Catalog listed(std::vector<std::string>{second, second, d.path() + "/raw.kz9", *ndjson});
  ASSERT_EQ(listed.entries().size(), 3u);
  EXPECT_EQ(listed.entries()[2].kind, "qjson");
  KZ9Catalog empty(d.path() + "/nothing");
  EXPECT_TRUE(empty.schema().empty());
  EXPECT_EQ(base::repr(empty.scan().stats), "{'files_total': 0, 'files_scanned': 0, 'files_skipped': 0, "
                                            "'file_bytes_read': 0, 'total_size': 0, 'matched': 0}");
  EXPECT_THROW(KZ9Catalog(std::vector<std::string>{d.path() + "/missing.kz9"}), base::FileNotFoundError);

  EXPECT_EQ(_num(base::Json("150")), 150.0);
  EXPECT_EQ(_num(base::Json("\"150\"")), 150.0);
  EXPECT_EQ(_num(base::Json(" -1.5e2 ")), -150.0);
  EXPECT_FALSE(_num(base::Json("abc")));
  EXPECT_FALSE(_num(base::Json(nullptr)));
  EXPECT_FALSE(_num(base::Json("0x10")));
}

// A file is skipped only when its bounds exclude the exact values asked
// for: an integer past 2^53 is not rounded to a double first, and a
// decimal file's nearest-double bounds stand for the values around them.
TEST_F(LocalReaders, CatalogSkipsFilesByExactValues) {
  base::TempDir d("kz9catnum");
  write_container("qcolumnar", "n,p\n9007199254740993,0.5\n9007199254740995,9007199254741009\n", d.path() + "/a.kz9");
  write_container("qcolumnar", "n,p\n1,0.5\n2,0.75\n", d.path() + "/b.kz9");
  KZ9Catalog cat(d.path());
  struct Case {
    const char* name;
    RefPredicates where;
    int skipped;
    size_t matched;
  };
  const std::vector<Case> cases = {
      {"an integer past 2^53", {{std::string("n"), Predicate::range("9007199254740993", "9007199254740993")}}, 1, 1},
      {"a number equality past 2^53", {{std::string("n"), Predicate::eq(base::Json(9007199254740995LL))}}, 1, 1},
      {"a decimal past a double's digits", {{std::string("p"), Predicate::range("9007199254741009", "1e20")}}, 1, 1},
      {"a fraction between integers", {{std::string("n"), Predicate::range(1.5, 1.75)}}, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CatalogScan s = cat.scan(c.where);
    EXPECT_EQ(stat(s.stats, "files_skipped"), c.skipped);
    EXPECT_EQ(s.rows.size(), c.matched);
  }
}

TEST_F(LocalReaders, SchemaProgram) {
  auto run = [&](const std::string& args) {
    std::string out = dir->path() + "/out.txt";
    std::string cmd = "'" + std::string(KZ9_BIN_DIR) + "/kz9reader' " + args + " >'" + out + "' 2>/dev/null";
    int rc = std::system(cmd.c_str());
    return std::make_pair(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, base::read_file(out));
  };
  auto [status, out] = run("'" + *ndjson + "'");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "schema: " + base::repr(KZ9Reader(*ndjson).schema()) + "\n");
  // The column types it reports are the typed readers': a column of
  // numbers with an empty cell is a number column.
  const std::string gaps = dir->path() + "/gaps.kz9";
  write_container("qcolumnar", "id,v\n1,10\n2,\n3,9\n", gaps);
  std::tie(status, out) = run("'" + gaps + "'");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "schema: " + base::repr(KZ9Reader(gaps).schema(/*typed=*/true)) + "\n");
  EXPECT_NE(out.find("'coltypes': ['int', 'int']"), std::string::npos) << out;
  EXPECT_EQ(base::repr(KZ9Reader(gaps).schema().at("coltypes")), "['int', 'text']");  // as stored
  // A command line without a path, or with an option, is a usage error.
  EXPECT_EQ(run("").first, 2);
  EXPECT_EQ(run("--bogus").first, 2);
  // A file that is no archive: the verdict of every command, status 2.
  EXPECT_EQ(run("'" + write("plain.txt", "hello") + "'").first, 2);
}

// A meta record whose groups' rows are not those their blocks hold, its
// group count still that of its rows in groups of its size: every local
// reader refuses it as damage naming the first block that does not hold
// its group's rows, in a scan of every row, a capped one, a count and the
// catalog's scan (a table's), never answering from the record's figures;
// the typed column walk where it reads that group.
TEST_F(LocalReaders, AMetaThatMisstatesItsGroupsRowsIsDamageAtEveryLocalReader) {
  base::TempDir d("kz9rows");
  struct Case {
    std::string name, from;
    std::function<void(kz9::MetaRecord&)> edit;
    std::string words;
    bool first_group;  // the group misstated is the first, which the typed walk reads
  };
  const std::vector<Case> cases = {
      {"a table's data rows raised", *csv, [](kz9::MetaRecord& m) { m.n_struct += 49; },
       "corrupt block (row group 20, column C): row group holds the wrong number of rows (1 cell; the meta says 50)",
       false},
      {"an NDJSON file's groups made larger", *ndjson, [](kz9::MetaRecord& m) { m.rg = 51; },
       "corrupt block (row group 0, column C): row group holds the wrong number of rows (50 cells; the meta says 51)",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = d.path() + "/x.kz9";
    write_with_meta_head(c.from, path, kz9::B_ZSTD, c.edit);
    std::vector<std::pair<std::string, std::function<void()>>> readers = {
        {"in memory", [&] { KZ9Reader(path).scan(); }},
        {"in memory, one row kept", [&] { KZ9Reader(path).scan({}, std::nullopt, 1); }},
        {"positioned reads", [&] { RangeReader(path).scan(); }},
        {"positioned reads, a count", [&] { RangeReader(path).scan({}, std::vector<ColumnRef>{}); }},
        {"positioned reads, one row kept", [&] { RangeReader(path).scan({}, std::nullopt, 1); }},
        {"the catalog", [&] { KZ9Catalog(std::vector<std::string>{path}).scan(); }},
    };
    if (c.first_group)
      readers.emplace_back("the typed column walk", [&] {
        const RangeReader r(path);
        for (int64_t col = 0; col < static_cast<int64_t>(r.meta().ncols); ++col) r.typed_coltype(col);
      });
    for (const auto& [reader, run] : readers) {
      try {
        run();
        ADD_FAILURE() << reader << ": answered";
      } catch (const base::KZ9Error& e) {
        std::string got = e.what();
        // The catalog names the file it met the damage in.
        const std::string named = "'" + path + "' is damaged: ";
        if (reader == "the catalog") {
          EXPECT_EQ(got.substr(0, named.size()), named);
          if (got.compare(0, named.size(), named) == 0) got.erase(0, named.size());
        }
        const size_t at = got.find(", column ");
        ASSERT_NE(at, std::string::npos) << reader << ": " << got;
        EXPECT_EQ(got.substr(0, at + 9) + "C" + got.substr(got.find(')')), c.words) << reader;
      }
    }
  }
}

// Every damaged or cut head fails with one of the system's errors: no
// crash, no foreign exception, no allocation from a damaged length.
TEST_F(LocalReaders, DamagedHeadsFailCleanly) {
  const std::string bytes = base::read_file(*csv);
  const uint64_t head = *RangeReader(*csv).blocks_off();
  int refused = 0;
  for (uint64_t pos = 4; pos < head; ++pos) {
    for (int variant = 0; variant < 3; ++variant) {
      std::string b = variant == 2 ? bytes.substr(0, pos) : bytes;
      if (variant == 0) b[pos] = static_cast<char>(b[pos] ^ 0xff);
      if (variant == 1) b[pos] = '\x7f';
      std::string p = write("damaged.kz9", b);
      for (int reader = 0; reader < 2; ++reader) {
        try {
          if (reader == 0) {
            RangeReader r(p);
            r.scan({{int64_t{0}, Predicate::range(10, 20)}});
          } else {
            KZ9Reader r(p);
            r.scan({{0, Predicate::range(10, 20)}});
          }
        } catch (const base::Error&) {
          ++refused;
        } catch (const std::exception& e) {
          ADD_FAILURE() << "position " << pos << " variant " << variant << ": " << e.what();
        }
      }
    }
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace kz9_readers
