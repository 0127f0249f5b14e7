#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "core/resources.h"
#include "core/text.h"
#include "services/http/host.h"
#include "services/http/server.h"
#include "services/lakehouse_gate/lakehouse_gate.h"

namespace lakehouse_gate {
namespace {

// Pieces in which a plain file is copied into the cache.
constexpr size_t kCopyPiece = size_t{1} << 20;

// How a conversion reads an archive's table, as part of its cache
// identity: a cache file made under another reading (the column types and
// rows an earlier version gave) is converted again. Changed whenever the
// typed readers read a table otherwise; 2: white space around a number and
// "-0" make no column text or decimal, and a table of blank lines only
// holds its rows.
constexpr const char* kTableReading = "2";

// The server's limits: a head that takes more than 10 s to arrive is
// answered 408 and its connection closed, so half-sent requests cannot
// keep the connection slots.
kz9_http::Limits gate_limits() {
  kz9_http::Limits l;
  l.head_time = std::chrono::seconds(10);
  return l;
}

std::string sha1_hex(base::BytesView data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr) != 1)
    throw base::RuntimeError("SHA-1 is not available");
  return base::hex(base::BytesView(reinterpret_cast<const char*>(md), n));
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

ColdTierGateway::ColdTierGateway(const std::string& root, std::string host, uint16_t port,
                                 std::optional<std::string> cache_dir, int64_t max_cache_mb)
    : root_(base::abspath(root)),
      host_(std::move(host)),
      port_(port),
      cache_dir_(cache_dir && !cache_dir->empty() ? *cache_dir : default_cache_dir()),
      max_cache_(static_cast<uint64_t>(std::max<int64_t>(max_cache_mb, 0)) * 1024 * 1024),
      cache_(cache_dir_, ".parquet", max_cache_),
      conversions_(kz9_http::service_memory_budget(), 0, kConversionWait, kConversionsFull),
      conversion_wait_ms_(std::chrono::duration_cast<std::chrono::milliseconds>(kConversionWait).count()) {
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
  std::string identity = root_ + '\0' + key + '\0' + (src.archive ? std::string("kz9") + kTableReading : "plain") + '\0' +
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
  return cache_.path_of(src->id);
}

// Writes the object's bytes from its source into `out`: the archive's
// table as Parquet, written a row group at a time, or the plain file as it
// is, copied a piece at a time. The file opened must be the version
// located (and stay it while an archive is converted): bytes of another
// version would be cached under this one's identity.
void ColdTierGateway::produce(const Source& src, base::TempFile& out, std::optional<std::chrono::milliseconds> wait,
                              kz9_http::Exchange* client) {
  base::UniqueFd fd = base::open_fd(src.path, O_RDONLY | O_NONBLOCK);
  auto still = [&](const char* when) {
    // The open file and the file the name leads to are both the version
    // located.
    struct stat st {};
    const bool open_same = ::fstat(fd.get(), &st) == 0 && base::identity_of(st) == src.file;
    const std::optional<struct stat> named = open_same ? regular_stat(src.path) : std::nullopt;
    if (!(named && base::identity_of(*named) == src.file))
      throw base::OSError(base::text_literal(src.path) + " changed " + when + "; ask again");
  };
  still("before it was read");
  if (!src.archive) {
    std::string piece(kCopyPiece, '\0');
    for (;;) {
      const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) base::raise_errno(errno, src.path, "read");
      if (n == 0) break;
      out.write(base::BytesView(piece.data(), static_cast<size_t>(n)));
    }
    still("while it was read");
    return;
  }

  // The conversion's turn: a share of the memory budget and a core, given
  // up when the client leaves meanwhile. Once begun the conversion runs to
  // its end whether its caller is still there or not.
  kz9_http::Work turn(conversions_, client, std::min(kConversionMemory, conversions_.bytes()), wait);
  turn.run();
  out.close();
  kz9_bridges::kz9_to_parquet(src.path, out.path(), std::nullopt, [&](const std::vector<kz9_bridges::Field>& fields) {
    // Parquet has no table of no columns (an archive of an empty file).
    if (fields.empty())
      throw NotATable(base::text_literal(base::base_name(src.path)) +
                      " is a table of no columns: it is not served as Parquet");
  });
  still("while it was converted");
}

Object ColdTierGateway::materialize(const std::string& key, std::optional<std::chrono::milliseconds> wait) {
  std::optional<Source> src = locate(key);
  if (!src) return nullptr;
  return materialize(*src, wait);
}

Object ColdTierGateway::materialize(const Source& src, std::optional<std::chrono::milliseconds> wait) {
  return fetch(src, wait, nullptr);
}

