#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "bridges/parquet_bridge.h"
#include "container/constants.h"
#include "container/framing.h"
#include "container/registry.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/program.h"
#include "core/text.h"
#include "services/http/server.h"
#include "services/lakehouse_gate/lakehouse_gate.h"

namespace lakehouse_gate {
namespace {

// Conversions hold a whole table and its Parquet bytes in memory: only a
// few run at once, whatever the number of request threads.
constexpr int kMaxConversions = 2;

std::string sha1_hex(base::BytesView data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr) != 1)
    throw base::RuntimeError("SHA-1 is not available");
  return base::hex(base::BytesView(reinterpret_cast<const char*>(md), n));
}

// A disk cache name: 40 lower-case hex digits + ".parquet".
bool is_cache_name(const char* name) {
  size_t n = std::strlen(name);
  if (n != 40 + 8 || std::strcmp(name + 40, ".parquet") != 0) return false;
  for (size_t i = 0; i < 40; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  return true;
}

// Makes `dir` (and its parents) when missing, the last level with mode
// 0700; then insists that it is a real directory of this user that no one
// else can write to, so no other user can plant or read cached objects.
void make_private_cache_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) base::raise_errno(errno, dir);
    std::string parent = base::dir_name(dir);
    if (parent != dir && parent != "." && parent != "/") {
      std::filesystem::create_directories(parent);
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) base::raise_errno(errno, dir);
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) base::raise_errno(errno, dir);
  if (S_ISLNK(st.st_mode))
    throw base::PermissionError("cache directory is a symbolic link: " + base::text_literal(dir));
  if (!S_ISDIR(st.st_mode)) base::raise_errno(EEXIST, dir);
  if (st.st_uid != ::geteuid())
    throw base::PermissionError("cache directory belongs to another user: " + base::text_literal(dir));
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    throw base::PermissionError("cache directory is writable by other users: " + base::text_literal(dir));
}

bool same_directory(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The status of the regular file at `path` (links followed): a directory
// or any other kind of entry names no object.
std::optional<struct stat> regular_stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st;
  return std::nullopt;
}

// Only a table becomes a table: an archive of another kind (a log, a JSON
// document) would come out as a made-up one-column table. A table is an
// archive of a table codec, or any archive a schema sidecar describes.
// The framing comes first, as every command checks it: a file that is no
// archive, or a cut or damaged one, cannot be read, in the words every
// command gives it ("'t.parquet.kz9' is cut short: ...").
void require_table(const std::string& path) {
  try {
    kz9::check_file_framing(path);
  } catch (const base::FramingDamage& e) {
    throw base::ValueError(base::damage_words(base::base_name(path), e));
  }
  const std::optional<int> id = kz9::kz9_codec_id(path);
  const kz9::CodecRow* row = id ? kz9::find_codec(*id) : nullptr;
  if ((row && row->family == "table") || base::path_exists(path + ".schema.json")) return;
  std::string what = "not an archive";
  if (row)
    what = "a " + row->domain + " archive";
  else if (id == kz9::RAW_ID)
    what = "an archive of raw bytes";
  else if (id)
    what = "an archive of codec id " + std::to_string(*id);
  throw NotATable(base::text_literal(base::base_name(path)) + " is " + what + ", not a table: it is not served as Parquet");
}

}  // namespace

std::string default_cache_dir() { return base::temp_dir() + "/kz9_coldtier_cache"; }

struct ColdTierGateway::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Object result;
  std::exception_ptr error;
};

ColdTierGateway::ColdTierGateway(const std::string& root, std::string host, uint16_t port,
                                 std::optional<std::string> cache_dir, int64_t max_cache_mb)
    : root_(base::abspath(root)),
      host_(std::move(host)),
      port_(port),
      cache_dir_(cache_dir && !cache_dir->empty() ? *cache_dir : default_cache_dir()),
      max_cache_(static_cast<uint64_t>(std::max<int64_t>(max_cache_mb, 0)) * 1024 * 1024) {
  make_private_cache_dir(cache_dir_);
  // Eviction removes cache names in the cache directory: never the data.
  if (same_directory(cache_dir_, root_))
    throw base::ValueError("the cache directory must not be the root: " + base::text_literal(cache_dir_));
}

