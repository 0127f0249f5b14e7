// The entropy module: every xz, zstd and stored encoding the system makes
// or reads, with its presets, decode ceilings and both id tables.
//
// Container payloads (the backend id byte stands beside the payload; the
// payload is the bare output of its method, no header of ours):
//   id 2 (B_STORED)  the bytes unchanged
//   id 1 (B_ZSTD)    one Zstandard frame with its content checksum; level
//                    3 for presets 0..9, the preset itself from 10 up
//                    (frames written before the checksum may lack it)
//   any other id     one xz stream (LZMA2 at the preset, CRC-64); its
//                    dictionary is the preset's, lowered to the smallest
//                    power of two (at least 4 KiB) that holds the payload,
//                    or one part of it: a payload of more than XZ_PART
//                    bytes is cut into blocks of XZ_PART bytes (the last
//                    shorter), each compressed on its own so that threads
//                    can share the work both ways. Both sizes stand in
//                    every block header and in the index.
// Decoding is bounded by backend_decode_ceiling().
//
// Self-describing blocks (every block of every queryable stream set):
//   53 crc32 payload               stored ('S'): the payload is the rest
//   4C varint(len) crc32 lzma2     raw LZMA2 stream ('L', no container);
//                                  dictionary size = max(4 KiB, next power
//                                  of two >= len), capped at the preset's
//                                  dictionary size
//   5A varint(len) zstd            one zstd frame ('Z') carrying its
//                                  content checksum
//   6C varint(len) crc32 varint(flen) lzma2
//                                  typed ('l'): the payload's typed cell
//                                  form (core/cell_block.h) of flen bytes,
//                                  as raw LZMA2 (dictionary sized for flen)
// `len` is the payload length and `crc32` the CRC-32 (zlib) of the payload,
// 4 bytes little-endian; the decoders check both. Blocks written before
// blocks carried checksums (00 stored, 01 lzma2, 02 zstd: the same layouts
// without the CRC and with a zstd frame that may lack its checksum) stay
// readable; every checked method byte differs from each of those in at
// least three bits, so one flipped bit never turns a checked block into an
// unchecked one.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/resources.h"

namespace base {

struct WorkTally;  // core/progress.h

// ---- container payloads ----

// Backend ids; any id other than B_ZSTD and B_STORED is handled as xz.
inline constexpr int B_XZ = 0;
inline constexpr int B_ZSTD = 1;
inline constexpr int B_STORED = 2;

// The most bytes one backend payload may decode to (the resource policy's
// kDecodeCeiling, 16 GiB). Decoders use backend_decode_ceiling(), which
// equals this unless a test or the fuzz build lowered it.
inline constexpr uint64_t MAX_BACKEND_OUT = kDecodeCeiling;

// Largest part of an xz payload that is compressed as one block (8 MiB):
// a payload of several parts compresses and decodes on several threads,
// and costs a few tenths of a percent in size for each cut.
inline constexpr uint64_t XZ_PART = uint64_t{8} << 20;

// The parts a payload of `bytes` is compressed in (PayloadParts): an xz
// payload of more than XZ_PART bytes in parts of XZ_PART (the last
// shorter), any other in one. Their count, and the input bytes of each in
// order.
size_t payload_part_count(uint64_t bytes, int backend);
std::vector<uint64_t> payload_part_sizes(uint64_t bytes, int backend);

// Compresses `data` with the backend at the preset, the parts of a long xz
// payload on as many threads as the resource policy allows; the bytes do
// not depend on the thread count. Library failures pass unchanged
// (LZMAError for an xz preset outside 0..9, ZstdError). The input bytes
// count towards the progress line as they are coded (xz: a slice at a
// time), and into `tally` when given, with the CPU time they took.
base::Bytes _backend_compress(base::BytesView data, int backend, int preset, WorkTally* tally = nullptr);

// The weighted bytes (WorkAmount) that coding `bytes` into an xz payload
// counts in all: the bytes near the start of a part count less, those near
// its end more.
uint64_t xz_weighted_bytes(uint64_t bytes);

// The share of `data`'s bytes that repeat bytes met before them in the
// same xz part (of XZ_PART bytes, counted from the start): sampled at
// points the content itself marks, so a repeat is found wherever it
// starts. A coder finds such bytes at once, whatever its window holds:
// they cost no more the further into their part they lie.
double xz_repeated_share(base::BytesView data);

// True when _backend_compress gives the same payload for every input at
// (backend_a, preset_a) as at (backend_b, preset_b): the same settings,
// xz presets 6 to 9 (they differ only in dictionaries larger than any
// part), or zstd presets 0 to 9 (all one level).
bool same_payloads(int backend_a, int preset_a, int backend_b, int preset_b);

// A payload compressed ahead of its pack (a codec that sized candidates by
// compressing them, or an earlier trial of the same input), with the
// settings it was made at.
struct ReadyPayload {
  int backend = B_XZ;
  int preset = 9;
  base::Bytes payload;
};
// Ready payloads by stream name.
using ReadyPayloads = std::map<std::string, ReadyPayload>;

// _backend_compress in steps, for a caller that spreads the parts of many
// payloads over one set of threads: compress(i) for every i below count(),
// in any order and on any threads (each part once), then finish().
class PayloadParts {
 public:
  // `data` must outlive the object. Nothing is compressed yet. The input
  // bytes coded count into `tally` too, when given.
  PayloadParts(base::BytesView data, int backend, int preset, WorkTally* tally = nullptr);
  ~PayloadParts();
  PayloadParts(const PayloadParts&) = delete;
  PayloadParts& operator=(const PayloadParts&) = delete;

