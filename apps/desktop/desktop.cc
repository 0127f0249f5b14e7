#include "apps/desktop/desktop.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "apps/desktop/request_text.h"
#include "container/auto_select.h"
#include "container/compress_run.h"
#include "container/decompress.h"
#include "container/registry.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/refusal.h"
#include "core/text.h"
#include "query/predicate.h"
#include "readers/kz9_reader.h"
#include "readers/remote_reader.h"
#include "services/http/work_budget.h"

namespace kz9_desktop {

namespace {

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  throw base::RuntimeError("cannot find the home directory for ~/KZ9");
}

// in / out rounded to two decimals (halves to even on the exact binary value).
double ratio_of(uint64_t in, uint64_t out) {
  if (out == 0) return 0.0;
  return base::round_decimals(static_cast<double>(in) / static_cast<double>(out), 2);
}

// The local archive at `path`, which must name a regular file (links
// followed); FileNotFoundError with the path as its whole message.
std::unique_ptr<kz9_readers::KZ9Reader> _reader(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw base::FileNotFoundError(path);
  return std::make_unique<kz9_readers::KZ9Reader>(path);
}

// The index a name gives among `names` (an index stays itself); KeyError
// in the reader's words when none matches.
int64_t resolve_in(const kz9_readers::ColumnRef& ref, const std::optional<std::vector<std::string>>& names) {
  if (std::optional<int64_t> i = kz9_readers::match_ref(ref, names)) return *i;
  throw kz9_readers::unknown_column(ref, names);
}

// References as column indices, body order kept; predicates on one index
// (by its name and by its position) all hold.
kz9::Predicates resolved(const kz9_readers::RefPredicates& where,
                         const std::function<int64_t(const kz9_readers::ColumnRef&)>& resolve) {
  kz9::Predicates out;
  for (const auto& [ref, pred] : where) {
    const int64_t col = resolve(ref);
    out.emplace_back(col, pred);
  }
  return out;
}

bool has_name(const kz9_readers::RefPredicates& where) {
  for (const auto& kv : where)
    if (std::holds_alternative<std::string>(kv.first)) return true;
  return false;
}

}  // namespace

bool keys_equal(std::string_view configured, std::string_view presented) {
  // Every byte of the configured key is visited whatever the presented
  // key holds; no branch depends on where the texts differ.
  size_t diff = configured.size() ^ presented.size();
  for (size_t i = 0; i < configured.size(); ++i) {
    unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff |= static_cast<unsigned char>(configured[i]) ^ p;
  }
  return diff == 0;
}

bool _key_ok(const Config& cfg, const kz9_http::Headers& headers) {
  const bool keyed = cfg.key && !cfg.key->empty();
  if (cfg.dev && !keyed) return true;
  const std::string presented = headers.get("X-KZ9-Key");
  if (keyed) return keys_equal(*cfg.key, presented);
  return false;
}

std::string mode_text(const Config& cfg) {
  return cfg.dev && !(cfg.key && !cfg.key->empty()) ? "dev (no auth, loopback only)" : "key";
}

std::string output_dir(const Config& cfg) {
  std::string dir = cfg.outdir && !cfg.outdir->empty() ? *cfg.outdir : home_dir() + "/KZ9";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec && !std::filesystem::is_directory(dir)) base::raise_errno(ec.value(), dir);
  return dir;
}

std::string join_path(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

Answer api_compress(const Config& cfg, const Services& svc, const Upload& upload) {
  if (upload.size > MAX_UPLOAD) return {413, {{"error", TOO_LARGE_UPLOAD}}};
  kz9::Selection sel{"log", ","};
  try {
    sel = kz9::auto_select_with(svc.factory, upload.path, "query");
  } catch (const std::exception&) {
    sel = {"log", ","};  // an unreadable head still gets the generic log codec
  }
  const std::string out = join_path(output_dir(cfg), upload.name + ".kz9");
  const bool queryable = kz9::keeps_queryable(sel.domain);
  kz9::CompressOptions o;
  o.delimiter = sel.delimiter && !sel.delimiter->empty() ? *sel.delimiter : ",";
  o.quiet = true;
  o.keep_queryable = queryable;
  kz9::CompressResult r;
  try {
    kz9::CompressInput in;
    in.path = upload.path;
    r = kz9::run_compress(svc.factory, sel.domain, std::move(in), out, o);
  } catch (const base::ProofRefused& refused) {
    base::print_refusal(refused);
    return {422, {{"error", GATE_REFUSED}}};
  }
  base::Json body = base::Json::object();
  body["output"] = out;
  body["codec"] = sel.domain;
  body["in_bytes"] = upload.size;
  body["out_bytes"] = r.written;
  body["ratio"] = ratio_of(upload.size, r.written);
  body["verified"] = true;
  body["queryable"] = queryable;
  return {200, std::move(body)};
}

Answer api_page(const Config& cfg, const Services& svc, const Upload& upload) {
  if (upload.size > MAX_UPLOAD) return {413, {{"error", TOO_LARGE_UPLOAD}}};
  const std::string dir = output_dir(cfg);
  std::string stem = upload.name;
  const bool archive_name = stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".kz9") == 0;
  if (archive_name) stem.resize(stem.size() - 4);
  const std::string out = join_path(dir, stem + ".brightfold.html");
  // An archive the page cannot embed as it is (the profile this
  // application compresses with, or another codec) is decoded first, its
  // digest proven, into a private folder under its original name: the page
  // is then made of the original file, as from an upload of that file.
  // Bundles go to the builder whole.
  std::string source = upload.path;
  std::optional<base::TempDir> decoded;
  if (archive_name && kz9::kz9_codec_id(upload.path) != 12) {
    const base::Bytes archive = base::read_file(upload.path);
    if (!kz9_page::opens_in_page(archive)) {
      decoded.emplace("kz9desktop");
      source = join_path(decoded->path(), stem.empty() || stem == "." || stem == ".." ? DEFAULT_UPLOAD_NAME : stem);
      base::write_file(source, kz9::decompress_bytes(archive));
    }
  }
  kz9_page::PageResult r;
  try {
    r = kz9_page::build_with(svc.page_env, source, out);
  } catch (const base::ProofRefused& refused) {
    base::print_refusal(refused);
    return {422, {{"error", GATE_REFUSED}}};
  }
  base::Json body = base::Json::object();
  body["output"] = out;
  body["html_bytes"] = r.html_bytes;
  body["archive_bytes"] = r.archive_bytes;
  body["name"] = r.name;
  return {200, std::move(body)};
}

