/*
 * Presents one data directory as the objects of one bucket. list_keys turns file names into keys;
 * stat finds a key's source with source_of, lets the core materialize it and has remember hash the
 * bytes; select opens the archive with _reader_for and scans it. The listing joins list_keys and
 * stat. The size, failure and reader caches hold one entry per key under mu_, stamped with the
 * identity of the source used, and an entry counts only while that identity equals the one just
 * located, so a replaced file needs no explicit invalidation. Slow work runs outside the lock, so
 * two threads may do the same work.
 */
#include "services/s3_front/gateway.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iostream>
#include <set>

#include "bridges/schema_sidecar.h"
#include "core/errors.h"
#include "core/program.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"
#include "query/predicate.h"
#include "readers/kz9_reader.h"
#include "services/s3/s3_reply.h"
#include "services/s3/s3_select.h"

namespace s3_front {
namespace {

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// "%Y-%m-%dT%H:%M:%S.000Z" of a time, taken to the microsecond and then
// cut to the second.
std::string listing_time(double t) {
  const int64_t micros = static_cast<int64_t>(std::llround(t * 1e6));
  int64_t secs = micros / 1000000;
  // Integer division rounds toward zero, so a fractional time before 1970 must go one second
  // lower: -0.25 gives -250000 microseconds, a quotient of 0 and, after this step, -1.
  if (micros % 1000000 < 0) --secs;
  return kz9_s3::listing_time_of(secs);
}

// A name GET can address as a key: text (valid UTF-8) that the key
// screening lets through.
bool addressable(std::string_view name) {
  // Both list_keys and source_of ask this, which keeps the listing and the lookup in agreement; a
  // rule added to one of them alone would list keys that cannot be fetched, or the reverse.
  return base::is_valid_utf8(name) && name.find("..") == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find(':') == std::string_view::npos;
}

}  // namespace

kz9_http::Limits default_limits() { return kz9_s3::s3_limits(); }

S3Gateway::S3Gateway(const std::string& root, std::string bucket, std::string host, uint16_t port,
                     std::optional<std::string> access_key, std::optional<std::string> secret_key,
                     std::optional<std::string> cache_dir, int64_t max_cache_mb, std::string region)
    : bucket_(std::move(bucket)), host_(std::move(host)), port_(port), region_(std::move(region)) {
  // An empty key counts as no key: two empty strings give an anonymous gateway, while "ak" with an
  // empty secret is refused.
  const bool has_access = access_key && !access_key->empty();
  const bool has_secret = secret_key && !secret_key->empty();
  if (has_access != has_secret) throw base::ValueError("access_key and secret_key must be set together");
  core_ = std::make_unique<lakehouse_gate::ColdTierGateway>(root, "127.0.0.1", 0, cache_dir, max_cache_mb);
  // Any region and service of the scope pass (clients of a gateway are
  // configured for whatever region they like), but the signature must
  // cover the Host it was sent to.
  if (has_access)
    verifier_ = std::make_unique<kz9_s3::SigV4Verifier>(*access_key, *secret_key, kz9_s3::SigV4Verifier::system_clock,
                                                        kz9_s3::SigV4Requirements{"", "", true});
  // Set before created_, which falls back on it when the root's modification time cannot be read.
  t0_ = wall_clock();
  // Inside this class the bare name stat is the member function, so the system's type and call
  // need "struct" and "::".
  struct stat root_st {};
  created_ = ::stat(core_->root().c_str(), &root_st) == 0 ? static_cast<int64_t>(root_st.st_mtime)
                                                         : static_cast<int64_t>(t0_);
  limits_ = default_limits();
  // The shift turns MiB into bytes: 64 becomes 67108864. Zero or a negative size gives a budget of
  // 0, under which _reader_for still keeps the one reader it stored last.
  reader_budget_ = max_cache_mb > 0 ? static_cast<uint64_t>(max_cache_mb) << 20 : 0;
}

// The body runs before any member is destroyed, so the server is told to stop while the core and
// the caches still exist.
S3Gateway::~S3Gateway() {
  std::lock_guard<std::mutex> lock(server_mu_);
  if (server_) server_->stop();
}

const std::string& S3Gateway::root() const { return core_->root(); }

void S3Gateway::set_limits(const kz9_http::Limits& limits, size_t max_connections) {
  limits_ = limits;
  max_connections_ = max_connections;
}

// The set both sorts the keys and merges duplicates: "t.csv" beside "t.csv.kz9" gives one key,
// "t.csv". A root that cannot be opened gives an empty list, not an error.
std::vector<std::string> S3Gateway::list_keys(std::string_view prefix) const {
  std::set<std::string> keys;
  const std::string& dir = core_->root();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Tested on the file name, before the archive suffix is cut: "x.schema.json" is skipped as a
    // sidecar, but "x.schema.json.kz9" goes on and becomes the key "x.schema.json".
    if (name.empty() || name[0] == '.' || name.ends_with(".schema.json")) continue;
    if (!base::regular_file_identity(dir + "/" + name) || !core_->inside_root(dir + "/" + name)) continue;
    // The 4 is the length of ".kz9" and must follow the suffix if that changes: the 17 characters
    // of "sales.parquet.kz9" leave the 13 of "sales.parquet".
    std::string key = name.ends_with(lakehouse_gate::KZ9_SUFFIX) ? name.substr(0, name.size() - 4) : name;
    if (key.empty() || !addressable(key) || key.compare(0, prefix.size(), prefix) != 0) continue;
    keys.insert(std::move(key));
  }
  ::closedir(d);
  return {keys.begin(), keys.end()};
}

