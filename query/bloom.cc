/*
 * Builds a block's filter and probes it for one value; both sides take their bit positions from
 * the same hash walk, so an added form always finds its bits set.
 */
#include "query/bloom.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "core/text.h"

namespace kz9_query {

using base::Bytes;
using base::BytesView;

namespace {

constexpr int kBloomHashes = 7;
constexpr uint64_t kBloomBitsPerForm = 10;

uint64_t fnv1a(BytesView v) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char ch : v) {
    h ^= ch;
    h *= 0x100000001b3ull;
  }
  return h;
}

template <typename F>
void bloom_bits(BytesView value, uint64_t nbits, F&& f) {
  uint64_t h = fnv1a(value);
  // Both callers pass a multiple of 8 as nbits; with an odd step, no gap of 1 to 6 steps is
  // divisible by 8, so the seven positions are distinct.
  uint64_t h1 = h & 0xFFFFFFFFu, h2 = (h >> 32) | 1;
  for (int i = 0; i < kBloomHashes; ++i) f((h1 + static_cast<uint64_t>(i) * h2) % nbits);
}

}  // namespace

// Bloom filter over the given forms (cells and their unquoted texts).
Bytes make_bloom(const std::vector<BytesView>& cells) {
  std::unordered_set<std::string> extra;  // unquoted forms that differ from their cell
  std::unordered_set<BytesView> forms;
  for (BytesView c : cells) {
    forms.insert(c);
    if (c.size() >= 2 && c.front() == '"' && c.back() == '"') {
      auto it = extra.insert(base::csv_unquote(c)).first;
      // Rehashing leaves the set's strings in place, so this view survives later inserts.
      forms.insert(BytesView(*it));
    }
  }
  uint64_t nbits = std::max<uint64_t>(64, forms.size() * kBloomBitsPerForm);
  Bytes bits((nbits + 7) / 8, '\0');
  // The probe knows only the byte length, so the modulus must be the rounded count: 7 forms ask
  // for 70 bits, take 9 bytes and use 72.
  nbits = bits.size() * 8;
  for (BytesView f : forms)
    bloom_bits(f, nbits, [&](uint64_t b) { bits[b / 8] = static_cast<char>(bits[b / 8] | (1 << (b % 8))); });
  return bits;
}

bool bloom_may_contain(BytesView filter, BytesView value) {
  if (filter.empty()) return true;
  uint64_t nbits = filter.size() * 8;
  bool all = true;
  bloom_bits(value, nbits, [&](uint64_t b) {
    if (!(static_cast<uint8_t>(filter[b / 8]) & (1 << (b % 8)))) all = false;
  });
  return all;
}

}  // namespace kz9_query
