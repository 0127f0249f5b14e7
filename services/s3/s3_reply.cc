/*
 * Builds the S3 services' HTTP answers on an Exchange. Short answers and XML errors end in reply,
 * which derives the length from the body, while object bytes go through reply_span, which settles
 * the range once and leaves the writing to a callback for memory or file. answer_conditions has to
 * run before reply_object, and its caller must stop when it returns true, because the answer is
 * then already sent. answer_failures wraps a whole route and turns an exception into a 500 only
 * while nothing has been answered. No state is kept here between requests.
 */
#include "services/s3/s3_reply.h"

#include <chrono>
#include <iostream>
#include <map>

#include "core/errors.h"
#include "core/text.h"
#include "core/utf8.h"
#include "services/http/byte_range.h"

namespace kz9_s3 {

using kz9_http::Exchange;
using kz9_http::Header;

kz9_http::Limits s3_limits() {
  kz9_http::Limits l;
  l.max_head_bytes = 16 * 1024;  // as many header lines as fit (S3 metadata alone may take 2 KB of them)
  l.head_time = std::chrono::seconds(10);
  l.body_stall = std::chrono::seconds(30);
  l.idle_time = std::chrono::seconds(60);
  l.chunked_bodies = false;
  l.overlong_length_413 = true;
  return l;
}

// The message starts as the reason, and only two cases replace it: 413, and a 400 whose reason is
// exactly "Bad Content-Length". That text must stay equal to the HTTP server's wording, or the
// case falls back to BadRequest.
std::pair<std::string, std::string> s3_refusal(int status, std::string_view reason,
                                               std::string_view too_large_message) {
  std::string_view code = "BadRequest";
  std::string message(reason);
  switch (status) {
    case 400:
      if (reason == "Bad Content-Length") {
        code = "InvalidArgument";
        message = "content-length";
      }
      break;
    case 408: code = "RequestTimeout"; break;
    case 411: code = "MissingContentLength"; break;
    case 413:
      code = "EntityTooLarge";
      message = std::string(too_large_message);
      break;
    case 431: code = "RequestHeaderSectionTooLarge"; break;
    case 501: code = "NotImplemented"; break;
    case 503: code = "SlowDown"; break;
    case 505: code = "HttpVersionNotSupported"; break;
    default: break;
  }
  return {"application/xml", _xml_error(code, message)};
}

std::unique_ptr<kz9_http::Server> start_server(const std::string& host, uint16_t port, const kz9_http::Limits& limits,
                                               size_t max_connections, bool has_keys,
                                               std::string_view too_large_message, kz9_http::Handler handler) {
  if (host != "127.0.0.1" && host != "localhost" && host != "::1" && !has_keys)
    throw base::RuntimeError("refusing to bind non-loopback host without credentials");
  kz9_http::Settings settings;
  settings.host = host;
  settings.port = port;
  settings.limits = limits;
  settings.max_connections = max_connections;
  // The lambda owns a copy of the message because it can run long after this call, when the
  // caller's view may no longer be valid.
  settings.refusal_body = [message = std::string(too_large_message)](int status, std::string_view reason) {
    // s3_refusal needs a reason that is not empty, so the status's standard phrase stands in for a
    // missing one.
    return s3_refusal(status, reason.empty() ? kz9_http::reason_phrase(status) : reason, message);
  };
  std::map<std::string, kz9_http::Handler> handlers;
  // One handler serves all five methods and has to tell them apart itself.
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "DELETE"}) handlers[m] = handler;
  auto server = std::make_unique<kz9_http::Server>(settings, handlers);
  server->start();
  return server;
}

