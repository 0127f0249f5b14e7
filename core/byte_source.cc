/*
 * Serves byte spans by offset from memory, from a file descriptor and through a read-ahead window.
 * The memory source slices its own bytes, and the file source fills the caller's scratch by way of
 * pread_full. The windowed source lends the scratch to its inner source, appends what comes back
 * to its own buffer and returns a view of that buffer, which a later read may erase or refill.
 */
#include "core/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/errors.h"

namespace base {

base::BytesView MemorySource::read(uint64_t off, uint64_t n, base::Bytes&) const {
  if (off >= data_.size()) return {};
  return data_.substr(static_cast<size_t>(off), static_cast<size_t>(std::min<uint64_t>(n, data_.size() - off)));
}

size_t pread_full(int fd, char* buf, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      base::raise_failure(errno, "cannot read the archive");
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

base::BytesView FileSource::read(uint64_t off, uint64_t n, base::Bytes& scratch) const {
  // Never allocate more than the file holds: a damaged length may be huge.
  const uint64_t avail = size_ > off ? size_ - off : 0;
  scratch.resize(static_cast<size_t>(std::min(n, avail)));
  // The second resize drops the tail when the file gives fewer bytes than size_ promised.
  scratch.resize(pread_full(fd_, scratch.data(), scratch.size(), off));
  return scratch;
}

base::BytesView WindowedSource::read(uint64_t off, uint64_t n, base::Bytes& scratch) const {
  // Clamped so that off + n cannot wrap below.
  n = std::min(n, UINT64_MAX - off);
  const uint64_t buf_end = buf_off_ + buf_.size();
  const bool inside = off >= buf_off_ && off <= buf_end;
  if (inside && (n <= buf_end - off || ended_)) {
    const uint64_t at = off - buf_off_;
    return base::BytesView(buf_).substr(static_cast<size_t>(at), static_cast<size_t>(std::min(n, buf_end - off)));
  }
  if (inside) {
    // Keep the bytes from `off` on and continue where the window ends.
    buf_.erase(0, static_cast<size_t>(off - buf_off_));
    buf_off_ = off;
  } else {
    buf_.clear();
    buf_off_ = off;
  }
  const uint64_t from = buf_off_ + buf_.size();
  // With window 100, buffer [0, 100) and a read of 20 at 90, from is 100 and want is max(10, 100)
  // = 100.
  const uint64_t want = std::max(off + n - from, window_);
  base::BytesView got = inner_.read(from, want, scratch);
  buf_.append(got);
  ended_ = got.size() < want;
  const uint64_t end = buf_off_ + buf_.size();
  return base::BytesView(buf_).substr(0, static_cast<size_t>(std::min(n, end - off)));
}

}  // namespace base