// Looks for an entry of this version first, then hashes without the lock and stores. Two threads
// may hash the same version at once; they store equal entries, so the second store does no harm.
SizeEntry S3Gateway::remember(const std::string& key, const Source& src, const base::CachedFile& bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sizes_.find(key);
    if (it != sizes_.end() && it->second.source == src.file) return it->second;
  }
  base::Md5 md5;
  bytes.read_pieces(0, bytes.size(), [&](base::BytesView piece) { md5.update(piece); });
  // Size and MD5 describe the bytes served, which for an archive are the materialized ones, while
  // the time is that of the source file: 1500000000 ns becomes 1.5 s.
  SizeEntry entry{bytes.size(), static_cast<double>(src.file.mtime_ns) / 1e9, base::hex(md5.digest()), src.file};
  std::lock_guard<std::mutex> lock(mu_);
  sizes_[key] = entry;
  return entry;
}

// A recorded failure counts only for the version it was seen on, so an archive replaced by another
// file is tried again.
std::optional<std::string> S3Gateway::failed(const std::string& key, const Source& src) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end() || !(it->second.source == src.file)) return std::nullopt;
  return it->second.why;
}

std::string S3Gateway::record_failure(const std::string& key, const Source& src, const std::exception& e) {
  const std::string why = core_->failure_words(e);
  // A file that cannot be read now (its permissions, the disk) may be
  // readable at the next request: only what its bytes make fail is kept.
  if (dynamic_cast<const base::OSError*>(&e) == nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    // try_emplace leaves an existing entry alone. If that entry is of the same version, another
    // request recorded it first and its words are returned without a second log line; if it is of
    // an older version, it is overwritten and the new failure is logged.
    auto [it, fresh] = failures_.try_emplace(key, Failure{src.file, why});
    if (!fresh && it->second.source == src.file) return it->second.why;  // this version is known already
    it->second = Failure{src.file, why};
  }
  std::cerr << "s3_front: cannot serve " + base::text_literal(key) + ": " + why + "\n";
  return why;
}

// The gate that stat, _reader_for and select pass a key through. Its rules must match those of
// list_keys. A slash is refused because keys name files directly in the root, and a NUL because
// system calls end a path there: "plain.txt" followed by NUL would open plain.txt.
std::optional<S3Gateway::Source> S3Gateway::source_of(const std::string& key) const {
  if (key.empty() || key[0] == '.' || !addressable(key) || key.find('/') != std::string::npos ||
      key.find('\0') != std::string::npos)
    return std::nullopt;
  std::optional<Source> src = core_->locate(key);
  // A schema sidecar is no object of its own (an archive whose key ends so is).
  if (src && !src->archive && key.ends_with(".schema.json")) return std::nullopt;
  // Nor is an archive under its file name: the listing names it without
  // ".kz9" (and leaves it out when it holds no table), so its container
  // bytes are no object either.
  if (src && !src->archive && key.ends_with(lakehouse_gate::KZ9_SUFFIX)) return std::nullopt;
  return src;
}

