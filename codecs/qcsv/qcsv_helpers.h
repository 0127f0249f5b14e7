// Building blocks of the queryable column stores ("qcolumnar", "qjson"):
// column type codes and the one cell grammar, the self-describing block
// compressor, the worker pool that compresses many blocks at once, zone-map
// encoding, the lazy line reader and the quote remover used by equality.
//
// Block framing (every block of every queryable stream set):
//   00                       stored: the payload is the rest of the block
//   01 varint(len) lzma2     raw LZMA2 stream (no container); dictionary
//                            size = max(4 KiB, next power of two >= len),
//                            capped at the preset's dictionary size
//   02 varint(len) zstd      one zstd frame
// `len` is the payload length; the decoders check it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"

namespace qcsv_codec {

using base::Bytes;
using base::BytesView;

// Column type codes, one byte per column in "meta".
inline constexpr uint8_t T_TEXT = 0;
inline constexpr uint8_t T_INT = 1;
inline constexpr uint8_t T_DEC = 2;

// Block framing method bytes.
inline constexpr uint8_t BLOCK_STORED = 0;
inline constexpr uint8_t BLOCK_LZMA2 = 1;
inline constexpr uint8_t BLOCK_ZSTD = 2;

// Largest payload a block may declare (a damaged length is refused before
// anything is allocated).
inline constexpr uint64_t MAX_BLOCK_PAYLOAD = uint64_t{1} << 32;

// True for "0" or an optional "-" followed by a non-zero digit and more
// digits, within the signed 64-bit range ("-0", "+1", "007", " 1" are not).
bool _is_canonical_int(BytesView cell);
// The canonical integer's value. REQUIRES: _is_canonical_int(cell).
int64_t _int_value(BytesView cell);

// The strict decimal grammar: [+-]? (D+ ("." D*)? | "." D+) ([eE] [+-]? D+)?
// with ASCII digits only, whose value is a finite binary64 number (no nan,
// inf, underscores, spaces, hexadecimal, overflow to infinity). Returns the
// value or nothing.
std::optional<double> _parse_decimal(BytesView cell);
// The same, raising ValueError "not a decimal: '<cell>'" for a non-decimal.
double _as_float(BytesView cell);

// T_INT when every cell is a canonical integer, else T_DEC when every cell
// is a decimal, else T_TEXT. No cells, or any empty cell, give T_TEXT.
uint8_t _col_type(const std::vector<BytesView>& cells);

// Incremental form of _col_type for writers that see a column cell by cell.
struct ColTypeTracker {
  bool any = false;     // received at least one cell
  bool int_ok = true;   // every cell so far is a canonical integer
  bool dec_ok = true;   // every cell so far is a decimal
  void add(BytesView cell);
  uint8_t type() const;
};

// A fixed set of worker threads that compress blocks. Output never depends
// on how the work is scheduled.
class BlockPool {
 public:
  explicit BlockPool(unsigned workers);
  ~BlockPool();  // shuts down
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
  // Runs job(i) for i in [0, n) on the workers and waits for all of them;
  // the first error raised by a job is raised here after every job ended.
  void run(size_t n, const std::function<void(size_t)>& job);
  // Stops and joins the workers (idempotent).
  void shutdown();

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::vector<std::thread> threads_;
};

// Number of workers: KZ9_ENCODE_WORKERS when set to a positive number,
// else the hardware concurrency (at least 1).
unsigned encode_workers();

// A pool for compressing `n_blocks` blocks, or nullptr when one thread is
// enough (one block, or one worker requested).
std::unique_ptr<BlockPool> _make_pool(uint64_t n_blocks);

// Self-describing block of `payload` (framing above). backend "zstd": a
// zstd frame, always. Any other value ("auto"): the smaller of stored and
// raw LZMA2 at `preset`. Deterministic.
Bytes _block_compress(BytesView payload, int preset, const std::string& backend);

// Blocks of every payload, in payload order, each byte-identical to
// _block_compress of that payload; uses the pool's workers when given.
std::vector<Bytes> _compress_many(const std::vector<Bytes>& payloads, int preset, BlockPool* pool,
                                  const std::string& backend);

// The payload of a block, from the block alone. Raises ValueError
// "corrupt block" (with a reason) for a block it cannot read, and never
// allocates beyond what the block's data produces.
Bytes _block_decompress(BytesView block);

// Appends the zone map of one block's cells to `buf`: two zigzag varints
// (smallest, largest) for T_INT, two little-endian binary64 numbers for
// T_DEC, nothing otherwise. REQUIRES: every cell passes the column type's
// grammar. A block with no cells gets the empty range (max, min):
// INT64_MAX, INT64_MIN or +inf, -inf, which no range admits.
void _encode_zonemap(uint8_t type, const std::vector<BytesView>& cells, Bytes& buf);

// Appends the head of "meta" that both queryable codecs write: varints of
// the line count, one trailing-newline byte (0 or 1), varints of the column
// count, row-group size, structured-line count and row-group count, then
// one type code byte per column.
void _append_meta_head(Bytes& meta, uint64_t nlines, bool trailing, uint64_t ncols, uint64_t rg, uint64_t n_struct,
                       uint64_t nrg, const std::vector<uint8_t>& coltypes);

// Lazily reads a file as pieces split at every "\n" (separators removed),
// in order; the last piece is always produced (empty after a final "\n",
// and for an empty file). Holds one read buffer plus the current piece.
class LineStream {
 public:
  explicit LineStream(const std::string& path);  // raises OSError/FileNotFoundError
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;
  // Next piece, valid until the next call; false after the last piece.
  bool next(BytesView& piece);
  // True once the last piece has been produced.
  bool last() const { return done_; }

