// Result records of compress and decompress, and the one printer of their
// report lines. The pipelines compute a record; the kz9 program (and any
// service) prints it or reads its figures.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "core/bytes.h"
#include "core/value.h"

namespace kz9 {

// The container a compress run wrote.
enum class CompressForm {
  kWholeFile,  // one stream set (or its raw fallback)
  kFramed,     // line-chunked frames (compress --stream)
  kBounded,    // a queryable stream set encoded in bounded memory
};

struct CompressResult {
  CompressForm form = CompressForm::kWholeFile;
  std::string domain;          // the codec's domain name
  int codec_id = 0;            // the codec byte written: the domain's id, or RAW_ID for the raw fallback
  std::string name;            // the input's file name, or the stream's label
  uint64_t original = 0;       // bytes encoded (the input, or its first lines)
  uint64_t written = 0;        // bytes of the output file
  std::string method;          // whole file: what was kept ("<domain> transform", "RAW-LZMA fallback", ...)
  uint64_t structured_size = 0;  // whole file: the structured container, no trailer
  uint64_t raw_size = 0;         // whole file: the raw alternative, no trailer
  uint64_t frames = 0;           // framed: frames written
  uint64_t raw_frames = 0;       // framed: frames stored raw
  int64_t chunk_lines = 0;       // framed: lines per frame
  base::Stats stats;             // whole file and bounded: the codec's figures
  bool proven = false;           // every structured part decoded to its input
  double seconds = 0;            // wall time of the run
  // Whole file cut by a line limit: the lines archived and the file's
  // lines (set only when the archive holds fewer than all of them).
  std::optional<uint64_t> scope_lines;
  std::optional<uint64_t> total_lines;
};

// "12.34% of original", or "empty input" when `original` is 0.
std::string share_text(uint64_t written, uint64_t original);

// The report lines of a compress run.
void print_compress_result(std::ostream& out, const CompressResult& r);

// The note printed when a queryable domain's container lost to the raw
// fallback on size.
inline constexpr const char* RAW_NOTE_LINE =
    "  note: RAW fallback won on size -- this file will NOT be queryable in place "
    "(use keep_queryable/--keep-queryable to keep the queryable encoding)";

// The container a decompress run read.
enum class DecompressForm { kWholeFile, kFramed, kBundle };

struct DecompressResult {
  DecompressForm form = DecompressForm::kWholeFile;
  std::string label;        // "raw", the domain, or "bundle"
  std::string output;       // the output path (bundle: directory)
  uint64_t size = 0;        // whole file: bytes restored
  uint64_t entries = 0;     // bundle: entries extracted
  bool has_digest = false;  // the container carries an integrity trailer
};

// The first line of a decompress run, printed once the output is whole at
// its target.
void print_decompressed(std::ostream& out, const DecompressResult& r);
// The integrity line, printed once the output is in place (none for a
// framed container without a trailer, nor for a bundle).
void print_integrity(std::ostream& out, const DecompressResult& r);

}  // namespace kz9
