#include "codecs/qcsv/queryable_columnar.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/entropy.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/varint.h"
#include "query/block_codec.h"
#include "query/decode_out.h"
#include "query/delimited_records.h"
#include "query/predicate_cases.h"

namespace qcsv_codec {
namespace {

using base::Bytes;
using base::BytesView;
using namespace kz9_query;  // the block helpers and type codes the codec is built on

class QueryableColumnarTest : public ::testing::Test {
 protected:
  std::string write(const Bytes& data) {
    std::string path = dir_.path() + "/in" + std::to_string(n_++) + ".csv";
    base::write_file(path, data);
    return path;
  }
  base::TempDir dir_;
  int n_ = 0;
};

struct RoundTrip {
  const char* name;
  Bytes data;
  std::string delim = ",";
  bool quote_aware = false;
  uint64_t rg = 3;
};

TEST(CellModel, SplitsFieldsQuotesIncluded) {
  struct Case {
    const char* line;
    const char* delim;
    std::vector<std::string> cells;
  };
  const Case cases[] = {
      {"", ",", {""}},
      {"a,,b,", ",", {"a", "", "b", ""}},
      {"\"a,b\",c", ",", {"\"a,b\"", "c"}},
      {"\"say \"\"hi\"\"\",1", ",", {"\"say \"\"hi\"\"\"", "1"}},
      {"\"\",\"\"", ",", {"\"\"", "\"\""}},
      {"\"a\"b,c", ",", {"\"a\"b", "c"}},        // closing quote not followed by the delimiter
      {"\"open,x", ",", {"\"open", "x"}},          // no closing quote
      {"x\"y\",z", ",", {"x\"y\"", "z"}},        // a quote inside an unquoted field
      {"\"a::b\"::c", "::", {"\"a::b\"", "c"}},
      {"a\"b\"c", "\"", {"a", "b", "c"}},         // the quote as delimiter: no quoting
  };
  std::vector<BytesView> out;
  for (const auto& c : cases) {
    split_fields(c.line, c.delim, std::string(c.delim).find('"') == std::string::npos, out);
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()), c.cells) << c.line;
  }
}

TEST_F(QueryableColumnarTest, DecodeIntoHandsOnBoundedPiecesCutAtLineEnds) {
  // About 2.5 MB: rows in several row groups, verbatim lines between them,
  // and one line longer than a piece.
  Bytes data = "id,name,score\n";
  for (int i = 0; data.size() < (5u << 19); ++i) {
    data += std::to_string(i) + ",user" + std::to_string(i * 7919 % 5000) + "," + std::to_string(i % 977) + ".5\n";
    if (i % 1000 == 0) data += "# note " + std::to_string(i) + "\n";
    if (i == 20000) data += Bytes(DecodeOut::kPieceBytes + 10, 'x') + "\n";
  }
  QueryableColumnar codec(",", 4096);
  kz9::EncodeResult enc = codec.encode(write(data));
  std::vector<Bytes> pieces;
  QueryableColumnar().decode_into(enc.streams, [&pieces](BytesView p) { pieces.emplace_back(p); });
  ASSERT_GE(pieces.size(), 3u);
  Bytes joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    joined += pieces[i];
    if (i + 1 < pieces.size()) {
      EXPECT_GE(pieces[i].size(), DecodeOut::kPieceBytes);
      EXPECT_EQ(pieces[i + 1].front(), '\n') << "piece " << i << " does not end at a line end";
    }
  }
  EXPECT_EQ(joined, data);
}

// The generous reservation is only a wish: where the system refuses it
// (here: more than any address space) the output is still written, and
// bytes already written stay.
TEST(QueryableDecodeOut, RefusedReservationStillWritesTheOutput) {
  const uint64_t saved = base::backend_decode_ceiling();
  base::set_backend_decode_ceiling(UINT64_MAX);
  DecodeOut out;
  out += "a,b";
  EXPECT_NO_THROW(out.reserve(uint64_t{1} << 60));
  out += '\n';
  out.append("1,2");
  EXPECT_EQ(out.size(), 7u);
  EXPECT_EQ(out.finish(), "a,b\n1,2");
  base::set_backend_decode_ceiling(saved);
}

