#include "services/kz9_cloud/cloud_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>

#include "core/errors.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"
#include "readers/column_ref.h"
#include "services/http/byte_range.h"
#include "services/http/host.h"
#include "services/kz9_cloud/sql.h"
#include "services/s3/s3_request.h"
#include "services/s3/s3_wire.h"

namespace kz9_cloud {
namespace {

using kz9_http::Exchange;
using kz9_http::Header;
using kz9_s3::_xml_error;
using kz9_s3::xml_escape;

constexpr const char* kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// One complete answer: Content-Type, Content-Length, then `extra`. The
// server drops the body of a HEAD answer and keeps its Content-Length.
void reply(Exchange& ex, int code, base::BytesView body, std::string_view ctype = "application/xml",
           const std::vector<Header>& extra = {}) {
  std::vector<Header> headers = {{"Content-Type", std::string(ctype)},
                                 {"Content-Length", std::to_string(body.size())}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  ex.respond(code, "", headers, body);
}

void error_reply(Exchange& ex, int code, std::string_view s3_code, std::string_view message,
                 const std::vector<Header>& extra = {}) {
  reply(ex, code, _xml_error(s3_code, message), "application/xml", extra);
}

void json_reply(Exchange& ex, int code, const base::Json& obj) {
  reply(ex, code, base::dump_json(obj, base::kSpacedJson), "application/json");
}

void denied(Exchange& ex, std::string_view reason) { error_reply(ex, 403, "AccessDenied", reason); }

base::Json error_json(const std::string& text) {
  base::Json j = base::Json::object();
  j["error"] = text;
  return j;
}

// Modification time of a file in whole seconds, or absent.
std::optional<int64_t> mtime_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

// A member of a metadata record as text, or "" when absent.
std::string member_text(const base::Json& rec, const char* name) {
  auto it = rec.find(name);
  if (it == rec.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

uint64_t member_count(const base::Json& rec, const char* name) {
  auto it = rec.find(name);
  if (it == rec.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return static_cast<uint64_t>(std::max<int64_t>(it->get<int64_t>(), 0));
  return 0;
}

// True when a Content-Encoding value names aws-chunked among its codings.
bool names_aws_chunked(std::string_view v) {
  size_t at = 0;
  while (at <= v.size()) {
    size_t comma = v.find(',', at);
    if (comma == std::string_view::npos) comma = v.size();
    if (kz9_http::iequals(kz9_s3::_trim_ows(v.substr(at, comma - at)), "aws-chunked")) return true;
    at = comma + 1;
  }
  return false;
}

}  // namespace

kz9_http::Limits service_limits() {
  kz9_http::Limits l = kz9_s3::s3_limits();
  // An upload body may pause while the client's side is busy (awscli
  // stalls under a short read time-out); only a peer silent for this long
  // is taken for gone.
  l.body_stall = std::chrono::seconds(300);
  return l;
}

std::string http_date_of(int64_t t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t tt = static_cast<time_t>(t);
  tm g{};
  ::gmtime_r(&tt, &g);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[g.tm_wday], g.tm_mday,
                months[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

// One request on its way through the gates.
struct CloudService::Request {
  std::string method;
  std::string raw_path;
  std::string raw_query;
  kz9_s3::HeaderMap hdrs;  // lower-case names, repeated lines joined by ","
  base::Bytes body;
  bool include_body = true;

  const std::string* header(const char* name) const {
    auto it = hdrs.find(name);
    return it == hdrs.end() ? nullptr : &it->second;
  }
};

CloudService::CloudService(const std::string& root, std::string bucket, std::string host, uint16_t port,
                           std::optional<std::string> access_key, std::optional<std::string> secret_key,
                           std::optional<std::string> sql_token, std::string region, ServiceOptions options)
    : bucket_(std::move(bucket)), host_(std::move(host)), port_(port), region_(std::move(region)) {
  const bool has_access = access_key && !access_key->empty();
  const bool has_secret = secret_key && !secret_key->empty();
  if (has_access != has_secret) throw base::ValueError("access_key and secret_key must be set together");
  limits_ = options.limits ? *options.limits : kz9_cloud::limits();
  http_limits_ = options.http ? *options.http : service_limits();
  max_connections_ = options.max_connections;
  store_ = std::make_unique<CloudStore>(root, options.store);
  if (has_access)
    verifier_ = std::make_unique<kz9_s3::SigV4Verifier>(
        *access_key, *secret_key, options.clock ? options.clock : kz9_s3::SigV4Verifier::system_clock);
  sql_token_ = sql_token.value_or("");
}

CloudService::~CloudService() { stop(); }

std::string CloudService::start() {
  if (host_ != "127.0.0.1" && host_ != "localhost" && host_ != "::1" && !verifier_)
    throw base::RuntimeError("refusing to bind non-loopback host without credentials");
  kz9_http::Settings settings;
  settings.host = host_;
  settings.port = port_;
  settings.limits = http_limits_;
  settings.max_connections = max_connections_;
  settings.refusal_body = [](int status, std::string_view reason) {
    return kz9_s3::s3_refusal(status, reason.empty() ? kz9_http::reason_phrase(status) : reason, "body");
  };
  auto handler = [this](Exchange& ex) { handle(ex); };
  std::map<std::string, kz9_http::Handler> handlers;
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "DELETE"}) handlers[m] = handler;
  auto server = std::make_unique<kz9_http::Server>(settings, handlers);
  server->start();
  std::lock_guard<std::mutex> lock(server_mu_);
  port_ = server->port();
  server_ = std::move(server);
  return "http://" + host_ + ":" + std::to_string(port_);
}

void CloudService::stop() {
  std::lock_guard<std::mutex> lock(server_mu_);
  if (server_) server_->stop();
}

SqlResult CloudService::run_sql(std::string_view sql) { return kz9_cloud::run_sql(*store_, sql, limits_.max_sql_rows); }

base::Json CloudService::stats_json() {
  CloudStats s = store_->stats();
  base::Json j = s.to_json();
  j["objects"] = static_cast<uint64_t>(store_->list_keys().size());
  j["uptime_s"] = static_cast<int64_t>(wall_clock() - store_->t0());
  j["pushdown_bytes_saved"] = s.sql_block_bytes > s.sql_bytes_read ? s.sql_block_bytes - s.sql_bytes_read : 0;
  return j;
}

// ---- intake ----

void CloudService::handle(Exchange& ex) {
  const auto& head = ex.head();
  Request rq;
  rq.method = ex.method();
  rq.include_body = rq.method != "HEAD";
  rq.hdrs = kz9_s3::s3_header_map(ex.headers().lines());
  const size_t qpos = head.target.find('?');
  rq.raw_path = head.target.substr(0, qpos);
  rq.raw_query = qpos == std::string::npos ? std::string() : head.target.substr(qpos + 1);

  const bool has_body = head.framing != kz9_http::BodyFraming::none && head.content_length.value_or(1) > 0;
  bool body_read = false;
  // Any answer that leaves body bytes unread closes the connection: the
  // next request could not be found behind them.
  struct CloseIfUnread {
    Exchange& ex;
    const bool& read;
    bool has_body;
    ~CloseIfUnread() {
      if (has_body && !read) ex.close_after();
    }
  } guard{ex, body_read, has_body};

  // Without keys the service serves loopback alone: a page that points its
  // own name at this address (DNS rebinding) is refused by its Host.
  if (!verifier_ && !kz9_http::_host_ok(ex.headers())) return denied(ex, "Host is not a loopback name");

  // A chunk-signed upload would be stored with its chunk framing as the
  // object: refused before a byte of it is read.
  const std::string* claim = rq.header("x-amz-content-sha256");
  const std::string* coding = rq.header("content-encoding");
  if ((claim && claim->rfind("STREAMING-", 0) == 0) || (coding && names_aws_chunked(*coding)))
    return error_reply(ex, 501, "NotImplemented", "streaming (aws-chunked) uploads are not supported");

  if (rq.method == "PUT" || rq.method == "POST") {
    const uint64_t cap = static_cast<uint64_t>(rq.method == "PUT" ? limits_.max_put_body : MAX_SQL_BODY);
    if (head.content_length && *head.content_length > cap) return error_reply(ex, 413, "EntityTooLarge", "body");
    rq.body = ex.read_body(cap);
    body_read = true;
    if (ex.truncated()) {
      // A cut body is never routed: no object is stored from part of it.
      ex.close_after();
      return error_reply(ex, 400, "IncompleteBody", "body shorter than its Content-Length");
    }
  }
  route(ex, rq);
}

// ---- routing ----

void CloudService::route(Exchange& ex, Request& rq) {
  if (rq.raw_path.rfind("/_kz9/", 0) == 0) {
    if (ex.peer_host() != "127.0.0.1" && ex.peer_host() != "::1") return denied(ex, "ticker is loopback-only");
    if (rq.raw_path == "/_kz9/stats") return json_reply(ex, 200, stats_json());
    return error_reply(ex, 404, "NoSuchKey", base::latin1_to_utf8(rq.raw_path));
  }
  if (rq.raw_path == "/sql") {
    if (rq.method != "POST") return json_reply(ex, 405, error_json("POST /sql"));
    return sql_gate(ex, rq);
  }
  if (!auth_s3(ex, rq)) return;

  std::string path = kz9_s3::percent_decode(rq.raw_path);
  const size_t first = path.find_first_not_of('/');
  path.erase(0, first == std::string::npos ? path.size() : first);
  const size_t slash = path.find('/');
  const std::string bucket = path.substr(0, slash);
  const std::string key = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  if (bucket != bucket_) return error_reply(ex, 404, "NoSuchBucket", bucket);
  const std::map<std::string, std::string> q = kz9_s3::query_map(rq.raw_query);
  if (key.empty()) return list(ex, q);

  try {
    store_->_path(key);
  } catch (const base::ValueError&) {
    return denied(ex, "invalid key");
  }
  if (key.find('\0') != std::string::npos) return denied(ex, "invalid key");

  if (q.count("select") && rq.method == "POST") {
    Reply r = select(key, rq.body);
    return reply(ex, r.status, r.body, r.ctype);
  }
  if (rq.method == "PUT") return put(ex, rq, key);
  if (rq.method == "DELETE") {
    store_->delete_key(key);
    return reply(ex, 204, {});
  }
  if (rq.method == "GET" || rq.method == "HEAD") return get(ex, rq, key);
  error_reply(ex, 405, "MethodNotAllowed", rq.method);
}

bool CloudService::auth_s3(Exchange& ex, Request& rq) {
  if (!verifier_) return true;
  kz9_s3::Verdict v = verifier_->verify(rq.method, rq.raw_path, rq.raw_query, rq.hdrs);
  if (!v.ok) {
    denied(ex, v.reason);
    return false;
  }
  const std::string* claim = rq.header("x-amz-content-sha256");
  if (claim == nullptr || claim->empty() || *claim == "UNSIGNED-PAYLOAD") return true;
  if (!kz9_s3::constant_time_equal(base::sha256_hex(rq.body), base::latin1_to_utf8(*claim))) {
    denied(ex, "payload hash mismatch");
    return false;
  }
  return true;
}

// ---- SQL endpoint ----

void CloudService::sql_gate(Exchange& ex, Request& rq) {
  if (!sql_token_.empty()) {
    const std::string* auth = ex.headers().find("authorization");
    const std::string given = auth ? *auth : std::string();
    if (!kz9_s3::constant_time_equal(given, "Bearer " + sql_token_))
      return json_reply(ex, 401, error_json("missing or invalid bearer token"));
  } else if (verifier_ && !auth_s3(ex, rq)) {
    return;  // with a key pair and no token, SQL takes the S3 requests' check
  }
  std::string sql;
  try {
    base::Json req = base::parse_json(rq.body.empty() ? std::string_view("{}") : std::string_view(rq.body));
    if (!req.is_object() || !req.contains("sql") || !req["sql"].is_string())
      throw base::ValueError("not an SQL request");
    sql = req["sql"].get<std::string>();
  } catch (const base::Error&) {
    return json_reply(ex, 400, error_json("body must be {\"sql\": \"...\"}"));
  }
  base::Json answer;
  int status = 200;
  try {
    answer = run_sql(sql).to_json();
  } catch (const SqlError& e) {
    status = 400;
    answer = error_json(e.what());
  } catch (const base::ValueError& e) {
    // A key the store's rules refuse is the client's error, not the service's.
    const bool bad_key = std::string(e.what()) == "invalid key";
    status = bad_key ? 400 : 500;
    answer = error_json(bad_key ? "invalid key" : "internal error");
  } catch (const std::exception&) {
    status = 500;
    answer = error_json("internal error");
  }
  std::string text;
  try {
    text = base::dump_json(answer, base::kSpacedJson);
  } catch (const std::exception&) {
    status = 500;
    text = base::dump_json(error_json("internal error"), base::kSpacedJson);
  }
  reply(ex, status, text, "application/json");
}

// ---- listing and location ----

void CloudService::list(Exchange& ex, const std::map<std::string, std::string>& q) {
  if (q.count("location")) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint xmlns=\"";
    xml += kS3Namespace;
    xml += "\">" + region_ + "</LocationConstraint>";
    return reply(ex, 200, xml);
  }
  auto param = [&](const char* name) -> std::optional<std::string> {
    auto it = q.find(name);
    if (it == q.end()) return std::nullopt;
    return it->second;
  };
  const std::string prefix = kz9_s3::percent_decode(param("prefix").value_or(""));
  std::optional<int64_t> max_keys = kz9_s3::max_keys_value(param("max-keys").value_or("1000"));
  if (!max_keys) return error_reply(ex, 400, "InvalidArgument", "max-keys");
  // Continuation: a truncated listing names its last key (hex) as the
  // token; start-after and the older marker skip to a key as well.
  std::string after = std::max(kz9_s3::percent_decode(param("start-after").value_or("")),
                               kz9_s3::percent_decode(param("marker").value_or("")));
  const std::string token = kz9_s3::percent_decode(param("continuation-token").value_or(""));
  if (!token.empty()) {
    try {
      after = std::max(after, kz9_s3::continuation_key(token));
    } catch (const base::ValueError&) {
      return error_reply(ex, 400, "InvalidArgument", "continuation-token");
    }
  }
  const std::vector<std::string> keys = store_->list_keys(prefix);
  auto from = after.empty() ? keys.begin() : std::upper_bound(keys.begin(), keys.end(), after);
  const size_t left = static_cast<size_t>(keys.end() - from);
  const size_t window = std::min<size_t>(left, static_cast<size_t>(*max_keys));
  const bool truncated = left > window;

  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"";
  out += kS3Namespace;
  out += "\">\n<Name>" + xml_escape(bucket_) + "</Name>\n<Prefix>" + xml_escape(prefix) + "</Prefix>\n<KeyCount>" +
         std::to_string(window) + "</KeyCount><MaxKeys>" + std::to_string(*max_keys) + "</MaxKeys>\n<IsTruncated>" +
         (truncated ? "true" : "false") + "</IsTruncated>";
  if (truncated && window > 0)
    out += "\n<NextContinuationToken>" + base::hex(from[static_cast<long>(window) - 1]) + "</NextContinuationToken>";
  for (size_t i = 0; i < window; ++i) {
    const std::string& key = from[static_cast<long>(i)];
    base::Json rec = base::Json::object();
    try {
      if (std::optional<base::Json> m = store_->meta(key)) rec = std::move(*m);
    } catch (const std::exception& e) {
      // One object that cannot be read must not hide the others.
      std::cerr << "kz9_cloud: listing skips " << base::text_literal(key) << ": " << e.what() << "\n";
      continue;
    }
    std::string when = kz9_s3::listing_time_of(0);
    try {
      if (std::optional<int64_t> t = mtime_of(store_->_path(key))) when = kz9_s3::listing_time_of(*t);
    } catch (const base::ValueError&) {
    }
    out += "\n<Contents><Key>" + xml_escape(key) + "</Key><LastModified>" + when + "</LastModified><ETag>&quot;" +
           member_text(rec, "md5") + "&quot;</ETag><Size>" + std::to_string(member_count(rec, "orig_bytes")) +
           "</Size><StorageClass>STANDARD</StorageClass></Contents>";
  }
  out += "\n</ListBucketResult>";
  reply(ex, 200, out);
}

// ---- objects ----

void CloudService::put(Exchange& ex, Request& rq, const std::string& key) {
  const std::string* ct = rq.header("content-type");
  const std::string content_type = ct ? *ct : "application/octet-stream";
  base::Json rec;
  try {
    rec = store_->put(key, rq.body, content_type);
  } catch (const base::KZ9Error&) {
    return error_reply(ex, 422, "VerifyFailed", "compressed object failed byte-exact verification");
  } catch (const base::ExitRequest&) {
    // compress refused its own encoding (its refusal line is printed):
    // nothing was stored, the service goes on.
    return error_reply(ex, 422, "VerifyFailed", "compressed object failed byte-exact verification");
  } catch (const base::ValueError& e) {
    if (std::string(e.what()) == "invalid key") return denied(ex, "invalid key");
    throw;
  } catch (const base::RuntimeError&) {
    return error_reply(ex, 422, "VerifyFailed", "compressed object failed byte-exact verification");
  }
  const double ratio = rec.contains("ratio") && rec["ratio"].is_number() ? rec["ratio"].get<double>() : 0.0;
  reply(ex, 200, {}, "application/xml",
        {{"ETag", "\"" + member_text(rec, "md5") + "\""},
         {"x-kz9-codec", member_text(rec, "codec")},
         {"x-kz9-original-bytes", std::to_string(member_count(rec, "orig_bytes"))},
         {"x-kz9-compressed-bytes", std::to_string(member_count(rec, "compressed_bytes"))},
         {"x-kz9-ratio", base::float_repr(ratio)}});
}

void CloudService::get(Exchange& ex, Request& rq, const std::string& key) {
  std::shared_ptr<const StoredObject> obj = store_->get_object(key);
  if (!obj) return error_reply(ex, 404, "NoSuchKey", key);
  std::optional<base::Json> meta = store_->meta(key);
  const base::Json rec = meta && meta->is_object() ? *meta : base::Json::object();
  const uint64_t total = obj->bytes.size();
  std::string ctype = member_text(rec, "content_type");
  if (!rec.contains("content_type") || !rec["content_type"].is_string()) ctype = "application/octet-stream";
  const int64_t when = mtime_of(store_->_path(key)).value_or(static_cast<int64_t>(wall_clock()));
  std::vector<Header> headers = {{"ETag", "\"" + obj->md5 + "\""},
                                 {"Accept-Ranges", "bytes"},
                                 {"Last-Modified", http_date_of(when)},
                                 {"x-kz9-compressed-bytes", std::to_string(member_count(rec, "compressed_bytes"))}};
  const std::string* range_header = rq.header("range");
  std::optional<kz9_http::ByteRange> range;
  try {
    range = kz9_http::parse_byte_range(
        range_header ? std::optional<std::string_view>(*range_header) : std::nullopt, total);
  } catch (const kz9_http::RangeNotSatisfiable&) {
    return error_reply(ex, 416, "InvalidRange", "unsatisfiable", {{"Content-Range", "bytes */" + std::to_string(total)}});
  } catch (const base::ValueError&) {
    return error_reply(ex, 400, "InvalidRange", "malformed Range");
  }
  const uint64_t served = range ? range->size() : total;
  store_->count_read(served);
  if (range) {
    headers.push_back({"Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                                            "/" + std::to_string(total)});
    return reply(ex, 206, base::BytesView(obj->bytes).substr(range->first, range->size()), ctype, headers);
  }
  reply(ex, 200, obj->bytes, ctype, headers);
}

// ---- select ----

Reply CloudService::select(const std::string& key, base::BytesView body) {
  auto answer = [](int status, const base::Json& j) {
    return Reply{status, "application/json", base::dump_json(j, base::kSpacedJson)};
  };
  auto bad = [&](const std::string& text) { return answer(400, error_json("bad request: " + text)); };

  std::shared_ptr<const QueryableObject> obj = store_->reader_for(key);
  if (!obj) return answer(409, error_json("object is not a queryable KZ-9"));
  const kz9_readers::KZ9Reader& reader = *obj->reader;
  const std::vector<std::string> names = obj->names.value_or(std::vector<std::string>{});

  base::Json req;
  try {
    req = base::parse_json(body.empty() ? std::string_view("{}") : body);
  } catch (const base::ValueError&) {
    return Reply{400, "application/xml", _xml_error("MalformedJSON", "select body")};
  }
  if (!req.is_object()) return bad("the select body must be a JSON object");

  std::map<std::string, int64_t> name_idx;  // a repeated name: its last position
  for (size_t i = 0; i < names.size(); ++i) name_idx[names[i]] = static_cast<int64_t>(i);
  auto resolve = [&](const base::Json& col) -> int64_t {
    if (col.is_boolean()) return col.get<bool>() ? 1 : 0;
    if (col.is_number_integer())
      return col.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(col.get<uint64_t>(), INT64_MAX))
                                      : col.get<int64_t>();
    if (col.is_array() || col.is_object() || col.is_null())
      throw base::TypeError("a column reference must be a name or an index");
    std::string text = col.is_string() ? col.get<std::string>() : base::compact_json(col);
    auto it = name_idx.find(text);
    if (it != name_idx.end()) return it->second;
    return reader.resolve(kz9_readers::ColumnRef(text));
  };

  kz9::Predicates where;
  kz9::Projection projection;
  try {
    auto w = req.find("where");
    if (w != req.end() && !kz9_s3::is_empty_value(*w)) {
      if (!w->is_object()) return bad("where must be an object of column to predicate");
      for (auto it = w->begin(); it != w->end(); ++it) {
        const base::Json& pred = it.value();
        const int64_t col = resolve(base::Json(it.key()));
        if (!pred.is_array() || pred.empty())
          return bad("predicate for " + base::text_literal(it.key()) + " must be [low, high] or [\"=\", value]");
        if (pred[0].is_string() && pred[0].get<std::string>() == "=" && pred.size() < 2)
          return bad("equality on " + base::text_literal(it.key()) + " has no value");
        if (!(pred[0].is_string() && pred[0].get<std::string>() == "=") && pred.size() != 2)
          return bad("range on " + base::text_literal(it.key()) + " must be [low, high]");
        kz9::Predicate p = kz9_readers::predicate_from_json(pred);
        auto same = std::find_if(where.begin(), where.end(), [&](const auto& e) { return e.first == col; });
        if (same != where.end())
          same->second = p;
        else
          where.emplace_back(col, p);
      }
    }
    auto s = req.find("select");
    if (s != req.end() && !kz9_s3::is_empty_value(*s)) {
      if (!s->is_array()) return bad("select must be a list of columns");
      projection.emplace();
      for (const base::Json& col : *s) projection->push_back(resolve(col));
    }
  } catch (const base::KeyError& e) {
    return bad(base::text_literal(e.what()));
  } catch (const base::Error& e) {
    return bad(std::string(e.kind()) + ": " + e.what());
  }

  int64_t cap = 1000;
  if (auto l = req.find("limit"); l != req.end()) {
    std::optional<int64_t> v = kz9_s3::select_limit(*l);
    if (!v) return bad("limit must be an integer");
    cap = *v;
  }
  cap = std::clamp<int64_t>(cap, 0, std::max<int64_t>(limits_.max_sql_rows, 0));

  kz9::QueryResult result;
  try {
    result = reader.scan(where, projection);
  } catch (const base::Error& e) {
    return answer(400, error_json(std::string("query error: ") + e.kind() + ": " + e.what()));
  } catch (const std::exception& e) {
    return answer(400, error_json(std::string("query error: RuntimeError: ") + e.what()));
  }

  std::vector<int64_t> cols;
  if (projection) {
    cols = *projection;
  } else {
    const int64_t n = reader.schema().at("columns").as_int();
    for (int64_t i = 0; i < n; ++i) cols.push_back(i);
  }
  base::Json columns = base::Json::array();
  for (int64_t i : cols) {
    if (!names.empty() && i >= 0 && static_cast<size_t>(i) < names.size())
      columns.push_back(names[static_cast<size_t>(i)]);
    else
      columns.push_back("c" + std::to_string(i));
  }
  const size_t matched = result.rows.size();
  const size_t kept = std::min<size_t>(matched, static_cast<size_t>(cap));
  base::Json rows = base::Json::array();
  for (size_t r = 0; r < kept; ++r) {
    base::Json row = base::Json::array();
    for (const std::string& cell : result.rows[r]) row.push_back(kz9_s3::_csv_cell(cell));
    rows.push_back(std::move(row));
  }
  base::Json out = base::Json::object();
  out["columns"] = std::move(columns);
  out["rows"] = std::move(rows);
  out["row_count"] = kept;
  out["truncated"] = matched > kept;
  out["stats"] = base::stats_json(result.stats);
  return answer(200, out);
}

}  // namespace kz9_cloud
