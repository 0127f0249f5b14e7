/*
 * Writes integers as varints, reads the ones too long for the header's inline path, and builds,
 * writes and reads vocabularies. Signed values go through zigzag into the same unsigned writer.
 * Readers return the next position, which the caller passes on to the following read. The list
 * from build_vocab keeps its order through encode_vocab and decode_vocab, so an entry's index
 * stays its id.
 */
#include "core/varint.h"

#include <algorithm>

#include "core/errors.h"
#include "core/utf8.h"

namespace base {

void append_varint(Bytes& out, uint64_t value) {
  // 300 leaves 0x2C as its low seven bits, written as AC, then 2, written as 02. Zero skips the
  // loop and still writes one byte.
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

Bytes encode_varint(uint64_t value) {
  Bytes out;
  append_varint(out, value);
  return out;
}

uint64_t zigzag(int64_t n) {
  // The right shift gives all ones for a negative number and zero otherwise, so -3 becomes -6 with
  // its bits flipped, which is 5. Shifting left as unsigned avoids signed overflow.
  return (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63);
}

void append_signed_varint(Bytes& out, int64_t value) { append_varint(out, zigzag(value)); }

Bytes encode_signed_varint(int64_t value) { return encode_varint(zigzag(value)); }

std::pair<Varint, size_t> decode_long_varint(BytesView buf, size_t pos) {
  Varint value = 0;
  unsigned shift = 0;
  // With ten bytes left the longest varint cannot run past the end: no
  // check per byte.
  if (buf.size() - std::min(pos, buf.size()) >= 10) {
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data()) + pos;
    for (size_t i = 0; i < 10; ++i, shift += 7) {
      // Widened before the shift: the tenth group lands at bit 63 and would lose six of its seven
      // bits in 64.
      value |= static_cast<Varint>(p[i] & 0x7F) << shift;
      if (!(p[i] & 0x80)) return {value, pos + i + 1};
    }
    throw base::ValueError("varint too long");
  }
  while (true) {
    if (pos >= buf.size()) throw base::ValueError("truncated varint");
    unsigned char b = static_cast<unsigned char>(buf[pos++]);
    value |= static_cast<Varint>(b & 0x7F) << shift;
    if (!(b & 0x80)) return {value, pos};
    shift += 7;
    if (shift > 63) throw base::ValueError("varint too long");
  }
}

void throw_varint_over_limit(const char* what) { throw base::ValueError(what); }

std::pair<std::unordered_map<std::string, uint64_t>, std::vector<std::string>> build_vocab(
    const std::vector<std::string>& items, uint64_t min_count) {
  std::unordered_map<std::string, uint64_t> counts;
  std::vector<std::string> order;  // first-seen order
  for (const auto& it : items) {
    // An item already present keeps its count, and only a new one enters `order`, which therefore
    // holds no duplicates.
    auto [pos, inserted] = counts.try_emplace(it, 0);
    if (inserted) order.push_back(it);
    ++pos->second;
  }
  // Stability keeps ties in first-seen order, so equal input gives equal ids.
  std::stable_sort(order.begin(), order.end(),
                   [&](const std::string& a, const std::string& b) { return counts[a] > counts[b]; });
  std::unordered_map<std::string, uint64_t> dict;
  std::vector<std::string> list;
  for (const auto& it : order) {
    if (counts[it] < min_count) continue;
    // The id is the list's length before the push, so ids run from 0 without gaps.
    dict.emplace(it, list.size());
    list.push_back(it);
  }
  return {std::move(dict), std::move(list)};
}

Bytes encode_vocab(const std::vector<std::string>& vocab_list) {
  Bytes out = encode_varint(vocab_list.size());
  for (const auto& e : vocab_list) {
    if (!base::is_valid_utf8(e)) throw base::ValueError("vocabulary entry is not valid UTF-8");
    out += e;
    out += '\0';
  }
  return out;
}

std::vector<std::string> decode_vocab(BytesView buf) {
  auto [n, p] = decode_varint(buf, 0);
  std::vector<std::string> out;
  // Entries are appended one by one as their terminators are found, so a
  // count larger than the stream fails at the first missing terminator and
  // never sizes an allocation.
  for (Varint i = 0; i < n; ++i) {
    size_t end = buf.find('\0', p);
    if (end == BytesView::npos) throw base::ValueError("unterminated vocabulary entry");
    BytesView entry = buf.substr(p, end - p);
    if (!base::is_valid_utf8(entry)) base::decode_utf8_strict(entry);  // raises UnicodeDecodeError
    out.emplace_back(entry);
    p = end + 1;
  }
  return out;
}

}  // namespace base