  size_t count() const { return count_; }
  // Input bytes of part i.
  uint64_t part_size(size_t i) const;
  // Compresses part i; raises what _backend_compress raises.
  void compress(size_t i);
  // The payload, _backend_compress(data, backend, preset) byte for byte.
  // REQUIRES: every part compressed.
  base::Bytes finish();

  // One compressed part: an xz block, or the whole payload of the other
  // backends.
  struct Part {
    base::Bytes bytes;
    uint64_t unpadded = 0;  // xz: the block's size without its padding, for the index
    uint64_t size = 0;      // xz: bytes the block decodes to
  };

 private:
  base::BytesView data_;
  int backend_;
  int preset_;
  size_t count_ = 1;
  std::vector<Part> parts_;  // one per part (none for empty xz data)
  WorkTally* tally_;
};

// Restores a payload. Refusals are KZ9Error:
//   "corrupt zstd stream", "zstd output exceeds decode ceiling",
//   "xz output exceeds decode ceiling",
//   "corrupt backend stream (LZMAError)" (also for an xz stream cut short
//   before its end; an lzma-alone stream of recorded size needs no end
//   marker), "corrupt backend stream (MemoryError)".
// The payload must be exactly one xz stream or zstd frame: bytes after it
// are KZ9Error "trailing bytes after the backend stream", and an empty xz
// or zstd payload is corrupt (a stored payload may be empty).
base::Bytes _backend_decompress(base::BytesView data, int backend);

// A backend payload decoded a piece at a time, front to back, for callers
// that consume the output as it is produced (write it, digest it, read
// it) instead of holding all of it: memory is the decoder's own plus the
// caller's pieces. Every refusal of _backend_decompress is raised with the
// same text, from the read that meets it; the ceiling counts every byte
// read so far. A payload damaged near its end may give pieces before the
// refusal, so a caller publishes nothing until read() has returned 0.
// One object per thread.
class BackendReader {
 public:
  // `payload` must outlive the reader; nothing is decoded yet.
  BackendReader(base::BytesView payload, int backend);
  ~BackendReader();
  BackendReader(const BackendReader&) = delete;
  BackendReader& operator=(const BackendReader&) = delete;

