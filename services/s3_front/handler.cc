// The request road of the gateway: the method gates, routing and
// authentication, the bucket and object operations, the operator
// endpoints, and the server's start and stop.
#include <algorithm>
#include <iostream>

#include "core/errors.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"
#include "services/http/host.h"
#include "services/s3_front/gateway.h"

namespace s3_front {
namespace {

using kz9_http::Exchange;
using kz9_http::Header;

// One complete answer: Content-Type, Content-Length, then `extra`. HEAD
// answers keep the Content-Length and drop the body (the server does).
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

void denied(Exchange& ex, std::string_view reason) { error_reply(ex, 403, "AccessDenied", reason); }

void read_only(Exchange& ex) {
  error_reply(ex, 405, "MethodNotAllowed", "this gateway is a read-only cold tier");
}

// Status and reason of the server's own refusals as S3 error bodies.
std::pair<std::string, std::string> gateway_refusal(int status, std::string_view reason) {
  return s3_refusal(status, reason.empty() ? kz9_http::reason_phrase(status) : reason, "select body");
}

}  // namespace

void S3Gateway::handle(Exchange& ex) {
  const std::string& method = ex.method();
  base::Bytes body;
  bool body_read = false;
  const auto& head = ex.head();
  const bool has_body = head.framing != kz9_http::BodyFraming::none && head.content_length.value_or(1) > 0;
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

  if (method == "PUT" || method == "DELETE") return read_only(ex);
  if (method == "POST") {
    const std::string& target = ex.target();
    const size_t q = target.find('?');
    const std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
    if (query.find("select") == std::string_view::npos) return read_only(ex);
    if (head.content_length && *head.content_length > MAX_SELECT_BODY)
      return error_reply(ex, 413, "EntityTooLarge", "select body");
    body = ex.read_body(MAX_SELECT_BODY);
    body_read = true;
  }
  route(ex, method, body, s3_header_map(ex.headers().lines()));
}

void S3Gateway::route(Exchange& ex, const std::string& method, const base::Bytes& body, const HeaderMap& hdrs) {
  const std::string& target = ex.target();
  const size_t qpos = target.find('?');
  const std::string raw_path = target.substr(0, qpos);
  const std::string raw_query = qpos == std::string::npos ? std::string() : target.substr(qpos + 1);

  // Without keys the gateway serves loopback alone: a page that points
  // its own name at this address (DNS rebinding) is refused by its Host.
  if (!verifier_ && !kz9_http::_host_ok(ex.headers())) return denied(ex, "Host is not a loopback name");

  if (raw_path.rfind("/_kz9/", 0) == 0) {
    if (ex.peer_host() != "127.0.0.1" && ex.peer_host() != "::1") return denied(ex, "ticker is loopback-only");
    if (raw_path == "/_kz9/stats") return reply(ex, 200, stats_json(), "application/json");
    if (raw_path == "/_kz9/ticker") return reply(ex, 200, TICKER_HTML, "text/html; charset=utf-8");
    return error_reply(ex, 404, "NoSuchKey", base::latin1_to_utf8(raw_path));
  }

  if (verifier_) {
    Verdict v = verifier_->verify(method, raw_path, raw_query, hdrs);
    if (!v.ok) return denied(ex, v.reason);
    auto claimed = hdrs.find("x-amz-content-sha256");
    if (claimed != hdrs.end() && claimed->second != "UNSIGNED-PAYLOAD" && !claimed->second.empty() &&
        !constant_time_equal(base::sha256_hex(body), base::latin1_to_utf8(claimed->second)))
      return denied(ex, "payload hash mismatch");
  }

  std::string path = percent_decode(raw_path);
  path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
  const size_t slash = path.find('/');
  const std::string bucket = path.substr(0, slash);
  const std::string key = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  if (bucket != bucket_) return error_reply(ex, 404, "NoSuchBucket", bucket);
  object_ops(ex, method, body, key, query_map(raw_query), hdrs);
}

void S3Gateway::object_ops(Exchange& ex, const std::string& method, const base::Bytes& body, const std::string& key,
                           const std::map<std::string, std::string>& q, const HeaderMap& hdrs) {
  if (key.empty()) {
    if (q.count("location")) {
      std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint xmlns=\"";
      xml += kS3Namespace;
      xml += "\">" + xml_escape(region_) + "</LocationConstraint>";
      return reply(ex, 200, xml);
    }
    auto param = [&](const char* name) -> std::optional<std::string> {
      auto it = q.find(name);
      if (it == q.end()) return std::nullopt;
      return it->second;
    };
    const std::string prefix = percent_decode(param("prefix").value_or(""));
    std::optional<int64_t> max_keys = max_keys_value(param("max-keys").value_or("1000"));
    if (!max_keys) return error_reply(ex, 400, "InvalidArgument", "max-keys");
    std::string start_after = percent_decode(param("start-after").value_or(""));
    const std::string marker = percent_decode(param("marker").value_or(""));
    start_after = std::max(start_after, marker);
    const std::string token = percent_decode(param("continuation-token").value_or(""));
    base::Bytes xml;
    try {
      xml = _list_objects_xml(prefix, *max_keys, start_after, token);
    } catch (const base::ValueError&) {
      return error_reply(ex, 400, "InvalidArgument", "continuation-token");
    }
    return reply(ex, 200, xml);
  }

  if (key.find("..") != std::string::npos || key.find('\\') != std::string::npos ||
      key.find(':') != std::string::npos)
    return denied(ex, "path traversal");
  if (key.find('/') != std::string::npos) return error_reply(ex, 404, "NoSuchKey", key);
  if (key.find('\0') != std::string::npos) return error_reply(ex, 404, "NoSuchKey", base::text_literal(key));

  if (q.count("select")) {
    if (method != "POST") return error_reply(ex, 405, "MethodNotAllowed", "select requires POST");
    base::Json req;
    try {
      req = base::parse_json(body.empty() ? std::string_view("{}") : std::string_view(body));
    } catch (const base::ValueError&) {
      return error_reply(ex, 400, "MalformedJSON", "select body");
    }
    if (!req.is_object()) req = base::Json::object();
    SelectAnswer answer = select(key, req);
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
    return reply(ex, answer.status, base::dump_json(answer.body, base::kSpacedJson), "application/json");
  }

  lakehouse_gate::Object bytes = core_->materialize(key);
  if (!bytes) return error_reply(ex, 404, "NoSuchKey", key);
  const uint64_t total = bytes->size();
  std::vector<Header> headers = {{"ETag", "\"" + etag_of(bytes) + "\""},
                                 {"Last-Modified", kz9_http::http_date()},
                                 {"Accept-Ranges", "bytes"}};
  auto range_header = hdrs.find("range");
  std::optional<kz9_http::ByteRange> range;
  try {
    range = kz9_http::parse_byte_range(
        range_header == hdrs.end() ? std::nullopt : std::optional<std::string_view>(range_header->second), total);
  } catch (const kz9_http::RangeNotSatisfiable&) {
    return error_reply(ex, 416, "InvalidRange", "unsatisfiable", {{"Content-Range", "bytes */" + std::to_string(total)}});
  } catch (const base::ValueError&) {
    return error_reply(ex, 400, "InvalidRange", "malformed Range");
  }
  const uint64_t served = range ? range->size() : total;
  stats_.objects_served += 1;
  stats_.bytes_served += static_cast<int64_t>(served);
  if (range) {
    headers.push_back({"Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                                            "/" + std::to_string(total)});
    return reply(ex, 206, base::BytesView(*bytes).substr(range->first, range->size()), "binary/octet-stream", headers);
  }
  reply(ex, 200, *bytes, "binary/octet-stream", headers);
}

std::string S3Gateway::start() {
  if (host_ != "127.0.0.1" && host_ != "localhost" && host_ != "::1" && !verifier_)
    throw base::RuntimeError("refusing to bind non-loopback host without credentials");
  kz9_http::Settings settings;
  settings.host = host_;
  settings.port = port_;
  settings.limits = limits_;
  settings.max_connections = max_connections_;
  settings.refusal_body = gateway_refusal;
  auto handler = [this](Exchange& ex) { handle(ex); };
  std::map<std::string, kz9_http::Handler> handlers;
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "DELETE"}) handlers[m] = handler;
  auto server = std::make_unique<kz9_http::Server>(settings, handlers);
  server->start();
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

}  // namespace s3_front