TEST_F(QueryableColumnarTest, AwkwardTablesRoundTripAndBothWritersAgree) {
  Bytes latin1 = "id,v\n1,\xe9\xff\n2,\x80\n";
  const RoundTrip cases[] = {
      {"empty_file", ""},
      {"only_newline", "\n"},
      {"blank_lines", "\n\n\n"},
      {"header_only", "a,b,c\n"},
      {"header_only_no_newline", "a,b,c"},
      {"one_column", "x\n1\n2\n3\n4\n5\n"},
      {"one_column_empty_cells", "x\n\n1\n\n"},
      {"no_trailing_newline", "a,b\n1,2\n3,4"},
      {"quotes_and_embedded_delimiters", "name,n\n\"a,b\",1\n\"say \"\"hi\"\"\",2\n\"\",3\n\"x\"y,4\n"},
      {"unterminated_quote", "a,b\n\"open,1\n2,3\n"},
      {"ragged_rows", "a,b,c\n1,2,3\n4,5\n6,7,8,9\n10,11,12\n,,\n"},
      {"empty_cells", "a,b\n,\n1,\n,2\n"},
      {"crlf", "a,b\r\n1,2\r\n3,4\r\n"},
      {"mixed_crlf", "a,b\r\n1,2\n3,4\r\n5,6\n7,8\n\r\n"},
      {"lone_cr_cells", "a,b\n1,\r\n\r,2\n"},
      {"tab_delimiter", "a\tb\n1\t2.5\n3\t4\n", "\t"},
      {"multibyte_delimiter", "a::b\n1::2\n3::x\n", "::"},
      {"quote_delimiter", "a\"b\n1\"2\n", "\""},
      {"cr_delimiter", "a\rb\n1\r2\r\n", "\r"},
      {"latin1_bytes", latin1},
      {"quote_aware_multiline", "id,text\n1,\"line one\nline two\"\n2,plain\n3,\"a\n\nb\"\n4,x\n", ",", true},
      {"quote_aware_unclosed_at_end", "id,text\n1,\"never closed\n2,x\n", ",", true},
      {"row_group_of_one", "a,b\n1,2\n3,4\n", ",", false, 1},
      {"int64_extremes", "v\n9223372036854775807\n-9223372036854775808\n", ",", false, 1},
      {"cr_only", "a,b\r1,2\r3,4\r"},
      {"cr_only_no_final_end", "a,b\r1,2\r3,4"},
      {"cr_lf_crlf_mixed", "a,b\r1,2\n3,4\r\n5,6\r\r\n7,8\r\r"},
      {"cr_only_quoted_line_breaks", "id,t\r1,\"x\ry\"\r2,\"p\r\nq\"\r3,z\r", ",", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = write(c.data);
    QueryableColumnar codec(c.delim, c.rg, /*bloom=*/true, c.quote_aware);
    auto enc = codec.encode(path);
    ASSERT_TRUE(enc.raw);
    EXPECT_EQ(*enc.raw, c.data);
    QueryableColumnar fresh;  // decoding needs no constructor option
    EXPECT_EQ(fresh.decode(enc.streams), c.data);
    Bytes pieces;
    fresh.decode_into(enc.streams, [&pieces](BytesView p) { pieces.append(p); });
    EXPECT_EQ(pieces, c.data);
    auto st = codec.encode_streaming(path, std::nullopt);
    EXPECT_EQ(st.streams, enc.streams);
    EXPECT_FALSE(st.raw);
    EXPECT_EQ(enc.streams.entries().back().first, "blocks");
    EXPECT_EQ(codec.stored_streams, std::vector<std::string>{"blocks"});
  }
}

TEST_F(QueryableColumnarTest, LargerTableAgreesAcrossWritersWorkersAndBackends) {
  Bytes data = "id,price,name,day\n";
  for (int i = 0; i < 5000; ++i)
    data += std::to_string(i * 3 - 700) + "," + std::to_string(i % 97) + "." + std::to_string(i % 10) + ",name" +
            std::to_string(i % 13) + ",2024-01-" + std::to_string(10 + i % 20) + "\n";
  std::string path = write(data);
  for (const char* backend : {"auto", "zstd"}) {
    QueryableColumnar codec(",", 512);
    codec.block_backend = backend;
    setenv("KZ9_ENCODE_WORKERS", "1", 1);
    auto one = codec.encode(path);
    unsetenv("KZ9_ENCODE_WORKERS");
    auto many = codec.encode(path);
    EXPECT_EQ(one.streams, many.streams);
    EXPECT_EQ(codec.encode_streaming(path, std::nullopt).streams, many.streams);
    EXPECT_EQ(QueryableColumnar().decode(many.streams), data);
    auto m = codec._parse_meta(many.streams.at("meta"));
    EXPECT_TRUE(m.header);
    EXPECT_EQ(m.coltypes, (std::vector<uint8_t>{T_INT, T_DEC, T_TEXT, T_TEXT}));
    EXPECT_EQ(m.n_struct, 5000u);
    EXPECT_EQ(m.nrg, 10u);  // 5001 stored rows in groups of 512
    if (std::string(backend) == "zstd") {
      for (const auto& e : codec._parse_index(many.streams.at("index"), m))
        EXPECT_EQ(static_cast<uint8_t>(many.streams.at("blocks")[e.off]), BLOCK_ZSTD);
    }
  }
}

TEST_F(QueryableColumnarTest, HeaderRowDecision) {
  struct Case {
    const char* name;
    Bytes data;
    bool header;
    std::vector<uint8_t> coltypes;
    size_t records;  // data records a query answers
  };
  const Case cases[] = {
      {"labels_over_numbers", "id,name\n1,a\n2,b\n", true, {T_INT, T_TEXT}, 2},
      // Where every column is text, a row of labels is the header still
      // (no type tells it from the rows, as DuckDB reads such a file).
      {"all_text_table", "name,city\nann,oslo\nbob,rome\n", true, {T_TEXT, T_TEXT}, 2},
      {"all_text_money", "Provider,State,Paid\nA,AL,\"$962,498.36 \"\nB,AK,\"$5.00 \"\n", true,
       {T_TEXT, T_TEXT, T_TEXT}, 2},
      {"numeric_label", "id,2024\n1,2\n3,4\n", false, {T_TEXT, T_INT}, 3},
      {"empty_label", "id,\n1,2\n", false, {T_TEXT, T_TEXT}, 2},
      {"blank_label", "id, \n1,2\n", false, {T_TEXT, T_TEXT}, 2},
      // A table of one column (no delimiter in its lines): a label over
      // numbers is its header; over words, or a number, the first line is data.
      {"single_column", "id\n1\n2\n", true, {T_INT}, 2},
      {"single_column_crlf_over_decimals", "v\r\n1.5\r\n2\r\n", true, {T_DEC}, 2},
      {"single_column_of_words", "apple\npear\nplum\n", false, {T_TEXT}, 3},
      {"single_column_number_first", "5\n1\n2\n", false, {T_INT}, 3},
      {"single_column_one_line", "id\n", false, {T_TEXT}, 1},
      // Below the first line a column is read as a typed reader reads it:
      // an empty cell (blank line, quoted empty) holds no value, a quoted
      // number is a number (the stored types stay the writer's).
      {"single_column_over_a_quoted_empty_cell", "v\n1\n\"\"\n3\n", true, {T_TEXT}, 3},
      {"single_column_over_a_blank_line", "v\n1\n\n3\n", true, {T_INT}, 3},
      {"single_column_over_quoted_numbers", "v\n\"1\"\n\"2\"\n", true, {T_TEXT}, 2},
      {"single_column_over_quoted_words", "v\n\"a\"\n\"b\"\n", false, {T_TEXT}, 3},
      {"single_column_over_empty_cells_only", "v\n\"\"\n\"\"\n", false, {T_TEXT}, 3},
      // White space around an integer, and "-0", leave a number.
      {"single_column_over_spaced_numbers", "v\n 5\n7 \n\" 9\"\n", true, {T_TEXT}, 3},
      {"single_column_over_minus_zero", "v\n-0\n5\n", true, {T_DEC}, 2},
      {"single_column_over_a_spaced_decimal", "v\n1.5\n7 \n", false, {T_TEXT}, 3},
      {"no_other_row", "id,name\n", false, {T_TEXT, T_TEXT}, 1},
      {"quoted_number_is_a_label", "\"1\",x\n1,2\n", true, {T_INT, T_INT}, 1},
      {"underscore_number_is_numeric", "1_000,x\n1,2\n", false, {T_TEXT, T_TEXT}, 2},
      {"nan_is_numeric", "nan,x\n1,2\n", false, {T_TEXT, T_TEXT}, 2},
      // A byte-order mark is no part of the first field: before labels it
      // leaves a header, before a number it leaves data.
      {"mark_before_labels", "\xEF\xBB\xBFid,name\n1,a\n2,b\n", true, {T_INT, T_TEXT}, 2},
      {"mark_before_a_number", "\xEF\xBB\xBF" "5,x,y\n1,2,b\n", false, {T_TEXT, T_TEXT, T_TEXT}, 2},
      // The title line is a record of one field, data like the rest.
      {"ragged_first_line", "title\nid,n\n1,2\n", false, {T_TEXT, T_TEXT}, 3},
      // Every record below the first holds a quoted line break, so none is
      // stored as a row: the header is still told by those records, and
      // without one the records alone give the columns (all text).
      {"labels_over_spanning_records", "id,note\n1,\"a\nb\"\n2,\"c\nd\"\n", true, {T_TEXT, T_TEXT}, 2},
      {"spanning_records_only", "1,\"a\nb\"\n2,\"c\nd\"\n3,x,\"e\nf\"\n", false, {T_TEXT, T_TEXT}, 3},
      // A data frame written with its row index: the index column's name
      // is empty. Only an empty first cell over integers, with labels in
      // every other cell, makes such a row a header.
      {"index_column_of_a_data_frame", ",name,v\n0,a,2.5\n1,b,3.5\n", true, {T_INT, T_TEXT, T_DEC}, 2},
      {"index_column_after_a_mark", "\xEF\xBB\xBF,name\n0,a\n1,b\n", true, {T_INT, T_TEXT}, 2},
      {"index_column_crlf", ",name,v\r\n0,a,2.5\r\n1,b,3.5\r\n", true, {T_INT, T_TEXT, T_DEC}, 2},
      {"index_column_with_an_empty_cell", ",name\n0,a\n,b\n\"2\",c\n", true, {T_TEXT, T_TEXT}, 3},
      {"index_column_numeric_labels", ",2020,2021\n0,1.5,2.5\n1,3,4\n", false, {T_TEXT, T_DEC, T_DEC}, 3},
      {"index_column_of_text", ",name,v\nx,a,2.5\ny,b,3.5\n", false, {T_TEXT, T_TEXT, T_TEXT}, 3},
      {"index_column_of_decimals", ",name\n0.5,a\n1.5,b\n", false, {T_TEXT, T_TEXT}, 3},
      {"index_column_spaced", ",name\n 0,a\n 1,b\n", true, {T_TEXT, T_TEXT}, 2},
      {"two_empty_names", ",,v\n0,a,2.5\n", false, {T_TEXT, T_TEXT, T_TEXT}, 2},
      {"empty_name_not_first", "name,,v\na,0,2.5\n", false, {T_TEXT, T_TEXT, T_TEXT}, 2},
      {"blank_first_name", " ,name\n0,a\n", false, {T_TEXT, T_TEXT}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryableColumnar codec;
    auto enc = codec.encode(write(c.data));
    auto m = codec.read_meta(enc.streams);
    EXPECT_EQ(m.header, c.header);
    EXPECT_EQ(m.coltypes, c.coltypes);
    EXPECT_EQ(codec.decode(enc.streams), c.data);
    auto all = codec.query(enc.streams);
    EXPECT_EQ(all.rows.size(), c.records);
  }
}

TEST_F(QueryableColumnarTest, HeaderGuessOffKeepsTheFirstRowAsData) {
  // A table whose first row would pass for a header: with the guess off it
  // is typed, zone-mapped and returned like every other row, both encoders.
  const Bytes data = "id,name\n1,a\n2,b\n";
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "whole");
    QueryableColumnar codec;
    codec.guess_header = false;
    auto enc = streaming ? codec.encode_streaming(write(data), std::nullopt) : codec.encode(write(data));
    auto m = codec._parse_meta(enc.streams.at("meta"));
    EXPECT_FALSE(m.header);
    EXPECT_EQ(m.coltypes, (std::vector<uint8_t>{T_TEXT, T_TEXT}));
    EXPECT_EQ(m.n_struct, 3u);
    // A reader built with the default setting decodes and queries it.
    QueryableColumnar reader;
    EXPECT_EQ(reader.decode(enc.streams), data);
    auto hit = reader.query(enc.streams, {{1, kz9::Predicate::eq("name")}});
    ASSERT_EQ(hit.rows.size(), 1u);
    EXPECT_EQ(hit.rows[0][0], "id");
  }
}

