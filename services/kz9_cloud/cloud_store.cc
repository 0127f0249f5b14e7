#include "services/kz9_cloud/cloud_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>

#include "container/auto_select.h"
#include "container/compress_run.h"
#include "container/constants.h"
#include "container/decompress.h"
#include "core/entropy.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/resources.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"
#include "services/http/server.h"
#include "services/http/stop_when_gone.h"
#include "services/kz9_cloud/constants.h"

namespace kz9_cloud {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
// Versions whose size and digests the store keeps besides its cache files
// (a few hundred bytes each).
constexpr size_t kMaxDecodedEntries = 16384;
// Sidecar records kept parsed (at most a few KB each, with user metadata).
constexpr size_t kMaxRecords = 4096;

[[noreturn]] void invalid_key() { throw base::ValueError("invalid key"); }

using Fd = base::UniqueFd;

// n / max(csize, 1) rounded to 3 decimals, half to even on the exact value.
double ratio3(uint64_t n, uint64_t csize) {
  return base::round_decimals(static_cast<double>(n) / static_cast<double>(std::max<uint64_t>(csize, 1)), 3);
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Memory to keep for decoded objects and for readers when not given.
uint64_t default_cache_bytes() {
  uint64_t avail = base::available_memory().value_or(uint64_t{4} << 30);
  return std::clamp<uint64_t>(avail / 4, 256 * kMiB, 2048 * kMiB);
}

// A temporary file of the store: ".kz9tmp-", twelve letters or digits, and
// one of the store's temporary suffixes. No object's file or record has
// such a name (theirs end in ".kz9" and ".kz9meta").
bool is_store_temporary(std::string_view name) {
  constexpr std::string_view kHead = ".kz9tmp-";
  if (!name.starts_with(kHead) || name.size() < kHead.size() + 12) return false;
  for (char c : name.substr(kHead.size(), 12))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  const std::string_view suffix = name.substr(kHead.size() + 12);
  return suffix == ".kz9put" || suffix == ".kz9body" || suffix == ".part";
}

// The work folder beside the file `path` (a container or a sidecar).
std::string work_dir_of(const std::string& path) { return base::dir_name(path) + "/" + WORK_DIR; }

// Where a put keeps the record it is publishing as `sidecar`: in the work
// folder, under the sidecar's own name.
std::string pending_record_of(const std::string& sidecar) {
  return work_dir_of(sidecar) + "/" + base::base_name(sidecar);
}

// The digest (hex) in the integrity trailer of the container open as `fd`
// of `size` bytes, or nothing when it has none.
std::optional<std::string> trailer_digest(int fd, off_t size) {
  if (size < static_cast<off_t>(kz9::INTEG_LEN)) return std::nullopt;
  char buf[kz9::INTEG_LEN];
  const ssize_t n = ::pread(fd, buf, sizeof buf, size - static_cast<off_t>(sizeof buf));
  if (n != static_cast<ssize_t>(sizeof buf) ||
      base::BytesView(buf + kz9::DIGEST_LEN, kz9::INTEG_MAGIC.size()) != kz9::INTEG_MAGIC)
    return std::nullopt;
  return base::hex(base::BytesView(buf, kz9::DIGEST_LEN));
}

// Whether the metadata record `rec` describes the container whose trailer
// holds `trailer`: its sha256 is that digest.
bool describes(const base::Json& rec, const std::optional<std::string>& trailer) {
  auto sha = rec.find("sha256");
  return trailer && sha != rec.end() && sha->is_string() && sha->get<std::string>() == *trailer;
}

// The regular file at `path` opened for reading (links not followed), with
// its identity; nothing when there is none.
std::optional<std::pair<base::UniqueFd, base::FileIdentity>> open_record(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  base::UniqueFd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::make_pair(std::move(f), base::identity_of(st));
}

// The JSON object the open record file `fd` holds, or nothing when it
// holds none or cannot be read.
std::optional<base::Json> parse_record(int fd) {
  std::string text;
  char buf[8192];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  try {
    base::Json j = base::parse_json(text);
    if (j.is_object()) return j;
  } catch (const base::ValueError&) {
  }
  return std::nullopt;
}

// The JSON object in the regular file at `path` (links not followed), or
// nothing when there is none or it cannot be read.
std::optional<base::Json> read_record(const std::string& path) {
  auto opened = open_record(path);
  return opened ? parse_record(opened->first.get()) : std::nullopt;
}

// Finishes or drops the puts a kill interrupted in the work folder `work`
// of the folder `dir`: a pending record whose container is in place (its
// trailer holds the record's sha256, its size is the record's) becomes
// the container's sidecar; any other is removed, the object in place
// keeping its own record. Counts both in `swept`.
void settle_pending_records(const std::string& dir, const std::string& work, StartupSweep& swept) {
  std::error_code ec;
  for (fs::directory_iterator it(work, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t meta_len = std::strlen(META_SUFFIX);
    std::error_code kind;
    if (name.size() <= meta_len || !name.ends_with(META_SUFFIX) || !it->is_regular_file(kind) ||
        it->is_symlink(kind))
      continue;
    const std::string pending = it->path().string();
    const std::string stem = name.substr(0, name.size() - meta_len);
    const std::optional<base::Json> rec = read_record(pending);
    bool whole = false;
    const int fd = ::open((dir + "/" + stem + KZ9_SUFFIX).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0 && rec) {
      base::UniqueFd container(fd);
      struct stat st;
      auto size = rec->find("compressed_bytes");
      whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size != rec->end() && size->is_number_integer() &&
              *size == static_cast<int64_t>(st.st_size) && describes(*rec, trailer_digest(fd, st.st_size));
    } else if (fd >= 0) {
      ::close(fd);
    }
    if (whole) {
      try {
        base::rename_durable(pending, dir + "/" + name);
        ++swept.finished;
      } catch (const base::OSError&) {
        // Left for the next start; reads take it meanwhile.
      }
    } else if (::unlink(pending.c_str()) == 0) {
      ++swept.dropped;
    }
  }
}

// Removes `path` when it is a writer's folder that an earlier version of
// the store left beside the objects: of the writers' form (owned, mode
// 0700), holding nothing but files named as the store's temporaries (or
// a held old target, the same with ".old"), and free of its writer's
// lock. A folder of objects holds containers, records, folders or a work
// folder, so none is ever taken.
bool remove_earlier_writer_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  base::UniqueFd folder(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) return false;
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) return false;
    std::string_view bare = name;
    if (bare.ends_with(".old")) bare.remove_suffix(4);
    if (!is_store_temporary(bare)) return false;
    files.push_back(std::move(name));
  }
  if (ec || files.empty() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  for (const std::string& name : files) ::unlinkat(fd, name.c_str(), 0);
  return ::rmdir(path.c_str()) == 0;
}

// Creates the directory `path` with its missing parents and flushes each
// folder a new directory was made in, so that the new folders outlive a
// crash of the machine; raises OSError naming the directory that failed.
void make_dirs_durable(const std::string& path) {
  std::vector<std::string> missing;  // deepest first
  for (std::string p = path; p != "/" && p != "." && !p.empty(); p = base::dir_name(p)) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) base::raise_errno(ENOTDIR, p);
      break;
    }
    if (errno != ENOENT) base::raise_errno(errno, p);
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Made meanwhile by another put: its entry is flushed here all the same.
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) base::raise_errno(errno, *it);
    base::fsync_path(base::dir_name(*it), O_RDONLY | O_DIRECTORY);
  }
}

}  // namespace

