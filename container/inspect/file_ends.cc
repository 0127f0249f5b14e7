/*
 * Reads a file's size, first bytes and integrity trailer through one descriptor, using positioned
 * reads that leave the body untouched.
 */
#include "container/inspect/file_ends.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "container/constants.h"
#include "container/integrity.h"
#include "core/errors.h"
#include "core/files.h"

namespace kz9 {
namespace {

// Exactly `n` bytes at `off`, or fewer at the end of the file.
base::Bytes read_at(int fd, uint64_t off, size_t n, const std::string& path) {
  base::Bytes out(n, '\0');
  size_t got = 0;
  // pread may return less than asked, so each pass resumes at off + got; zero means end of file,
  // and the resize drops the unfilled tail.
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) base::raise_errno(errno, path, "read");
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

}  // namespace

FileEnds read_file_ends(const std::string& path) {
  const base::UniqueFd fd = base::open_fd(path, O_RDONLY);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) base::raise_errno(errno, path);
  if (S_ISDIR(st.st_mode)) base::raise_folder_not_archive(path);
  FileEnds ends;
  ends.head = read_at(fd.get(), 0, MAGIC_MEDIA.size(), path);
  ends.size = static_cast<uint64_t>(st.st_size);
  // Must precede the subtraction below, which is unsigned and would wrap to a huge offset for a
  // shorter file.
  if (ends.size < INTEG_LEN) return ends;
  ends.digest = _split_integrity(read_at(fd.get(), ends.size - INTEG_LEN, INTEG_LEN, path)).expected;
  return ends;
}

}  // namespace kz9