TEST_F(QueryableColumnarTest, AFirstRowSaidToBeTheHeaderIsTheHeaderOrRefused) {
  struct Case {
    const char* name;
    Bytes data;
    size_t records;  // data records a query answers
  };
  // Stored as the header whatever it holds, also with no row below it.
  const Case stored[] = {
      {"header_only", "a,b\n", 0},
      {"header_only_no_newline", "a,b", 0},
      {"header_only_crlf", "a,b\r\n", 0},
      {"numbers_as_names", "1,2\n3,4\n", 1},
      {"one_column_header_only", "v\n", 0},
  };
  for (const auto& c : stored) {
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (streaming ? " streaming" : " whole"));
      QueryableColumnar codec;
      codec.guess_header = false;
      codec.first_row_header = true;
      auto enc = streaming ? codec.encode_streaming(write(c.data), std::nullopt) : codec.encode(write(c.data));
      QueryableColumnar reader;
      auto m = reader.read_meta(enc.streams);
      EXPECT_TRUE(m.header);
      EXPECT_EQ(m.n_struct, c.records);
      EXPECT_EQ(reader.decode(enc.streams), c.data);
      EXPECT_EQ(reader.query(enc.streams).rows.size(), c.records);
      EXPECT_EQ(reader.query(enc.streams, {{0, kz9::Predicate::range(nullptr, nullptr)}}).rows.size(), c.records);
    }
  }
  // A first line that is no row of the table cannot name its columns: the
  // encode fails rather than keep it as data; a blank one too, also where
  // every line is blank (a table of one column of empty cells). An empty
  // file has no first line to name anything.
  const Bytes refused[] = {"a,b\n1,2,3\n4,5,6\n", "\na,b\n1,2\n", "\"a\nb\",c\n1,2\n",
                           "1,\"x\ny\"\n2,\"z\nw\"\n", "\n\n", "\n", "\r\n", "\r"};
  for (const Bytes& data : refused) {
    SCOPED_TRACE(data);
    QueryableColumnar codec;
    codec.first_row_header = true;
    try {
      codec.encode(write(data));
      ADD_FAILURE() << "encoded";
    } catch (const base::ValueError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("the first line cannot be the header: ")) << e.what();
    }
    EXPECT_THROW(codec.encode_streaming(write(data), std::nullopt), base::ValueError);
  }
  try {
    QueryableColumnar codec;
    codec.first_row_header = true;
    codec.encode(write("\n\n"));
    ADD_FAILURE() << "encoded";
  } catch (const base::ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "the first line cannot be the header: it is not a row of the table's 1 field (it is blank, holds "
              "another number of fields, or a quoted line break)");
  }
  {
    QueryableColumnar codec;
    codec.first_row_header = true;
    auto enc = codec.encode(write(""));
    EXPECT_FALSE(codec.read_meta(enc.streams).header);
    EXPECT_EQ(codec.read_meta(enc.streams).ncols, 0u);
    EXPECT_EQ(codec.decode(enc.streams), "");
  }
  // The same decision without an encode, for a caller that archives the
  // text with another codec: in memory and from a file alike.
  for (const auto& c : stored) {
    SCOPED_TRACE(c.name);
    EXPECT_NO_THROW(check_header_row(c.data, ","));
    EXPECT_NO_THROW(check_header_row_file(write(c.data), ","));
  }
  for (const Bytes& data : {Bytes(""), Bytes("a;b\n1;2,3\n")}) {
    EXPECT_NO_THROW(check_header_row(data, data.find(';') != Bytes::npos ? ";" : ","));
  }
  for (const Bytes& data : refused) {
    SCOPED_TRACE(data);
    std::string want;
    try {
      QueryableColumnar codec;
      codec.first_row_header = true;
      codec.encode(write(data));
    } catch (const base::ValueError& e) {
      want = e.what();
    }
    for (bool file : {false, true}) {
      try {
        file ? check_header_row_file(write(data), ",") : check_header_row(data, ",");
        ADD_FAILURE() << "passed";
      } catch (const base::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), want);
      }
    }
  }
  EXPECT_THROW(check_header_row("a,b\n", ""), base::ValueError);
}

