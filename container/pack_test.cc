#include "container/pack.h"

#include <cstdlib>

#include "container/backends.h"
#include "container/test_support.h"
#include "core/varint.h"

namespace kz9 {
namespace {

using kz9_test::noise;
using kz9_test::raised;

Bytes hex_bytes(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<char>(x));
  return b;
}

// Each case in the checked form pack writes (count, its CRC-32; per record
// the head, the body's CRC-32, the head's CRC-32, the body) and in the
// unchecked form written before, which unpack still reads.
TEST(Pack, GoldenBytes) {
  StreamSet meta;
  meta.set("meta", "abc");
  struct Case {
    const char* what;
    StreamSet streams;
    std::vector<std::string> stored;
    Bytes golden;
    Bytes unchecked;
  };
  const Bytes meta_abc = hex_bytes({0x01, 0x1B, 0xDF, 0x05, 0xA5, 0x04, 'm', 'e', 't', 'a', 0x02, 0x03, 0xC2, 0x41, 0x24,
                                    0x35, 0x5A, 0x6E, 0x47, 0xEC, 'a', 'b', 'c'});
  const Bytes meta_abc_unchecked = hex_bytes({0x01, 0x04, 'm', 'e', 't', 'a', 0x02, 0x03, 'a', 'b', 'c'});
  const Case cases[] = {
      {"empty stream set", {}, {}, hex_bytes({0x00, 0x8D, 0xEF, 0x02, 0xD2}), hex_bytes({0x00})},
      {"one stored stream", meta, {"meta"}, meta_abc, meta_abc_unchecked},
      {"stored names not in the set have no effect", meta, {"meta", "other"}, meta_abc, meta_abc_unchecked},
      {"empty name, empty body", StreamSet{{"", ""}}, {""},
       hex_bytes({0x01, 0x1B, 0xDF, 0x05, 0xA5, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x75, 0x7E, 0xA4, 0xD0}),
       hex_bytes({0x01, 0x00, 0x02, 0x00})},
      {"stored body of 200 bytes", StreamSet{{"b", Bytes(200, 'z')}}, {"b"},
       hex_bytes({0x01, 0x1B, 0xDF, 0x05, 0xA5, 0x01, 'b', 0x02, 0xC8, 0x01, 0x7A, 0x77, 0xD9, 0x79, 0x88, 0x8A, 0xE7,
                  0x18}) +
           Bytes(200, 'z'),
       hex_bytes({0x01, 0x01, 'b', 0x02, 0xC8, 0x01}) + Bytes(200, 'z')},
      {"UTF-8 name", StreamSet{{"\xc3\xa9", "x"}}, {"\xc3\xa9"},
       hex_bytes({0x01, 0x1B, 0xDF, 0x05, 0xA5, 0x02, 0xC3, 0xA9, 0x02, 0x01, 0x83, 0x16, 0xDC, 0x8C, 0xF5, 0xE1, 0x89,
                  0xB0, 'x'}),
       hex_bytes({0x01, 0x02, 0xc3, 0xa9, 0x02, 0x01, 'x'})},
  };
  for (const Case& c : cases) {
    Packed p = pack(c.streams, 9, B_XZ, c.stored);
    EXPECT_EQ(p.blob, c.golden) << c.what;
    EXPECT_EQ(unpack(p.blob), c.streams) << c.what;
    EXPECT_EQ(unpack(Bytes("HEAD!") + p.blob + Bytes(36, '\x01'), 5), c.streams) << c.what;  // header and trailer ignored
    EXPECT_EQ(unpack(c.unchecked, 0, false), c.streams) << c.what;
  }
  EXPECT_TRUE(pack({}).sizes.empty());
  EXPECT_EQ(pack(meta, 9, B_XZ, {"meta"}).sizes.at("meta"), std::make_pair(uint64_t{3}, uint64_t{3}));
}

TEST(Pack, RecordsCarryTheirBackendAndCompressedBody) {
  StreamSet s;
  s.set("a", Bytes(1000, 'a'));
  s.set("b", "blocks, already compressed");
  Packed p = pack(s, 3, B_ZSTD, {"b"});
  Bytes a_body = _backend_compress(s.at("a"), B_ZSTD, 3);
  Bytes want = stream_count_head(2) + record_head("a", B_ZSTD, a_body) + a_body + record_head("b", B_STORED, s.at("b")) +
               s.at("b");
  EXPECT_EQ(p.blob, want);
  EXPECT_EQ(record_head("b", B_STORED, s.at("b")).substr(0, 4), hex_bytes({0x01, 'b', 0x02, 26}));
  EXPECT_EQ(p.sizes.at("a"), std::make_pair(uint64_t{1000}, uint64_t{a_body.size()}));
  ASSERT_EQ(p.sizes.entries()[0].first, "a");
  EXPECT_EQ(unpack(p.blob), s);
  EXPECT_EQ(raised([&] { pack(s, 3, 256); }).kind, "ValueError");
}

TEST(Pack, ConcurrentPackIsByteIdentical) {
  StreamSet s;
  for (int i = 0; i < 12; ++i) {
    Bytes body;
    for (int j = 0; j < 6000; ++j) body += "row " + std::to_string(j * (i + 1)) + ",";
    s.set("s" + std::to_string(i), i % 3 ? body : noise(100000, i + 1));
    s.set("tiny" + std::to_string(i), "t");
  }
  ::setenv("KZ9_ENCODE_WORKERS", "1", 1);
  Packed serial = pack(s, 6);
  ::setenv("KZ9_ENCODE_WORKERS", "4", 1);
  Packed parallel = pack(s, 6);
  ::unsetenv("KZ9_ENCODE_WORKERS");
  Packed automatic = pack(s, 6);
  EXPECT_EQ(parallel.blob, serial.blob);
  EXPECT_EQ(automatic.blob, serial.blob);
  EXPECT_EQ(parallel.sizes, serial.sizes);
  EXPECT_EQ(unpack(parallel.blob), s);
}

TEST(Pack, TakesReadyPayloadsMadeAtEquivalentSettingsAndKeepsWhatItWrote) {
  StreamSet s;
  s.set("a", Bytes(5000, 'a') + noise(2000));
  s.set("b", noise(3000, 7));
  s.set("c", "stored as it is");
  const Packed plain = pack(s, 9, B_XZ, {"c"});
  // A payload made at preset 6 is preset 9's; preset 5's is not, and a
  // stored stream never takes one.
  base::ReadyPayloads ready;
  ready["a"] = {B_XZ, 6, _backend_compress(s.at("a"), B_XZ, 6)};
  ready["b"] = {B_XZ, 5, _backend_compress(s.at("b"), B_XZ, 5)};
  ready["c"] = {B_XZ, 9, _backend_compress(s.at("c"), B_XZ, 9)};
  base::ReadyPayloads kept;
  const Packed taken = pack(s, 9, B_XZ, {"c"}, &ready, &kept);
  EXPECT_EQ(taken.blob, plain.blob);
  EXPECT_FALSE(ready.count("a")) << "taken";
  EXPECT_TRUE(ready.count("b") && ready.count("c")) << "left";
  // A ready payload is taken as it is: the pack trusts its settings, and
  // the proof after it checks the bytes.
  base::ReadyPayloads odd;
  odd["a"] = {B_XZ, 9, _backend_compress("something else", B_XZ, 9)};
  EXPECT_EQ(unpack(pack(s, 9, B_XZ, {"c"}, &odd).blob).at("a"), "something else");
  // What it kept packs the same set again without compressing.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.at("b").payload, _backend_compress(s.at("b"), B_XZ, 9));
  EXPECT_EQ(pack(s, 7, B_XZ, {"c"}, &kept).blob, plain.blob);
  EXPECT_TRUE(kept.empty());
}

TEST(Pack, CompressErrorReachesTheCaller) {
  StreamSet s;
  for (int i = 0; i < 4; ++i) s.set("s" + std::to_string(i), Bytes(100000, 'x'));
  ::setenv("KZ9_ENCODE_WORKERS", "4", 1);
  EXPECT_EQ(raised([&] { pack(s, 12, B_XZ); }).kind, "LZMAError");
  ::unsetenv("KZ9_ENCODE_WORKERS");
}

TEST(Unpack, MalformedInput) {
  auto with_varint = [](Bytes prefix, uint64_t v) {
    base::append_varint(prefix, v);
    return prefix;
  };
  Bytes big_len = hex_bytes({0x01}) + hex_bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02});  // 2^64
  struct Case {
    const char* what;
    Bytes blob;
    const char* kind;
    const char* text;
  };
  const Case cases[] = {
      {"empty input", "", "ValueError", "truncated varint"},
      {"count without records", hex_bytes({0x01}), "ValueError", "truncated varint"},
      {"count larger than the input", hex_bytes({0x02}), "KZ9Error", "stream count exceeds input size"},
      {"overlong count varint", Bytes(11, '\x80'), "ValueError", "varint too long"},
      {"name past the end", hex_bytes({0x01, 0x05, 'a', 'b'}), "KZ9Error", "stream name out of range"},
      {"name length of 2^64", big_len, "KZ9Error", "stream name out of range"},
      {"name ends at the end", hex_bytes({0x01, 0x04, 'm', 'e', 't', 'a'}), "KZ9Error", "truncated stream header"},
      {"no body length", hex_bytes({0x01, 0x01, 'm', 0x02}), "ValueError", "truncated varint"},
      {"body one byte short", hex_bytes({0x01, 0x01, 'm', 0x02, 0x03, 'a', 'b'}), "KZ9Error", "stream body out of range"},
      {"body length of 2^64", hex_bytes({0x01, 0x01, 'm', 0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}),
       "KZ9Error", "stream body out of range"},
      {"corrupt xz body", hex_bytes({0x01, 0x01, 'm', 0x00, 0x03, 'a', 'b', 'c'}), "KZ9Error",
       "corrupt backend stream (LZMAError)"},
      {"corrupt zstd body", hex_bytes({0x01, 0x01, 'm', 0x01, 0x03, 'a', 'b', 'c'}), "KZ9Error", "corrupt zstd stream"},
      {"second record missing", with_varint(hex_bytes({0x02, 0x01, 'm', 0x02}), 0), "ValueError", "truncated varint"},
  };
  for (const Case& c : cases) {
    auto r = raised([&] { unpack(c.blob, 0, false); });
    EXPECT_EQ(r.kind, c.kind) << c.what;
    EXPECT_EQ(r.text, c.text) << c.what;
    // Lending the stored streams changes no error.
    auto lent = raised([&] { unpack_lent(c.blob, 0, false); });
    EXPECT_EQ(lent.kind, c.kind) << c.what;
    EXPECT_EQ(lent.text, c.text) << c.what;
  }
  auto bad_name = raised([] { unpack(hex_bytes({0x01, 0x01, 0xff, 0x02, 0x00}), 0, false); });
  EXPECT_EQ(bad_name.kind, "UnicodeDecodeError");
  EXPECT_TRUE(bad_name.is_value_error);
  // In the checked form too, once its checksums agree.
  auto checked_bad_name = raised([] { unpack(stream_count_head(1) + record_head("\xff", B_STORED, "") + ""); });
  EXPECT_EQ(checked_bad_name.kind, "UnicodeDecodeError");
}