ColdTierGateway::~ColdTierGateway() {
  std::lock_guard<std::mutex> g(server_mu_);
  if (server_) server_->stop();
  server_.reset();
  old_.clear();
}

uint64_t ColdTierGateway::hits() const {
  std::lock_guard<std::mutex> g(mu_);
  return hits_;
}
uint64_t ColdTierGateway::misses() const {
  std::lock_guard<std::mutex> g(mu_);
  return misses_;
}
uint64_t ColdTierGateway::mem_bytes() const {
  std::lock_guard<std::mutex> g(mu_);
  return mem_bytes_;
}
size_t ColdTierGateway::mem_entries() const {
  std::lock_guard<std::mutex> g(mu_);
  return mem_.size();
}

bool ColdTierGateway::inside_root(const std::string& path) const {
  char* real_root = ::realpath(root_.c_str(), nullptr);
  char* real = ::realpath(path.c_str(), nullptr);
  bool inside = false;
  if (real_root && real) {
    const std::string_view r(real_root), p(real);
    inside = p.size() > r.size() && p.starts_with(r) && (r == "/" || p[r.size()] == '/');
  }
  std::free(real_root);
  std::free(real);
  return inside;
}

std::optional<ColdTierGateway::Source> ColdTierGateway::locate(const std::string& key) const {
  Source src;
  std::optional<struct stat> st;
  src.path = root_ + "/" + key + KZ9_SUFFIX;
  src.archive = true;
  if (!(st = regular_stat(src.path)) || !inside_root(src.path)) {
    src.path = root_ + "/" + key;
    src.archive = false;
    if (!(st = regular_stat(src.path)) || !inside_root(src.path)) return std::nullopt;
  }
  src.file = base::identity_of(*st);
  std::string identity = root_ + '\0' + key + '\0' + (src.archive ? "kz9" : "plain") + '\0' +
                         std::to_string(src.file.size) + '\0' + std::to_string(src.file.mtime_ns) + '\0' +
                         std::to_string(src.file.dev) + ':' + std::to_string(src.file.ino);
  src.id = sha1_hex(identity);
  return src;
}

std::string ColdTierGateway::failure_words(const std::exception& e) const {
  const auto* own = dynamic_cast<const base::Error*>(&e);
  std::string why = own ? own->display() : std::string(e.what());
  if (size_t nl = why.find('\n'); nl != std::string::npos) why.resize(nl);
  for (const std::string& dir : {root_ + "/", base::temp_dir() + "/"})
    for (size_t at; (at = why.find(dir)) != std::string::npos;) why.erase(at, dir.size());
  return why;
}

std::optional<std::string> ColdTierGateway::cache_path(const std::string& key) const {
  std::optional<Source> src = locate(key);
  if (!src) return std::nullopt;
  return cache_dir_ + "/" + src->id + ".parquet";
}

void ColdTierGateway::mem_put(const std::string& id, Object data) {
  if (auto it = mem_.find(id); it != mem_.end()) {
    mem_bytes_ -= it->second->second->size();
    lru_.erase(it->second);
    mem_.erase(it);
  }
  mem_bytes_ += data->size();
  lru_.emplace_back(id, std::move(data));
  mem_[id] = std::prev(lru_.end());
  while (mem_bytes_ > max_cache_ && mem_.size() > 1) {
    mem_bytes_ -= lru_.front().second->size();
    mem_.erase(lru_.front().first);
    lru_.pop_front();
  }
}

// The disk cache file's bytes, or null when it is not there (also when it
// vanished under a concurrent eviction: the caller then converts again).
Object ColdTierGateway::read_disk_hit(const std::string& path) {
  base::Bytes data;
  try {
    data = base::read_file(path);
  } catch (const base::FileNotFoundError&) {
    return nullptr;
  }
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);  // the file is now the most recently used
  return std::make_shared<const base::Bytes>(std::move(data));
}