// In a table of one column an empty line is a row holding an empty cell,
// wherever it stands (as DuckDB's CSV reader reads it); the writer keeps it
// verbatim, so the archive decodes to the same bytes. A file of blank lines
// only is such a table too. In a table of more columns a blank line is
// still no record.
TEST_F(QueryableColumnarTest, BlankLinesOfOneColumnAreRowsOfAnEmptyCell) {
  using Rows = kz9_query::testing::Rows;
  struct Case {
    const char* name;
    Bytes data;
    Rows rows;
  };
  const Case cases[] = {
      {"between_rows", "v\n1\n\n3\n", {{"1"}, {""}, {"3"}}},
      {"after_the_header_and_trailing", "v\n\n1\n3\n\n\n", {{""}, {"1"}, {"3"}, {""}, {""}}},
      {"crlf", "v\r\n1\r\n\r\n3\r\n", {{"1"}, {""}, {"3"}}},
      {"no_header_leading", "\n\n5\n", {{""}, {""}, {"5"}}},
      {"no_final_line_end", "v\n1\n\n3", {{"1"}, {""}, {"3"}}},
      {"quoted_empty", "v\n1\n\"\"\n3\n", {{"1"}, {"\"\""}, {"3"}}},
      {"two_columns_skip_them", "a,b\n1,2\n\n3,4\n", {{"1", "2"}, {"3", "4"}}},
      // Blank lines alone: a table of one text column of empty cells.
      {"blank_lines_only", "\n\n", {{""}, {""}}},
      {"one_blank_line", "\n", {{""}}},
      {"blank_lines_only_crlf", "\r\n\r\n\r\n", {{""}, {""}, {""}}},
      {"blank_lines_only_no_final_line_end", "\n\r", {{""}, {""}}},
      {"a_lone_cr", "\r", {{""}}},
      {"blank_lines_of_mixed_ends", "\n\r\n\r", {{""}, {""}, {""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryableColumnar codec(",", 2);
    auto enc = codec.encode(write(c.data));
    EXPECT_EQ(codec.encode_streaming(write(c.data), std::nullopt).streams, enc.streams);
    EXPECT_EQ(QueryableColumnar().decode(enc.streams), c.data);
    EXPECT_EQ(codec.query(enc.streams).rows, c.rows);
    EXPECT_EQ(codec.query(enc.streams, {}, std::vector<int64_t>{}).stats.at("matched").as_int(),
              static_cast<int64_t>(c.rows.size()));
    // An empty cell matches an equality with the empty text, and no range
    // of a number column.
    size_t empty = 0;
    for (const auto& r : c.rows) empty += r.size() == 1 && (r[0].empty() || r[0] == "\"\"");
    EXPECT_EQ(codec.query(enc.streams, {{0, kz9::Predicate::eq("")}}).rows.size(), empty);
    if (codec.read_meta(enc.streams).coltypes.at(0) == T_INT) {
      EXPECT_EQ(codec.query(enc.streams, {{0, kz9::Predicate::range(nullptr, nullptr)}}).rows.size(),
                c.rows.size() - empty);
    }
  }
}

TEST_F(QueryableColumnarTest, ZoneMapGoldenBytes) {
  QueryableColumnar codec;
  auto enc = codec.encode(write("a,b,c\n-3,1.5,x\n5,2,y\n"));
  const Bytes& index = enc.streams.at("index");
  auto m = codec._parse_meta(enc.streams.at("meta"));
  auto e = codec._parse_index(index, m);
  ASSERT_EQ(e.size(), 3u);
  Bytes want = base::encode_varint(e[0].clen) + Bytes("\x05\x0A") + base::encode_varint(e[1].clen) +
               Bytes("\x00\x00\x00\x00\x00\x00\xF8\x3F\x00\x00\x00\x00\x00\x00\x00\x40", 16) +
               base::encode_varint(e[2].clen);
  EXPECT_EQ(index, want);
  EXPECT_EQ(std::get<int64_t>(e[0].zmin), -3);
  EXPECT_EQ(std::get<int64_t>(e[0].zmax), 5);
  EXPECT_EQ(std::get<double>(e[1].zmax), 2.0);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(e[2].zmin));
  EXPECT_EQ(e[1].off, e[0].clen);
  // A group holding only the header row gets the empty zone range, which
  // every range skips; the data rows are still found.
  QueryableColumnar one(",", 1);
  auto enc1 = one.encode(write("a,b\n-3,1.5\n5,2\n"));
  auto m1 = one._parse_meta(enc1.streams.at("meta"));
  auto e1 = one._parse_index(enc1.streams.at("index"), m1);
  EXPECT_EQ(std::get<int64_t>(e1[0].zmin), INT64_MAX);
  EXPECT_EQ(std::get<int64_t>(e1[0].zmax), INT64_MIN);
  auto q1 = one.query(enc1.streams, {{0, kz9::Predicate::range(nullptr, nullptr)}});
  EXPECT_EQ(q1.rows, (kz9_query::testing::Rows{{"-3", "1.5"}, {"5", "2"}}));
  EXPECT_EQ(q1.stats.at("groups_skipped").as_int(), 1);

  // Column names come from the first cell of each block of group 0.
  EXPECT_EQ(_block_decompress(BytesView(enc.streams.at("blocks")).substr(e[2].off, e[2].clen)), "c\nx\ny");
}

TEST_F(QueryableColumnarTest, QueriesMatchBruteForce) {
  kz9_query::testing::Rows rows = kz9_query::testing::case_rows();
  Bytes data = "id,price,name,delta\n";
  for (const auto& r : rows) data += r[0] + "," + r[1] + "," + r[2] + "," + r[3] + "\n";
  // Records off the table's shape are kept verbatim and answered as rows
  // in their places: too few fields, one too many, a blank line (no
  // record at all).
  data += "ragged,row\n";
  rows.push_back({"ragged", "row"});
  data += "\n";
  rows.insert(rows.begin() + 3, {"3", "2.5", "extra", "7", "spare"});
  data.insert(data.find('\n', data.find("\n2,") + 1) + 1, "3,2.5,extra,7,spare\n");
  std::string path = write(data);
  for (bool bloom : {false, true}) {
    QueryableColumnar codec(",", 7, bloom);
    auto enc = codec.encode(path);
    auto m = codec._parse_meta(enc.streams.at("meta"));
    ASSERT_TRUE(m.header);
    ASSERT_EQ(m.coltypes, kz9_query::testing::case_coltypes());
    const Bytes& blocks = enc.streams.at("blocks");
    kz9::StreamSet no_blocks = enc.streams;
    no_blocks.erase("blocks");
    for (const auto& pc : kz9_query::testing::predicate_cases()) {
      SCOPED_TRACE(std::string(pc.name) + (bloom ? " bloom" : ""));
      auto want = kz9_query::testing::brute_force(rows, kz9_query::testing::case_coltypes(), pc.where, pc.select);
      auto got = codec.query(enc.streams, pc.where, pc.select);
      EXPECT_EQ(got.rows, want);
      auto fetched = QueryableColumnar().query(
          no_blocks, pc.where, pc.select, [&](uint64_t off, uint64_t clen) { return blocks.substr(off, clen); });
      EXPECT_EQ(fetched.rows, want);
    }
    // Point lookup of an absent text skips every group with bloom filters.
    auto miss = codec.query(enc.streams, {{2, kz9::Predicate::eq("zzz")}});
    EXPECT_TRUE(miss.rows.empty());
    EXPECT_EQ(miss.stats.at("groups_skipped").as_int(), bloom ? miss.stats.at("total_groups").as_int() : 0);
  }
  QueryableColumnar codec;
  auto enc = codec.encode(path);
  EXPECT_THROW(codec.query(enc.streams, {{4, kz9::Predicate::eq("x")}}), base::IndexError);
  EXPECT_THROW(codec.query(enc.streams, {}, std::vector<int64_t>{-1}), base::IndexError);
}

// The records of a CSV text by the usual rules, fields as written (quotes
// kept): a record ends at LF, CRLF or CR outside a quoted field; a quoted
// field runs to its closing quote, line breaks and doubled quotes inside;
// a blank line is no record. Written apart from the codec's line model.
kz9_query::testing::Rows csv_records(const std::string& t) {
  kz9_query::testing::Rows out;
  std::vector<std::string> rec;
  std::string field;
  bool quoted = false;
  auto end_record = [&] {
    rec.push_back(field);
    field.clear();
    if (!(rec.size() == 1 && rec[0].empty())) out.push_back(rec);
    rec.clear();
  };
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (quoted) {
      field += c;
      if (c == '"') {
        if (i + 1 < t.size() && t[i + 1] == '"')
          field += t[++i];
        else
          quoted = false;
      }
    } else if (c == '"' && field.empty()) {
      quoted = true;
      field += c;
    } else if (c == ',') {
      rec.push_back(field);
      field.clear();
    } else if (c == '\n' || c == '\r') {
      end_record();
      if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
    } else {
      field += c;
    }
  }
  if (!field.empty() || !rec.empty()) end_record();
  return out;
}

TEST_F(QueryableColumnarTest, VerbatimRecordsAndLineEndsAnswerAsTheirCsv) {
  // The predicate table's rows written as CSV with every kind of line end,
  // plus the records a table keeps verbatim: cells holding line breaks,
  // an extra field, too few fields, blank lines. Each query must give what
  // a filter over the CSV's records gives, in file order.
  const kz9_query::testing::Rows rows = kz9_query::testing::case_rows();
  const char* ends_of[][3] = {{"\n", "\n", "\n"}, {"\r\n", "\r\n", "\r\n"}, {"\r", "\r", "\r"}, {"\n", "\r", "\r\n"}};
  const char* style[] = {"lf", "crlf", "cr", "mixed"};
  for (int st = 0; st < 4; ++st) {
    std::string data = "id,price,name,delta";
    for (size_t i = 0; i < rows.size(); ++i) {
      data += ends_of[st][i % 3];
      const auto& r = rows[i];
      data += r[0] + "," + r[1] + "," + r[2] + "," + r[3];
      const std::string e = ends_of[st][(i + 1) % 3];
      if (i == 4) data += e + "41,2.5,\"two" + e + "lines\",-7";        // a line break inside a cell
      if (i == 9) data += e + "42,9.5,\"say \"\"a" + e + "b\"\"\",1" + e;  // doubled quotes across lines, blank line
      if (i == 14) data += e + "43,1.0,extra,5,spare";                  // one field too many
      if (i == 20) data += e + "44,3.5";                                // too few
      if (i == 30) data += e + e;                                       // blank lines
    }
    data += ends_of[st][0];
    SCOPED_TRACE(style[st]);
    kz9_query::testing::Rows records = csv_records(data);
    ASSERT_EQ(records[0], (std::vector<std::string>{"id", "price", "name", "delta"}));
    records.erase(records.begin());
    ASSERT_EQ(records.size(), rows.size() + 4);

    std::string path = write(data);
    QueryableColumnar codec(",", 7, /*bloom=*/true, /*quote_aware=*/true);
    auto enc = codec.encode(path);
    EXPECT_EQ(codec.encode_streaming(path, std::nullopt).streams, enc.streams);
    EXPECT_EQ(QueryableColumnar().decode(enc.streams), data);
    auto m = codec._parse_meta(enc.streams.at("meta"));
    ASSERT_TRUE(m.header);
    ASSERT_EQ(m.coltypes, kz9_query::testing::case_coltypes());  // the odd records leave the types alone
    EXPECT_EQ(m.n_struct, rows.size());
    EXPECT_EQ(enc.streams.contains("ends"), st >= 2);  // only files with CR line ends carry it

    const Bytes& blocks = enc.streams.at("blocks");
    kz9::StreamSet no_blocks = enc.streams;
    no_blocks.erase("blocks");
    for (const auto& pc : kz9_query::testing::predicate_cases()) {
      SCOPED_TRACE(pc.name);
      auto want = kz9_query::testing::brute_force(records, m.coltypes, pc.where, pc.select);
      auto got = codec.query(enc.streams, pc.where, pc.select);
      EXPECT_EQ(got.rows, want);
      EXPECT_EQ(got.stats.at("matched").as_int(), static_cast<int64_t>(want.size()));
      auto fetched = QueryableColumnar().query(
          no_blocks, pc.where, pc.select, [&](uint64_t off, uint64_t clen) { return blocks.substr(off, clen); }, 3);
      want.resize(std::min<size_t>(want.size(), 3));
      EXPECT_EQ(fetched.rows, want);
      EXPECT_EQ(fetched.stats.at("matched"), got.stats.at("matched"));
    }
  }
}

TEST_F(QueryableColumnarTest, RecordsSpanLinesAsACsvReaderReadsThem) {
  // No option: the writer finds quoted fields that span lines by itself,
  // and a query answers each record whole, cells as written.
  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::vector<std::string>> records;
    const char* delim = ",";
  };
  const Case cases[] = {
      {"lf_break", "1,\"a\nb\"\n2,c\n", {{"1", "\"a\nb\""}, {"2", "c"}}},
      {"crlf_break", "1,\"a\r\nb\"\r\n2,c\r\n", {{"1", "\"a\r\nb\""}, {"2", "c"}}},
      {"cr_break", "1,\"a\rb\"\r2,c\r", {{"1", "\"a\rb\""}, {"2", "c"}}},
      {"mixed_breaks_and_blank_line", "\"a\r\n\nb\rc\",1\r\n2,c", {{"\"a\r\n\nb\rc\"", "1"}, {"2", "c"}}},
      {"doubled_quotes_across_lines", "1,\"say \"\"x\ny\"\" now\"\n2,\"ends \"\"\nhere\"\n3,c\n",
       {{"1", "\"say \"\"x\ny\"\" now\""}, {"2", "\"ends \"\"\nhere\""}, {"3", "c"}}},
      // A quote inside an unquoted field is a byte: it neither joins lines
      // nor keeps a quoted field that follows on the line from opening.
      {"stray_quote", "1,5\" screen\n2,\"x\ny\"\n3,c\n", {{"1", "5\" screen"}, {"2", "\"x\ny\""}, {"3", "c"}}},
      {"stray_quotes_then_quoted_break", "a\"b\",\"c\nd\"\n2,e\n", {{"a\"b\"", "\"c\nd\""}, {"2", "e"}}},
      {"quote_after_closing_quote", "1,\"a\"b\"\n2,\"p\nq\"\n", {{"1", "\"a\"b\""}, {"2", "\"p\nq\""}}},
      {"unclosed_at_end_of_file", "1,a\n2,\"open\n3,x\n", {{"1", "a"}, {"2", "\"open\n3,x\n"}}},
      {"unclosed_at_end_crlf_no_final_end", "1,a\r\n2,\"open\r\n3,x", {{"1", "a"}, {"2", "\"open\r\n3,x"}}},
      {"other_delimiter", "1;\"a;\nb\"\n2;c\n", {{"1", "\"a;\nb\""}, {"2", "c"}}, ";"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.delim) == ",") {
      EXPECT_EQ(csv_records(c.data), c.records);  // the cases are what a CSV reader reads
    }
    std::string path = write(c.data);
    for (bool quoted : {false, true}) {
      QueryableColumnar codec(c.delim, 1, /*bloom=*/false, quoted);
      codec.guess_header = false;
      auto enc = codec.encode(path);
      EXPECT_EQ(QueryableColumnar().decode(enc.streams), c.data);
      EXPECT_EQ(codec.encode_streaming(path, std::nullopt).streams, enc.streams);
      EXPECT_EQ(codec.query(enc.streams).rows, c.records) << "quoted " << quoted;
    }
  }

  // Flag bit 4 names the rule; tables written by line parity (bit 1
  // alone) are still joined by it.
  const Bytes data = "1,\"a\nb\"\n2,c\n";
  QueryableColumnar codec;
  codec.guess_header = false;
  auto enc = codec.encode(write(data));
  // The format's example: 3 lines, 2 columns, 1 row; flags 0x32.
  Bytes meta = enc.streams.at("meta");
  ASSERT_EQ(meta, Bytes("\x03\x01\x02\x80\x80\x01\x01\x01\x01\x00\x32\x01,", 13));
  EXPECT_EQ(enc.streams.at("verbatim"), Bytes("\x02\x00\x04" "1,\"a" "\x00\x02" "b\"", 11));
  meta[meta.size() - 3] = '\x02';
  enc.streams.set("meta", meta);
  EXPECT_EQ(codec.query(enc.streams).rows, (kz9_query::testing::Rows{{"1", "\"a\nb\""}, {"2", "c"}}));
  EXPECT_EQ(QueryableColumnar().decode(enc.streams), data);
}

