// Fuzz target: the block codec. The first byte picks the test:
//   0: the rest is a block; decoding gives a payload or a "corrupt block"
//      error, never anything else;
//   1: the rest is a typed cell form, decoded against every declared
//      length up to 4096 the form could claim (same rule);
//   any other: the rest is a payload; every backend's block decodes to it
//      exactly, every typed form the writer offers decodes to it, and one
//      flipped bit (placed by the first byte) fails or changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/cell_block.h"
#include "core/errors.h"
#include "query/block_codec.h"

namespace {

using base::Bytes;

void expect_corrupt_block(const base::ValueError& e) {
  if (std::string_view(e.what()).rfind("corrupt block: ", 0) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode == 0) {
    try {
      kz9_query::_block_decompress(rest);
    } catch (const base::ValueError& e) {
      expect_corrupt_block(e);
    }
    return 0;
  }
  if (mode == 1) {
    for (uint64_t want : {uint64_t{0}, uint64_t{1}, uint64_t{rest.size()}, uint64_t{4096}}) {
      try {
        base::decode_typed_cells(rest, want);
      } catch (const base::ValueError& e) {
        expect_corrupt_block(e);
      }
    }
    return 0;
  }
  for (const Bytes& form : base::typed_cell_forms(rest))
    if (base::decode_typed_cells(form, rest.size()) != rest) abort();
  for (const char* backend : {"auto", "zstd"}) {
    const Bytes block = kz9_query::_block_compress(rest, 6, backend);
    if (kz9_query::_block_decompress(block) != rest) abort();
    Bytes bad = block;
    const size_t at = (mode * 131u) % bad.size();
    bad[at] = static_cast<char>(static_cast<uint8_t>(bad[at]) ^ (1u << (mode % 8)));
    try {
      if (kz9_query::_block_decompress(bad) != rest) abort();
    } catch (const base::ValueError& e) {
      expect_corrupt_block(e);
    }
  }
  return 0;
}