// Each checked part of a stream set, damaged: the error names the part
// before any of its bytes is used, whatever the damage would have done
// (a backend id that reads an xz body as stored bytes, a length that
// runs past the end, a count larger than the input).
TEST(Unpack, DamageToACheckedPartNamesIt) {
  StreamSet s;
  s.set("meta", Bytes(300, 'm'));
  s.set("blocks", "stored bytes");
  const Bytes good = pack(s, 1, B_XZ, {"blocks"}).blob;
  const size_t meta_head = stream_count_head(2).size();
  const size_t meta_body = meta_head + record_head("meta", B_XZ, Bytes(good.size(), 'x')).size();
  const size_t blocks_head = good.size() - s.at("blocks").size() - record_head("blocks", B_STORED, "").size();
  const std::string dir1 = "corrupt stream directory (record 1 of 2): checksum mismatch";
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;  // the byte's new value; 0: its bits inverted
    std::string text;
  };
  const Case cases[] = {
      {"count 2 -> 127", 0, 0x7F, "corrupt stream directory (stream count): checksum mismatch"},
      {"count's checksum", 2, 0, "corrupt stream directory (stream count): checksum mismatch"},
      {"name length", meta_head, 0x03, dir1},
      {"a name byte", meta_head + 2, 0, dir1},
      {"backend id xz -> stored", meta_head + 5, 0x02, dir1},
      {"body length", meta_head + 6, 0, dir1},
      {"body checksum", meta_head + 8, 0, dir1},
      {"head checksum", meta_head + 13, 0, dir1},
      {"meta body", meta_body + 10, 0, "corrupt stream 'meta': checksum mismatch"},
      {"second record's backend id", blocks_head + 7, 0x00, "corrupt stream directory (record 2 of 2): checksum mismatch"},
      {"stored body", good.size() - 3, 0, "corrupt stream 'blocks': checksum mismatch"},
  };
  EXPECT_EQ(unpack(good), s);
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[c.at] = static_cast<char>(c.value ? c.value : ~static_cast<uint8_t>(bad[c.at]));
    ASSERT_NE(bad, good) << c.what;
    for (bool lend : {false, true}) {
      auto r = raised([&] { lend ? unpack_lent(bad) : unpack(bad); });
      EXPECT_EQ(r.kind, "KZ9Error") << c.what;
      EXPECT_EQ(r.text, c.text) << c.what;
    }
  }
  // The unchecked reading of a checked set fails too (it is not that form).
  EXPECT_THROW(unpack(good, 0, false), base::Error);
}