uint64_t encode_need(uint64_t body) {
  // Measured at a preset-9 put of 20 MB of random bytes: about eight copies
  // of the body (the body, the raw alternative, the selection's trials, the
  // streams and their pack, the proof, the container and its check) beside
  // the coders, which a compress runs within its coder budget.
  const uint64_t coders =
      std::min(base::whole_file_coder_budget(body),
               3 * base::payload_part_count(body, kz9::B_XZ) * base::encoder_memory(kz9::B_XZ, 9, body));
  return 8 * body + coders + kMiB;
}

std::string normal_key(std::string_view key) {
  const size_t b = key.find_first_not_of('/');
  if (b == std::string_view::npos) return "";
  key = key.substr(b, key.find_last_not_of('/') - b + 1);
  std::string out;
  size_t pos = 0;
  while (pos <= key.size()) {
    size_t slash = key.find('/', pos);
    if (slash == std::string_view::npos) slash = key.size();
    const std::string_view seg = key.substr(pos, slash - pos);
    // A last "." stays: its file is "..kz9", listed as ".".
    if (!seg.empty() && (seg != "." || slash == key.size())) {
      if (!out.empty()) out += '/';
      out += seg;
    }
    pos = slash + 1;
  }
  return out;
}

bool CloudStore::is_long_key(std::string_view key) {
  const size_t last = key.rfind('/');
  const std::string_view name = last == std::string_view::npos ? key : key.substr(last + 1);
  if (name.size() + std::strlen(META_SUFFIX) > NAME_MAX) return true;
  size_t pos = 0;
  while (last != std::string_view::npos && pos < last) {
    size_t slash = key.find('/', pos);
    if (slash - pos > NAME_MAX) return true;
    pos = slash + 1;
  }
  return false;
}

