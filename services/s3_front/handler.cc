// The request road of the gateway: the method gates, routing and
// authentication, the bucket and object operations, the operator
// endpoints, and the server's start and stop.
#include <algorithm>
#include <iostream>

#include "core/errors.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"
#include "query/between_groups.h"
#include "services/http/host.h"
#include "services/s3/s3_reply.h"
#include "services/s3/s3_routes.h"
#include "services/s3/s3_select.h"
#include "services/s3_front/gateway.h"

namespace s3_front {
namespace {

using kz9_http::Exchange;
using kz9_http::Header;
using kz9_s3::denied;
using kz9_s3::error_reply;
using kz9_s3::reply;

void read_only(Exchange& ex) {
  error_reply(ex, 405, "MethodNotAllowed", "this gateway is a read-only cold tier");
}

}  // namespace

void S3Gateway::handle(Exchange& ex) {
  const std::string& method = ex.method();
  // Refused on the head alone: a body left unread is discarded by the
  // server (or the connection closed after a lingering close), so the
  // answer reaches the client.
  if (method == "PUT" || method == "DELETE") return read_only(ex);
  if (method == "POST") {
    const std::string& target = ex.target();
    const size_t q = target.find('?');
    const std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
    if (query.find("select") == std::string_view::npos) return read_only(ex);
  }
  kz9_s3::answer_failures(ex, "s3_front", [&] { route(ex, method, kz9_s3::s3_header_map(ex.headers().lines())); });
}

void S3Gateway::route(Exchange& ex, const std::string& method, const kz9_s3::HeaderMap& hdrs) {
  const std::string& target = ex.target();
  const size_t qpos = target.find('?');
  const std::string raw_path = target.substr(0, qpos);
  const std::string raw_query = qpos == std::string::npos ? std::string() : target.substr(qpos + 1);

  // Without keys the gateway serves loopback alone: a page that points
  // its own name at this address (DNS rebinding) is refused by its Host,
  // and Host lines that are not one host are no request at all.
  if (!verifier_) {
    const kz9_http::HostCheck host = kz9_http::check_host(ex.headers());
    if (host == kz9_http::HostCheck::kMalformed) return error_reply(ex, 400, "BadRequest", "malformed Host header");
    if (host != kz9_http::HostCheck::kLoopback) return denied(ex, "Host is not a loopback name");
  }

  if (raw_path.rfind("/_kz9/", 0) == 0) {
    if (ex.peer_host() != "127.0.0.1" && ex.peer_host() != "::1") return denied(ex, "ticker is loopback-only");
    if (raw_path == "/_kz9/stats") return reply(ex, 200, stats_json(), "application/json");
    if (raw_path == "/_kz9/ticker") return reply(ex, 200, TICKER_HTML, "text/html; charset=utf-8");
    return error_reply(ex, 404, "NoSuchKey", base::latin1_to_utf8(raw_path));
  }

  // The signature of the head comes before any body byte is read.
  if (verifier_) {
    kz9_s3::Verdict v = verifier_->verify(method, raw_path, raw_query, hdrs);
    if (!v.ok) return denied(ex, v.reason);
  }
  base::Bytes body;
  if (method == "POST") {
    if (ex.head().content_length && *ex.head().content_length > MAX_SELECT_BODY)
      return error_reply(ex, 413, "EntityTooLarge", "select body");
    body = ex.read_body(MAX_SELECT_BODY);
  }
  if (verifier_) {
    auto claimed = hdrs.find("x-amz-content-sha256");
    if (claimed != hdrs.end() && claimed->second != "UNSIGNED-PAYLOAD" && !claimed->second.empty() &&
        !kz9_s3::constant_time_equal(base::sha256_hex(body), base::latin1_to_utf8(claimed->second)))
      return denied(ex, "payload hash mismatch");
  }

  std::string path = kz9_s3::percent_decode(raw_path);
  path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
  const size_t slash = path.find('/');
  const std::string bucket = path.substr(0, slash);
  const std::string key = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  const std::map<std::string, std::string> q = kz9_s3::query_map(raw_query);
  const kz9_s3::Level level =
      bucket.empty() ? kz9_s3::Level::service : key.empty() ? kz9_s3::Level::bucket : kz9_s3::Level::object;
  if (level != kz9_s3::Level::service && bucket != bucket_) return error_reply(ex, 404, "NoSuchBucket", bucket);
  if (std::optional<kz9_s3::Refusal> r = kz9_s3::unimplemented(method, level, q, hdrs)) return error_reply(ex, *r);
  switch (level) {
    case kz9_s3::Level::service:
      return reply(ex, 200, kz9_s3::list_buckets_xml(bucket_, kz9_s3::listing_time_of(created_)));
    case kz9_s3::Level::bucket:
      return bucket_ops(ex, q);
    case kz9_s3::Level::object:
      return object_ops(ex, body, key, q, hdrs);
  }
}

void S3Gateway::bucket_ops(Exchange& ex, const std::map<std::string, std::string>& q) {
  if (q.count("location")) return reply(ex, 200, kz9_s3::location_xml(region_));
  kz9_s3::ListRequest req;
  if (std::optional<kz9_s3::Refusal> r = kz9_s3::read_list_request(q, req)) return error_reply(ex, *r);
  kz9_s3::ListAnswer page = _list_objects_xml(req);
  if (page.refusal) return error_reply(ex, *page.refusal);
  reply(ex, 200, page.body);
}

void S3Gateway::object_ops(Exchange& ex, const base::Bytes& body, const std::string& key,
                           const std::map<std::string, std::string>& q, const kz9_s3::HeaderMap& hdrs) {
  if (key.find("..") != std::string::npos || key.find('\\') != std::string::npos ||
      key.find(':') != std::string::npos)
    return denied(ex, "path traversal");
  if (key.find('/') != std::string::npos) return error_reply(ex, 404, "NoSuchKey", key);
  if (key.find('\0') != std::string::npos) return error_reply(ex, 404, "NoSuchKey", base::text_literal(key));

  if (q.count("select")) {
    if (std::optional<kz9_s3::Refusal> r = kz9_s3::sql_select_refusal(body)) return error_reply(ex, *r);
    base::Json req;
    try {
      req = kz9_s3::read_select_body(std::string_view(body));
    } catch (const base::ValueError&) {
      return error_reply(ex, 400, "MalformedJSON", "select body");
    }
    if (!req.is_object()) req = base::Json::object();
    // The select runs within the budget of the selects in flight: reserved
    // before it holds anything, one of those running at once, stopped
    // between row groups when its client has gone.
    kz9_http::Work work(budget_, ex, kz9_http::request_share(body.size()));
    SelectAnswer answer;
    {
      kz9_query::BetweenGroups stop([&] { work.check(); });
      answer = select(key, req, &work);
    }
    if (answer.status == 404) return error_reply(ex, 404, "NoSuchKey", key);
    if (answer.status == 200) {
      const base::Json& st = answer.body.contains("stats") ? answer.body["stats"] : base::Json::object();
      auto figure = [&](const char* name) -> int64_t {
        auto it = st.find(name);
        return it != st.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
      };
      stats_.selects += 1;
      stats_.select_rows += figure("matched");
      stats_.select_bytes_read += figure("bytes_read");
      stats_.select_block_bytes_total += figure("total_block_bytes");
    }
    // The answer is whole before its first byte goes; only its bytes stay
    // reserved while the client reads them.
    std::string text = base::dump_json(answer.body, base::kSpacedJson);
    answer.body = base::Json();
    work.answer_ready(text.capacity());
    return reply(ex, answer.status, text, "application/json");
  }
  get_object(ex, key, hdrs);
}

void S3Gateway::get_object(Exchange& ex, const std::string& key, const kz9_s3::HeaderMap& hdrs) {
  std::optional<Source> src = source_of(key);
  if (!src) return error_reply(ex, 404, "NoSuchKey", key);
  if (std::optional<std::string> why = failed(key, *src)) return kz9_s3::unreadable(ex, *why);
  lakehouse_gate::Object bytes;
  try {
    bytes = core_->materialize(*src);
  } catch (const std::exception& e) {
    return kz9_s3::unreadable(ex, record_failure(key, *src, e));
  }
  if (!bytes) return error_reply(ex, 404, "NoSuchKey", key);
  // The entity tag is the digest of the very bytes served, the time that
  // of the version they came from: a condition holds for what is sent.
  const SizeEntry entry = remember(key, *src, *bytes);
  const kz9_s3::Version version{"\"" + entry.etag + "\"", src->file.mtime_ns / 1000000000};
  std::vector<Header> headers = {{"ETag", version.etag},
                                 {"Last-Modified", base::http_date(version.modified)},
                                 {"Accept-Ranges", "bytes"}};
  if (kz9_s3::answer_conditions(ex, hdrs, version, {headers[0], headers[1]})) return;
  // The body comes from the core's cache file, a piece at a time.
  kz9_s3::reply_object(ex, hdrs, *bytes, "binary/octet-stream", std::move(headers), [&](uint64_t served) {
    stats_.objects_served += 1;
    stats_.bytes_served += static_cast<int64_t>(served);
  });
}

std::string S3Gateway::start() {
  auto server = kz9_s3::start_server(host_, port_, limits_, max_connections_, verifier_ != nullptr, "select body",
                                     [this](Exchange& ex) { handle(ex); });
  std::lock_guard<std::mutex> lock(server_mu_);
  port_ = server->port();
  if (server_) old_servers_.push_back(std::move(server_));
  server_ = std::move(server);
  return "http://" + host_ + ":" + std::to_string(port_);
}

void S3Gateway::stop() {
  std::lock_guard<std::mutex> lock(server_mu_);
  if (server_) server_->stop();
}

void S3Gateway::wait_idle() {
  std::lock_guard<std::mutex> lock(server_mu_);
  if (server_) server_->wait_idle();
}

}  // namespace s3_front
