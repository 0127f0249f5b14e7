/*
 * Exercises serialize() and deserialize() on a made-up stream set whose insertion order differs
 * from the fixed one. The tests check the order, sizes and byte layout of the blob, then edit its
 * count byte or cut its end to see which error kind comes back.
 */
#include "codecs/sshlog/framing.h"

#include <gtest/gtest.h>

#include "codecs/sshlog/lossless_ssh.h"
#include "core/errors.h"
#include "core/varint.h"

namespace sshlog_codec {
namespace {

using namespace std::string_literals;

// The twelve streams (in an order other than the fixed one) plus one extra.
base::StreamSet sample_streams() {
  base::StreamSet s;
  s.set("extra", "not written");
  // The decrement inside the condition lets the unsigned index reach 0 without wrapping. Stream i
  // gets i * 100 bytes, so meta, at index 0, is empty.
  for (size_t i = STREAM_NAMES.size(); i-- > 0;) s.set(STREAM_NAMES[i], Bytes(i * 100, static_cast<char>('a' + i)));
  s.set("flags", "\x00\x01\x02"s);
  return s;
}

TEST(SshFraming, RoundTripInFixedOrder) {
  const base::StreamSet in = sample_streams();
  auto [blob, sizes] = serialize(in, 6);
  // 0x0c is the count of twelve streams and 0x04 is the length of the name that follows.
  EXPECT_EQ(blob.substr(0, 6), "\x0c\x04meta");
  const base::StreamSet out = deserialize(blob);
  ASSERT_EQ(out.size(), 12u);
  ASSERT_EQ(sizes.size(), 12u);
  // total starts at 1 for the count byte. Each entry then adds a one-byte name length, the name,
  // the varint body length and the body.
  size_t i = 0, total = 1;
  for (const auto& [name, bytes] : out) {
    EXPECT_EQ(name, STREAM_NAMES[i]);
    EXPECT_EQ(bytes, in.at(name)) << name;
    EXPECT_EQ(sizes.entries()[i].first, name);
    EXPECT_EQ(sizes.entries()[i].second.first, in.at(name).size());
    Bytes v;
    base::append_varint(v, sizes.entries()[i].second.second);
    total += 1 + name.size() + v.size() + sizes.entries()[i].second.second;
    ++i;
  }
  EXPECT_EQ(total, blob.size());
  EXPECT_EQ(sizes.at("meta").second, 32u) << "an empty stream is still one complete xz stream";
  EXPECT_TRUE(deserialize(blob + "trailing junk") == out);
}

TEST(SshFraming, SerializeNeedsEveryStream) {
  base::StreamSet s = sample_streams();
  s.erase("vars");
  EXPECT_THROW(serialize(s), base::KeyError);
  EXPECT_THROW(serialize(sample_streams(), 10), base::LZMAError);
}

TEST(SshFraming, DeserializeCountsAndDamage) {
  const Bytes blob = serialize(sample_streams(), 0).first;
  EXPECT_TRUE(deserialize("\x00"s).empty());
  // With the count lowered to 11, the twelfth entry is left unread as trailing bytes, which are
  // accepted.
  EXPECT_EQ(deserialize("\x0b" + blob.substr(1)).size(), 11u);

  struct Bad {
    const char* name;
    Bytes blob;
    const char* kind;
  };
  const size_t body_len_at = blob.size() - 1;  // any byte inside the last body
  // In the huge length, nine 0xFF bytes give 63 one bits and the final 0x01 sets the top one,
  // making 2^64 - 1. Adding that to a position in 64 bits would wrap around.
  const Bad cases[] = {
      {"empty blob", "", "ValueError"},
      {"count above the entries", "\x0d" + blob.substr(1), "ValueError"},
      {"name length past the end", "\x01\x7fmeta"s, "ValueError"},
      {"huge body length does not wrap", "\x01\x01m"s + Bytes(9, '\xff') + "\x01", "LZMAError"},
      {"non-ASCII name", "\x01\x01\xe9\x00"s, "UnicodeDecodeError"},
      {"cut inside the last body", blob.substr(0, body_len_at), "LZMAError"},
      {"empty body", "\x01\x01m\x00"s, "LZMAError"},
      {"varint too long", "\x01" + Bytes(10, '\xff'), "ValueError"},
  };
  for (const auto& c : cases) {
    try {
      deserialize(c.blob);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.kind(), c.kind) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace sshlog_codec
