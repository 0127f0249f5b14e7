/*
 * Pins down the exact output and error behaviour of the base helpers: text formatting, stream
 * sets, line splitting, UTF-8 handling, program exit and digests. Most tests are tables of input
 * and expected result, so a changed byte in a printed form fails here. Others compare two routes
 * to one answer, such as split and join, a fast count and a plain one, or a digest fed whole and
 * in pieces. The tests share no state, though those that capture output must collect it before the
 * next capture starts.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>

#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/program.h"
#include "core/refusal.h"
#include "core/sha256.h"
#include "core/stream_set.h"
#include "core/testing/test_util.h"
#include "core/text.h"
#include "core/utf8.h"
#include "core/value.h"

using namespace base;

TEST(BytesLiteral, QuotesAndEscapes) {
  struct Case { Bytes in; std::string out; };
  // The quote is single unless the text holds a single quote and no double one; with both present
  // it stays single and the inner single quote is escaped. The control-byte case gives its length,
  // since a plain literal would stop at the zero byte.
  const Case cases[] = {
      {"", "b''"},
      {"abc", "b'abc'"},
      {"it's", "b\"it's\""},
      {"'\"", "b'\\'\"'"},
      {"a\\b", "b'a\\\\b'"},
      {std::string("\t\n\r\x00\x7f\xff", 6), "b'\\t\\n\\r\\x00\\x7f\\xff'"},
  };
  for (const auto& c : cases) EXPECT_EQ(bytes_literal(c.in), c.out) << c.out;
}

TEST(FirstDiff, WindowAroundTheFirstDifference) {
  std::string a(200, 'a'), b = a;
  // Repeating digits make the window's position visible: one that starts a byte early or late
  // would begin with a different digit.
  for (size_t i = 0; i < a.size(); ++i) a[i] = b[i] = static_cast<char>('0' + i % 10);
  b[100] = 'X';
  b[150] = 'Y';  // only the first difference is shown
  struct Case {
    std::string expected, actual;
    std::optional<std::string> line;
  };
  // The window runs from 30 bytes before the difference to 30 after it, clipped to each text. For
  // a difference at 100 that is bytes 70 to 129, so a text of 110 bytes shows 40 and one of 105
  // shows 35.
  const Case cases[] = {
      {"abc", "abX", "  first diff @ 2: b'abc' vs b'abX'"},
      {a, b, "  first diff @ 100: b'" + a.substr(70, 60) + "' vs b'" + b.substr(70, 60) + "'"},
      {a.substr(0, 110), b.substr(0, 105), "  first diff @ 100: b'" + a.substr(70, 40) + "' vs b'" + b.substr(70, 35) + "'"},
      {"it's\n", "it'x\n", "  first diff @ 3: b\"it's\\n\" vs b\"it'x\\n\""},
      {"\xff\t", "\xfe\t", "  first diff @ 0: b'\\xff\\t' vs b'\\xfe\\t'"},
      {"abc", "ab", std::nullopt},  // a prefix: no differing position
      {"", "x", std::nullopt},
      {"same", "same", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::first_diff_line(c.expected, c.actual), c.line) << c.expected;
}

TEST(TextFormats, GroupingFieldsAndReals) {
  EXPECT_EQ(group(0), "0");
  EXPECT_EQ(group(999), "999");
  EXPECT_EQ(group(1000), "1,000");
  EXPECT_EQ(group(-1234567), "-1,234,567");
  EXPECT_EQ(grouped_field(1234, 8), "   1,234");
  // The width is a minimum: a number longer than its field is printed whole, not cut.
  EXPECT_EQ(grouped_field(123456789, 4), "123,456,789");
  EXPECT_EQ(pad_left_align("ab", 4), "ab  ");
  EXPECT_EQ(pad_right_align("abcdef", 4), "abcdef");
  EXPECT_EQ(fixed(2.675, 2), "2.67");  // binary value is below the half
  EXPECT_EQ(fixed(0.25, 1), "0.2");    // ties go to even
  EXPECT_EQ(fixed(3.14159, 2, 7), "   3.14");
  // Whole values keep a ".0", so a real never reads as an integer. The exponent form begins at
  // 1e16 upwards and below 0.0001, with at least two exponent digits.
  const std::pair<double, const char*> reals[] = {
      {1.0, "1.0"}, {0.1, "0.1"}, {1e-5, "1e-05"}, {0.0001, "0.0001"}, {1e16, "1e+16"},
      {123456789012345.0, "123456789012345.0"}, {-2.5, "-2.5"}, {1.5e300, "1.5e+300"}};
  for (auto [d, s] : reals) EXPECT_EQ(float_repr(d), s);
}

TEST(StatsRepr, PrintsLikeTheReports) {
  Stats s;
  s.set("lines", 3);
  s.set("ok", true);
  s.set("none", Value());
  s.set("name", "it's");
  s.set("l", List{1, "a"});
  // Fields come out in the order they were set, and the text with an apostrophe switches to double
  // quotes as bytes_literal does.
  EXPECT_EQ(repr(s), "{'lines': 3, 'ok': True, 'none': None, 'name': \"it's\", 'l': [1, 'a']}");
}

TEST(StreamSet, RepeatedNameKeepsFirstPosition) {
  StreamSet ss;
  ss.set("a", "1");
  ss.set("b", "2");
  // Setting a name again replaces its value in place, so the size stays 2 and "a" remains ahead of
  // "b".
  ss.set("a", "3");
  ASSERT_EQ(ss.size(), 2u);
  EXPECT_EQ(ss.entries()[0].first, "a");
  EXPECT_EQ(ss.at("a"), "3");
  EXPECT_THROW(ss.at("zz"), KeyError);
  try {
    ss.at("zz");
  } catch (const Error& e) {
    // The error is made from the bare name; display() puts it into words, while kind() keeps the
    // class name.
    EXPECT_EQ(e.display(), "missing 'zz'");
    EXPECT_STREQ(e.kind(), "KeyError");
  }
}

TEST(StreamSet, LentStreamsAreReadInPlaceAndCopiedOnlyWhenAskedFor) {
  const Bytes store = "abcdef";
  StreamSet s;
  s.set("a", "1");
  // The view covers "bcd" inside store, which has to outlive every set that borrows from it.
  s.lend("b", BytesView(store).substr(1, 3));
  s.set("c", "3");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s.entries()[1].first, "b");
  EXPECT_TRUE(s.is_lent("b"));
  // Comparing addresses, not contents, is what proves that nothing was copied.
  EXPECT_EQ(s.view("b").data(), store.data() + 1);
  EXPECT_EQ(s.view("a"), "1");
  EXPECT_THROW(s.view("zz"), KeyError);
  // Read as owned bytes: one copy, made on first use.
  const StreamSet& cs = s;
  EXPECT_EQ(cs.at("b"), "bcd");
  EXPECT_NE(cs.at("b").data(), store.data() + 1);
  // The same address from both calls shows that the owned copy is made once and then kept.
  EXPECT_EQ(cs.find("b"), &cs.at("b"));
  // A copy of the set borrows the same bytes and compares equal.
  StreamSet t = s;
  // The owned copy made through cs does not replace the loan: view() still leads to the lender's
  // bytes.
  EXPECT_EQ(t.view("b").data(), store.data() + 1);
  EXPECT_TRUE(t == s);
  // Writing a lent stream ends its loan; the lender's bytes stay as they were.
  t["b"] += "!";
  EXPECT_FALSE(t.is_lent("b"));
  EXPECT_EQ(t.view("b"), "bcd!");
  EXPECT_FALSE(t == s);
  // Plain set() ends a loan too, and the entry keeps its second place, as the check of
  // entries()[1] shows.
  s.set("b", "x");
  EXPECT_FALSE(s.is_lent("b"));
  EXPECT_EQ(s.entries()[1], (std::pair<std::string, Bytes>{"b", "x"}));
  EXPECT_EQ(store, "abcdef");
  // Lending a name again keeps its first position; erasing ends the loan.
  s.lend("a", store);
  EXPECT_EQ(s.entries()[0].first, "a");
  EXPECT_EQ(s.view("a"), "abcdef");
  EXPECT_TRUE(s.erase("a"));
  EXPECT_FALSE(s.is_lent("a"));
  EXPECT_FALSE(s.contains("a"));
}

TEST(Lines, TrailingNewlineConvention) {
  // An empty text and a lone newline both give one empty line, so trailing_nl is all that tells
  // them apart when joining.
  auto empty = split_lines("");
  EXPECT_EQ(empty.lines.size(), 1u);
  EXPECT_FALSE(empty.trailing_nl);
  auto nl = split_lines("\n");
  EXPECT_EQ(nl.lines.size(), 1u);
  EXPECT_TRUE(nl.trailing_nl);
  auto two = split_lines("a\r\nb");
  ASSERT_EQ(two.lines.size(), 2u);
  // Only "\n" separates lines; a carriage return stays part of its line, which the round trip
  // below depends on.
  EXPECT_EQ(two.lines[0], "a\r");
  for (std::string s : {"", "\n", "a", "a\n", "a\n\n", "\n\nb"}) {
    auto sp = split_lines(s);
    EXPECT_EQ(join_lines(sp.lines, sp.trailing_nl), s);
  }
}

TEST(Lines, PrefixKeepsTheFirstLinesAsWritten) {
  struct Case {
    const char* data;
    int64_t limit;  // negative: all but the last -limit lines
    const char* raw;
    bool cut;
  };
  // A cut keeps what `head -n N` keeps: the file's missing final newline
  // belongs to its last line, never to the last line kept.
  const Case cases[] = {
      {"a\nb\nc\n", 2, "a\nb\n", true},  {"a\nb\nc", 2, "a\nb\n", true},
      {"a\nb\nc\n", 0, "", true},          {"a\nb\nc", 0, "", true},
      {"a\nb\nc\n", 3, "a\nb\nc\n", false}, {"a\nb\nc", 9, "a\nb\nc", false},
      {"a\nb\nc", 3, "a\nb\nc", false},   {"a\nb\nc\n", -1, "a\nb\n", true},
      {"a\nb\nc", -1, "a\nb\n", true},    {"a\nb\nc", -5, "", true},
      {"", 0, "", true},                      {"\n\n", 1, "\n", true},
  };
  // One file serves all the cases and is rewritten before each LinePrefix opens it.
  TempFile f(temp_dir(), ".txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.data) + " limit " + std::to_string(c.limit));
    write_file(f.path(), c.data);
    LinePrefix in(f.path());
    in.keep_signed(c.limit);
    // An empty file counts as one line, so keeping 0 lines of it is still a cut although no byte
    // is lost.
    EXPECT_EQ(in.cut(), c.cut);
    // The size is that of the whole file, whatever part of it was kept.
    EXPECT_EQ(in.file_size(), std::string(c.data).size());
    EXPECT_EQ(join_lines(in.lines(), in.trailing_nl()), c.raw);
    EXPECT_EQ(in.take_raw(), c.raw);
    // line_prefix takes an unsigned count, so the cases with a negative limit are left out here.
    if (c.limit >= 0) {
      // The in-memory cut keeps the same bytes, as a view into the data.
      const std::string data = c.data;
      const BytesView kept = line_prefix(data, static_cast<uint64_t>(c.limit));
      EXPECT_EQ(kept, c.raw);
      EXPECT_TRUE(kept.data() >= data.data() && kept.data() + kept.size() <= data.data() + data.size());
      EXPECT_EQ(count_split_lines(data), split_lines(data).lines.size());
    }
  }
  // Counting 16 bytes at a time agrees with a plain count at every length
  // and offset, also past 255 full 16-byte rounds of matches.
  base::Bytes bytes = base::noise_bytes(9000, 5);
  for (size_t i = 0; i < bytes.size(); i += 3) bytes[i] = '\n';
  // The run of 5000 newlines gives more than 300 full rounds in a row. Length 4080 is exactly 255
  // rounds of 16 and 4081 is one byte past that, where a count held in single bytes would have to
  // be carried over in time.
  bytes.replace(100, 5000, 5000, '\n');
  for (size_t at : {size_t{0}, size_t{1}, size_t{7}})
    for (size_t len : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4080}, size_t{4081}, size_t{8000}})
      EXPECT_EQ(count_byte(BytesView(bytes).substr(at, len), '\n'),
                static_cast<size_t>(std::count(bytes.begin() + at, bytes.begin() + at + len, '\n')))
          << at << "+" << len;
  // The result is an offset just past the last kept newline: two lines of "a\nb\nc" end at 4. The
  // third has no newline, so it ends at the text's size, 5.
  EXPECT_EQ(first_lines_end("a\nb\nc", 2), 4u);
  EXPECT_EQ(first_lines_end("a\nb\nc", 3), 5u);
  EXPECT_EQ(first_lines_end("a\nb\n", 0), 0u);
}

TEST(Lines, CursorGivesEveryPieceThenRunsOut) {
  for (std::string s : {"", "\n", "a", "a\nb", "a\n\nb\n"}) {
    SCOPED_TRACE(s);
    LineCursor cur(s);
    std::vector<BytesView> got;
    BytesView piece;
    while (cur.next(piece)) got.push_back(piece);
    // The views in got point into s, which lives for the whole loop body.
    EXPECT_EQ(got, split_on(s, '\n'));
    // Asking again after the end must keep returning false, not start over or give another empty
    // piece.
    EXPECT_FALSE(cur.next(piece));
  }
  LineCursor cur("x");
  EXPECT_EQ(cur.next("used up"), "x");
  try {
    cur.next("used up");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "IndexError");
    EXPECT_EQ(e.display(), "used up");
  }
}

TEST(Utf8, ReplacementAndWhiteSpace) {
  EXPECT_TRUE(is_valid_utf8("h\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_EQ(utf8_replace("a\xe2\x82z"), "a\xef\xbf\xbdz");  // one per sequence
  // Neither byte can begin a sequence, so each gets a replacement of its own, unlike the cut-off
  // sequence above, which gets one for its two bytes.
  EXPECT_EQ(utf8_replace("\xff\xfe"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_THROW(decode_utf8_strict("\xff"), UnicodeDecodeError);
  // The euro sign is U+20AC, beyond the 0xFF that Latin-1 can hold; U+00E9 on the next line fits
  // in one byte.
  EXPECT_THROW(to_latin1("\xe2\x82\xac"), UnicodeEncodeError);
  EXPECT_EQ(to_latin1("\xc3\xa9"), "\xe9");
  // The separators 0x1C and 0x1F count as space here, but the zero-width space 0x200B does not.
  for (char32_t c : {0x1C, 0x1F, 0x85, 0xA0, 0x3000}) EXPECT_TRUE(is_unicode_space(c));
  for (char32_t c : {0x1B, 0x84, 0xA1, 0x200B}) EXPECT_FALSE(is_unicode_space(c));
}

TEST(Errors, KindsAndExitRequest) {
  try {
    throw KZ9Error("bad magic");
  } catch (const ValueError& e) {
    // Caught through its base class, the error still reports its own kind.
    EXPECT_STREQ(e.kind(), "KZ9Error");
  }
  bool caught_as_error = false;
  try {
    try {
      // An exit request is no Error, so the inner handler must let it pass; otherwise ordinary
      // error handling would swallow a program's exit.
      throw ExitRequest{2};
    } catch (const Error&) {
      caught_as_error = true;
    }
  } catch (const ExitRequest& r) {
    EXPECT_EQ(r.status, 2);
  }
  EXPECT_FALSE(caught_as_error);
  try {
    // The ValueError handler stands first, so it would catch this error if it were of that type,
    // and the test would fail.
    throw NotQueryable("x");
  } catch (const ValueError&) {
    FAIL() << "NotQueryable is not a value error";
  } catch (const Error&) {
  }
}

// What a program prints for a failure that reaches its top: its lead and
// the failure in words, never the name of an error kind.
TEST(Errors, AFailureAtTheTopIsOneLineInWordsAndStatusOne) {
  struct Case {
    std::function<int()> body;
    std::string err;
  };
  // The cases go from the library's own errors through standard exceptions to a thrown int, which
  // has no message to print. The directory case fails because its parent does not exist, and its
  // filesystem exception must read just like the errno failure above it.
  const Case cases[] = {
      {[]() -> int { throw KeyError("k"); }, "tool: missing 'k'\n"},
      {[]() -> int { throw KeyError("no entry named 'k'"); }, "tool: no entry named 'k'\n"},
      {[]() -> int { throw ValueError("bad --where filter"); }, "tool: bad --where filter\n"},
      {[]() -> int { raise_errno(ENOENT, "/x.log"); }, "tool: cannot open '/x.log': no such file\n"},
      {[]() -> int { std::filesystem::create_directory("/nonexistent-kz9/sub"); return 0; },
       "tool: cannot open '/nonexistent-kz9/sub': no such file\n"},
      {[]() -> int { throw std::runtime_error("boom"); }, "tool: boom\n"},
      {[]() -> int { throw std::bad_alloc(); }, "tool: out of memory\n"},
      {[]() -> int { throw 42; }, "tool: unknown failure\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const int status = run_program(c.body, {"tool: "});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    // Every kind of failure ends in status 1, which keeps it apart from the 2 of a refused proof.
    EXPECT_EQ(status, 1);
  }
}

// A refused proof passes every ordinary handler, and a program shows its
// lines on the stream it names (standard output first flushed) and ends
// with status 2.
TEST(Errors, ARefusedProofReachesTheProgramAndEndsItWithTwo) {
  bool caught_on_the_way = false;
  for (const bool to_stderr : {false, true}) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = run_program([&]() -> int {
      // Written without a flush, so the expected output also checks that the report comes out
      // ahead of the refusal.
      std::cout << "report\n";
      try {
        throw ProofRefused("  !! refused\n", to_stderr);
      } catch (const std::exception&) {
        caught_on_the_way = true;
      }
      return 0;
    });
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, to_stderr ? "report\n" : "report\n  !! refused\n");
    EXPECT_EQ(err, to_stderr ? "  !! refused\n" : "");
  }
  EXPECT_FALSE(caught_on_the_way);
}

TEST(Sha256, KnownDigest) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A million 'a' fed in uneven pieces that straddle the 64-byte blocks.
  const std::string a(1000000, 'a');
  Sha256 h;
  // The steps run 1, 8, 57, 400, 801 and so on, always between 1 and 1000, so the loop moves on
  // each time. The position advances by the old step before the new one is worked out, and substr
  // shortens the last piece.
  for (size_t at = 0, step = 1; at < a.size(); at += step, step = step * 7 % 1000 + 1)
    h.update(BytesView(a).substr(at, step));
  EXPECT_EQ(hex(h.digest()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(sha256_hex(a), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// OpenSSL, an independent implementation, gives the same digests for every
// length around the block and padding edges (55, 56, 63, 64, 119, 120 ...)
// and for every way of cutting the input into updates.
TEST(Sha256, MatchesAnIndependentImplementation) {
  std::string data(70000, '\0');
  uint32_t x = 12345;
  // A fixed seed and wrapping 32-bit arithmetic give the same bytes on every run, so a failing
  // length can be reproduced. The shift takes the high bits, which vary better than the low ones
  // in this kind of generator.
  for (char& c : data) c = static_cast<char>((x = x * 1103515245 + 12345) >> 23);
  auto ours = [&](size_t len, size_t piece) {
    Sha256 h;
    // data is longer than most of the lengths tried, so the last piece is clipped to len by hand;
    // substr would run on past it. With a length of 0 no update is made at all.
    for (size_t at = 0; at < len; at += piece) h.update(BytesView(data).substr(at, std::min(piece, len - at)));
    return hex(h.digest());
  };
  auto theirs = [&](size_t len) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), len, md);
    return hex(BytesView(reinterpret_cast<const char*>(md), sizeof md));
  };
  // Lengths up to 300 meet each position within a 64-byte block at least four times. Pieces of 7
  // straddle the blocks, pieces of 64 match them, and pieces of 1000 pass the whole input in one
  // update.
  for (size_t len = 0; len <= 300; ++len)
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}})
      ASSERT_EQ(ours(len, piece), theirs(len)) << len << " bytes in pieces of " << piece;
  // Pieces of 333 bytes are no multiple of 64, so long inputs also leave a partly filled block
  // between updates.
  for (size_t len : {4095, 4096, 65536, 70000}) EXPECT_EQ(ours(len, 333), theirs(len)) << len;
}

TEST(Md5, KnownDigestsOneShotAndIncremental) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  Md5 h;
  h.update("a");
  h.update("bc");
  // Feeding "a" and then "bc" must equal the one-shot digest of "abc".
  EXPECT_EQ(hex(h.digest()), "900150983cd24fb0d6963f7d28e17f72");
}