// Goes from the cheap answers to the dear one: no source, a known failure, a cached size, and only
// then materializing. A missing object and one that fails to materialize both give nothing; failed
// tells them apart.
std::optional<SizeEntry> S3Gateway::stat(const std::string& key) {
  std::optional<Source> src = source_of(key);
  if (!src || failed(key, *src)) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sizes_.find(key);
    if (it != sizes_.end() && it->second.source == src->file) return it->second;
  }
  lakehouse_gate::Object bytes;
  try {
    bytes = core_->materialize(*src);
  } catch (const std::exception& e) {
    record_failure(key, *src, e);
    return std::nullopt;
  }
  // An empty result without an exception is answered as nothing and is not recorded as a failure,
  // so the next call tries again.
  if (!bytes) return std::nullopt;
  return remember(key, *src, *bytes);
}

kz9_s3::ListAnswer S3Gateway::_list_objects_xml(const kz9_s3::ListRequest& req) {
  return kz9_s3::list_objects_xml(bucket_, req, list_keys(req.prefix),
                                  [&](const std::string& key) -> std::optional<kz9_s3::ListedObject> {
                                    std::optional<SizeEntry> st = stat(key);
                                    if (!st) return std::nullopt;
                                    return kz9_s3::ListedObject{listing_time(st->mtime), st->etag, st->size};
                                  });
}

// Returns a null reader when the key has no source, is a plain file, or is an archive that cannot
// be queried; select sorts these cases out. Other errors from opening, damage among them, are
// thrown. Null results are not cached, so such an archive is opened again at each request.
std::pair<std::shared_ptr<const kz9_readers::KZ9Reader>, std::optional<std::vector<std::string>>>
S3Gateway::_reader_for(const std::string& key) {
  std::optional<Source> src = source_of(key);
  if (!src || !src->archive) return {nullptr, std::nullopt};
  const std::string& path = src->path;
  const std::optional<base::FileIdentity> source = src->file;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = readers_.find(key);
    if (it != readers_.end() && it->second.source == *source) {
      // reader_clock_ is a counter raised at each use, not a time, so two entries never tie when
      // the oldest is sought.
      it->second.last_used = ++reader_clock_;
      return {it->second.reader, it->second.names};
    }
  }
  std::shared_ptr<const kz9_readers::KZ9Reader> reader;
  try {
    reader = std::make_shared<const kz9_readers::KZ9Reader>(path);
  } catch (const base::NotQueryable&) {
    return {nullptr, std::nullopt};
  } catch (const base::NotKZ9File&) {  // an object of another kind
    return {nullptr, std::nullopt};
  }
  std::optional<std::vector<std::string>> names;
  std::optional<base::Json> sidecar = kz9_bridges::load_schema(path);
  if (sidecar && !kz9_s3::is_empty_value(*sidecar)) {
    if (!sidecar->is_object()) throw base::TypeError("schema sidecar is not a map");
    auto header = sidecar->find("header");
    // The sidecar's names are used only when it says outright that the archive has no header row.
    // With "header" absent, true or not a boolean, the names come from the reader below.
    if (header != sidecar->end() && header->is_boolean() && !header->get<bool>()) {
      std::vector<std::string> given;
      for (const base::Json& col : sidecar->at("columns")) given.push_back(col.at("name").get<std::string>());
      // Named as every door names the archive's columns.
      names = reader->typed_names(given);
    }
  }
  if (!names) names = reader->column_names();

  const auto bytes = static_cast<uint64_t>(source->size);
  std::lock_guard<std::mutex> lock(mu_);
  auto old = readers_.find(key);
  // An entry of this key is an older version, or one another thread stored meanwhile. Its bytes
  // are taken off first, so the key is not counted twice. A scan still running on the old reader
  // keeps it alive through its own shared_ptr.
  if (old != readers_.end()) {
    reader_bytes_ -= old->second.bytes;
    readers_.erase(old);
  }
  // Bounded by bytes: the least recently used readers go first.
  while (!readers_.empty() && reader_bytes_ + bytes > reader_budget_) {
    auto lru = std::min_element(readers_.begin(), readers_.end(), [](const auto& a, const auto& b) {
      return a.second.last_used < b.second.last_used;
    });
    reader_bytes_ -= lru->second.bytes;
    readers_.erase(lru);
  }
  readers_[key] = ReaderEntry{*source, reader, names, bytes, ++reader_clock_};
  reader_bytes_ += bytes;
  return {reader, names};
}

