/*
 * Splits a file into newline-separated pieces through one buffer, and checks separately whether a
 * file ends in a newline. next() searches the buffer and calls fill() when no newline is left.
 * Pieces are views into that buffer, so a later call may move or overwrite their bytes.
 */
#include "query/line_readers.h"

#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/files.h"

namespace kz9_query {

LineStream::LineStream(const std::string& path) : in_(path, std::ios::binary), path_(path) {
  if (!in_) {
    if (errno == ENOENT) throw base::FileNotFoundError("No such file or directory: '" + path + "'");
    throw base::OSError("cannot open '" + path + "'");
  }
}

bool LineStream::fill() {
  if (eof_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  constexpr size_t kChunk = 1 << 20;
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  in_.read(buf_.data() + old, kChunk);
  size_t got = static_cast<size_t>(in_.gcount());
  buf_.resize(old + got);
  if (in_.bad()) throw base::OSError("read error on '" + path_ + "'");
  if (got < kChunk) eof_ = true;
  return got > 0;
}

bool LineStream::next(BytesView& piece) {
  if (done_) return false;
  size_t scan_from = pos_;
  for (;;) {
    size_t nl = buf_.find('\n', scan_from);
    if (nl != Bytes::npos) {
      piece = BytesView(buf_).substr(pos_, nl - pos_);
      pos_ = nl + 1;
      return true;
    }
    size_t seen = buf_.size() - pos_;
    // A short read that got bytes still returns true, so they are searched before the tail is
    // given out: "a\nb" gives "a", then "b".
    if (!fill() && eof_) {
      piece = BytesView(buf_).substr(pos_);
      pos_ = buf_.size();
      done_ = true;
      return true;
    }
    // fill() leaves the unread bytes at the front, and the first `seen` of them hold no newline.
    scan_from = pos_ + seen;
  }
}

std::unique_ptr<LineStream> _stream_lines(const std::string& path) { return std::make_unique<LineStream>(path); }

FileEnd _probe_file_end(const std::string& path) {
  FileEnd end;
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) base::read_file(path);  // raises the file system's error
  std::streamoff size = f.tellg();
  if (size > 0) {
    end.size = static_cast<uint64_t>(size);
    f.seekg(size - 1);
    end.trailing = f.get() == '\n';
  }
  return end;
}

}  // namespace kz9_query