// An opened container: the descriptor keeps the very file that was
// checked, and every later read goes through it (by /proc/self/fd), so a
// concurrent rename over the path cannot mix two versions in one answer.
struct CloudStore::OpenFile {
  Fd fd;
  Identity id;
  std::string path;  // the container path below the root
  std::string proc_path() const { return "/proc/self/fd/" + std::to_string(fd.get()); }
};

base::Json CloudStats::to_json() const {
  base::Json j = base::Json::object();
  j["puts"] = puts;
  j["gets"] = gets;
  j["deletes"] = deletes;
  j["sql"] = sql;
  j["orig_bytes_in"] = orig_bytes_in;
  j["stored_bytes"] = stored_bytes;
  j["bytes_served"] = bytes_served;
  j["sql_bytes_read"] = sql_bytes_read;
  j["sql_block_bytes"] = sql_block_bytes;
  j["sql_rows"] = sql_rows;
  return j;
}

CloudStore::CloudStore(const std::string& root, CloudStoreOptions options) : root_(base::abspath(root)) {
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) base::raise_errno(ec.value(), root_);
  if (!fs::is_directory(root_, ec)) base::raise_errno(ENOTDIR, root_);
  factory_ = options.factory ? options.factory : kz9::registry_codec_factory();
  put_step_ = std::move(options.put_step);
  const uint64_t encode_memory =
      options.encode_memory ? options.encode_memory
                            : base::encode_workers(base::usable_cores(), base::kStoreEncoderMemory) * base::kStoreEncoderMemory;
  encodes_ = std::make_unique<kz9_http::WorkBudget>(encode_memory);
  decode_cache_bytes_ = options.decode_cache_bytes ? options.decode_cache_bytes : default_cache_bytes();
  decode_memory_bytes_ = options.decode_memory_bytes ? options.decode_memory_bytes : 64 * kMiB;
  reader_cache_bytes_ = options.reader_cache_bytes ? options.reader_cache_bytes : default_cache_bytes();
  t0_ = now_seconds();
  sweep_interrupted_work();
  cache_dir_ = std::make_unique<base::TempDir>("kz9_cloud_decoded");
  cache_ = std::make_unique<base::FileCache>(cache_dir_->path(), ".bytes", decode_cache_bytes_);
}

void CloudStore::sweep_interrupted_work() {
  // Links are not followed: only the store's own tree is looked through.
  // The work folders are settled and not walked into; a folder of the
  // writers' form is an earlier version's writer's only by what it holds.
  std::error_code ec;
  fs::recursive_directory_iterator it(root_, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->is_symlink(kind)) continue;
    const std::string name = it->path().filename().string();
    if (it->is_directory(kind)) {
      if (name == WORK_DIR) {
        it.disable_recursion_pending();
        settle_pending_records(it->path().parent_path().string(), it->path().string(), swept_);
        base::remove_ended_temp_folders(it->path().string());
      } else if (base::is_temp_folder_name(name) && remove_earlier_writer_folder(it->path().string())) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (it->is_regular_file(kind) && is_store_temporary(name)) ::unlink(it->path().c_str());
  }
}

namespace {

// The file of `key`'s object below `root` as a failed write names it: the
// store's temporaries are never shown, nor a long key's hashed file name.
std::string shown_object(const std::string& root, std::string_view key) {
  const size_t b = key.find_first_not_of('/');
  return root + (root == "/" ? "" : "/") + std::string(b == std::string_view::npos ? "" : key.substr(b)) + KZ9_SUFFIX;
}

// The two digests an object's record carries, taken over its bytes piece
// by piece.
struct ObjectDigests {
  base::Sha256 sha;
  base::Md5 md5;
  void update(base::BytesView piece) {
    sha.update(piece);
    md5.update(piece);
  }
  void into(StoredObject& o) {
    o.sha256 = base::hex(sha.digest());
    o.md5 = base::hex(md5.digest());
  }
};

}  // namespace

std::unique_ptr<base::TempFile> CloudStore::body_file(std::string_view key) const {
  const std::string work = root_ + (root_ == "/" ? "" : "/") + WORK_DIR;
  make_dirs_durable(work);
  return std::make_unique<base::TempFile>(work, ".kz9body", shown_object(root_, key));
}