// Opens the reader, turns "where" and "select" into column indices, scans, and shapes the answer.
// Faults of the request become 400 and damage to the archive 500; some errors, such as a "where"
// that is not an object, are thrown to the caller.
SelectAnswer S3Gateway::select(const std::string& key, const base::Json& req, kz9_http::Work* work) {
  auto error = [](int status, const std::string& text) { return SelectAnswer{status, base::Json{{"error", text}}}; };
  // Plain variables, not a structured binding: the lambda below captures them.
  // A damaged block is the object's fault, told in the words every reader
  // gives it (opening reads the header row's blocks); never rows.
  std::pair<std::shared_ptr<const kz9_readers::KZ9Reader>, std::optional<std::vector<std::string>>> opened;
  try {
    opened = _reader_for(key);
  } catch (const base::Error& e) {
    if (!base::is_damage(e)) throw;
    return error(500, base::damage_words(key, e));
  }
  std::shared_ptr<const kz9_readers::KZ9Reader> reader = opened.first;
  std::optional<std::vector<std::string>> names = opened.second;
  // A null reader alone does not say why, so the source is looked up again: none means 404, while
  // a plain file or an unqueryable archive means 409.
  if (!reader && !source_of(key)) return SelectAnswer{404, {}};  // no such object: NoSuchKey
  if (!reader) return error(409, "object is not backed by a queryable KZ-9 file");

  // Integers pass through unchecked, so an index past the last column is refused by the scan, not
  // here; true and false mean columns 1 and 0. Text is looked up by select_column. The keys of
  // "where" are text even when they are digits, so "12" can name a column called 12.
  auto resolve = [&](const base::Json& col) -> int64_t {
    if (col.is_boolean()) return col.get<bool>() ? 1 : 0;
    if (col.is_number_integer()) return col.is_number_unsigned() ? static_cast<int64_t>(col.get<uint64_t>())
                                                                 : col.get<int64_t>();
    std::string text = col.is_string() ? col.get<std::string>() : base::compact_json(col);
    if (std::optional<int64_t> i = kz9_readers::select_column(text, names, reader->meta().ncols)) return *i;
    throw kz9_readers::unknown_column(text, names);
  };

  kz9::Predicates where;
  kz9::Projection projection;
  try {
    auto w = req.find("where");
    if (w != req.end() && !kz9_s3::is_empty_value(*w)) {
      if (!w->is_object()) throw base::TypeError("where must be an object");
      for (auto it = w->begin(); it != w->end(); ++it) {
        const base::Json& pred = it.value();
        // The shape is checked before the column is looked up, so {"it's": 5} is reported as a bad
        // predicate even when no such column exists.
        if (!pred.is_array() || pred.size() != 2)
          return error(400, "bad predicate for " + base::text_literal(it.key()) + ": [lo,hi] or ['=',v]");
        const int64_t col = resolve(base::Json(it.key()));
        kz9::Predicate p;
        try {
          p = kz9_query::predicate_from_json(pred);
        } catch (const base::ValueError& e) {
          return error(400, "bad predicate for " + base::text_literal(it.key()) + ": " + e.what());
        }
        where.emplace_back(col, std::move(p));
      }
    }
    auto s = req.find("select");
    // An absent or null "select" leaves the projection unset, which means all columns; an empty
    // list sets a projection of no columns.
    if (s != req.end() && !s->is_null()) {
      if (!s->is_array()) {
        if (s->is_number() || s->is_boolean()) throw base::TypeError("select must be a list");
        return error(400, "select must be a list of columns");
      }
      projection.emplace();
      for (const base::Json& col : *s) projection->push_back(resolve(col));
    }
  } catch (const base::KeyError& e) {
    return error(400, kz9_readers::column_refusal(e));
  }

  int64_t cap = 1000;
  if (auto l = req.find("limit"); l != req.end()) {
    std::optional<int64_t> v = kz9_s3::select_limit(*l);
    if (!v) return error(400, "limit must be an integer");
    // A limit out of range is moved to the nearest end, not refused: -7 gives 0, and 250000 gives
    // 100000.
    cap = std::clamp<int64_t>(*v, 0, MAX_SELECT_ROWS);
  }

  kz9::QueryResult result;
  try {
    // Only the rows answered are kept; every match is counted. With a
    // budget they are reserved for, with their JSON form, as they come.
    const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(cap, 0));
    // The first count is the most rows that can come back: limit 1000 over 5000 rows gives 1000,
    // and over 30 rows gives 30.
    result = kz9_http::scan_rows(work, std::min(limit, reader->meta().n_struct),
                                 projection ? projection->size() : reader->meta().ncols, 1,
                                 [&](const kz9::RowsSink& sink) { return reader->scan(where, projection, limit, sink); });
  } catch (const kz9_http::HttpError&) {
    throw;
  } catch (const kz9_http::ClientGone&) {
    throw;
  } catch (const base::Error& e) {
    if (base::is_damage(e)) return error(500, base::damage_words(key, e));
    return error(400, std::string("query error: ") + e.kind() + ": " + e.what());
  } catch (const std::exception& e) {
    return error(400, std::string("query error: RuntimeError: ") + e.what());
  }

  std::vector<int64_t> cols;
  if (projection) {
    cols = *projection;
  } else {
    const int64_t n = reader->schema().at("columns").as_int();
    for (int64_t i = 0; i < n; ++i) cols.push_back(i);
  }
  // "matched" counts all matching rows, not just those kept: 5000 matches under a cap of 1000
  // answer 1000 rows and are marked truncated.
  return {200, kz9_s3::select_answer(cols, names.value_or(std::vector<std::string>{}), result.rows,
                                     static_cast<uint64_t>(result.stats.at("matched").as_int()),
                                     base::stats_json(result.stats), cap, reader->empty_is_null())};
}