// Stored streams lent by unpack_lent are views into the blob; the others
// are decoded as by unpack, and the two sets compare equal.
TEST(Unpack, LentStoredStreamsPointIntoTheBlob) {
  StreamSet s;
  s.set("meta", "m");
  s.set("blocks", Bytes(5000, 'b') + "end");
  s.set("index", Bytes(3000, 'i'));
  s.set("tail", "");
  const Packed p = pack(s, 1, B_XZ, {"blocks", "tail"});
  const StreamSet copied = unpack(p.blob);
  const StreamSet lent = unpack_lent(p.blob);
  EXPECT_TRUE(lent == copied);
  EXPECT_TRUE(lent == s);
  for (const char* name : {"blocks", "tail"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(lent.is_lent(name));
    const BytesView v = lent.view(name);
    if (v.empty()) continue;
    EXPECT_GE(v.data(), p.blob.data());
    EXPECT_LE(v.data() + v.size(), p.blob.data() + p.blob.size());
  }
  EXPECT_FALSE(lent.is_lent("index"));
  EXPECT_EQ(lent.at("blocks"), s.at("blocks"));
  // Within a larger buffer, and held to its end as unpack_to_end is.
  const Bytes framed = Bytes("HEAD!") + p.blob;
  EXPECT_TRUE(unpack_lent_to_end(framed, 5) == s);
  auto r = raised([&] { unpack_lent_to_end(framed + "x", 5); });
  EXPECT_EQ(r.text, TRAILING_BYTES_TEXT);
}

TEST(Unpack, EdgesThatSucceed) {
  // A body ending exactly at the end of the input.
  EXPECT_EQ(unpack(hex_bytes({0x01, 0x01, 'm', 0x02, 0x02, 'a', 'b'}), 0, false).at("m"), "ab");
  // A repeated name keeps its first position and its last body.
  StreamSet s =
      unpack(hex_bytes({0x03, 0x01, 'a', 0x02, 0x01, '1', 0x01, 'b', 0x02, 0x00, 0x01, 'a', 0x02, 0x01, '2'}), 0, false);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.entries()[0], (std::pair<std::string, Bytes>{"a", "2"}));
  EXPECT_EQ(s.entries()[1].first, "b");
  // Backend ids other than 1 and 2 are read as xz.
  Bytes xz = _backend_compress("payload", B_XZ, 1);
  Bytes blob = hex_bytes({0x01, 0x01, 'p', 0x09});
  base::append_varint(blob, xz.size());
  EXPECT_EQ(unpack(blob + xz, 0, false).at("p"), "payload");
  EXPECT_EQ(unpack(stream_count_head(1) + record_head("p", 0x09, xz) + xz).at("p"), "payload");
}

}  // namespace
}  // namespace kz9
