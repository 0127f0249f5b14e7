// What the block checksums cost a reader: decode time of the same payloads
// as checked blocks (stored + CRC-32, LZMA2 + CRC-32, zstd with its content
// checksum) against the unchecked framing older archives used.
//   block_check_bench [MB]
// Payloads are column blocks of a generated ledger-like table (16384 cells
// each): an increasing id, a decimal amount, a country code, free text.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>
#include <zstd.h>

#include "core/bytes.h"
#include "core/entropy.h"
#include "core/program.h"
#include "core/varint.h"

namespace {

using base::Bytes;

// Adds whole groups of four column blocks until the total reaches target, so the result may
// overshoot it, and a target of 0 gives an empty vector. The fixed seed keeps the payloads
// comparable from run to run.
std::vector<Bytes> payloads(uint64_t target) {
  std::mt19937_64 rng(7);
  const char* countries[] = {"DE", "FR", "US", "GB", "NL", "SE", "PL", "ES"};
  std::vector<Bytes> out;
  uint64_t total = 0, id = 0;
  while (total < target) {
    Bytes ids, amounts, cc, text;
    for (int r = 0; r < 16384; ++r) {
      // The separator goes before a cell, not after it, so a column has no trailing line end.
      const char* sep = r ? "\n" : "";
      ids += sep + std::to_string(++id);
      amounts += sep + std::to_string(rng() % 100000) + "." + std::to_string(rng() % 100);
      cc += sep + std::string(countries[rng() % 8]);
      text += sep + std::string("order ") + std::to_string(rng() % 5000) + (rng() % 3 ? " shipped" : " held");
    }
    for (Bytes* p : {&ids, &amounts, &cc, &text}) {
      // The size must be read before the move below, which leaves the string's content
      // unspecified.
      total += p->size();
      out.push_back(std::move(*p));
    }
  }
  return out;
}

// Writes the low byte first: 0x12345678 is appended as 78 56 34 12.
void append_crc(Bytes& out, uint32_t crc) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xFF);
}

uint32_t crc_of(const Bytes& p) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(p.data()), p.size()));
}

// The checked and the older unchecked framing of one payload.
struct Pair {
  Bytes checked, unchecked;
};

// The checked form puts the CRC between the type byte and the payload, so the two forms differ by
// those 4 bytes and the type.
Pair stored(const Bytes& p) {
  Pair r;
  r.checked = Bytes(1, static_cast<char>(base::BLOCK_STORED));
  append_crc(r.checked, crc_of(p));
  r.checked += p;
  r.unchecked = Bytes(1, static_cast<char>(base::BLOCK_STORED_UNCHECKED)) + p;
  return r;
}

Pair lzma2(const Bytes& p) {
  Pair r;
  r.checked = base::_block_compress(p, 6, "auto");  // LZMA2 for these payloads
  // The varint is decoded just to move pos past it, starting behind the type byte. If the length
  // takes 3 bytes, pos ends at 4: substr(1, 3) keeps the length and substr(8) skips the 4 CRC
  // bytes. Both forms thus share one compressed body.
  size_t pos = 1;
  base::decode_varint_bounded(r.checked, pos, base::MAX_BLOCK_PAYLOAD, "len");
  r.unchecked = Bytes(1, static_cast<char>(base::BLOCK_LZMA2_UNCHECKED)) + r.checked.substr(1, pos - 1) +
                r.checked.substr(pos + 4);
  return r;
}

Pair zstd(const Bytes& p) {
  Pair r;
  r.checked = base::_block_compress(p, 2, "zstd");  // level 7, content checksum
  // Compressed a second time because a zstd frame header records whether a checksum follows, so
  // cutting the last bytes off the checked frame would not do.
  Bytes frame(ZSTD_compressBound(p.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), p.data(), p.size(), 7));  // no checksum
  r.unchecked = Bytes(1, static_cast<char>(base::BLOCK_ZSTD_UNCHECKED));
  base::append_varint(r.unchecked, p.size());
  r.unchecked += frame;
  return r;
}

// Returns the mean time of one pass over the blocks, so forms with different round counts compare
// directly. Summing the sizes into sink and testing it gives the decoded output a use, which keeps
// the work from being optimised away.
double decode_seconds(const std::vector<Bytes>& blocks, int rounds) {
  const auto t0 = std::chrono::steady_clock::now();
  size_t sink = 0;
  for (int i = 0; i < rounds; ++i)
    for (const Bytes& b : blocks) sink += base::_block_decompress(b).size();
  if (sink == 0) std::puts("");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 0, "usage: block_check_bench [MB]\n")) return *status;
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16;
  const std::vector<Bytes> ps = payloads(mb << 20);
  uint64_t bytes = 0;
  for (const Bytes& p : ps) bytes += p.size();
  std::printf("block check cost: %zu payloads, %.1f MB; ratio = checked / unchecked decode time\n", ps.size(),
              static_cast<double>(bytes) / (1 << 20));
  std::printf("  %-8s %11s %11s %8s\n", "blocks", "checked", "unchecked", "ratio");
  struct Form {
    const char* name;
    Pair (*make)(const Bytes&);
    int rounds;
  };
  for (const Form& f : {Form{"stored", stored, 20}, Form{"lzma2", lzma2, 3}, Form{"zstd", zstd, 10}}) {
    std::vector<Bytes> checked, old;
    for (const Bytes& p : ps) {
      Pair pr = f.make(p);
      checked.push_back(std::move(pr.checked));
      old.push_back(std::move(pr.unchecked));
    }
    // A ratio of 1.050 means that the checked blocks took 5% longer.
    const double u = decode_seconds(old, f.rounds), c = decode_seconds(checked, f.rounds);
    std::printf("  %-8s %9.1fms %9.1fms %8.3f\n", f.name, c * 1e3, u * 1e3, c / u);
  }
  return 0;
}
