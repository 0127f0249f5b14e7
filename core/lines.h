// The line-text convention of the line codecs: bytes read as latin-1 text
// (one character per byte), split at every 0x0A and nowhere else. A final
// newline leaves an empty last piece that is dropped and sets the
// trailing-newline flag. An empty input is one empty line, flag clear.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace base {

struct SplitLines {
  std::vector<BytesView> lines;  // views into the caller's buffer
  bool trailing_nl = false;
};

// REQUIRES: `data` outlives the returned views.
SplitLines split_lines(BytesView data);

// Lines joined by "\n", plus one "\n" when `trailing_nl`.
Bytes join_lines(const std::vector<BytesView>& lines, bool trailing_nl);

// Pieces of `data` between `sep` bytes (empty input gives one empty piece).
std::vector<BytesView> split_on(BytesView data, char sep);

// Walks the pieces of `data` between "\n" bytes in order without splitting
// it up front: k newlines give k + 1 pieces, empty data one empty piece.
// REQUIRES: `data` outlives the cursor and the pieces it gives.
class LineCursor {
 public:
  explicit LineCursor(BytesView data) : data_(data) {}
  // The next piece into `piece`; false once every piece was taken.
  bool next(BytesView& piece);
  // The next piece; raises IndexError(`missing`) once every piece was taken.
  BytesView next(const char* missing);

 private:
  BytesView data_;
  size_t pos_ = 0;     // start of the next piece
  bool done_ = false;  // the last piece was taken
};

// How many of `n` lines a signed line limit keeps: the first `limit` when
// it is not negative, else all but the last -limit (and never fewer than 0).
size_t lines_kept(size_t n, int64_t limit);

// Length of the bytes of `data` up to and including its `n`-th newline (all
// of `data` when it holds fewer): a cut that keeps whole lines as written.
size_t first_lines_end(BytesView data, uint64_t n);

// The first `n` lines of `data` as they are written there, each with its
// "\n" (what `head -n N` gives), as a view into it: all of `data` when it
// holds at most `n` lines (counted as split_lines counts them). A cut never
// takes the file's missing final newline onto its last kept line.
BytesView line_prefix(BytesView data, uint64_t n);

// Number of lines split_lines gives for `data`.
size_t count_split_lines(BytesView data);

// Number of bytes equal to `c` in `data` (16 at a time).
size_t count_byte(BytesView data, char c);

// A file read whole and split into lines, optionally limited to its first
// lines: the input of a line codec's encode. The lines are views into the
// owned bytes, so the object is neither copied nor moved.
class LinePrefix {
 public:
  // Reads `path` (raising the errors of read_file) and keeps its first
  // `max_lines` lines, or every line when `max_lines` is empty.
  explicit LinePrefix(const std::string& path, std::optional<uint64_t> max_lines = std::nullopt);

  LinePrefix(const LinePrefix&) = delete;
  LinePrefix& operator=(const LinePrefix&) = delete;

  // Keeps at most the first `n` of the lines kept so far.
  void keep_first(uint64_t n);
  // Keeps lines_kept(count, limit) of the lines kept so far.
  void keep_signed(int64_t limit);

  // REQUIRES: take_raw() has not been called.
  const std::vector<BytesView>& lines() const { return split_.lines; }
  // The flag of the kept lines: the whole file's, or, after a cut, set
  // when a line was kept (each kept line had its newline in the file).
  bool trailing_nl() const { return split_.trailing_nl; }
  bool cut() const { return cut_; }                 // some lines were dropped
  size_t file_size() const { return file_size_; }  // size of the whole file

  // The bytes the kept lines stand for: the file itself when nothing was
  // cut, else the kept lines as written, each with its "\n" (line_prefix's
  // bytes). Cuts the owned buffer in place (no copy).
  // REQUIRES: called once, after the last use of lines().
  Bytes take_raw();

 private:
  Bytes data_;         // the file's bytes
  SplitLines split_;   // views into data_
  size_t file_size_;   // data_.size() as read
  bool cut_ = false;   // lines were dropped
};

}  // namespace base
