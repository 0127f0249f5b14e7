/*
 * Checks that tables of bytes come back unchanged after encoding into named streams and decoding,
 * whatever types the encoder sees in the cells. Several tests share encode_text, which splits a
 * text into lines and encodes them, and round_trip, which decodes the streams both whole and in
 * pieces and compares the two. Decoding objects are built without options, so the delimiter and
 * quote mode have to travel in the streams. Other tests pin exact stream bytes, column statistics,
 * piece boundaries and the errors raised for damaged input, and the last one runs the built kz9
 * program on files. Generated tables use fixed seeds or plain counters, so a failure repeats.
 */
#include "codecs/csv/columnar_delimited.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/decode_out.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"

namespace csv_codec {
namespace {

using base::Bytes;

// Encodes `text` as lines with the given options and decodes it with an
// object built from defaults alone.
kz9::StreamSet encode_text(const Bytes& text, const std::string& delim = ",", bool quote_aware = false) {
  ColumnarDelimited enc(delim, quote_aware);
  base::SplitLines sl = base::split_lines(text);
  return enc.encode_lines(sl.lines, sl.trailing_nl).streams;
}

// The whole decode, checked against the decode that hands its output on
// in pieces.
Bytes round_trip(const Bytes& text, const std::string& delim = ",", bool quote_aware = false) {
  // One object serves both decodes, so the second would also show state left behind by the first.
  ColumnarDelimited dec;
  const kz9::StreamSet streams = encode_text(text, delim, quote_aware);
  Bytes whole = dec.decode(streams);
  Bytes joined;
  dec.decode_into(streams, [&joined](base::BytesView piece) { joined += piece; });
  EXPECT_EQ(joined, whole) << "pieces differ from the whole decode";
  return whole;
}

struct Case {
  const char* name;
  std::string delim;
  bool quote_aware;
  Bytes text;
};

TEST(ColumnarRoundTrip, AwkwardTables) {
  std::string many;
  // First cells run from -500 to 1593, so the sign and the width both change. Every fifth row has
  // an empty second cell. With quotes not honoured, the comma inside "blue, green" splits every
  // third row into five cells under a four-column header, and every seventeenth row ends in CRLF.
  for (int i = 0; i < 300; ++i) {
    many += std::to_string(i * 7 - 500) + "," + (i % 5 ? std::to_string(i % 13) + "." + std::to_string(i % 10) : "") +
            ",2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "," +
            (i % 3 ? "red" : "\"blue, green\"") + (i % 17 == 0 ? "\r\n" : "\n");
  }
  // Many of these cells read as a number or date but would change if rewritten from the value: 007
  // would lose its zeros, 1.50 its last digit and -0 its sign. Others only look typed: 2023-02-29
  // is no real day, and 99999999999999999999 is past the 64-bit maximum of 18446744073709551615.
  // Such cells must come back as written.
  const std::vector<Case> cases = {
      {"empty file", ",", false, ""},
      {"one newline", ",", false, "\n"},
      {"blank lines", ",", false, "\n\n\n"},
      {"header only", ",", false, "a,b,c\n"},
      {"no trailing newline", ",", false, "h\n1,2\n3,4"},
      {"one column", ",", false, "n\n1\n2\n\n3\n-4\n"},
      {"empty cells", ",", false, "a,b,c\n,,\n1,,3\n,2,\n"},
      {"crlf", ",", false, "a,b\r\n1,2\r\n3,4\r\n5,6\n7,8\r\n"},
      {"ragged rows", ",", false, "a,b,c\n1,2,3\n4,5\n6,7,8,9\n10,11,12\n"},
      {"quotes", ",", false, "a,b\n\"x,y\",1\n\"he said \"\"hi\"\"\",2\n\"open,3\n"},
      {"multi-line quoted record", ",", true, "a,b\n1,\"two\nlines\"\n3,4\n5,\"x\"\"\n\"\n"},
      {"quote split at the end", ",", true, "a,b\n1,\"never closed\n2,3\n"},
      {"odd numbers", ",", false,
       "x,y\n007,1.50\n-0,-0.0\n+1,.5\n1e5,1.\n00,0.00\n-007,10.000\n99999999999999999999,1.2345678901234567890\n"},
      {"dates and times", ",", false,
       "d,t\n2024-02-29,2024-01-01T00:00:00Z\n2023-02-29,2024-13-01T00:00:00Z\n0000-01-01,1999-12-31T23:59:59Z\n"
       "9999-12-31,2024-01-01T24:00:00Z\n2024/01/02,2024-01-01 00:00:00\n"},
      {"fractional seconds", ",", false,
       "t\n12:00:00.125\n12:00:01.250\n23:59:59.999\n00:00:00.000\n12:00:00.12\n"},
      {"values inside quotes and units", ",", true,
       "q,p,u\n\"12\",$1.50,15ms\n\"-3\",$-2.25,7ms\n\"4,5\",1.50,8 ms\n\"\",$,ms\n12,$$3.00,9msms\n\"7\",$4.00,1ms\n"},
      {"first digit cell is an outlier", ",", false, "a\nN/A\nx9y\n1\n2\n3\n4\n5\n6\n"},
      {"decimal commas", ";", false, "a;b\n1,5;x\n2,25;y\n-0,5;z\n3;w\n1.5;v\n4,0;u\n"},
      {"tab delimiter", "\t", false, "a\tb\n1\t2\n3\t4\n"},
      {"multi-byte delimiter", "||", false, "a||b\n1||2\n3|||4\n"},
      {"delimiter holding a quote", "\",", false, "a\",b\n\"1\",2\n"},
      {"delimiter holding CR", "\r", false, "a\rb\r\n1\r2\r\n"},
      {"binary bytes", ",", false, Bytes("a,b\n\x00\xff,\x80\n\xfe,1\n", 14)},
      {"mixed typed table", ",", false, "id,val,day,color\n" + many},
  };
  for (const Case& c : cases) {
    // Failures raised inside round_trip carry the case name too, and EXPECT lets the remaining
    // cases run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(round_trip(c.text, c.delim, c.quote_aware), c.text);
  }
}

TEST(ColumnarDecode, DecodeIntoHandsOnBoundedPiecesCutAtLineEnds) {
  // About 2.5 MB: typed and text columns (empty cells and a last cell
  // without a line end among them), verbatim lines, a line longer than a
  // piece.
  Bytes data = "id,name,score,note\n";
  for (int i = 0; data.size() < (5u << 19); ++i) {
    data += std::to_string(i) + ",user" + std::to_string(i * 7919 % 5000) + "," + std::to_string(i % 977) + ".5," +
            (i % 3 ? "free text " + std::to_string(i * 31 % 1013) : "") + "\n";
    // A line without a single comma does not fit the four columns, which puts lines kept as they
    // are between the typed rows.
    if (i % 1000 == 0) data += "# note " + std::to_string(i) + "\n";
    if (i == 20000) data += Bytes(kz9::DecodeOut::kPieceBytes + 10, 'x') + "\n";
  }
  // The text ends on an empty fourth cell with no newline, so the decoder must write the last
  // delimiter and then stop.
  data += "1,u,2.5,";
  const kz9::StreamSet streams = encode_text(data);
  std::vector<Bytes> pieces;
  // Each piece is copied, because DecodeOut clears its buffer after handing a view on and fills it
  // again for the next piece.
  ColumnarDelimited().decode_into(streams, [&pieces](base::BytesView p) { pieces.emplace_back(p); });
  ASSERT_GE(pieces.size(), 3u);
  Bytes joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    joined += pieces[i];
    // The last piece is exempt from both checks: finish() hands on whatever is left, however
    // short.
    if (i + 1 < pieces.size()) {
      EXPECT_GE(pieces[i].size(), kz9::DecodeOut::kPieceBytes);
      // The cut falls before the newline, not after it: line_end() runs between lines, and the
      // "\n" that separates them is written afterwards, so it opens the next piece.
      EXPECT_EQ(pieces[i + 1].front(), '\n') << "piece " << i << " does not end at a line end";
    }
  }
  EXPECT_EQ(joined, data);
}

TEST(ColumnarRoundTrip, RandomTablesOfAwkwardBytes) {
  // Tables drawn from the bytes the typed formats care about, so numbers,
  // dates, affixes, quotes and CRs collide in every way; seeded, repeatable.
  const std::string alphabet = "0123456789000-.,,,;\"\r\n\n:T Z$x";
  uint64_t state = 12345;
  auto next = [&state](uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The low bits of a generator that wraps at a power of two repeat after short cycles, so the
    // top 31 bits are used.
    return (state >> 33) % n;
  };
  for (int round = 0; round < 3000; ++round) {
    Bytes text;
    if (round % 2) {
      // Row-shaped: mostly one template line, with small mutations.
      const char* rows[] = {"12,2024-01-0", "-0.5,$3", "\"7\",10:00:0", "007,1.25", "x,2024-02-29T23:59:5"};
      // One template dominates each table: a row takes it four times in five, and otherwise draws
      // from all five, which may pick it again. That leaves columns regular enough to be typed,
      // with strays among them.
      const size_t main_row = next(5);
      for (size_t k = 0, n = next(12); k < n; ++k) {
        text += rows[next(5) == 0 ? next(5) : main_row];
        // The added digit completes the template: "12,2024-01-0" and '3' give a valid date, while
        // '0' gives 2024-01-00, which is none.
        text += static_cast<char>('0' + next(10));
        // The extra byte lands after the finished last cell and may itself be a delimiter, a quote
        // or a newline, which changes the shape of the row.
        if (next(4) == 0) text += alphabet[next(alphabet.size())];
        text += next(6) ? "\n" : "\r\n";
      }
    } else {
      for (size_t k = 0, n = next(60); k < n; ++k) text += alphabet[next(alphabet.size())];
    }
    const std::string delim = next(3) ? "," : ";";
    const bool quote_aware = next(2);
    ASSERT_EQ(round_trip(text, delim, quote_aware), text) << "round " << round;
  }
}

TEST(ColumnarRoundTrip, EveryCutOfATableDecodesAlone) {
  // Chunks cut at any "\n": each decodes to exactly its lines.
  const Bytes text = "id,price,when\r\n1,2.50,2024-01-01\r\n2,\"3,1\",2024-01-02\r\n3,4.75,x\r\n4,5.00,2024-01-04";
  base::SplitLines sl = base::split_lines(text);
  for (size_t a = 0; a < sl.lines.size(); ++a) {
    for (size_t b = a + 1; b <= sl.lines.size(); ++b) {
      std::vector<base::BytesView> part(sl.lines.begin() + a, sl.lines.begin() + b);
      // A range that stops before the last line had a newline after it in the table. Only a range
      // reaching the end takes the table's own ending, which here is none.
      bool trailing = b < sl.lines.size() || sl.trailing_nl;
      ColumnarDelimited enc(",", true), dec;
      Bytes want = base::join_lines(part, trailing);
      EXPECT_EQ(dec.decode(enc.encode_lines(part, trailing).streams), want) << a << ".." << b;
    }
  }
}

TEST(ColumnarEncode, ChunkStartingInsideAQuotedFieldKeepsItsRows) {
  // The first line closes a field an earlier chunk opened.
  std::string t = "field\",1,2\n";
  for (int i = 0; i < 20; ++i) t += "x" + std::to_string(i) + "," + std::to_string(i) + ",\"q\"\n";
  ColumnarDelimited enc(",", true), dec;
  base::SplitLines sl = base::split_lines(t);
  kz9::LinesResult r = enc.encode_lines(sl.lines, sl.trailing_nl);
  // The 21 lines give 20 rows: the closing line is not counted as one, and the rows after it are
  // still split.
  EXPECT_EQ(r.stats.at("rows"), base::Value(int64_t{20}));
  EXPECT_EQ(dec.decode(r.streams), t);
}

TEST(ColumnarEncode, TypedColumnsAreChosen) {
  std::string t = "id,price,ts,city,note\n";
  // Each column suits one kind: ids step by one, prices keep two decimals, minutes stay within 10
  // to 59, cities repeat two words, and notes differ on every row.
  for (int i = 0; i < 1000; ++i)
    t += std::to_string(1000 + i) + "," + std::to_string(i % 97) + "." + std::to_string(10 + i % 90) +
         ",2024-05-01 10:" + std::to_string(10 + i % 50) + ":00," + (i % 2 ? "Oslo" : "Lima") + "," +
         std::to_string(i * 7919 % 1009) + "x" + std::to_string(i) + "\n";
  ColumnarDelimited enc;
  base::SplitLines sl = base::split_lines(t);
  kz9::LinesResult r = enc.encode_lines(sl.lines, sl.trailing_nl);
  EXPECT_EQ(base::repr(r.stats),
            "{'lines': 1001, 'rows': 1000, 'verbatim': 1, 'columns': 5, 'numeric': 2, 'temporal': 1, 'vocab': 1, "
            "'text': 1, 'exceptions': 0}");
  // Sequential ids are delta-coded: one byte per row after the first.
  EXPECT_EQ(r.streams.at("g0").size(), 1001u);  // the first difference, 1000, takes two
  ColumnarDelimited dec;
  EXPECT_EQ(dec.decode(r.streams), t);
}

TEST(ColumnarEncode, WideTablesShareStreams) {
  // 40 columns of mixed kinds: at most 16 groups of each part kind.
  std::string t;
  for (int r = 0; r < 60; ++r) {
    for (int c = 0; c < 40; ++c) {
      if (c) t += ',';
      // The four kinds take ten columns each: numbers, three repeating words, a constant 1.5 and
      // empty cells.
      t += c % 4 == 0 ? std::to_string(r * c) : c % 4 == 1 ? "w" + std::to_string(r % 3) : c % 4 == 2 ? "1.5" : "";
      if (c % 8 == 2 && r % 10 == 0) t += "x";  // exceptions
    }
    t += '\n';
  }
  kz9::StreamSet s = encode_text(t);
  // Four streams serve the whole table: meta, verbatim, cr and layout. Each group adds at most
  // four: its body, vocab, scale and exc.
  EXPECT_LE(s.size(), 4u + 16 * 4);
  EXPECT_EQ(s.find("g16"), nullptr);
  // With g16 absent, finding g15 shows that all sixteen groups are in use, so the limit was really
  // reached.
  ASSERT_NE(s.find("g15"), nullptr);
  ColumnarDelimited dec;
  EXPECT_EQ(dec.decode(s), t);
}

TEST(ColumnarEncode, GoldenStreams) {
  // docs/columnar.md walks through these bytes.
  const Bytes text = "id;day\n7;2024-01-02\n8;2024-01-03\n9;2024-01-05\n10;x\n11;2024-01-06\n";
  kz9::StreamSet s = encode_text(text, ";");
  // The four table-wide streams, one body for each of the two columns, and g1.exc, which exists
  // because "x" is no date.
  EXPECT_EQ(s.size(), 7u);
  // Lengths are spelled out because a literal taken as a C string would end at its first zero
  // byte, here the fourth.
  EXPECT_EQ(s.at("meta"), Bytes("\x01\x06\x01\x00\x01;\x02\x05\x02\x08\x00\x01\x03\x01\x01-T\x00", 18));
  EXPECT_EQ(s.at("verbatim"), Bytes("\x01\x00\x06id;day", 9));
  EXPECT_EQ(s.at("cr"), Bytes("\x00", 1));
  EXPECT_EQ(s.at("layout"), Bytes("\x05\x00\x00\x00\x06\x00\x00\x04", 8));
  EXPECT_EQ(s.at("g0"), Bytes("\x07\x08\x09\x0a\x0b", 5));
  EXPECT_EQ(s.at("g1"), Bytes("\x98\xb4\x02\x02\x04\x02", 6));
  EXPECT_EQ(s.at("g1.exc"), Bytes("\x01\x03\x01x", 4));
  ColumnarDelimited dec;
  EXPECT_EQ(dec.decode(s), text);
}

TEST(ColumnarEncode, MaxLinesAndFileInput) {
  base::TempDir dir;
  std::string path = dir.path() + "/t.csv";
  base::write_file(path, "a,b\n1,2\n3,4\n5,6");
  ColumnarDelimited enc, dec;
  EXPECT_THROW(enc.encode(dir.path() + "/missing.csv"), base::FileNotFoundError);
  kz9::EncodeResult all = enc.encode(path);
  EXPECT_EQ(*all.raw, "a,b\n1,2\n3,4\n5,6");
  EXPECT_EQ(dec.decode(all.streams), *all.raw);
  kz9::EncodeResult two = ColumnarDelimited().encode(path, 2);
  EXPECT_EQ(*two.raw, "a,b\n1,2\n");  // the first two lines as written, each with its newline
  // The measure is raw, the part of the file that was encoded, and not the file itself.
  EXPECT_EQ(dec.decode(two.streams), *two.raw);
}

TEST(ColumnarDecode, DamagedStreamsRaiseErrors) {
  // "x" under v and "bad" under d break the pattern of their columns, so the damage below also
  // meets cells that were stored apart.
  const Bytes text = "id,v,d,s\n1,2.5,2024-01-01,a\n2,x,2024-01-02,a\n3,4.5,bad,b\n4,5.5,2024-01-04,a\n";
  kz9::StreamSet good = encode_text(text);
  ColumnarDelimited dec;
  ASSERT_EQ(dec.decode(good), text);
  // Every truncation and every single-byte change of every stream either
  // decodes or raises an error; none crashes or runs away.
  std::vector<std::string> names;
  for (const auto& e : good) names.push_back(e.first);
  for (const auto& name : names) {
    const Bytes orig = good.at(name);
    for (size_t cut = 0; cut < orig.size(); ++cut) {
      // Each trial starts from a fresh copy, so exactly one stream is damaged at a time.
      kz9::StreamSet s = good;
      s.set(name, orig.substr(0, cut));
      // The decoded text is not compared, since damage may still decode to other text. An
      // exception from outside base::Error is not caught and fails the test.
      try {
        dec.decode(s);
      } catch (const base::Error&) {
      }
    }
    for (size_t k = 0; k < orig.size(); ++k) {
      // Adding 0x80 flips only the top bit, which in a varint decides whether another byte
      // follows; the other two change the value bits, with carries.
      for (int delta : {1, 0x40, 0x80}) {
        kz9::StreamSet s = good;
        Bytes m = orig;
        m[k] = static_cast<char>(m[k] + delta);
        s.set(name, m);
        try {
          dec.decode(s);
        } catch (const base::Error&) {
        }
      }
    }
  }
  kz9::StreamSet missing = good;
  missing.erase("layout");
  EXPECT_THROW(dec.decode(missing), base::KeyError);
  kz9::StreamSet extra = good;
  // The four rows use up g0, so one more value belongs to no row and must be refused rather than
  // ignored.
  extra.set("g0", good.at("g0") + Bytes("\x02", 1));
  EXPECT_THROW(dec.decode(extra), base::ValueError);
}

TEST(ColumnarCodec, RefusesBadDelimiters) {
  EXPECT_THROW(ColumnarDelimited(""), base::ValueError);
  // Lines are split at "\n" first, so a delimiter containing one could never be found within a
  // line.
  EXPECT_THROW(ColumnarDelimited("a\nb"), base::ValueError);
}

// End to end through the program: the delimiter and quote mode live in the
// container, so decompress needs no option.
TEST(ColumnarProgram, SemicolonTableDecompressesWithoutOptions) {
  std::string kz9 = std::string(KZ9_BIN_DIR) + "/kz9";
  if (!base::path_exists(kz9)) GTEST_SKIP() << "kz9 not built";
  base::TempDir dir;
  std::string in = dir.path() + "/t.csv", out = dir.path() + "/t.kz9", back = dir.path() + "/back.csv";
  // Decimal commas, as ';' tables write them; pseudo-random amounts.
  std::string t = "name;amount;day\r\n";
  uint64_t r = 1;
  for (int i = 0; i < 4000; ++i) {
    r = r * 6364136223846793005ull + 1442695040888963407ull;
    uint64_t cents = (r >> 33) % 100000;
    // Cents below ten need a leading zero: 1205 gives "12" and "5", written as 12,05.
    std::string frac = std::to_string(cents % 100);
    t += "item" + std::to_string((r >> 20) % 40) + ";" + std::to_string(cents / 100) + "," +
         (frac.size() < 2 ? "0" : "") + frac + ";2023-0" + std::to_string(1 + i / 500) + "-1" +
         std::to_string(i / 50 % 10) + "\r\n";
  }
  // The quoted cell holds both a delimiter and a line break, and the last line is one cell short
  // and has no newline.
  t += "\"quoted;cell\nspanning\";1;2\r\nlast;line";
  base::write_file(in, t);
  for (const char* quoted : {"", " --quoted"}) {
    std::string report = dir.path() + "/report.txt";
    // The delimiter is quoted for the shell, where a bare ';' would end the command.
    std::string c = kz9 + " compress columnar --delim ';'" + quoted + " " + in + " " + out + " > " + report;
    ASSERT_EQ(std::system(c.c_str()), 0) << c;
    std::string d = kz9 + " decompress " + out + " " + back + " > /dev/null";
    // Both passes write to the same paths, so a failed command must stop the test before an older
    // result is compared.
    ASSERT_EQ(std::system(d.c_str()), 0) << d;
    EXPECT_EQ(base::read_file(back), t);
    // The structured container beat xz of the whole table.
    EXPECT_NE(base::read_file(report).find("[columnar transform]"), std::string::npos) << base::read_file(report);
  }
  // Streaming with chunks that cut the quoted record in two, and automatic
  // selection, which should take this codec for a typed table.
  const std::vector<std::string> runs = {
      " compress columnar --stream --quoted --chunk-lines 5001 --delim ';' ",
      " compress columnar --stream --chunk-lines 7 --delim ';' ",
      " compress auto ",
  };
  for (const std::string& args : runs) {
    std::string report = dir.path() + "/report.txt";
    std::string c = kz9 + args + in + " " + out + " > " + report;
    ASSERT_EQ(std::system(c.c_str()), 0) << c;
    std::string d = kz9 + " decompress " + out + " " + back + " > /dev/null";
    ASSERT_EQ(std::system(d.c_str()), 0) << d;
    EXPECT_EQ(base::read_file(back), t) << args;
    // This run is given no delimiter, so the report also shows that ';' was found from the table
    // itself.
    if (args == " compress auto ") {
      EXPECT_NE(base::read_file(report).find("selected codec: columnar  (delimiter=';')"), std::string::npos)
          << base::read_file(report);
    }
  }
}

}  // namespace
}  // namespace csv_codec