// The meta flags byte holds six bits a writer sets; a byte with either of
// the two others is damage, at every reading of the meta (whole decode,
// piece by piece, query, the meta alone), never read past.
TEST_F(QueryableColumnarTest, AFlagNoWriterSetsIsDamage) {
  QueryableColumnar codec;
  auto enc = codec.encode(write("id,name\n1,ann\n2,bob\n"));
  const Bytes meta = enc.streams.at("meta");
  const size_t at = meta.size() - 3;  // flags, then the delimiter's length and ","
  ASSERT_EQ(meta[at], '\x21');        // header, checked
  for (const uint8_t extra : {0x40, 0x80, 0xC0}) {
    const uint8_t flags = static_cast<uint8_t>(0x21 | extra);
    SCOPED_TRACE(static_cast<int>(flags));
    kz9::StreamSet bad = enc.streams;
    Bytes damaged = meta;
    damaged[at] = static_cast<char>(flags);
    bad.set("meta", damaged);
    const std::string words = "qcolumnar meta: damaged flags byte " + std::to_string(flags);
    auto expect_refused = [&](const char* door, const std::function<void()>& read) {
      try {
        read();
        ADD_FAILURE() << door << " read the meta";
      } catch (const base::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), words) << door;
      }
    };
    expect_refused("decode", [&] { QueryableColumnar().decode(bad); });
    expect_refused("decode_into", [&] { QueryableColumnar().decode_into(bad, [](BytesView) {}); });
    expect_refused("query", [&] { QueryableColumnar().query(bad); });
    expect_refused("read_meta", [&] { QueryableColumnar().read_meta(bad); });
  }
}

