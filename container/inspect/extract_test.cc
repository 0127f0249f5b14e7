// Row extraction: the CSV record rule, and rows with non-ASCII bytes, commas,
// quotes and CR scanned back from the new archive cell for cell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "container/constants.h"
#include "container/decompress.h"
#include "container/inspect/extract.h"
#include "container/registry.h"
#include "container/test_support.h"
#include "core/files.h"
#include "core/text.h"
#include "readers/kz9_reader.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

TEST(CsvRecord, FieldsJoinedByCommasAndEndedByCrLf) {
  const std::pair<std::vector<std::string>, std::string> records[] = {
      {{}, "\r\n"}, {{""}, "\"\"\r\n"}, {{"a", ""}, "a,\r\n"}, {{"", ""}, ",\r\n"}, {{"x,y", "z"}, "\"x,y\",z\r\n"}};
  for (const auto& [cells, want] : records) {
    base::Bytes out;
    kz9::append_csv_record(out, cells);
    EXPECT_EQ(out, want);
  }
}

class Extract : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    out = dir.path() + "/o.kz9";
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // Extracts, checks that no temporary file stayed, and scans everything back.
  Rows round_trip(const std::vector<std::string>& header, const Rows& rows) {
    kz9_test::captured_stdout([&] { kz9::_extract_rows(out, header, rows); });
    EXPECT_TRUE(kz9_test::shell("ls -A '" + tmp.path() + "'").out.empty());
    kz9_readers::KZ9Reader reader(out);
    EXPECT_EQ(reader.column_names().value_or(std::vector<std::string>{}).size(), header.size());
    return reader.scan().rows;
  }

  base::TempDir dir, tmp;
  std::string out;
};

TEST_F(Extract, RowsScanBackCellForCell) {
  const Rows rows = {
      {"plain", "caf\xc3\xa9", "1"},
      {"latin1 \xe9\xff\x80 bytes", "a,b,c", "2"},
      {"say \"hi\"", "\"already, quoted\"", "3"},
      {"cr\rinside", "", "4"},
      {"", "trailing cr\r", "5"},
  };
  const Rows back = round_trip({"name", "note", "n"}, rows);
  ASSERT_EQ(back.size(), rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    ASSERT_EQ(back[r].size(), rows[r].size()) << r;
    for (size_t c = 0; c < rows[r].size(); ++c) {
      const std::string& src = rows[r][c];
      base::Bytes field;
      base::append_csv_field(field, src);
      // A cell that had to be quoted scans back in its quoted form.
      if (field == src)
        EXPECT_EQ(back[r][c], src) << r << "," << c;
      else
        EXPECT_EQ(base::csv_unquote(back[r][c]), src) << r << "," << c;
    }
  }
}

TEST_F(Extract, NoRowsAndSingleEmptyCellsMakeVerifiedArchives) {
  // The archive holds exactly the CSV records, and the header record is
  // its header (no guess): over no row, and over one column of words.
  struct Case {
    std::vector<std::string> header;
    Rows rows;
    const char* csv;
  };
  const Case cases[] = {
      {{"name", "n"}, {}, "name,n\r\n"},
      {{}, {}, "\r\n"},
      {{"name"}, {{""}, {"x"}, {""}}, "name\r\n\"\"\r\nx\r\n\"\"\r\n"},
      {{"name"}, {{"ann"}, {"bob"}}, "name\r\nann\r\nbob\r\n"},
      {{"2024"}, {{"1"}}, "2024\r\n1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv);
    kz9_test::captured_stdout([&] { kz9::_extract_rows(out, c.header, c.rows); });
    EXPECT_EQ(kz9::decompress_bytes(base::read_file(out)), c.csv);
    EXPECT_EQ(kz9::kz9_codec_id(out), kz9::CODEC_ID.at("qcolumnar"));
    EXPECT_TRUE(kz9_test::shell("ls -A '" + tmp.path() + "'").out.empty());
    if (c.header.empty()) continue;
    kz9_readers::KZ9Reader reader(out);
    EXPECT_EQ(reader.column_names(), c.header);
    EXPECT_EQ(reader.scan().rows.size(), c.rows.size());
  }
}

// A bundle, a file stored in its raw form (the raw alternative won: the
// advice names --keep-queryable, never "documents or other files"), and
// anything else.
TEST(FriendlyNotQueryable, BundleRawFormOrNotTabular) {
  base::TempDir dir;
  base::write_file(dir.path() + "/b.kz9", base::Bytes(kz9::MAGIC) + '\x0c' + "rest");
  base::write_file(dir.path() + "/raw.kz9", base::Bytes(kz9::MAGIC) + '\xff' + "rest");
  base::write_file(dir.path() + "/log.kz9", base::Bytes(kz9::MAGIC) + '\x01' + "rest");
  base::write_file(dir.path() + "/plain.csv", "a,b\n1,2\n");
  base::write_file(dir.path() + "/empty", "");
  const std::string bundle_tail = " is a bundle of files. To search the PDFs/Word docs inside it";
  const std::string other_tail = " can't be searched - it isn't tabular data. Query works on CSV/JSON-style data";
  EXPECT_EQ(kz9::_friendly_not_queryable(dir.path() + "/b.kz9").rfind("b.kz9" + bundle_tail, 0), 0u);
  EXPECT_EQ(kz9::_friendly_not_queryable(dir.path() + "/raw.kz9"),
            "raw.kz9 can't be searched - it was stored in its raw form, which came out smaller than a structured "
            "encoding. Query works on CSV/JSON-style data stored as a queryable (qcolumnar/qjson) archive: for such "
            "data, use 'decompress' to restore the original, then compress it again with --keep-queryable; for a "
            "brightfold-database page, add --backend zstd --block-backend zstd and run 'kz9 page' on the new archive.");
  for (const char* name : {"log.kz9", "plain.csv", "empty", "missing"})
    EXPECT_EQ(kz9::_friendly_not_queryable(dir.path() + "/" + name).rfind(name + other_tail, 0), 0u) << name;
}

}  // namespace