Answer api_schema(const std::map<std::string, std::string>& params) {
  auto url = params.find("url");
  if (url != params.end() && !url->second.empty()) {
    kz9_readers::RemoteKZ9 remote(url->second);
    base::Json body = base::Json::object();
    body["schema"] = base::stats_json(remote.schema());
    body["remote"] = true;
    body["header_bytes_fetched"] = remote.http_bytes();
    return {200, std::move(body)};
  }
  auto path = params.find("path");
  if (path == params.end()) throw base::ValueError("give a \"path\" or a \"url\"");
  std::unique_ptr<kz9_readers::KZ9Reader> reader = _reader(path->second);
  base::Json body = base::Json::object();
  body["schema"] = base::stats_json(reader->schema());
  std::optional<std::vector<std::string>> names = reader->column_names();
  body["columns"] = names ? base::Json(*names) : base::Json(nullptr);
  body["remote"] = false;
  return {200, std::move(body)};
}

Answer api_query(std::string_view text, kz9_http::Work* work) {
  QueryRequest q = parse_query_body(text);
  kz9::QueryResult r;
  // The kept rows come through the budget's sink when there is one: each
  // row group is reserved for (with its JSON form) before the scan goes on.
  std::vector<std::vector<std::string>> rows;
  auto reserve = [&](uint64_t archive, const kz9::MetaRecord& meta) -> kz9::RowsSink {
    if (!work) return nullptr;
    return work->start_rows(rows, std::min(static_cast<uint64_t>(q.limit), meta.n_struct), meta.ncols, 1, archive);
  };
  if (!q.url.empty()) {
    kz9_readers::RemoteKZ9 remote(q.url);
    std::optional<std::vector<std::string>> names;
    if (has_name(q.where)) names = remote.column_names();
    kz9::Predicates where = resolved(q.where, [&](const kz9_readers::ColumnRef& ref) { return resolve_in(ref, names); });
    r = remote.query(where, q.select, static_cast<uint64_t>(q.limit), reserve(0, remote.meta()));
    // The reader lives for this request: its traffic is the request's
    // whole traffic, the head and any column names included.
    r.stats.set("http_bytes_fetched", remote.http_bytes());
    r.stats.set("http_requests", remote.http_requests());
  } else {
    if (!q.path) throw base::ValueError("give a \"path\" or a \"url\"");
    // The archive is read whole: its bytes are reserved before it is read,
    // and the query's first share once the archive says how many rows of
    // how many columns it may answer. A query whose share must wait lets
    // the archive go and waits holding only its request, so that queries
    // waiting cannot hold the budget between them.
    struct stat st {};
    const uint64_t archive =
        ::stat(q.path->c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    const uint64_t request = work ? work->reserved() : 0;
    if (work) work->grow_to(archive + kz9_http::first_share(0, 0));
    std::unique_ptr<kz9_readers::KZ9Reader> reader = _reader(*q.path);
    if (work) {
      const kz9::MetaRecord& meta = reader->meta();
      const uint64_t share =
          archive + kz9_http::first_share(std::min(static_cast<uint64_t>(q.limit), meta.n_struct), meta.ncols);
      if (!work->try_grow_to(share)) {
        reader.reset();
        work->shrink_to(request);
        work->grow_to(share);
        reader = _reader(*q.path);
      }
    }
    kz9::Predicates where =
        resolved(q.where, [&](const kz9_readers::ColumnRef& ref) { return reader->resolve(ref); });
    r = reader->scan(where, q.select, static_cast<uint64_t>(q.limit), reserve(archive, reader->meta()));
  }
  if (work) r.rows = std::move(rows);
  const base::Value* matched = r.stats.find("matched");
  const int64_t total = matched && matched->is_int() ? matched->as_int() : static_cast<int64_t>(r.rows.size());
  base::Json body = base::Json::object();
  body["rows"] = r.rows;
  body["row_count"] = r.rows.size();
  body["truncated"] = total > q.limit;
  body["stats"] = base::stats_json(r.stats);
  return {200, std::move(body)};
}

}  // namespace kz9_desktop