void ColdTierGateway::write_disk_cache(const std::string& path, const base::Bytes& data) {
  base::TempFile tmp(cache_dir_, ".tmp");
  tmp.write(data);
  tmp.commit(path);
}

// The object's bytes from its source: the archive converted to a typed
// table and written as Parquet (a private temporary file read back), or
// the plain file as it is. The file opened must be the version located
// (and stay it while an archive is converted): bytes of another version
// would be cached under this one's identity.
Object ColdTierGateway::produce(const Source& src) {
  base::UniqueFd fd = base::open_fd(src.path, O_RDONLY | O_NONBLOCK);
  auto still = [&](const char* when) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !(base::identity_of(st) == src.file) ||
        !(regular_stat(src.path) && base::identity_of(*regular_stat(src.path)) == src.file))
      throw base::OSError(base::text_literal(src.path) + " changed " + when + "; ask again");
  };
  still("before it was read");
  if (!src.archive) {
    base::Bytes bytes = base::read_file("/proc/self/fd/" + std::to_string(fd.get()));
    still("while it was read");
    return std::make_shared<const base::Bytes>(std::move(bytes));
  }

  {
    std::unique_lock<std::mutex> g(conv_mu_);
    conv_cv_.wait(g, [&] { return conversions_ < kMaxConversions; });
    ++conversions_;
  }
  struct Release {
    ColdTierGateway* gw;
    ~Release() {
      {
        std::lock_guard<std::mutex> g(gw->conv_mu_);
        --gw->conversions_;
      }
      gw->conv_cv_.notify_one();
    }
  } release{this};
  kz9_bridges::Table table = kz9_bridges::from_kz9_table(src.path);
  // Parquet has no table of no columns (an archive of an empty file).
  if (table.num_columns() == 0)
    throw NotATable(base::text_literal(base::base_name(src.path)) +
                    " is a table of no columns: it is not served as Parquet");
  base::TempFile out(base::temp_dir(), ".parquet.tmp");
  out.close();
  kz9_bridges::write_parquet(table, out.path());
  still("while it was converted");
  return std::make_shared<const base::Bytes>(base::read_file(out.path()));
}

Object ColdTierGateway::materialize(const std::string& key) {
  std::optional<Source> src = locate(key);
  if (!src) return nullptr;
  return materialize(*src);
}

Object ColdTierGateway::materialize(const Source& src) {
  const std::string cp = cache_dir_ + "/" + src.id + ".parquet";

  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = mem_.find(src.id); it != mem_.end()) {
      ++hits_;
      lru_.splice(lru_.end(), lru_, it->second);
      return it->second->second;
    }
    auto [f, inserted] = flights_.try_emplace(src.id);
    if (inserted) f->second = std::make_shared<Flight>();
    flight = f->second;
    leader = inserted;
  }

  if (!leader) {
    std::unique_lock<std::mutex> g(flight->mu);
    flight->cv.wait(g, [&] { return flight->done; });
    if (flight->error) std::rethrow_exception(flight->error);
    std::lock_guard<std::mutex> m(mu_);
    ++hits_;
    return flight->result;
  }

  // This caller produces the object; later callers for it wait above.
  Object data;
  bool miss = false;
  std::exception_ptr error;
  try {
    if (src.archive) require_table(src.path);  // also before a disk cache written by an earlier version
    data = read_disk_hit(cp);
    if (!data) {
      data = produce(src);
      write_disk_cache(cp, *data);
      miss = true;
    }
  } catch (const base::Error& e) {
    // Damage met in an archive's bodies is told as its framing damage is,
    // naming the archive ("'t.parquet.kz9' is damaged: ...").
    error = src.archive && base::is_damage(e)
                ? std::make_exception_ptr(base::ValueError(base::damage_words(base::base_name(src.path), e)))
                : std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!error) {
      ++(miss ? misses_ : hits_);
      mem_put(src.id, data);
    }
    flights_.erase(src.id);
  }
  {
    std::lock_guard<std::mutex> g(flight->mu);
    flight->done = true;
    flight->result = data;
    flight->error = error;
  }
  flight->cv.notify_all();
  if (error) std::rethrow_exception(error);
  if (miss) evict_if_needed();
  return data;
}