 private:
  bool fill();
  std::ifstream in_;
  std::string path_;
  Bytes buf_;         // unread bytes start at pos_
  size_t pos_ = 0;
  bool eof_ = false;
  bool done_ = false;  // the last piece was produced
};

// _stream_lines(path): the file's pieces, lazily (see LineStream).
std::unique_ptr<LineStream> _stream_lines(const std::string& path);

// The lines a writer reads, once per pass.
class LineSource {
 public:
  virtual ~LineSource() = default;
  // Starts again from the first line.
  virtual void rewind() = 0;
  // Next line, valid until the next call; false after the last line.
  virtual bool next(BytesView& line) = 0;
};

// Lines already in memory. REQUIRES: `lines` outlives the source.
class MemoryLines : public LineSource {
 public:
  explicit MemoryLines(const std::vector<BytesView>& lines) : lines_(lines) {}
  void rewind() override { i_ = 0; }
  bool next(BytesView& line) override {
    if (i_ >= lines_.size()) return false;
    line = lines_[i_++];
    return true;
  }

 private:
  const std::vector<BytesView>& lines_;  // borrowed
  size_t i_ = 0;                         // next line
};

// The file's lines read lazily: the pieces of _stream_lines without the
// empty piece after a final "\n" (`trailing`: the file ends with one).
class FileLines : public LineSource {
 public:
  FileLines(std::string path, bool trailing) : path_(std::move(path)), trailing_(trailing) {}
  void rewind() override { ls_ = _stream_lines(path_); }
  bool next(BytesView& line) override {
    if (!ls_->next(line)) return false;
    return !(ls_->last() && trailing_ && line.empty());
  }

 private:
  std::string path_;
  bool trailing_;                   // the file ends with "\n"
  std::unique_ptr<LineStream> ls_;  // the current pass
};

// Size of a file and whether its last byte is "\n", read without loading
// it. Raises the file system's error for a file that cannot be opened.
struct FileEnd {
  uint64_t size = 0;
  bool trailing = false;
};
FileEnd _probe_file_end(const std::string& path);

// Decides which lines are single-line records: with quote awareness a line
// with an odd number of '"' opens a record that runs until the next line
// with an odd number; all lines of such a record are kept verbatim. Shared
// by the table codecs so both cut records the same way.
class RecordTracker {
 public:
  explicit RecordTracker(bool on) : on_(on) {}
  // Feed lines in order; true when `line` is a record of its own.
  bool single(BytesView line) {
    if (!on_) return true;
    bool odd = (std::count(line.begin(), line.end(), '"') & 1) != 0;
    if (open_) {
      if (odd) open_ = false;
      return false;
    }
    if (odd) {
      open_ = true;
      return false;
    }
    return true;
  }

 private:
  bool on_;            // quote awareness
  bool open_ = false;  // inside a record spanning lines
};

// A cell without its quoting: when it has at least two characters and
// starts and ends with '"', the text between them with each doubled '"'
// (left to right, no overlap) made one; otherwise the cell unchanged.
std::string _unquote(BytesView cell);

}  // namespace qcsv_codec