// `extra` is appended without a check for duplicates, so it must not hold Content-Type or
// Content-Length again.
void reply(Exchange& ex, int status, base::BytesView body, std::string_view ctype, const std::vector<Header>& extra) {
  std::vector<Header> headers = {{"Content-Type", std::string(ctype)},
                                 {"Content-Length", std::to_string(body.size())}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  ex.respond(status, "", headers, body);
}

void error_reply(Exchange& ex, int status, std::string_view code, std::string_view message,
                 const std::vector<Header>& extra) {
  reply(ex, status, _xml_error(code, message), "application/xml", extra);
}

void error_reply(Exchange& ex, const Refusal& refusal) {
  error_reply(ex, refusal.status, refusal.code, refusal.message);
}

void denied(Exchange& ex, std::string_view reason) { error_reply(ex, 403, "AccessDenied", reason); }

namespace {

// GetObject and HeadObject of an object of `total` bytes, whose bytes
// [off, off + n) `send` writes with the answer's head.
using SendSpan = std::function<void(int status, const std::vector<Header>& headers, uint64_t off, uint64_t n)>;
// For example, with a total of 1000 and a satisfiable span of 100 bytes from 200, it sends status
// 206, Content-Length 100, and calls `send` with off 200 and n 100. The 400 and 416 cases return
// early, so neither `served` nor `send` runs and the object's own `headers` are left out.
void reply_span(Exchange& ex, const HeaderMap& hdrs, uint64_t total, std::string_view ctype,
                std::vector<Header> headers, const std::function<void(uint64_t)>& served, const SendSpan& send) {
  auto range = hdrs.find("range");
  const kz9_http::RangeAnswer a = kz9_http::answer_range(
      range == hdrs.end() ? std::nullopt : std::optional<std::string_view>(range->second), total);
  uint64_t off = 0, n = total;
  int status = 200;
  switch (a.status) {
    case 400:
      return error_reply(ex, 400, "InvalidRange", "malformed Range");
    case 416:
      return error_reply(ex, 416, "InvalidRange", "unsatisfiable", {{"Content-Range", a.content_range}});
    case 206:
      status = 206;
      off = a.span.first;
      n = a.span.size();
      headers.push_back({"Content-Range", a.content_range});
      break;
    default:
      break;
  }
  // Called before anything is written, so an exception from it can still become a 500 answer.
  served(n);
  std::vector<Header> all = {{"Content-Type", std::string(ctype)}, {"Content-Length", std::to_string(n)}};
  all.insert(all.end(), headers.begin(), headers.end());
  send(status, all, off, n);
}

}  // namespace

void reply_object(Exchange& ex, const HeaderMap& hdrs, base::BytesView bytes, std::string_view ctype,
                  std::vector<Header> headers, const std::function<void(uint64_t)>& served) {
  // The lambda captures by reference, which holds because reply_span calls it before returning and
  // does not store it.
  reply_span(ex, hdrs, bytes.size(), ctype, std::move(headers), served,
             [&](int status, const std::vector<Header>& all, uint64_t off, uint64_t n) {
               ex.respond(status, "", all, bytes.substr(off, n));
             });
}

void reply_object(Exchange& ex, const HeaderMap& hdrs, const base::CachedFile& file, std::string_view ctype,
                  std::vector<Header> headers, const std::function<void(uint64_t)>& served) {
  reply_span(ex, hdrs, file.size(), ctype, std::move(headers), served,
             [&](int status, const std::vector<Header>& all, uint64_t off, uint64_t n) {
               // The head goes first and promises n bytes. If the file write then fails, it is too
               // late for an error answer, so answer_failures passes the exception on.
               ex.send_head(status, "", all);
               ex.write_file(file.fd(), off, n);
             });
}

// Both sides are reduced to the bare tag before comparing: the list W/"a", "b" matches the tag "a"
// because its first item also becomes a.
bool etag_listed(std::string_view header, std::string_view etag) {
  auto bare = [](std::string_view t) {
    t = std::string_view(base::trim(t));
    // The weak mark stands outside the quotes, so it has to go first. The size test keeps a lone
    // quote mark from counting as both the opening and the closing one.
    if (t.starts_with("W/")) t.remove_prefix(2);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return t;
  };
  const std::string_view want = bare(etag);
  size_t at = 0;
  while (at <= header.size()) {
    size_t comma = header.find(',', at);
    // With no comma left, the item runs to the end, and `at` then becomes size + 1, which ends the
    // loop.
    if (comma == std::string_view::npos) comma = header.size();
    const std::string_view item = header.substr(at, comma - at);
    if (base::trim(item) == "*" || bare(item) == want) return true;
    at = comma + 1;
  }
  return false;
}

bool answer_conditions(Exchange& ex, const HeaderMap& hdrs, const Version& version,
                       const std::vector<Header>& headers) {
  // Points into `hdrs`, with null for an absent header, so a header that is present but empty
  // still counts as present.
  auto header = [&](const char* name) -> const std::string* {
    auto it = hdrs.find(name);
    return it == hdrs.end() ? nullptr : &it->second;
  };
  auto date = [&](const char* name) -> std::optional<int64_t> {
    const std::string* v = header(name);
    return v ? base::parse_http_date(*v) : std::nullopt;
  };
  // The date is looked at only when the tag header is absent, even if the tag test passes. Equal
  // times count as unmodified: with both at 1000, If-Unmodified-Since holds here and
  // If-Modified-Since gives 304 below.
  bool failed = false;
  if (const std::string* m = header("if-match"))
    failed = !etag_listed(*m, version.etag);
  else if (std::optional<int64_t> since = date("if-unmodified-since"))
    failed = version.modified > *since;
  if (failed) {
    error_reply(ex, 412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold");
    return true;
  }
  bool unchanged = false;
  if (const std::string* none = header("if-none-match"))
    unchanged = etag_listed(*none, version.etag);
  else if (std::optional<int64_t> since = date("if-modified-since"))
    unchanged = version.modified <= *since;
  if (unchanged) {
    // Sent directly because reply would add a Content-Type and a Content-Length of 0, which do not
    // describe the object.
    ex.respond(304, "", headers, {});
    return true;
  }
  return false;
}

std::string error_line(const std::exception& e) {
  const auto* own = dynamic_cast<const base::Error*>(&e);
  std::string message = own ? own->display() : std::string(e.what());
  // Cutting at the first line break keeps a log entry on one line.
  if (size_t nl = message.find('\n'); nl != std::string::npos) message.resize(nl);
  return message;
}

void unreadable(Exchange& ex, std::string_view why) {
  error_reply(ex, 500, "InternalError",
              why.empty() ? std::string("the object cannot be read") : "the object cannot be read: " + std::string(why));
}

// The two HTTP exceptions are caught ahead of std::exception because the first matching handler
// wins; placed later, they could be answered as a 500 here.
void answer_failures(Exchange& ex, std::string_view service, const std::function<void()>& route) {
  try {
    route();
  } catch (const kz9_http::HttpError&) {
    throw;
  } catch (const kz9_http::ClientGone&) {
    throw;  // no one to answer: the facility's one line says so
  } catch (const std::exception& e) {
    // A second answer after the first has begun would corrupt what the client reads.
    if (ex.responded()) throw;
    // The detail goes to the log only, and the client gets a fixed text. The line is built as one
    // string and written in one piece, so parallel requests are less likely to mix their words.
    std::cerr << std::string(service) + ": " + ex.method() + " " + base::latin1_to_utf8(ex.target()) + ": " +
                     error_line(e) + "\n";
    error_reply(ex, 500, "InternalError", "internal error");
  }
}

}  // namespace kz9_s3
