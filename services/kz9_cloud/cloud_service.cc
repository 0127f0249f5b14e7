#include "services/kz9_cloud/cloud_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "core/errors.h"
#include "core/program.h"
#include "core/refusal.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"
#include "query/between_groups.h"
#include "query/predicate.h"
#include "readers/column_ref.h"
#include "services/http/host.h"
#include "services/kz9_cloud/sql.h"
#include "services/s3/s3_checksums.h"
#include "services/s3/s3_listing.h"
#include "services/s3/s3_reply.h"
#include "services/s3/s3_request.h"
#include "services/s3/s3_routes.h"
#include "services/s3/s3_select.h"
#include "services/s3/s3_wire.h"

namespace kz9_cloud {
namespace {

using kz9_http::Exchange;
using kz9_http::Header;
using kz9_s3::_xml_error;
using kz9_s3::denied;
using kz9_s3::error_reply;
using kz9_s3::reply;

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Writes `line` and a line feed to standard error in one piece, so that
// lines of concurrent requests never run into each other.
void log_line(const std::string& line) {
  const std::string text = line + "\n";
  for (size_t off = 0; off < text.size();) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void json_reply(Exchange& ex, int code, const base::Json& obj) {
  reply(ex, code, base::dump_json(obj, base::kSpacedJson), "application/json");
}

// 413 for a body longer than `cap`. The error document keeps its message
// "body"; the status line names the limit in words ("Request body over
// the limit of 512 MiB"), as clients that show the status line print it.
void body_too_large(Exchange& ex, uint64_t cap) {
  const std::string limit = cap > 0 && cap % (1 << 20) == 0   ? std::to_string(cap >> 20) + " MiB"
                            : cap > 0 && cap % (1 << 10) == 0 ? std::to_string(cap >> 10) + " KiB"
                                                              : std::to_string(cap) + " bytes";
  const base::Bytes body = _xml_error("EntityTooLarge", "body");
  ex.respond(413, "Request body over the limit of " + limit,
             {{"Content-Type", "application/xml"}, {"Content-Length", std::to_string(body.size())}}, body);
}

base::Json error_json(const std::string& text) {
  base::Json j = base::Json::object();
  j["error"] = text;
  return j;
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
    if (base::iequals(kz9_s3::_trim_ows(v.substr(at, comma - at)), "aws-chunked")) return true;
    at = comma + 1;
  }
  return false;
}

// A put whose condition on the object in place does not hold.
class PreconditionFailed : public base::Error {
 public:
  explicit PreconditionFailed(bool absent) : base::Error("precondition failed"), absent_(absent) {}
  const char* kind() const noexcept override { return "PreconditionFailed"; }
  bool absent() const { return absent_; }  // If-Match named an object that is not there