// Reads the directory afresh at each call. Unlike list_keys it raises when the root cannot be
// opened, and it goes by the suffix alone, so a directory named "dir.kz9" adds its own st_size.
std::string S3Gateway::stats_json() const {
  int64_t at_rest = 0;
  const std::string& dir = core_->root();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) base::raise_errno(errno, dir);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || !name.ends_with(lakehouse_gate::KZ9_SUFFIX)) continue;
    if (!core_->inside_root(dir + "/" + name)) continue;  // a link out of the root holds nothing of ours
    struct stat st{};
    if (::stat((dir + "/" + name).c_str(), &st) != 0) {
      // Saved first, because closedir may change errno.
      const int err = errno;
      ::closedir(d);
      base::raise_errno(err, dir + "/" + name);
    }
    at_rest += st.st_size;
  }
  ::closedir(d);
  std::vector<uint64_t> sizes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under the lock and added up outside it. The sum covers objects whose size has been
    // worked out already, not the whole directory.
    for (const auto& [k, e] : sizes_) sizes.push_back(e.size);
  }
  int64_t known = 0;
  for (uint64_t s : sizes) known += static_cast<int64_t>(s);
  base::Json j = base::Json::object();
  j["objects_served"] = stats_.objects_served.load();
  j["bytes_served"] = stats_.bytes_served.load();
  j["selects"] = stats_.selects.load();
  // Each counter is loaded once into a local, so the saving reported equals the difference of the
  // two figures beside it even while selects are running: 900 in total and 200 read give 700.
  const int64_t read = stats_.select_bytes_read.load();
  const int64_t total = stats_.select_block_bytes_total.load();
  j["select_bytes_read"] = read;
  j["select_block_bytes_total"] = total;
  j["select_rows"] = stats_.select_rows.load();
  j["at_rest_bytes"] = at_rest;
  j["materialized_known_bytes"] = known;
  j["pushdown_bytes_saved"] = total - read;
  // Cut to whole seconds and taken from the system clock, so setting that clock changes the uptime
  // shown.
  j["uptime_s"] = static_cast<int64_t>(wall_clock() - t0_);
  return base::dump_json(j, base::kSpacedJson);
}

}  // namespace s3_front