std::string CloudStore::_path(std::string_view key, std::string_view suffix) const {
  size_t b = key.find_first_not_of('/');
  if (b == std::string_view::npos) invalid_key();
  size_t e = key.find_last_not_of('/');
  std::string_view k = key.substr(b, e - b + 1);
  if (k.find('\\') != std::string_view::npos || k.find(':') != std::string_view::npos) invalid_key();
  const std::string normal = normal_key(k);
  if (normal.empty()) invalid_key();
  if (is_long_key(normal)) {
    size_t pos = 0;
    while (pos <= normal.size()) {
      size_t slash = normal.find('/', pos);
      if (slash == std::string::npos) slash = normal.size();
      if (std::string_view(normal).substr(pos, slash - pos) == "..") invalid_key();
      pos = slash + 1;
    }
    return root_ + (root_ == "/" ? "" : "/") + LONG_KEYS_DIR + "/" + base::sha256_hex(normal) + std::string(suffix);
  }
  std::string joined = root_;
  size_t pos = 0;
  while (true) {
    size_t slash = k.find('/', pos);
    std::string_view seg = k.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg == "..") invalid_key();
    joined += '/';
    joined += seg;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  joined += suffix;
  std::string p = base::normpath(joined);
  bool inside = p == root_ || (root_ == "/" ? p.size() > 1 && p[0] == '/'
                                            : p.size() > root_.size() && p.compare(0, root_.size(), root_) == 0 &&
                                                  p[root_.size()] == '/');
  if (!inside) invalid_key();
  return p;
}

bool CloudStore::holdable(std::string_view key) const {
  std::string container = _path(key);
  std::string sidecar = _path(key, META_SUFFIX);
  if (key.find('\0') != std::string_view::npos) return false;
  // Every component below the root: short enough, no symbolic link, and
  // every existing one but the last a directory.
  size_t start = root_ == "/" ? 1 : root_.size() + 1;
  if (sidecar.size() <= start) return false;
  size_t pos = start;
  while (pos <= sidecar.size()) {
    size_t slash = sidecar.find('/', pos);
    size_t end = slash == std::string::npos ? sidecar.size() : slash;
    if (end - pos > NAME_MAX) return false;
    if (slash == std::string::npos) break;
    struct stat st;
    std::string dir = sidecar.substr(0, end);
    if (::lstat(dir.c_str(), &st) != 0) break;  // not there yet: put creates it
    if (!S_ISDIR(st.st_mode)) return false;     // a symbolic link or a file in the way
    pos = slash + 1;
  }
  for (const std::string& p : {container, sidecar}) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) return false;
  }
  return true;
}

std::mutex& CloudStore::key_lock(const std::string& path) {
  return key_locks_[std::hash<std::string>{}(path) % kKeyLocks];
}

std::optional<CloudStore::OpenFile> CloudStore::open_container(std::string_view key) const {
  std::string path = _path(key);
  if (!holdable(key)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
    base::raise_errno(errno, path);
  }
  OpenFile f{Fd(fd), {}, path};
  struct stat st;
  if (::fstat(fd, &st) != 0) base::raise_errno(errno, path);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  f.id = base::identity_of(st);
  return f;
}

base::Bytes StoredObject::read(uint64_t offset, uint64_t n) const {
  if (offset >= size) return {};
  n = std::min(n, size - offset);
  if (!file) return held.substr(offset, n);
  return file->read(offset, n);
}

void CloudStore::remember_decoded(const Identity& id, std::shared_ptr<const StoredObject> known) {
  if (auto it = decoded_.find(id); it != decoded_.end()) {
    held_bytes_ -= it->second.object->held.size();
    decoded_lru_.erase(it->second.lru);
    decoded_.erase(it);
  }
  held_bytes_ += known->held.size();
  decoded_lru_.push_front(id);
  decoded_.emplace(id, Decoded{std::move(known), decoded_lru_.begin()});
  // Held bytes within their bound; and what is known of versions whose
  // bytes are in files stays a few entries per file the cache can hold.
  while (!decoded_lru_.empty() && (held_bytes_ > decode_memory_bytes_ || decoded_.size() > kMaxDecodedEntries)) {
    auto victim = decoded_.find(decoded_lru_.back());
    held_bytes_ -= victim->second.object->held.size();
    decoded_.erase(victim);
    decoded_lru_.pop_back();
  }
}