Object ColdTierGateway::fetch(const Source& src, std::optional<std::chrono::milliseconds> wait,
                              kz9_http::Exchange* client) try {
  if (src.archive) {
    // Also before a disk cache file made by an earlier version, which may
    // have taken another kind of archive for a table; once per version.
    bool known;
    {
      std::lock_guard<std::mutex> g(mu_);
      known = tables_.count(src.id) != 0;
    }
    if (!known) {
      require_table(src.path);
      std::lock_guard<std::mutex> g(mu_);
      if (tables_.size() >= 4096) tables_.clear();  // versions of long ago: checked again if asked for
      tables_.insert(src.id);
    }
  }
  base::FileCache::Got got;
  for (;;) {
    try {
      got = cache_.get(src.id, [&](base::TempFile& out) { produce(src, out, wait, client); });
      break;
    } catch (const kz9_http::ClientGone&) {
      // The caller whose conversion this caller waited for left before
      // its turn: this one asks again, unless it is the one that left.
      if (client == nullptr || client->client_gone()) throw;
    }
  }
  ++(got.made ? misses_ : hits_);
  return got.file;
} catch (const base::Error& e) {
  // Damage met in an archive's bodies is told as its framing damage is,
  // naming the archive ("'t.parquet.kz9' is damaged: ...").
  if (src.archive && base::is_damage(e)) throw base::ValueError(base::damage_words(base::base_name(src.path), e));
  throw;
}

void ColdTierGateway::evict_if_needed() { cache_.evict(); }

// --- HTTP ---

void ColdTierGateway::serve(kz9_http::Exchange& ex, bool body) {
  (void)body;  // the facility drops the body of a HEAD response
  // Bound to loopback, the gateway answers loopback alone: a page that
  // points its own name at this address (DNS rebinding) is refused by its
  // Host, as is a request whose Host lines are not one host. The address
  // bound decides, not how the host was written.
  if (ex.on_loopback()) {
    switch (kz9_http::check_host(ex.headers(), host_)) {
      case kz9_http::HostCheck::kMalformed:
        return ex.send_error(400, "malformed Host header");
      case kz9_http::HostCheck::kForeign:
        return ex.send_error(403, "Host is not a loopback name");
      case kz9_http::HostCheck::kLoopback:
      case kz9_http::HostCheck::kAbsent:
        break;
    }
  }
  std::optional<std::string> key = object_key(ex.target());
  if (!key) return ex.send_error(403);
  Object data;
  try {
    // A request waits its conversion's turn for a bounded time: past it
    // the client is told to come back rather than kept waiting; a client
    // that leaves meanwhile gives its turn up.
    std::optional<Source> src = locate(*key);
    if (src) data = fetch(*src, std::chrono::milliseconds(conversion_wait_ms_.load()), &ex);
  } catch (const NotATable&) {
    return ex.send_error(404, "not a table");
  } catch (const kz9_http::HttpError& e) {
    return ex.send_error(e.status(), e.detail());
  } catch (const kz9_http::ClientGone&) {
    throw;
  } catch (const std::exception& e) {
    const std::string why = failure_words(e);
    std::cerr << "lakehouse_gate: cannot serve " + base::text_literal(*key) + ": " + why + "\n";
    return ex.respond(500, "", {{"Content-Type", "text/plain; charset=utf-8"}},
                      "the object cannot be read: " + why + "\n");
  }
  if (!data) return ex.send_error(404);
  const uint64_t total = data->size();
  // The body comes from the cache file, a piece at a time.
  const std::string* rng = ex.headers().find("Range");
  const kz9_http::RangeAnswer a =
      kz9_http::answer_range(rng ? std::optional<std::string_view>(*rng) : std::nullopt, total);
  switch (a.status) {
    case 400:
      return ex.send_error(400, "malformed Range");
    case 416:
      return ex.respond(416, "", {{"Content-Range", a.content_range}, {"Content-Length", "0"}}, "");
    case 206:
      ex.send_head(206, "",
                   {{"Content-Range", a.content_range},
                    {"Accept-Ranges", "bytes"},
                    {"Content-Length", std::to_string(a.span.size())}});
      return ex.write_file(data->fd(), a.span.first, a.span.size());
    default:
      ex.send_head(200, "", {{"Content-Length", std::to_string(total)}, {"Accept-Ranges", "bytes"}});
      return ex.write_file(data->fd(), 0, total);
  }
}

std::string ColdTierGateway::start() {
  std::lock_guard<std::mutex> g(server_mu_);
  kz9_http::Settings s;
  s.host = host_;
  s.port = port_;
  s.ipv4_only = true;
  s.http10 = true;
  s.max_connections = kMaxConnections;
  s.limits = gate_limits();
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
