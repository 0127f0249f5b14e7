/*
 * Keeps produced files in a private directory and hands them out as open descriptors. A call to
 * get either joins a Flight already under way for its id or leads a new one, which opens the
 * existing entry or has the producer fill a temporary file that is then renamed into place. After
 * a new entry, evict brings the directory back to its bound. The directory itself is the only
 * index, so entries outlive the process; memory holds just the flights in progress, under mu_.
 */
#include "core/file_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/errors.h"
#include "core/text.h"

namespace base {

namespace {

constexpr uint64_t kPiece = uint64_t{1} << 20;

// Makes `dir` (and its parents) when missing, the last level with mode
// 0700; then insists that it is a real directory of this user that no one
// else can write to, so no other user can plant or read entries.
void make_private_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) raise_errno(errno, dir);
    const std::string parent = dir_name(dir);
    // Called only for a parent worth making; the second mkdir accepts EEXIST because another
    // process may have made the directory in between.
    if (parent != dir && parent != "." && parent != "/") std::filesystem::create_directories(parent);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) raise_errno(errno, dir);
  }
  struct stat st {};
  // lstat and not stat, so that a link is seen as a link and not judged by its target.
  if (::lstat(dir.c_str(), &st) != 0) raise_errno(errno, dir);
  if (S_ISLNK(st.st_mode)) throw PermissionError("cache directory is a symbolic link: " + text_literal(dir));
  if (!S_ISDIR(st.st_mode)) raise_errno(EEXIST, dir);
  if (st.st_uid != ::geteuid())
    throw PermissionError("cache directory belongs to another user: " + text_literal(dir));
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    throw PermissionError("cache directory is writable by other users: " + text_literal(dir));
}

}  // namespace

Bytes CachedFile::read(uint64_t off, uint64_t n) const {
  Bytes out;
  read_pieces(off, n, [&](BytesView piece) { out.append(piece); });
  return out;
}

// The view given to `take` points into one buffer that the next piece overwrites, so `take` must
// copy what it wants to keep.
void CachedFile::read_pieces(uint64_t off, uint64_t n, const std::function<void(BytesView)>& take) const {
  if (off >= size_) return;
  // Since off < size_ here, the subtraction cannot wrap, and comparing lengths avoids an off + n
  // that could overflow.
  n = std::min(n, size_ - off);
  std::string buf(static_cast<size_t>(std::min(n, kPiece)), '\0');
  while (n > 0) {
    // pread takes its own offset and leaves the descriptor's position alone, so callers sharing
    // this CachedFile do not disturb each other. It may return fewer bytes than asked, hence the
    // loop.
    const ssize_t r = ::pread(fd_.get(), buf.data(), static_cast<size_t>(std::min<uint64_t>(n, buf.size())),
                              static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) raise_errno(errno, "a cached file", "read");
    if (r == 0) throw OSError("a cached file ended before its size");
    take(BytesView(buf.data(), static_cast<size_t>(r)));
    off += static_cast<uint64_t>(r);
    n -= static_cast<uint64_t>(r);
  }
}

// The outcome of one get in progress. `mu` guards the other fields; `done` is set together with
// `file` or `error`, and waiters hold their own shared_ptr, so the flight survives its removal
// from flights_.
struct FileCache::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<const CachedFile> file;
  std::exception_ptr error;
};

FileCache::FileCache(std::string dir, std::string suffix, uint64_t max_bytes)
    : dir_(std::move(dir)), suffix_(std::move(suffix)), max_bytes_(max_bytes) {
  make_private_dir(dir_);
}

bool FileCache::is_own_name(const std::string& name) const {
  // The size test comes first: compare raises out_of_range when position 40 lies past the end of a
  // shorter name.
  if (name.size() != 40 + suffix_.size() || name.compare(40, std::string::npos, suffix_) != 0) return false;
  for (size_t i = 0; i < 40; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  return true;
}

// The entry at `path` opened, its time renewed (it is now the most
// recently used), or null when it is not there (also when an eviction
// took it meanwhile: the caller makes it again).
std::shared_ptr<const CachedFile> FileCache::open_hit(const std::string& path) const {
  // O_NOFOLLOW makes a link at this path an error, not a hit.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return nullptr;
    raise_errno(errno, path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) raise_errno(errno, path);
  if (!S_ISREG(st.st_mode)) raise_errno(EISDIR, path);
  ::futimens(fd.get(), nullptr);
  return std::make_shared<const CachedFile>(std::move(fd), static_cast<uint64_t>(st.st_size));
}

// mu_ is not held while producing, so different ids are made side by side. `produce` must not ask
// for the id it is making: it would wait for its own flight forever.
FileCache::Got FileCache::get(const std::string& id, const Produce& produce) {
  const std::string path = path_of(id);
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Whoever inserts the id leads; the lookup and the insertion share one lock, so two callers
    // cannot both lead.
    auto [f, inserted] = flights_.try_emplace(id);
    if (inserted) f->second = std::make_shared<Flight>();
    flight = f->second;
    leader = inserted;
  }
  if (!leader) {
    // Made by another caller right now: its outcome is ours.
    std::unique_lock<std::mutex> w(flight->mu);
    flight->cv.wait(w, [&] { return flight->done; });
    if (flight->error) std::rethrow_exception(flight->error);
    return {flight->file, false};
  }

  Got got;
  std::exception_ptr error;
  // Everything that can fail is caught here and kept, because the flight must be finished in every
  // case or its waiters would never wake.
  try {
    got.file = open_hit(path);
    if (!got.file) {
      TempFile tmp(dir_, ".tmp");
      produce(tmp);
      // Opened before the rename: an eviction right after it cannot take
      // the bytes from this reader.
      UniqueFd fd(::open(tmp.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (fd.get() < 0) raise_errno(errno, tmp.path());
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) raise_errno(errno, tmp.path());
      // Comes after open and fstat, so a failure of either publishes nothing.
      tmp.commit(path);
      got.file = std::make_shared<const CachedFile>(std::move(fd), static_cast<uint64_t>(st.st_size));
      got.made = true;
    }
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    // Removed only after the file is in place, so a caller who arrives from now on starts a new
    // flight and finds the entry on disk. After an error the next caller tries afresh.
    flights_.erase(id);
  }
  {
    std::lock_guard<std::mutex> g(flight->mu);
    flight->done = true;
    flight->file = got.file;
    flight->error = error;
  }
  flight->cv.notify_all();
  if (error) std::rethrow_exception(error);
  // Only a new entry makes the cache grow, so hits skip the directory scan.
  if (got.made) evict();
  return got;
}

void FileCache::evict() {
  struct Entry {
    std::string path;
    struct timespec mtime;
    uint64_t size;
  };
  std::vector<Entry> entries;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (!is_own_name(e->d_name)) continue;
    std::string p = dir_ + "/" + e->d_name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // vanished, or not ours
    entries.push_back({std::move(p), st.st_mtim, static_cast<uint64_t>(st.st_size)});
  }
  ::closedir(d);
  uint64_t total = 0;
  for (const Entry& e : entries) total += e.size;
  // Oldest first, with nanoseconds deciding within the same second.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  // With a bound of 100 and sizes 50, 40, 30 from the oldest, the total of 120 drops to 70 after
  // one removal and the loop stops.
  for (const Entry& e : entries) {
    if (total <= max_bytes_) break;
    // ENOENT counts as freed, as another eviction took the entry. After other failures the size
    // stays in the total, so the next oldest entry goes too.
    if (::unlink(e.path.c_str()) == 0 || errno == ENOENT) total -= e.size;
  }
}

}  // namespace base