TEST_F(QueryableColumnarTest, AnEmptyFileHasNoRows) {
  // (A file of blank lines is a table of one column: see
  // BlankLinesOfOneColumnAreRowsOfAnEmptyCell.)
  QueryableColumnar codec;
  auto enc = codec.encode(write(""));
  EXPECT_EQ(codec.decode(enc.streams), "");
  EXPECT_EQ(codec.read_meta(enc.streams).ncols, 0u);
  auto all = codec.query(enc.streams);
  EXPECT_TRUE(all.rows.empty());
  EXPECT_EQ(all.stats.at("matched").as_int(), 0);
  EXPECT_EQ(codec.query(enc.streams, {}, std::vector<int64_t>{}).stats.at("matched").as_int(), 0);
}

TEST_F(QueryableColumnarTest, OneCodecServesQueriesFromSeveralThreads) {
  kz9_query::testing::Rows rows = kz9_query::testing::case_rows();
  Bytes data = "id,price,name,delta\n";
  for (const auto& r : rows) data += r[0] + "," + r[1] + "," + r[2] + "," + r[3] + "\n";
  QueryableColumnar writer(",", 5, true);
  auto enc = writer.encode(write(data));
  const QueryableColumnar& codec = writer;  // query is const and keeps no state
  auto cases = kz9_query::testing::predicate_cases();
  std::vector<std::vector<kz9_query::testing::Rows>> got(4, std::vector<kz9_query::testing::Rows>(cases.size()));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round)
        for (size_t k = 0; k < cases.size(); ++k) got[t][k] = codec.query(enc.streams, cases[k].where, cases[k].select).rows;
    });
  for (auto& th : threads) th.join();
  for (size_t k = 0; k < cases.size(); ++k)
    for (size_t t = 0; t < got.size(); ++t)
      EXPECT_EQ(got[t][k], kz9_query::testing::brute_force(rows, kz9_query::testing::case_coltypes(), cases[k].where, cases[k].select))
          << cases[k].name;
}