std::shared_ptr<const StoredObject> CloudStore::decode(const OpenFile& f) {
  auto lookup = [&]() -> std::shared_ptr<const StoredObject> {
    std::lock_guard<std::mutex> g(lock_);
    auto it = decoded_.find(f.id);
    if (it == decoded_.end()) return nullptr;
    decoded_lru_.splice(decoded_lru_.begin(), decoded_lru_, it->second.lru);
    return it->second.object;
  };
  // An entry holds the bytes, or (held empty, size not) only what is known
  // of a version whose bytes are in its cache file.
  auto in_memory = [](const std::shared_ptr<const StoredObject>& o) { return o && o->held.size() == o->size; };
  std::shared_ptr<const StoredObject> known = lookup();
  if (in_memory(known)) return known;
  // One decode per key at a time: a second reader of the same object waits
  // for the first and then finds its result. (A version known to be in its
  // cache file needs no turn: the cache makes a file once, whoever asks.)
  std::unique_lock<std::mutex> one(decode_locks_[std::hash<std::string>{}(f.path) % kKeyLocks], std::defer_lock);
  if (!known) {
    one.lock();
    known = lookup();
    if (in_memory(known)) return known;
  }

  // The cache file of this version, named by its identity; decoded piece
  // by piece (the container is read whole, its output never is), its
  // digests taken on the way. Decoding prints nothing.
  const std::string identity = root_ + '\0' + std::to_string(f.id.dev) + ':' + std::to_string(f.id.ino) + '\0' +
                               std::to_string(f.id.size) + '\0' + std::to_string(f.id.mtime_ns);
  auto made = std::make_shared<StoredObject>();
  bool produced = false;
  base::FileCache::Got got = cache_->get(base::sha256_hex(identity).substr(0, 40), [&](base::TempFile& out) {
    const base::Bytes container = base::read_file(f.proc_path());
    ObjectDigests digests;
    uint64_t size = 0;
    kz9::decompress_into(container, [&](base::BytesView piece) {
      digests.update(piece);
      out.write(piece);
      size += piece.size();
    });
    out.close();
    made->size = size;
    digests.into(*made);
    produced = true;
    decodes_.fetch_add(1);
  });
  if (!produced && known) {
    made->sha256 = known->sha256;
    made->md5 = known->md5;
  } else if (!produced) {
    // The file outlived what the store knew of it: its digests once more.
    ObjectDigests digests;
    got.file->read_pieces(0, got.file->size(), [&](base::BytesView piece) { digests.update(piece); });
    digests.into(*made);
  }
  made->size = got.file->size();
  if (made->size <= kHeldBytes && made->size <= decode_memory_bytes_) {
    made->held = got.file->read(0, made->size);
    std::lock_guard<std::mutex> g(lock_);
    remember_decoded(f.id, made);
    return made;
  }
  auto digests = std::make_shared<StoredObject>(*made);
  made->file = got.file;
  std::lock_guard<std::mutex> g(lock_);
  remember_decoded(f.id, std::move(digests));
  return made;
}

std::shared_ptr<const StoredObject> CloudStore::get_object(std::string_view key) {
  std::optional<OpenFile> f = open_container(key);
  if (!f) return nullptr;
  return decode(*f);
}

std::optional<base::Bytes> CloudStore::get(std::string_view key) {
  std::shared_ptr<const StoredObject> obj = get_object(key);
  if (!obj) return std::nullopt;
  return obj->bytes();
}

base::Json CloudStore::put(std::string_view key, base::BytesView data, const std::string& content_type,
                           const PutCondition& condition, const UserMetadata& user_metadata) {
  return put_impl(key, &data, nullptr, content_type, condition, user_metadata, nullptr);
}

base::Json CloudStore::put_file(std::string_view key, const std::string& body_path, const std::string& content_type,
                                const PutCondition& condition, const UserMetadata& user_metadata,
                                kz9_http::Exchange* client) {
  return put_impl(key, nullptr, &body_path, content_type, condition, user_metadata, client);
}

std::optional<std::string> CloudStore::current_md5(std::string_view key) {
  std::optional<OpenFile> f = open_container(key);
  if (!f) return std::nullopt;
  base::Json rec = meta_of(*f, key, read_sidecar(key));
  return rec.contains("md5") && rec["md5"].is_string() ? rec["md5"].get<std::string>() : decode(*f)->md5;
}