  // Decodes the next bytes into `out`, at most `n` of them; fewer only at
  // the end of the payload, 0 once it has ended (and ever after).
  size_t read(char* out, size_t n);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One xz stream (LZMA2 at `preset` with the preset's whole dictionary,
// CRC-64, one block whose header records both sizes): the stand-alone
// stream form (core/component.h). Raises LZMAError for a preset outside
// 0..9.
base::Bytes xz_compress_stream(base::BytesView data, int preset);

// One xz stream as a streaming encoder writes it (the block header records
// no sizes, as `xz -z` writes it): a few bytes longer or shorter than
// xz_compress_stream of the same data. Raises LZMAError for a preset
// outside 0..9.
base::Bytes xz_compress_streamed(base::BytesView data, int preset);

// How one stand-alone stream read by xz_decode_stream ended.
struct XzStreamEnd {
  enum Kind {
    kComplete,   // its end marker was reached
    kTruncated,  // the input ended before the end marker
    kRejected,   // the decoder refused the bytes
  } kind = kComplete;
  size_t consumed = 0;  // input bytes of a complete stream
  std::string error;    // the decoder's refusal, in the xz library's words
};

// Decodes the one xz or lzma-alone stream at the front of `data` (the xz
// decoder memory limit applies), appending its output to `out` while `out`
// holds at most `max_output` bytes: output beyond max_output + 1 bytes is
// decoded and checked but dropped, so a small stream cannot claim
// unbounded memory. Bytes after the stream are left alone: a reader of
// concatenated stand-alone streams (core/component.h) calls it again at
// `consumed`.
XzStreamEnd xz_decode_stream(base::BytesView data, base::Bytes& out, uint64_t max_output);

// Bytes one encoder of `backend` at `preset` needs for a payload of
// `payload` bytes (xz presets 0..9; at 9 about 674 MiB with the whole
// dictionary, about 90 MiB for a part of XZ_PART bytes), or 0 when it is
// small or unknown (zstd, stored).
uint64_t encoder_memory(int backend, int preset, uint64_t payload = UINT64_MAX);

// The decode ceiling in force (the resource policy's, default
// MAX_BACKEND_OUT). A payload that decodes to exactly the ceiling is
// accepted; one byte more is refused.
inline uint64_t backend_decode_ceiling() { return decode_ceiling(DecodeBound::kBackendPayload); }
// Lowers (or restores) the ceiling for tests and the fuzz build.
inline void set_backend_decode_ceiling(uint64_t ceiling) { set_decode_ceiling(DecodeBound::kBackendPayload, ceiling); }

// Memory limit handed to the xz decoder (default: none). The fuzz build
// lowers it so a hostile dictionary size cannot reserve gigabytes; a
// payload over the limit is "corrupt backend stream (MemoryError)".
void set_xz_decoder_memlimit(uint64_t bytes);
// The limit in force; the stand-alone stream decoder (core/component.h)
// applies it too.
uint64_t xz_decoder_memlimit();

// ---- self-describing blocks ----

// Block framing method bytes, as written.
inline constexpr uint8_t BLOCK_STORED = 0x53;
inline constexpr uint8_t BLOCK_LZMA2 = 0x4C;
inline constexpr uint8_t BLOCK_ZSTD = 0x5A;
// Typed blocks: the payload's typed cell form (core/cell_block.h) coded as
// raw LZMA2.
inline constexpr uint8_t BLOCK_TYPED_LZMA2 = 0x6C;
// Method bytes of blocks without checksums (read, never written).
inline constexpr uint8_t BLOCK_STORED_UNCHECKED = 0;
inline constexpr uint8_t BLOCK_LZMA2_UNCHECKED = 1;
inline constexpr uint8_t BLOCK_ZSTD_UNCHECKED = 2;

// Largest payload a block may declare (a damaged length is refused before
// anything is allocated).
inline constexpr uint64_t MAX_BLOCK_PAYLOAD = uint64_t{1} << 32;

// The CRC-32 of zlib (reflected polynomial 0xEDB88320) of `data`: the
// checksum of the blocks and of the checked stream sets (container/pack.h).
uint32_t crc32_of(base::BytesView data);

// Self-describing block of `payload`. backend "zstd": a zstd frame,
// always. Any other value ("auto"): the smallest of stored, raw LZMA2 at
// `preset` and typed LZMA2. Deterministic.
base::Bytes _block_compress(base::BytesView payload, int preset, const std::string& backend);

// The payload of a block, from the block alone. Raises ValueError
// "corrupt block: <reason>" for a block it cannot read or whose checksum
// does not match ("checksum mismatch"), and never allocates beyond what the
// block's data produces.
base::Bytes _block_decompress(base::BytesView block);

}  // namespace base
