// The line readers of the table writers: a lazy file reader and the
// per-pass line sources over memory or a file.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace kz9_query {

using base::Bytes;
using base::BytesView;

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

}  // namespace kz9_query