base::Json CloudStore::put_impl(std::string_view key, const base::BytesView* given, const std::string* body_path,
                                const std::string& content_type, const PutCondition& condition,
                                const UserMetadata& user_metadata, kz9_http::Exchange* client) {
  const std::string path = _path(key);
  const std::string sidecar = _path(key, META_SUFFIX);
  if (!holdable(key)) invalid_key();
  if (condition) condition(current_md5(key));  // refused before any work

  // The parent directories come first, with the work folder: the
  // container is written beside its final place, so that publishing it is
  // one rename on one file system. They are made durably (a put is
  // answered only once the object would outlive a crash, its new folders
  // included), and stay even when the put fails.
  const std::string work = work_dir_of(path);
  make_dirs_durable(work);

  const std::string shown = shown_object(root_, key);
  base::TempFile container(work, ".kz9put", shown);
  container.close();
  // The encode's turn: what it needs of the memory of the encodes in
  // flight, reserved before it holds anything; at most seven eighths of
  // the bound, so that an encode larger than the bound runs alone among
  // large ones and small ones still find their eighth beside it. For a
  // request the wait and every step after it stop when its client leaves.
  uint64_t body_size = body_path ? 0 : given->size();
  if (body_path) {
    std::error_code ec;
    body_size = fs::file_size(*body_path, ec);
    if (ec) base::raise_errno(ec.value(), *body_path);
  }
  const auto step = [&](std::string_view name) {
    if (put_step_) put_step_(name, key);
  };
  step("line");
  kz9_http::Work turn(*encodes_, client, std::min(encode_need(body_size), encodes_->bytes() - encodes_->bytes() / 8),
                      std::nullopt);
  kz9_http::StopWhenGone stop(turn);
  step("turn");
  kz9::Selection sel;
  std::string digest, md5;
  uint64_t size = 0;
  stop.run([&] {
    // A received body is read only now: uploads that wait for their turn
    // hold no memory.
    base::Bytes owned;
    if (body_path) owned = base::read_file(*body_path);
    const base::BytesView data = body_path ? base::BytesView(owned) : *given;
    digest = base::sha256_hex(data);
    md5 = base::md5_hex(data);
    size = data.size();
    // The body is encoded from memory, as `compress auto` encodes a whole
    // input: the raw alternative starts before the selection's trials and
    // serves as their raw trial, and a trial's encode of the whole body is
    // taken by the compress, which still proves what it keeps.
    kz9::CompressOptions raw_settings;
    raw_settings.preset = 9;
    raw_settings.backend = kz9::B_XZ;
    kz9::RawAlternative raw = kz9::start_raw_alternative(data, raw_settings, kz9::auto_trial_memory());
    std::optional<kz9::PriorEncode> prior;
    sel = kz9::auto_select_input_with(factory_, data, "query", {&raw, &prior});
    kz9::CompressOptions o;
    o.preset = 9;
    o.delimiter = sel.delimiter && !sel.delimiter->empty() ? *sel.delimiter : ",";
    o.backend = kz9::B_XZ;
    o.keep_queryable = true;
    o.quiet = true;
    o.shown_output = shown;
    kz9::CompressInput in;
    in.bytes = data;
    in.name = std::string(key);
    in.raw = std::move(raw);
    in.prior = std::move(prior);
    kz9::run_compress(factory_, sel.domain, std::move(in), container.path(), o);
  });
  // The verification decode reads the very file that will be published,
  // straight into a digest.
  step("verify");
  const uint64_t csize = stop.run([&] {
    const base::Bytes written = base::read_file(container.path());
    base::Sha256 check;
    kz9::decompress_into(written, [&check](base::BytesView piece) { check.update(piece); });
    if (base::hex(check.digest()) != digest) throw base::RuntimeError("verify_failed");
    return static_cast<uint64_t>(written.size());
  });

  base::Json rec = base::Json::object();
  rec["key"] = std::string(key);
  rec["content_type"] = content_type;
  rec["orig_bytes"] = size;
  rec["compressed_bytes"] = csize;
  rec["ratio"] = ratio3(size, csize);
  rec["sha256"] = digest;
  rec["codec"] = sel.domain;
  rec["ts"] = static_cast<int64_t>(std::time(nullptr));
  rec["md5"] = md5;
  if (!user_metadata.empty()) {
    base::Json kept = base::Json::object();
    for (const auto& [name, value] : user_metadata) kept[name] = value;
    rec[USER_METADATA_MEMBER] = std::move(kept);
  }
  const std::string text = base::dump_json(rec, base::kSpacedJson);
  // The last moment the put may still end unpublished: its client is
  // asked now.
  if (client && client->client_gone()) throw kz9_http::ClientGone();
  {
    std::lock_guard<std::mutex> one(key_lock(path));
    if (condition) condition(current_md5(key));  // nothing replaced the object meanwhile
    // The record is durable as the pending record before the container is
    // published, and becomes the sidecar after it: a kill at any point
    // leaves the old object with its record, or the new container with
    // the record that the next start makes its sidecar (and that reads
    // take meanwhile).
    const std::string pending = pending_record_of(sidecar);
    base::write_file_atomic(pending, text, base::Durability::kDurable, sidecar);
    try {
      container.commit(path, base::Durability::kDurable);
    } catch (...) {
      ::unlink(pending.c_str());
      throw;
    }
    base::rename_durable(pending, sidecar);
    std::lock_guard<std::mutex> g(lock_);
    stats_.puts += 1;
    stats_.orig_bytes_in += size;
    stats_.stored_bytes += csize;
    drop_reader(std::string(key));
  }
  step("published");
  return rec;
}

