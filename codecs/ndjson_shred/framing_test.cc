// The stand-alone frame of the codec's streams, cross-checked with the xz
// program: each body is a plain xz file, lzma-alone and concatenated bodies
// are read, names are framed by their UTF-8 length.
#include "codecs/ndjson_shred/framing.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "codecs/ndjson_shred/shred_json.h"
#include "core/entropy.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/testing/test_util.h"
#include "core/varint.h"

namespace ndjson_shred_codec {
namespace {

// Three lines that give the encoder two structured records, one with a filled array and one with
// an empty array, and a verbatim line between them.
base::StreamSet example_streams() {
  const Bytes text = "{\"id\":1,\"tags\":[\"x\",\"y\"]}\nnot json\n{\"id\":2,\"tags\":[]}\n";
  auto split = base::split_lines(text);
  return ShredJSON().encode_lines(split.lines, split.trailing_nl).streams;
}

// Walks a frame: (name, body) pairs in order.
std::vector<std::pair<Bytes, Bytes>> entries(BytesView blob) {
  std::vector<std::pair<Bytes, Bytes>> out;
  // The layout is a varint count, then for each entry a name length, the name, a body length and
  // the body.
  auto [count, pos] = base::decode_varint(blob, 0);
  for (uint64_t i = 0; i < count; ++i) {
    auto [nl, p1] = base::decode_varint(blob, pos);
    Bytes name(blob.substr(p1, nl));
    auto [bl, p2] = base::decode_varint(blob, p1 + nl);
    out.emplace_back(name, Bytes(blob.substr(p2, bl)));
    pos = p2 + bl;
  }
  // Bytes left over would mean a wrong length somewhere. EXPECT is used because ASSERT cannot
  // return from a function that yields a value.
  EXPECT_EQ(pos, blob.size());
  return out;
}

TEST(ShredFrame, EachBodyIsAnXzFileOfItsStream) {
  if (base::run_status("xz --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "xz is not installed";
  base::StreamSet streams = example_streams();
  auto [blob, sizes] = serialize(streams, 9);
  base::TempDir dir;
  auto es = entries(blob);
  // All seven streams are framed, empty ones included. The check must stop the test on failure,
  // since the loop below indexes es by stream.
  ASSERT_EQ(es.size(), 7u);
  size_t i = 0;
  for (const auto& [name, value] : streams) {
    EXPECT_EQ(es[i].first, name);
    EXPECT_EQ(sizes.at(name), (std::pair<uint64_t, uint64_t>(value.size(), es[i].second.size())));
    base::write_file(dir.path() + "/body.xz", es[i].second);
    // The outside xz program decodes the body, so an error shared by this code's own writer and
    // reader would still show.
    auto [st, out] = base::run_output("xz -dc " + dir.path() + "/body.xz");
    EXPECT_EQ(st, 0) << name;
    EXPECT_EQ(out, value) << name;
    ++i;
  }
  EXPECT_EQ(ShredJSON().decode(deserialize(blob)), ShredJSON().decode(streams));
  // Preset 0 gives other bodies with the same streams.
  EXPECT_EQ(deserialize(serialize(streams, 0).first), streams);
}

// The frame is put together by hand because serialize writes neither of these body forms.
TEST(ShredFrame, ReadsLzmaAloneAndConcatenatedBodies) {
  if (base::run_status("xz --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "xz is not installed";
  base::TempDir dir;
  base::write_file(dir.path() + "/v", "values ");
  auto [st1, alone] = base::run_output("xz --format=lzma -c " + dir.path() + "/v");
  auto [st2, tail] = base::run_output("xz -c " + dir.path() + "/v");
  ASSERT_EQ(st1, 0);
  ASSERT_EQ(st2, 0);
  // Two complete xz streams back to back must decode to the text twice.
  Bytes both = tail + tail;
  Bytes blob;
  base::append_varint(blob, 2);
  for (const auto& [name, body] : {std::pair<Bytes, Bytes>{"a", alone}, {"b", both}}) {
    base::append_varint(blob, name.size());
    blob += name;
    base::append_varint(blob, body.size());
    blob += body;
  }
  // The reader stops after the two counted entries, so the extra bytes must not matter.
  base::StreamSet s = deserialize(blob + "trailing bytes");
  EXPECT_EQ(s.at("a"), "values ");
  EXPECT_EQ(s.at("b"), "values values ");
}

TEST(ShredFrame, EdgeCasesOfTheLayout) {
  // The empty set is one zero byte, and back.
  EXPECT_EQ(serialize(base::StreamSet(), 9).first, Bytes(1, '\0'));
  EXPECT_EQ(deserialize(Bytes(1, '\0')).size(), 0u);
  // Names are framed by their UTF-8 length; order and empty values survive.
  base::StreamSet s;
  // The name is one byte for z, two for the next character and three for the last: six bytes but
  // three characters.
  s.set("z\xc3\xa9\xe2\x82\xac", "data");
  s.set("a", "");
  auto [blob, sizes] = serialize(s, 1);
  // Count 2, name length 6, then the six name bytes: eight bytes in all.
  EXPECT_EQ(blob.substr(0, 8), Bytes("\x02\x06z\xc3\xa9\xe2\x82\xac", 8));
  base::StreamSet back = deserialize(blob);
  EXPECT_EQ(back, s);
  EXPECT_EQ(back.entries()[0].first, "z\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(sizes.at("a").first, 0u);
  // An empty value still has a body, because an xz stream carries a header and a footer even
  // without data.
  EXPECT_GT(sizes.at("a").second, 0u);
}

TEST(ShredFrame, BadFramesGiveTheirErrors) {
  base::StreamSet s;
  s.set("a", "x");
  Bytes blob = serialize(s, 1).first;
  // The literal is split because "\x01a" would be read as the single escape 0x1a. The length of 4
  // keeps the final zero byte, which declares an empty body, and that is not an xz stream.
  Bytes zero_body = Bytes("\x01\x01" "a" "\x00", 4);
  // The first three bytes are the count, the name length and the name "a"; only the name is
  // replaced, by a byte that is not UTF-8.
  Bytes bad_name = Bytes("\x01\x01\xff", 3) + blob.substr(3);
  EXPECT_THROW(deserialize(""), base::ValueError);                        // truncated count
  // Ten bytes with the continuation bit already carry 70 bits, more than a 64-bit value holds.
  EXPECT_THROW(deserialize(Bytes(10, '\x80') + "\x01"), base::ValueError);  // varint too long
  // The count says 2 but one entry follows, so the second name length is read at the end of the
  // data.
  EXPECT_THROW(deserialize(Bytes("\x02") + blob.substr(1)), base::ValueError);  // count past the entries
  EXPECT_THROW(deserialize(zero_body), base::LZMAError);
  EXPECT_THROW(deserialize(blob.substr(0, blob.size() - 1)), base::LZMAError);  // body cut short
  EXPECT_THROW(deserialize(bad_name), base::UnicodeDecodeError);
  // checked_preset keeps 10 and -1 as they are, so the refusal comes from the xz library, which
  // accepts levels 0 to 9.
  EXPECT_THROW(serialize(s, 10), base::LZMAError);
  EXPECT_THROW(serialize(s, -1), base::LZMAError);
  try {
    deserialize(Bytes("\x02") + blob.substr(1));
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(), "truncated varint");
  }
}

TEST(ShredFrame, WorkerCountDoesNotChangeTheBytes) {
  base::StreamSet s = example_streams();
  // One stream far larger than the others lets parallel jobs finish out of order, which must not
  // show in the frame.
  s.set("values", Bytes(200000, 'v') + "tail");
  const char* saved = std::getenv("KZ9_ENCODE_WORKERS");
  // Copied before setenv runs, since changing the environment may invalidate the pointer from
  // getenv.
  const std::string restore = saved ? saved : "";
  setenv("KZ9_ENCODE_WORKERS", "1", 1);
  const auto one = serialize(s, 3);
  setenv("KZ9_ENCODE_WORKERS", "4", 1);
  const auto four = serialize(s, 3);
  // An unset variable is unset again rather than left empty, so later tests see the environment as
  // it was.
  if (saved) setenv("KZ9_ENCODE_WORKERS", restore.c_str(), 1); else unsetenv("KZ9_ENCODE_WORKERS");
  EXPECT_EQ(one.first, four.first);
  EXPECT_EQ(one.second, four.second);
  EXPECT_EQ(deserialize(four.first), s);
}

TEST(ShredFrame, BodiesDecodeUnderTheDecodeCeiling) {
  base::StreamSet s;
  s.set("big", Bytes(5000, 'x'));
  Bytes blob = serialize(s, 1).first;
  // The ceiling outlives this test, so it is saved here and put back at the end.
  const uint64_t saved = base::backend_decode_ceiling();
  // The limit is inclusive: 5000 bytes pass at a ceiling of 5000 and fail at 4999.
  base::set_backend_decode_ceiling(5000);
  EXPECT_EQ(deserialize(blob).at("big").size(), 5000u);
  base::set_backend_decode_ceiling(4999);
  EXPECT_THROW(deserialize(blob), base::KZ9Error);
  base::set_backend_decode_ceiling(saved);
}

}  // namespace
}  // namespace ndjson_shred_codec