TEST_F(QueryableColumnarTest, LineLimitKeepsTheFirstLines) {
  QueryableColumnar codec;
  std::string path = write("a,b\n1,2\n3,4\n");
  auto enc = codec.encode(path, 2);
  EXPECT_EQ(*enc.raw, "a,b\n1,2\n");
  EXPECT_EQ(codec.decode(enc.streams), "a,b\n1,2\n");
  auto none = codec.encode(path, 0);
  EXPECT_EQ(*none.raw, "");
  EXPECT_EQ(codec.decode(none.streams), "");
  EXPECT_EQ(*codec.encode(path, 99).raw, "a,b\n1,2\n3,4\n");
}

// Row groups decode ahead on worker threads: the output and, for damaged
// blocks, the error must be those of decoding group by group on one thread.
TEST_F(QueryableColumnarTest, DecodeWithOneOrManyWorkersAgrees) {
  Bytes data = "id,price,name\n";
  for (int i = 0; i < 3000; ++i)
    data += std::to_string(i * 7) + "," + std::to_string(i % 89) + ".25,n" + std::to_string(i % 31) + "\n";
  QueryableColumnar codec(",", 100);
  auto enc = codec.encode(write(data));
  auto decode_with = [&](const char* workers, const kz9::StreamSet& s) -> std::string {
    setenv("KZ9_ENCODE_WORKERS", workers, 1);
    std::string result;
    try {
      result = "ok:" + QueryableColumnar().decode(s);
    } catch (const base::Error& e) {
      result = std::string("error:") + e.what();
    }
    unsetenv("KZ9_ENCODE_WORKERS");
    return result;
  };
  EXPECT_EQ(decode_with("1", enc.streams), "ok:" + data);
  EXPECT_EQ(decode_with("4", enc.streams), "ok:" + data);
  // Damage in an early and in a late group, and in two groups at once:
  // the first damaged group in row order names the error.
  const Bytes& blocks = enc.streams.at("blocks");
  for (std::vector<size_t> at : std::vector<std::vector<size_t>>{{blocks.size() / 10}, {blocks.size() - 3},
                                                                  {blocks.size() / 3, blocks.size() / 2}}) {
    kz9::StreamSet bad = enc.streams;
    Bytes b = blocks;
    for (size_t k : at) b[k] = static_cast<char>(b[k] ^ 0x21);
    bad.set("blocks", b);
    const std::string one = decode_with("1", bad);
    EXPECT_EQ(one.rfind("error:", 0), 0u) << one.substr(0, 60);
    EXPECT_EQ(decode_with("4", bad), one);
  }
}

// ---- the automatic row-group size ----------------------------------------------

// The largest payload of a row group of `rg` rows, summed row by row.
uint64_t brute_max_group(const std::vector<uint64_t>& sizes, uint64_t rg) {
  uint64_t most = 0;
  for (size_t start = 0; start < sizes.size(); start += rg) {
    uint64_t sum = 0;
    for (size_t i = start; i < std::min<size_t>(sizes.size(), start + rg); ++i) sum += sizes[i];
    most = std::max(most, sum);
  }
  return most;
}

TEST(RowGroupChoice, FollowsTheRowBytes) {
  using Q = QueryableColumnar;
  struct Case {
    const char* name;
    uint64_t rows, row_bytes, cap;
    uint64_t want;
  };
  const Case cases[] = {
      {"no rows", 0, 0, 0, Q::default_row_group},
      {"small wide table: one group as before", 1000, 600, 0, Q::default_row_group},
      {"mid narrow table: too few rows to grow", 400000, 28, 0, Q::default_row_group},
      {"narrow rows grow toward 1 MiB", 1200000, 28, 0, (uint64_t{1} << 20) / 28},
      {"growth keeps 32 groups", 600000, 28, 0, 600000 / 32 + (600000 % 32 != 0)},
      {"tiny cells: growth keeps 32 groups", 1200000, 10, 0, 1200000 / 32},
      {"tiny cells: the row cap", 10000000, 10, 0, Q::max_auto_row_group},
      {"wide rows shrink under the byte cap", 20000, 2000, 0, 8384},
      {"a set cap", 5000, 1000, 64 << 10, 64},
      {"a row above the cap: one row per group", 10, 5000, 4096, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowBytes rb;
    for (uint64_t i = 0; i < c.rows; ++i) rb.add(c.row_bytes);
    uint64_t rg = auto_row_group(rb, c.cap);
    EXPECT_EQ(rg, c.want);
    if (c.rows > 0 && rg > 1) {
      EXPECT_LE(c.row_bytes * std::min(rg, c.rows), c.cap ? c.cap : Q::default_max_group_bytes);
    }
  }
}

TEST(RowGroupChoice, UnevenRowsNeverOverfillAGroup) {
  const uint64_t cap = QueryableColumnar::default_max_group_bytes;
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;
  };
  std::vector<Case> cases;
  {
    Case c{"short rows, then a run of long ones", std::vector<uint64_t>(16384, 10)};
    c.sizes.insert(c.sizes.end(), 1000, 20000);  // 20 MB in 1000 rows: the average stays small
    cases.push_back(c);
  }
  {
    Case c{"one row larger than any group may be", std::vector<uint64_t>(300, 100)};
    c.sizes.insert(c.sizes.begin() + 150, cap + 1);
    cases.push_back(c);
  }
  {
    Case c{"long rows every so often", {}};
    for (int i = 0; i < 30000; ++i) c.sizes.push_back(i % 997 == 0 ? 3000000 : 40);
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RowBytes rb;
    uint64_t total = 0;
    for (uint64_t s : c.sizes) rb.add(s), total += s;
    EXPECT_EQ(rb.rows(), c.sizes.size());
    EXPECT_EQ(rb.total(), total);
    for (uint64_t rg : {1, 7, 64, 100, 1000, 16384}) EXPECT_GE(rb.max_group(rg), brute_max_group(c.sizes, rg));
    for (uint64_t rg : {64, 128, 16384}) EXPECT_EQ(rb.max_group(rg), brute_max_group(c.sizes, rg));
    uint64_t rg = auto_row_group(rb, 0);
    EXPECT_GE(rg, 1u);
    if (rg > 1) {
      EXPECT_LE(brute_max_group(c.sizes, rg), cap);
    }
  }
  RowBytes one_huge;
  one_huge.add(cap + 1);
  EXPECT_EQ(auto_row_group(one_huge, 0), 1u);
}