std::optional<base::Json> CloudStore::read_sidecar(std::string_view key) const {
  std::string path;
  try {
    path = _path(key, META_SUFFIX);
  } catch (const base::ValueError&) {
    return std::nullopt;
  }
  auto opened = open_record(path);
  if (!opened) return std::nullopt;
  // A record is read and parsed once per version of its file.
  const base::FileIdentity& id = opened->second;
  {
    std::lock_guard<std::mutex> g(records_mu_);
    if (auto it = records_.find(id); it != records_.end()) return it->second;
  }
  std::optional<base::Json> rec = parse_record(opened->first.get());
  if (!rec) return std::nullopt;
  std::lock_guard<std::mutex> g(records_mu_);
  if (records_.size() >= kMaxRecords) records_.erase(records_.begin());
  records_.emplace(id, *rec);
  return rec;
}

std::optional<base::Json> CloudStore::recorded_meta(std::string_view key) const {
  try {
    if (!holdable(key)) return std::nullopt;
  } catch (const base::ValueError&) {
    return std::nullopt;
  }
  return read_sidecar(key);
}

std::optional<base::Json> CloudStore::meta(std::string_view key) {
  _path(key, META_SUFFIX);  // "invalid key"
  if (!holdable(key)) return std::nullopt;
  std::optional<base::Json> record = read_sidecar(key);
  std::optional<OpenFile> f = open_container(key);
  if (!f) return record;  // a sidecar without its container still answers
  return meta_of(*f, key, std::move(record));
}

base::Json CloudStore::meta_of(const OpenFile& f, std::string_view key, std::optional<base::Json> record) {
  // Trusted only while it describes the bytes in place; else the record a
  // put is publishing with them (or that a failure after the container's
  // publication left) describes them.
  const std::optional<std::string> trailer = trailer_digest(f.fd.get(), f.id.size);
  if (trailer && (!record || !describes(*record, trailer))) {
    record = read_record(pending_record_of(_path(key, META_SUFFIX)));
    // Gone meanwhile: made the sidecar just now.
    if (!record) record = read_sidecar(key);
  }
  if (record && !describes(*record, trailer)) record.reset();
  if (record) {
    if (!record->contains("md5") || !(*record)["md5"].is_string()) (*record)["md5"] = decode(f)->md5;
    return std::move(*record);
  }
  std::shared_ptr<const StoredObject> obj = decode(f);
  base::Json rebuilt = base::Json::object();
  rebuilt["key"] = std::string(key);
  rebuilt["content_type"] = "application/octet-stream";
  rebuilt["orig_bytes"] = obj->size;
  rebuilt["compressed_bytes"] = static_cast<uint64_t>(f.id.size);
  rebuilt["sha256"] = obj->sha256;
  rebuilt["md5"] = obj->md5;
  return rebuilt;
}

std::optional<ObjectRead> CloudStore::read(std::string_view key) {
  std::optional<OpenFile> f = open_container(key);
  if (!f) return std::nullopt;
  ObjectRead r;
  r.object = decode(*f);
  r.meta = meta_of(*f, key, read_sidecar(key));
  r.source = f->id;
  return r;
}

bool CloudStore::delete_key(std::string_view key) {
  bool existed = false;
  std::string path;
  try {
    path = _path(key);
  } catch (const base::ValueError&) {
  }
  if (!path.empty() && holdable(key)) {
    std::lock_guard<std::mutex> one(key_lock(path));
    existed = ::unlink(path.c_str()) == 0;
    ::unlink(_path(key, META_SUFFIX).c_str());
  }
  std::lock_guard<std::mutex> g(lock_);
  drop_reader(std::string(key));
  if (existed) stats_.deletes += 1;
  return existed;
}

bool CloudStore::nameable(std::string_view key) const {
  if (!base::is_valid_utf8(key) || key.find('\0') != std::string_view::npos) return false;
  try {
    _path(key);
  } catch (const base::ValueError&) {
    return false;
  }
  return true;
}

