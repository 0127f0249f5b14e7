#include "readers/http_range.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "core/errors.h"
#include "core/http_client.h"
#include "core/text.h"

namespace kz9_readers {
namespace {

bool is_strong_etag(const std::string& etag) { return !etag.empty() && etag[0] == '"'; }

[[noreturn]] void changed(const std::string& shown, const std::string& how) {
  throw base::KZ9Error(shown + ": the object changed during the read (" + how + ")");
}

// Refuses an answer of another version than `expected`. A validator that
// `expected` holds must come back unchanged: an answer without it may be
// of any version. One that only the later answer shows is not compared.
void check_version(const std::string& shown, const ObjectVersion& expected, const ObjectVersion& got) {
  if (expected.etag && !got.etag) changed(shown, "a later answer has no ETag");
  if (expected.etag && *expected.etag != *got.etag) changed(shown, "its ETag differs");
  if (expected.last_modified && !got.last_modified) changed(shown, "a later answer has no Last-Modified date");
  if (expected.last_modified && *expected.last_modified != *got.last_modified)
    changed(shown, "its Last-Modified date differs");
  if (expected.size && got.size && *expected.size != *got.size)
    changed(shown, "it was " + std::to_string(*expected.size) + " bytes, now " + std::to_string(*got.size));
}

}  // namespace

std::string redact_url(const std::string& url) { return base::redact_url(url); }

RangeBody fetch_range(const std::string& url, const HttpHeaders& headers, uint64_t start, uint64_t length,
                      const HttpOptions& options, const ObjectVersion* expected) {
  if (length == 0) throw base::ValueError("empty range request");
  const uint64_t end = length - 1 > UINT64_MAX - start ? UINT64_MAX : start + length - 1;
  const std::string shown = redact_url(url);
  if (!base::is_http_url(url)) throw base::OSError(shown + ": only http and https URLs are fetched");
  base::HttpClientOptions client;
  client.connect_timeout = options.connect_timeout;
  client.read_timeout = options.read_timeout;
  client.max_redirects = options.max_redirects;

  // A strong ETag asks the server itself to answer only from that version.
  const bool if_match = expected && expected->etag && is_strong_etag(*expected->etag);
  base::HttpRequest request;
  request.url = url;
  for (const auto& [name, value] : headers)
    if (!base::iequals(name, "Range") && !(if_match && base::iequals(name, "If-Match")))
      request.headers.emplace_back(name, value);
  request.headers.emplace_back("Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end));
  if (if_match) request.headers.emplace_back("If-Match", *expected->etag);
  request.headers.emplace_back("Accept-Encoding", "identity");
  // Room for the span and one byte more, so an oversized body is seen; a
  // whole object (200) is cut at the span anyway.
  request.max_body = length < UINT64_MAX ? length + 1 : length;
  request.follow_redirects = true;
  base::HttpReply reply = base::http_request(request, client);
  if (!reply.ok() && !(reply.result == CURLE_WRITE_ERROR && reply.body_cut)) {
    if (reply.result == CURLE_OPERATION_TIMEDOUT) throw base::TimeoutError(shown + ": timed out (" + reply.error + ")");
    throw base::OSError(shown + ": " + reply.error);
  }
  const std::string content_range = reply.header("Content-Range").value_or("");
  RangeBody out;
  out.received = reply.body.size();
  out.version.etag = reply.header("ETag");
  out.version.last_modified = reply.header("Last-Modified");
  if (reply.status == 412) changed(shown, "status 412 to If-Match");
  if (reply.status == 416) {
    // Nothing at or past `start`: the object ends before it.
    out.total = base::unsatisfied_range_total(content_range);
    return out;
  }
  // The version this answer shows, compared once its total is known.
  auto check = [&] {
    out.version.size = out.total;
    if (expected) check_version(shown, *expected, out.version);
  };
  if (reply.status == 206) {
    std::optional<base::ContentRange> cr = base::parse_content_range(content_range);
    if (!cr) throw base::KZ9Error(shown + ": partial response without a valid Content-Range");
    out.total = cr->total;
    check();
    uint64_t want_last = cr->total ? std::min(end, *cr->total - 1) : end;
    if (cr->first != start || cr->last != want_last || (!cr->total && cr->last > end))
      throw base::KZ9Error(shown + ": Content-Range " + content_range + " does not answer bytes=" +
                           std::to_string(start) + "-" + std::to_string(end));
    if (reply.body_cut || reply.body.size() != cr->last - cr->first + 1)
      throw base::KZ9Error(shown + ": body of " + std::to_string(reply.body.size()) + (reply.body_cut ? "+" : "") +
                           " bytes for a range of " + std::to_string(cr->last - cr->first + 1));
    out.body = std::move(reply.body);
    return out;
  }
  if (reply.status == 200) {
    if (start != 0)
      throw base::KZ9Error(shown + ": server ignored the Range request (status 200 for bytes=" +
                           std::to_string(start) + "-" + std::to_string(end) + ")");
    // The whole object: complete unless cut at the span.
    if (!reply.body_cut) out.total = reply.body.size();
    if (reply.body.size() > length) reply.body.resize(length);
    out.body = std::move(reply.body);
    check();
    return out;
  }
  throw base::OSError(shown + ": HTTP status " + std::to_string(reply.status));
}

}  // namespace kz9_readers
