// Random-access byte sources: a container held in memory, a file read with
// positioned reads, an object behind HTTP ranges (readers/). The stream
// directory reader and the queryable archives read through this one
// interface, so each reading rule is written once.
//
// A read names its span and hands in a scratch buffer: a source that holds
// the bytes returns a view of its own memory, any other fills the scratch
// and returns a view of it (no copy where none is needed).
#pragma once

#include <cstdint>
#include <optional>

#include "core/bytes.h"

namespace base {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Bytes [off, off + n): fewer only where the source ends. The view lives
  // until the next read with the same scratch (or as long as the source,
  // for a source in memory). Errors of the medium pass unchanged.
  virtual base::BytesView read(uint64_t off, uint64_t n, base::Bytes& scratch) const = 0;
  // The size in bytes when known (an HTTP object's once a response told it).
  virtual std::optional<uint64_t> size() const = 0;
};

// Bytes in memory. REQUIRES: `data` outlives the source.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(base::BytesView data) : data_(data) {}
  base::BytesView read(uint64_t off, uint64_t n, base::Bytes& scratch) const override;
  std::optional<uint64_t> size() const override { return data_.size(); }

 private:
  base::BytesView data_;  // borrowed
};

// An open file read with pread; the descriptor is borrowed and the size
// given (taken before reading). Raises OSError "read failed: ..." for an
// error of the file system.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  base::BytesView read(uint64_t off, uint64_t n, base::Bytes& scratch) const override;
  std::optional<uint64_t> size() const override { return size_; }

 private:
  int fd_;         // borrowed, open for reading
  uint64_t size_;  // the file's size
};

// Up to `n` bytes at `off` of `fd` (fewer only at the end of the file),
// retrying interrupted reads. Raises OSError "read failed: ...".
size_t pread_full(int fd, char* buf, size_t n, uint64_t off);

// Sequential reads of another source through a read-ahead window, so many
// small reads (varints, names) cost one read of the medium per window. A
// read that leaves the window continues where the window ends when it
// starts inside it (bytes already read are never read again), otherwise
// starts afresh at its offset; each medium read asks for at least `window`
// bytes. Not for concurrent use.
class WindowedSource final : public ByteSource {
 public:
  WindowedSource(const ByteSource& inner, uint64_t window) : inner_(inner), window_(window ? window : 1) {}
  base::BytesView read(uint64_t off, uint64_t n, base::Bytes& scratch) const override;
  std::optional<uint64_t> size() const override { return inner_.size(); }

 private:
  const ByteSource& inner_;      // the medium
  uint64_t window_;              // least bytes of one medium read
  mutable base::Bytes buf_;      // bytes [buf_off_, buf_off_ + buf_.size()) of the medium
  mutable uint64_t buf_off_ = 0;
  mutable bool ended_ = false;   // the medium ended at the window's end
};

}  // namespace base