// A wide text table gets groups by bytes, a narrow numeric one keeps the
// row default; both decode exactly and answer queries as with any other
// row-group size; both writers choose alike; a row group given by the
// caller is kept whatever the bytes.
TEST_F(QueryableColumnarTest, AutomaticRowGroupsByTableShape) {
  Bytes wide = "id";
  for (int c = 1; c < 40; ++c) wide += ",note" + std::to_string(c);
  wide += "\n";
  for (int i = 0; i < 300; ++i) {
    wide += std::to_string(1000 + i);
    for (int c = 1; c < 40; ++c) wide += ",word" + std::to_string((i * c) % 17) + " and some text " + std::to_string(c);
    wide += "\n";
  }
  Bytes narrow = "id,v\n";
  for (int i = 0; i < 300; ++i) narrow += std::to_string(1000 + i) + "," + std::to_string(i % 13) + "\n";
  const std::string wide_path = write(wide), narrow_path = write(narrow);

  auto encode = [](const std::string& path, std::optional<uint64_t> rg) {
    QueryableColumnar codec(",", rg);
    codec.max_group_bytes = 32 << 10;
    auto enc = codec.encode(path);
    EXPECT_EQ(codec.encode_streaming(path, std::nullopt).streams, enc.streams);
    return enc;
  };
  auto rg_of = [](const kz9::EncodeResult& enc) {
    uint64_t rg = QueryableColumnar()._parse_meta(enc.streams.at("meta")).rg;
    EXPECT_EQ(enc.stats.at("row_group").as_int(), static_cast<int64_t>(rg));
    return rg;
  };

  auto wide_auto = encode(wide_path, std::nullopt), narrow_auto = encode(narrow_path, std::nullopt);
  uint64_t wide_rg = rg_of(wide_auto);
  EXPECT_EQ(rg_of(narrow_auto), QueryableColumnar::default_row_group);
  EXPECT_LE(wide_rg, 40u);  // rows of about 850 bytes in 32 KiB groups
  EXPECT_GE(wide_rg, 30u);
  EXPECT_GE(wide_auto.stats.at("row_groups").as_int(), 8);
  EXPECT_EQ(QueryableColumnar().decode(wide_auto.streams), wide);
  EXPECT_EQ(QueryableColumnar().decode(narrow_auto.streams), narrow);

  // The same rows, matched and projected, as with one group for all.
  auto wide_one = encode(wide_path, 16384);
  EXPECT_EQ(rg_of(wide_one), 16384u);
  const kz9::Predicates queries[] = {
      {{0, kz9::Predicate::range(int64_t{1100}, int64_t{1110})}},
      {{1, kz9::Predicate::eq("word3 and some text 1")}},
      {},
  };
  for (const auto& where : queries) {
    auto a = QueryableColumnar().query(wide_auto.streams, where, std::vector<int64_t>{0, 1, 39});
    auto b = QueryableColumnar().query(wide_one.streams, where, std::vector<int64_t>{0, 1, 39});
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_FALSE(a.rows.empty());
  }
  auto range = QueryableColumnar().query(wide_auto.streams, queries[0], std::vector<int64_t>{0, 1});
  EXPECT_LT(range.stats.at("bytes_read").as_int() * 20, range.stats.at("total_block_bytes").as_int());

  // A given row group stands, in the constructor and in the streaming call.
  EXPECT_EQ(rg_of(encode(wide_path, 250)), 250u);
  QueryableColumnar codec;
  codec.max_group_bytes = 1;
  EXPECT_EQ(rg_of(codec.encode_streaming(wide_path, 120)), 120u);
  auto one_row_groups = codec.encode(narrow_path);
  EXPECT_EQ(rg_of(one_row_groups), 1u);
  EXPECT_EQ(QueryableColumnar().decode(one_row_groups.streams), narrow);
  EXPECT_EQ(codec.row_group(), 0u);
  EXPECT_EQ(QueryableColumnar(",", 99).row_group(), 99u);
}

TEST_F(QueryableColumnarTest, DamagedStreamsFailWithErrorsNeverCrash) {
  Bytes data = "id,price,name\n";
  for (int i = 0; i < 200; ++i) data += std::to_string(i) + "," + std::to_string(i % 7) + ".5,n" + std::to_string(i) + "\n";
  data += "verbatim line\n";
  QueryableColumnar codec(",", 16, true);
  auto enc = codec.encode(write(data));
  size_t failures = 0, runs = 0;
  for (const auto& [name, body] : enc.streams) {
    for (size_t cut : {size_t{0}, body.size() / 2, body.size() ? body.size() - 1 : 0}) {
      for (int flip = 0; flip < 2; ++flip) {
        kz9::StreamSet bad = enc.streams;
        Bytes b = body.substr(0, flip ? body.size() : cut);
        if (flip && !b.empty()) b[cut % b.size()] = static_cast<char>(b[cut % b.size()] ^ 0x5A);
        bad.set(name, b);
        ++runs;
        // Either a result or one of the system's errors; never a crash.
        try {
          QueryableColumnar().decode(bad);
        } catch (const base::Error&) {
          ++failures;
        }
        try {
          QueryableColumnar().query(bad, {{0, kz9::Predicate::range(3, 50)}});
        } catch (const base::Error&) {
        }
      }
    }
  }
  EXPECT_GT(failures, runs / 3);
  // Zero columns with a huge row-group count and bloom flag: refused at
  // once from the meta, no walk over the declared groups.
  kz9::StreamSet huge = {{"meta", Bytes("\x00\x00\x00\x01\x00\x80\x80\x80\x80\x80\x80\x80\x80\x40\x04\x01,", 17)},
                         {"verbatim", Bytes(1, '\0')}, {"cr", Bytes(1, '\0')}, {"index", ""}, {"bloom", "x"},
                         {"blocks", ""}};
  for (const auto& run : std::vector<std::function<void()>>{[&] { QueryableColumnar().query(huge); },
                                                            [&] { QueryableColumnar().decode(huge); }}) {
    try {
      run();
      ADD_FAILURE() << "a meta of groups without rows was read";
    } catch (const base::ValueError& e) {
      EXPECT_STREQ(e.what(), "qcolumnar meta: row group count 4611686018427387904 does not match 0 rows in groups of 1");
    }
  }

  kz9::StreamSet missing = enc.streams;
  missing.erase("index");
  EXPECT_THROW(codec.decode(missing), base::KeyError);
  EXPECT_THROW(codec.query(missing), base::KeyError);
  EXPECT_THROW(QueryableColumnar(""), base::ValueError);
}

}  // namespace
}  // namespace qcsv_codec