void ColdTierGateway::evict_if_needed() {
  struct Entry {
    std::string path;
    struct timespec mtime;
    uint64_t size;
  };
  std::vector<Entry> entries;
  DIR* d = ::opendir(cache_dir_.c_str());
  if (!d) return;  // a cache directory that cannot be listed counts as empty
  while (dirent* e = ::readdir(d)) {
    if (!is_cache_name(e->d_name)) continue;
    std::string p = cache_dir_ + "/" + e->d_name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // vanished, or not ours
    entries.push_back({p, st.st_mtim, static_cast<uint64_t>(st.st_size)});
  }
  ::closedir(d);
  uint64_t total = 0;
  for (const Entry& e : entries) total += e.size;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  for (const Entry& e : entries) {
    if (total <= max_cache_) break;
    if (::unlink(e.path.c_str()) == 0 || errno == ENOENT) total -= e.size;
  }
}

// --- HTTP ---

void ColdTierGateway::serve(kz9_http::Exchange& ex, bool body) {
  (void)body;  // the facility drops the body of a HEAD response
  std::optional<std::string> key = object_key(ex.target());
  if (!key) return ex.send_error(403);
  Object data;
  try {
    data = materialize(*key);
  } catch (const NotATable&) {
    return ex.send_error(404, "not a table");
  } catch (const std::exception& e) {
    const std::string why = failure_words(e);
    std::cerr << "lakehouse_gate: cannot serve " + base::text_literal(*key) + ": " + why + "\n";
    return ex.respond(500, "", {{"Content-Type", "text/plain; charset=utf-8"}},
                      "the object cannot be read: " + why + "\n");
  }
  if (!data) return ex.send_error(404);
  const uint64_t total = data->size();
  const std::string* rng = ex.headers().find("Range");
  const kz9_http::RangeAnswer a =
      kz9_http::answer_range(rng ? std::optional<std::string_view>(*rng) : std::nullopt, total);
  switch (a.status) {
    case 400:
      return ex.send_error(400, "malformed Range");
    case 416:
      return ex.respond(416, "", {{"Content-Range", a.content_range}, {"Content-Length", "0"}}, "");
    case 206:
      return ex.respond(206, "",
                        {{"Content-Range", a.content_range},
                         {"Accept-Ranges", "bytes"},
                         {"Content-Length", std::to_string(a.span.size())}},
                        base::BytesView(*data).substr(a.span.first, a.span.size()));
    default:
      return ex.respond(200, "", {{"Content-Length", std::to_string(total)}, {"Accept-Ranges", "bytes"}}, *data);
  }
}

std::string ColdTierGateway::start() {
  std::lock_guard<std::mutex> g(server_mu_);
  kz9_http::Settings s;
  s.host = host_;
  s.port = port_;
  s.ipv4_only = true;
  s.http10 = true;
  kz9_http::Handler get = [this](kz9_http::Exchange& ex) { serve(ex, true); };
  kz9_http::Handler head = [this](kz9_http::Exchange& ex) { serve(ex, false); };
  auto server = std::make_unique<kz9_http::Server>(s, std::map<std::string, kz9_http::Handler>{
                                                          {"GET", get}, {"HEAD", head}});
  server->start();  // raises on a failed bind; the running server (if any) is untouched
  port_ = server->port();
  if (server_) old_.push_back(std::move(server_));
  server_ = std::move(server);
  return "http://" + host_ + ":" + std::to_string(port_);
}

void ColdTierGateway::stop() {
  std::lock_guard<std::mutex> g(server_mu_);
  if (server_) server_->stop();
}

}  // namespace lakehouse_gate