bool CloudStore::contains(std::string_view key) const {
  try {
    return open_container(key).has_value();
  } catch (const base::Error&) {
    return false;
  }
}

std::vector<std::string> CloudStore::list_keys(std::string_view prefix) const {
  std::vector<std::string> keys;
  const std::string suffix = KZ9_SUFFIX;
  auto take = [&](std::string key) {
    if (key.compare(0, prefix.size(), prefix) == 0 && nameable(key)) keys.push_back(std::move(key));
  };
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                        const std::string& rel) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      const fs::directory_entry& e = *it;
      std::string name = e.path().filename().string();
      fs::file_status st = e.symlink_status(ec);
      if (ec) continue;
      if (rel.empty() && name == LONG_KEYS_DIR) continue;  // read below
      if (name == WORK_DIR) continue;                       // no object's
      // Symbolic links are neither followed nor listed: the store holds
      // no object behind one.
      if (fs::is_directory(st)) {
        walk(e.path().string(), rel + name + "/");
      } else if (fs::is_regular_file(st) && name.size() > suffix.size() &&
                 name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        take(rel + name.substr(0, name.size() - suffix.size()));
      }
    }
  };
  walk(root_, "");

  // Long keys: each container's sidecar names its key, which must hash to
  // the container's name.
  const std::string long_dir = root_ + "/" + LONG_KEYS_DIR;
  struct stat dst;
  if (::lstat(long_dir.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode)) {
    std::error_code ec;
    for (fs::directory_iterator it(long_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code kind;
      if (name.size() != 64 + suffix.size() || !name.ends_with(suffix) ||
          !fs::is_regular_file(it->symlink_status(kind)))
        continue;
      // The record a put is publishing names the key before its sidecar does.
      const std::string sidecar = long_dir + "/" + name.substr(0, 64) + META_SUFFIX;
      std::optional<base::Json> rec = read_record(sidecar);
      if (!rec) rec = read_record(pending_record_of(sidecar));
      if (!rec || !rec->contains("key") || !(*rec)["key"].is_string()) continue;
      const std::string key = (*rec)["key"].get<std::string>();
      if (normal_key(key) == key && is_long_key(key) && base::sha256_hex(key) == name.substr(0, 64)) take(key);
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

void CloudStore::drop_reader(const std::string& key) {
  auto it = readers_.find(key);
  if (it == readers_.end()) return;
  reader_bytes_ -= it->second.cost;
  readers_.erase(it);
  reader_lru_.remove(key);
}

std::shared_ptr<const QueryableObject> CloudStore::reader_for(std::string_view key) {
  std::optional<OpenFile> f = open_container(key);
  if (!f) return nullptr;
  const std::string k(key);
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = readers_.find(k);
    if (it != readers_.end() && it->second.id == f->id) {
      reader_lru_.remove(k);
      reader_lru_.push_front(k);
      return it->second.object;
    }
  }
  auto obj = std::make_shared<QueryableObject>();
  try {
    obj->reader = std::make_shared<const kz9_readers::KZ9Reader>(f->proc_path());
  } catch (const base::NotQueryable&) {
    return nullptr;
  } catch (const base::NotKZ9File&) {  // an object of another kind
    return nullptr;
  }
  obj->names = obj->reader->column_names();
  uint64_t cost = static_cast<uint64_t>(f->id.size);
  std::lock_guard<std::mutex> g(lock_);
  drop_reader(k);
  if (cost <= reader_cache_bytes_) {
    readers_[k] = ReaderEntry{f->id, obj, cost};
    reader_lru_.push_front(k);
    reader_bytes_ += cost;
    while (reader_bytes_ > reader_cache_bytes_ && !reader_lru_.empty()) {
      std::string victim = reader_lru_.back();
      drop_reader(victim);
    }
  }
  return obj;
}

CloudStats CloudStore::stats() const {
  std::lock_guard<std::mutex> g(lock_);
  return stats_;
}

void CloudStore::count_read(uint64_t body_bytes) {
  std::lock_guard<std::mutex> g(lock_);
  stats_.gets += 1;
  stats_.bytes_served += body_bytes;
}

void CloudStore::count_sql(uint64_t rows, uint64_t bytes_read, uint64_t block_bytes) {
  std::lock_guard<std::mutex> g(lock_);
  stats_.sql += 1;
  stats_.sql_rows += rows;
  stats_.sql_bytes_read += bytes_read;
  stats_.sql_block_bytes += block_bytes;
}

}  // namespace kz9_cloud
