// FileCache: a bounded cache of files made on demand, in one private
// directory of this user. An entry is named by its id (40 lower-case hex
// digits) and the cache's suffix; it is made once by the caller's
// producer into a private temporary file, published whole by a rename,
// and handed out open, so a reader keeps the bytes it was given while a
// newer entry or an eviction takes the name. Past the bound, entries go
// oldest first (by modification time, which a hit renews); only the
// cache's own names are counted and removed. Nothing of an entry is held
// in memory: readers read what they need from its descriptor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/bytes.h"
#include "core/files.h"

namespace base {

// One entry as it was handed out: its open descriptor and its size.
class CachedFile {
 public:
  CachedFile(UniqueFd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
  int fd() const { return fd_.get(); }
  uint64_t size() const { return size_; }
  // Bytes [off, off + n) (fewer past the end). Raises OSError when the
  // file cannot be read.
  Bytes read(uint64_t off, uint64_t n) const;
  // Hands the bytes [off, off + n) to `take` in pieces of at most 1 MiB.
  void read_pieces(uint64_t off, uint64_t n, const std::function<void(BytesView)>& take) const;

 private:
  UniqueFd fd_;
  uint64_t size_;
};

class FileCache {
 public:
  // Makes `dir` when missing (mode 0700, parents as needed); an existing
  // one must be a real directory (not a link) of this user that no one
  // else can write to, and not the file system's root: otherwise
  // PermissionError, or the OSError of making it.
  FileCache(std::string dir, std::string suffix, uint64_t max_bytes);
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  const std::string& dir() const { return dir_; }
  uint64_t max_bytes() const { return max_bytes_; }
  // The path of the entry `id`.
  std::string path_of(const std::string& id) const { return dir_ + "/" + id + suffix_; }

  // Fills the empty temporary file `tmp` (in the cache's directory) with
  // the entry's bytes, by its descriptor or by its path; its error leaves
  // nothing behind.
  using Produce = std::function<void(TempFile& tmp)>;
  struct Got {
    std::shared_ptr<const CachedFile> file;
    bool made = false;  // made by this call's producer (a miss), not found
  };
  // The entry `id`: its file when there is one (a hit, its time renewed),
  // else made by `produce` and published (a miss), then the cache trimmed
  // to its bound (the new entry may go at once: its reader keeps it).
  // Callers that ask for an id being made wait for it and share what it
  // gives (the file, as a hit, or the producer's error). A failure to
  // write the entry is raised and nothing is kept.
  Got get(const std::string& id, const Produce& produce);

  // Trims the cache to max_bytes(), oldest modification time first,
  // counting and removing only its own names; a directory that cannot be
  // listed counts as empty and a name that cannot be removed is passed.
  void evict();

 private:
  struct Flight;  // one entry being made, awaited by later callers

  std::shared_ptr<const CachedFile> open_hit(const std::string& path) const;
  bool is_own_name(const std::string& name) const;

  std::string dir_;
  std::string suffix_;
  uint64_t max_bytes_;
  std::mutex mu_;  // guards flights_
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace base