 private:
  bool absent_;
};

// 412 PreconditionFailed, or 404 NoSuchKey for an If-Match on no object.
void refuse_precondition(Exchange& ex, const PreconditionFailed& e, const std::string& key) {
  if (e.absent()) return error_reply(ex, 404, "NoSuchKey", key);
  error_reply(ex, 412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold");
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
  budget_ = std::make_unique<kz9_http::WorkBudget>(options.memory_budget.value_or(kz9_http::service_memory_budget()));
  max_connections_ = options.max_connections;
  store_ = std::make_unique<CloudStore>(root, options.store);
  if (has_access)
    // A signature counts for this service alone: made for its region and
    // for S3, and covering the Host the client sent the request to.
    verifier_ = std::make_unique<kz9_s3::SigV4Verifier>(
        *access_key, *secret_key, options.clock ? options.clock : kz9_s3::SigV4Verifier::system_clock,
        kz9_s3::SigV4Requirements{region_, "s3", true});
  sql_token_ = sql_token.value_or("");
  struct stat root_st {};
  const int64_t created = ::stat(store_->root().c_str(), &root_st) == 0 ? static_cast<int64_t>(root_st.st_mtime)
                                                                       : static_cast<int64_t>(store_->t0());
  created_ = kz9_s3::listing_time_of(created);
}

CloudService::~CloudService() { stop(); }

std::string CloudService::start() {
  auto server = kz9_s3::start_server(host_, port_, http_limits_, max_connections_, verifier_ != nullptr, "body",
                                     [this](Exchange& ex) { handle(ex); });
  std::lock_guard<std::mutex> lock(server_mu_);
  port_ = server->port();
  server_ = std::move(server);
  return "http://" + host_ + ":" + std::to_string(port_);
}

void CloudService::stop() {
  std::lock_guard<std::mutex> lock(server_mu_);
  if (server_) server_->stop();
}

void CloudService::wait_idle() {
  std::lock_guard<std::mutex> lock(server_mu_);
  if (server_) server_->wait_idle();
}

SqlResult CloudService::run_sql(std::string_view sql, kz9_http::Work* work) {
  return kz9_cloud::run_sql(*store_, sql, limits_.max_sql_rows, work);
}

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

  // Without keys the service serves loopback alone: a page that points its
  // own name at this address (DNS rebinding) is refused by its Host.
  if (!verifier_) {
    const kz9_http::HostCheck host = kz9_http::check_host(ex.headers());
    if (host == kz9_http::HostCheck::kMalformed) return error_reply(ex, 400, "BadRequest", "malformed Host header");
    if (host != kz9_http::HostCheck::kLoopback) return denied(ex, "Host is not a loopback name");
  }

  // A chunk-signed upload would be stored with its chunk framing as the
  // object: refused before a byte of it is read.
  const std::string* claim = rq.header("x-amz-content-sha256");
  const std::string* coding = rq.header("content-encoding");
  if ((claim && claim->rfind("STREAMING-", 0) == 0) || (coding && names_aws_chunked(*coding)))
    return error_reply(ex, 501, "NotImplemented", "streaming (aws-chunked) uploads are not supported");

  // No body is read here: every request is authenticated and routed on
  // its head first, and only a request that passed reads its body.
  kz9_s3::answer_failures(ex, "kz9_cloud", [&] { route(ex, rq); });
}

bool CloudService::read_small_body(Exchange& ex, Request& rq, uint64_t cap, bool check_payload) {
  if (ex.head().content_length && *ex.head().content_length > cap) {
    body_too_large(ex, cap);
    return false;
  }
  rq.body = ex.read_body(cap);
  if (ex.truncated()) {
    // A cut body is never used: nothing is answered from part of it.
    ex.close_after();
    error_reply(ex, 400, "IncompleteBody", "body shorter than its Content-Length");
    return false;
  }
  return !check_payload || payload_ok(ex, rq, base::sha256_hex(rq.body));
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
  if (!signature_ok(ex, rq)) return;

  std::string path = kz9_s3::percent_decode(rq.raw_path);
  const size_t first = path.find_first_not_of('/');
  path.erase(0, first == std::string::npos ? path.size() : first);
  const size_t slash = path.find('/');
  const std::string bucket = path.substr(0, slash);
  const std::string key = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  const std::map<std::string, std::string> q = kz9_s3::query_map(rq.raw_query);
  const kz9_s3::Level level =
      bucket.empty() ? kz9_s3::Level::service : key.empty() ? kz9_s3::Level::bucket : kz9_s3::Level::object;
  if (level != kz9_s3::Level::service && bucket != bucket_) return error_reply(ex, 404, "NoSuchBucket", bucket);
  // What a route does not implement is refused before the store is touched.
  if (std::optional<kz9_s3::Refusal> r = kz9_s3::unimplemented(rq.method, level, q, rq.hdrs))
    return error_reply(ex, *r);
  if (level != kz9_s3::Level::object && !payload_ok(ex, rq, base::sha256_hex(""))) return;
  if (level == kz9_s3::Level::service) return reply(ex, 200, kz9_s3::list_buckets_xml(bucket_, created_));
  if (level == kz9_s3::Level::bucket) return list(ex, q);

  try {
    store_->_path(key);
  } catch (const base::ValueError&) {
    return denied(ex, "invalid key");
  }
  if (key.find('\0') != std::string::npos) return denied(ex, "invalid key");

  if (rq.method == "POST") {
    if (!q.count("select")) return error_reply(ex, 405, "MethodNotAllowed", rq.method);
    if (!read_small_body(ex, rq, MAX_SQL_BODY)) return;
    return answer_query(ex, rq.body.size(), [&](kz9_http::Work& work) { return select(key, rq.body, &work); });
  }
  if (rq.method == "PUT" || rq.method == "DELETE") {
    if (std::optional<kz9_s3::Refusal> r = write_key_refusal(rq, key)) return error_reply(ex, *r);
  }
  if (rq.method == "PUT") return put(ex, rq, key);
  if (!payload_ok(ex, rq, base::sha256_hex(""))) return;
  if (rq.method == "DELETE") {
    store_->delete_key(key);
    return reply(ex, 204, {});
  }
  get(ex, rq, key);
}

std::optional<kz9_s3::Refusal> CloudService::write_key_refusal(const Request& rq, const std::string& key) const {
  // Keys that read the same (other bytes decoded to the same text, or
  // another spelling of the same path) would write one object through
  // another's name: a write names the object by its listed form alone.
  if (!kz9_s3::percent_decodes_to_utf8(rq.raw_path))
    return kz9_s3::Refusal{400, "InvalidArgument", "the key is not valid UTF-8"};
  const std::string normal = normal_key(key);
  // A "." segment names the folder it stands in, never an object; the
  // normal form keeps only a last one (so what an older store holds under
  // such a key can still be read and deleted), and no write makes one.
  if (rq.method == "PUT" && (normal == "." || normal.ends_with("/.")))
    return kz9_s3::Refusal{400, "InvalidArgument",
                           "key " + base::text_literal(key) + " has a \".\" segment, which names a folder, not an object"};
  if (normal != key)
    return kz9_s3::Refusal{400, "InvalidArgument",
                           "key " + base::text_literal(key) + " is not in its normal form: write it as " +
                               base::text_literal(normal)};
  if (key.size() > MAX_KEY_BYTES)
    return kz9_s3::Refusal{400, "KeyTooLongError",
                           "the key is " + std::to_string(key.size()) + " bytes long; a key holds at most " +
                               std::to_string(MAX_KEY_BYTES) + " bytes"};
  if (!kz9_s3::xml_text_ok(key))
    return kz9_s3::Refusal{400, "InvalidArgument",
                           "key " + base::text_literal(key) + " holds a character XML cannot carry"};
  return std::nullopt;
}

bool CloudService::signature_ok(Exchange& ex, Request& rq) {
  if (!verifier_) return true;
  kz9_s3::Verdict v = verifier_->verify(rq.method, rq.raw_path, rq.raw_query, rq.hdrs);
  if (!v.ok) denied(ex, v.reason);
  return v.ok;
}

bool CloudService::payload_ok(Exchange& ex, Request& rq, const std::string& body_sha256) {
  if (!verifier_) return true;
  const std::string* claim = rq.header("x-amz-content-sha256");
  if (claim == nullptr || claim->empty() || *claim == "UNSIGNED-PAYLOAD") return true;
  if (kz9_s3::constant_time_equal(body_sha256, base::latin1_to_utf8(*claim))) return true;
  denied(ex, "payload hash mismatch");
  return false;
}

// ---- SQL endpoint ----

void CloudService::sql_gate(Exchange& ex, Request& rq) {
  if (!sql_token_.empty()) {
    const std::string* auth = ex.headers().find("authorization");
    const std::string given = auth ? *auth : std::string();
    if (!kz9_s3::constant_time_equal(given, "Bearer " + sql_token_))
      return json_reply(ex, 401, error_json("missing or invalid bearer token"));
    if (!read_small_body(ex, rq, MAX_SQL_BODY, /*check_payload=*/false)) return;  // the token is the check
  } else {
    // With a key pair and no token, SQL takes the S3 requests' check.
    if (!signature_ok(ex, rq) || !read_small_body(ex, rq, MAX_SQL_BODY)) return;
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
  answer_query(ex, rq.body.size(), [&](kz9_http::Work& work) { return sql_reply(sql, work); });
}

Reply CloudService::sql_reply(const std::string& sql, kz9_http::Work& work) {
  base::Json answer;
  int status = 200;
  try {
    answer = run_sql(sql, &work).to_json();
  } catch (const kz9_http::HttpError&) {
    throw;
  } catch (const kz9_http::ClientGone&) {
    throw;
  } catch (const SqlError& e) {
    status = 400;
    answer = error_json(e.what());
  } catch (const DamagedObject& e) {
    status = 500;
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
  return Reply{status, "application/json", base::Bytes(std::move(text))};
}

void CloudService::answer_query(Exchange& ex, uint64_t body_bytes, const std::function<Reply(kz9_http::Work&)>& query) {
  kz9_http::Work work(*budget_, ex, kz9_http::request_share(body_bytes));
  Reply r;
  {
    kz9_query::BetweenGroups stop([&] { work.check(); });
    r = query(work);
  }
  // The answer is whole before its first byte goes; only its bytes stay
  // reserved while the client reads them.
  work.answer_ready(r.body.capacity());
  reply(ex, r.status, r.body, r.ctype);
}

// ---- listing and location ----

void CloudService::list(Exchange& ex, const std::map<std::string, std::string>& q) {
  if (q.count("location")) return reply(ex, 200, kz9_s3::location_xml(region_));
  kz9_s3::ListRequest req;
  if (std::optional<kz9_s3::Refusal> r = kz9_s3::read_list_request(q, req)) return error_reply(ex, *r);
  auto describe = [&](const std::string& key) -> std::optional<kz9_s3::ListedObject> {
    std::optional<base::Json> rec;
    try {
      rec = store_->meta(key);
    } catch (const std::exception&) {
      // An object whose container cannot be read is still the store's:
      // it is listed with what its sidecar recorded (GET answers 500).
      rec = store_->recorded_meta(key);
      if (!rec) rec = base::Json::object();
    }
    if (!rec) return std::nullopt;  // gone since the walk
    int64_t when = 0;
    if (std::optional<base::FileIdentity> id = base::regular_file_identity(store_->_path(key)))
      when = id->mtime_ns / 1000000000;
    return kz9_s3::ListedObject{kz9_s3::listing_time_of(when), member_text(*rec, "md5"),
                                member_count(*rec, "orig_bytes")};
  };
  kz9_s3::ListAnswer page = kz9_s3::list_objects_xml(bucket_, req, store_->list_keys(req.prefix), describe);
  if (page.refusal) return error_reply(ex, *page.refusal);
  reply(ex, 200, page.body);
}

// ---- objects ----

void CloudService::put(Exchange& ex, Request& rq, const std::string& key) {
  // Everything the head decides comes before the first body byte: what
  // the service would not keep, the conditions on the object in place, the
  // size and the form of the integrity headers.
  if (std::optional<kz9_s3::Refusal> r = kz9_s3::unkept_on_put(rq.hdrs)) return error_reply(ex, *r);
  UserMetadata user_metadata;
  if (std::optional<kz9_s3::Refusal> r = kz9_s3::read_user_metadata(rq.hdrs, user_metadata))
    return error_reply(ex, *r);
  const PutCondition condition = put_condition(rq);
  if (condition) {
    try {
      condition(store_->current_md5(key));
    } catch (const PreconditionFailed& e) {
      return refuse_precondition(ex, e, key);
    }
  }
  const uint64_t cap = static_cast<uint64_t>(limits_.max_put_body);
  if (ex.head().content_length && *ex.head().content_length > cap)
    return body_too_large(ex, cap);
  std::unique_ptr<kz9_s3::BodyDigests> digests;
  if (std::optional<kz9_s3::Refusal> r = kz9_s3::BodyDigests::read(rq.hdrs, digests)) return error_reply(ex, *r);

  // The body goes to a file below the root as it arrives (memory stays
  // bounded however large it is), its digests computed on the way.
  std::unique_ptr<base::TempFile> body = store_->body_file(key);
  {
    std::vector<char> buf(256 * 1024);
    uint64_t total = 0;
    for (;;) {
      const size_t n = ex.read_some(buf.data(), buf.size());
      if (n == 0) break;
      total += n;
      if (total > cap) return body_too_large(ex, cap);
      const base::BytesView piece(buf.data(), n);
      digests->update(piece);
      body->write(piece);
    }
  }
  body->close();
  if (ex.truncated()) {
    // A cut body is never stored, not even in part.
    ex.close_after();
    return error_reply(ex, 400, "IncompleteBody", "body shorter than its Content-Length");
  }
  std::optional<kz9_s3::Refusal> digest_refusal = digests->finish();
  if (!payload_ok(ex, rq, digests->sha256_hex())) return;
  if (digest_refusal) return error_reply(ex, *digest_refusal);

  const std::string* ct = rq.header("content-type");
  const std::string content_type = ct ? *ct : "application/octet-stream";
  base::Json rec;
  try {
    // Stopped when the client leaves (ClientGone: no answer, one line on
    // standard error naming the request, nothing published).
    rec = store_->put_file(key, body->path(), content_type, condition, user_metadata, &ex);
  } catch (const kz9_http::ClientGone&) {
    throw;
  } catch (const PreconditionFailed& e) {
    return refuse_precondition(ex, e, key);
  } catch (const base::KZ9Error&) {
    return error_reply(ex, 422, "VerifyFailed", "compressed object failed byte-exact verification");
  } catch (const base::ProofRefused& refused) {
    // compress refused its own encoding: nothing was stored, the service
    // goes on. Its refusal is said in one line naming the object.
    std::string why;
    const std::string_view text = refused.text();
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      const std::string_view words = base::trim(text.substr(at, end - at));
      if (!words.empty()) why += (why.empty() ? "" : "; ") + std::string(words);
      at = end + 1;
    }
    log_line("kz9_cloud: PUT " + base::text_literal(key) + " not stored: " + why);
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

void CloudService::report_unreadable(const std::string& key, const std::exception& e) {
  const std::string why = kz9_s3::error_line(e);
  std::optional<base::FileIdentity> version;
  try {
    version = base::regular_file_identity(store_->_path(key));
  } catch (const base::Error&) {
  }
  {
    std::lock_guard<std::mutex> lock(unreadable_mu_);
    auto [it, fresh] = unreadable_.try_emplace(key, Unreadable{version, why});
    if (!fresh && it->second.version == version && it->second.why == why) return;  // said already
    it->second = Unreadable{version, why};
  }
  log_line("kz9_cloud: cannot read " + base::text_literal(key) + ": " + why);
}

void CloudService::get(Exchange& ex, Request& rq, const std::string& key) {
  std::optional<ObjectRead> obj;
  try {
    obj = store_->read(key);
  } catch (const std::exception& e) {
    report_unreadable(key, e);
    return kz9_s3::unreadable(ex);
  }
  if (!obj) return error_reply(ex, 404, "NoSuchKey", key);
  const base::Json& rec = obj->meta;
  std::string ctype = member_text(rec, "content_type");
  if (!rec.contains("content_type") || !rec["content_type"].is_string()) ctype = "application/octet-stream";
  // The entity tag, the time and the bytes all come from the one container
  // opened: a condition is held against the very version served.
  const kz9_s3::Version version{"\"" + obj->object->md5 + "\"", obj->source.mtime_ns / 1000000000};
  std::vector<Header> headers = {{"ETag", version.etag},
                                 {"Accept-Ranges", "bytes"},
                                 {"Last-Modified", base::http_date(version.modified)},
                                 {"x-kz9-compressed-bytes", std::to_string(member_count(rec, "compressed_bytes"))}};
  // The user metadata stored with this very version (a record rebuilt
  // from the container has none).
  if (auto kept = rec.find(USER_METADATA_MEMBER); kept != rec.end() && kept->is_object())
    for (auto it = kept->begin(); it != kept->end(); ++it)
      if (it.value().is_string()) headers.push_back({"x-amz-meta-" + it.key(), it.value().get<std::string>()});
  if (kz9_s3::answer_conditions(ex, rq.hdrs, version, {headers[0], headers[2]})) return;
  // From memory, or from the decode cache's file a slice at a time.
  const auto count = [&](uint64_t served) { store_->count_read(served); };
  if (obj->object->file)
    return kz9_s3::reply_object(ex, rq.hdrs, *obj->object->file, ctype, std::move(headers), count);
  kz9_s3::reply_object(ex, rq.hdrs, obj->object->held, ctype, std::move(headers), count);
}

PutCondition CloudService::put_condition(const Request& rq) const {
  const std::string* match = rq.header("if-match");
  const bool only_new = rq.header("if-none-match") != nullptr;  // "*": unkept_on_put refused any other value
  if (!match && !only_new) return {};
  std::optional<std::string> listed;
  if (match) listed = *match;
  return [listed, only_new](const std::optional<std::string>& current) {
    if (only_new && current) throw PreconditionFailed(false);
    if (listed) {
      if (!current) throw PreconditionFailed(true);
      if (!kz9_s3::etag_listed(*listed, "\"" + *current + "\"")) throw PreconditionFailed(false);
    }
  };
}

// ---- select ----

Reply CloudService::select(const std::string& key, base::BytesView body, kz9_http::Work* work) {
  auto answer = [](int status, const base::Json& j) {
    return Reply{status, "application/json", base::dump_json(j, base::kSpacedJson)};
  };
  auto bad = [&](const std::string& text) { return answer(400, error_json("bad request: " + text)); };

  if (std::optional<kz9_s3::Refusal> r = kz9_s3::sql_select_refusal(body))
    return Reply{r->status, "application/xml", _xml_error(r->code, r->message)};
  // A damaged block is the object's fault, told in the words every reader
  // gives it (opening reads the header row's blocks); never rows.
  std::shared_ptr<const QueryableObject> obj;
  try {
    obj = store_->reader_for(key);
  } catch (const base::Error& e) {
    if (!base::is_damage(e)) throw;
    return answer(500, error_json(base::damage_words(key, e)));
  }
  if (!obj && !store_->contains(key)) return Reply{404, "application/xml", _xml_error("NoSuchKey", key)};
  if (!obj) return answer(409, error_json("object is not a queryable KZ-9"));
  const kz9_readers::KZ9Reader& reader = *obj->reader;
  const std::vector<std::string> names = obj->names.value_or(std::vector<std::string>{});

  base::Json req;
  try {
    req = kz9_s3::read_select_body(body);
  } catch (const base::ValueError&) {
    return Reply{400, "application/xml", _xml_error("MalformedJSON", "select body")};
  }
  if (!req.is_object()) return bad("the select body must be a JSON object");

  auto resolve = [&](const base::Json& col) -> int64_t {
    if (col.is_boolean()) return col.get<bool>() ? 1 : 0;
    if (col.is_number_integer())
      return col.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(col.get<uint64_t>(), INT64_MAX))
                                      : col.get<int64_t>();
    if (col.is_array() || col.is_object() || col.is_null())
      throw base::TypeError("a column reference must be a name or an index");
    std::string text = col.is_string() ? col.get<std::string>() : base::compact_json(col);
    if (std::optional<int64_t> i = kz9_readers::select_column(text, obj->names, reader.meta().ncols)) return *i;
    throw kz9_readers::unknown_column(text, obj->names);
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
        where.emplace_back(col, kz9_query::predicate_from_json(pred));
      }
    }
    auto s = req.find("select");
    if (s != req.end() && !kz9_s3::is_empty_value(*s)) {
      if (!s->is_array()) return bad("select must be a list of columns");
      projection.emplace();
      for (const base::Json& col : *s) projection->push_back(resolve(col));
    }
  } catch (const base::KeyError& e) {
    return bad(kz9_readers::column_refusal(e));
  } catch (const base::Error& e) {
    return bad(e.display());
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
    // Only the rows answered are kept; every match is counted. With a
    // budget they are reserved for, with their JSON form, as they come.
    const uint64_t limit = static_cast<uint64_t>(cap);
    result = kz9_http::scan_rows(work, std::min(limit, reader.meta().n_struct),
                                 projection ? projection->size() : reader.meta().ncols, 1,
                                 [&](const kz9::RowsSink& sink) { return reader.scan(where, projection, limit, sink); });
  } catch (const kz9_http::HttpError&) {
    throw;
  } catch (const kz9_http::ClientGone&) {
    throw;
  } catch (const base::Error& e) {
    if (base::is_damage(e)) return answer(500, error_json(base::damage_words(key, e)));
    return answer(400, error_json("query error: " + e.display()));
  } catch (const std::exception& e) {
    return answer(400, error_json(std::string("query error: ") + e.what()));
  }

  std::vector<int64_t> cols;
  if (projection) {
    cols = *projection;
  } else {
    const int64_t n = reader.schema().at("columns").as_int();
    for (int64_t i = 0; i < n; ++i) cols.push_back(i);
  }
  return answer(200, kz9_s3::select_answer(cols, names, result.rows,
                                           static_cast<uint64_t>(result.stats.at("matched").as_int()),
                                           base::stats_json(result.stats), cap,
                                           reader.empty_is_null()));
}

}  // namespace kz9_cloud
