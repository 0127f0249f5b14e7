#include "readers/http_range.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>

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

// Why `url` is not fetched, in words; none for an http or https URL.
std::optional<std::string> url_refusal(const std::string& url) {
  if (base::is_http_url(url)) return std::nullopt;
  for (const char c : url) {
    if (c == ' ') return "a URL cannot hold a space; write it as %20";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "a URL cannot hold a control character";
  }
  if (base::url_origin(url)) return "only http and https URLs are fetched";
  return "not a URL (http://host/path or https://host/path)";
}

// One GET with a Range field, its answer read: a 206's body (or any but a
// 200's) up to `cap` bytes, a 200's whole into a WholeObject.
struct Answer {
  base::HttpReply reply;                // status, fields, outcome (its body unused)
  base::Bytes body;                     // the body of any answer but a 200
  bool cut = false;                     // that body went past `cap`
  uint64_t received = 0;                // body bytes that came over the wire
  std::shared_ptr<WholeObject> whole;   // a 200's body
};

Answer ranged_get(const std::string& url, const std::string& shown, const HttpHeaders& headers,
                  const std::string& range, uint64_t cap, const HttpOptions& options, const ObjectVersion* expected) {
  if (std::optional<std::string> why = url_refusal(url)) throw base::OSError(shown + ": " + *why);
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
  request.headers.emplace_back("Range", range);
  if (if_match) request.headers.emplace_back("If-Match", *expected->etag);
  request.headers.emplace_back("Accept-Encoding", "identity");
  request.follow_redirects = true;
  Answer a;
  std::exception_ptr failed;  // a write of the whole object that failed
  // A 200 is the whole object, however long: it is read to its end (the
  // object is that body). Any other body is kept up to `cap`, room for the
  // span and one byte more, so an oversized one is seen.
  request.on_body = [&](std::string_view chunk, long status) {
    if (status == 200) {
      try {
        if (!a.whole) a.whole = std::make_shared<WholeObject>();
        a.whole->append(chunk);
      } catch (...) {
        failed = std::current_exception();
        return base::HttpTake::kStop;
      }
      a.received += chunk.size();
      return base::HttpTake::kTaken;
    }
    const uint64_t room = cap - std::min<uint64_t>(cap, a.body.size());
    const size_t take = static_cast<size_t>(std::min<uint64_t>(room, chunk.size()));
    a.body.append(chunk.substr(0, take));
    a.received += take;
    if (take == chunk.size()) return base::HttpTake::kTaken;
    a.cut = true;
    return base::HttpTake::kStop;
  };
  a.reply = base::http_request(request, client);
  if (failed) std::rethrow_exception(failed);
  if (!a.reply.ok() && !(a.reply.result == CURLE_WRITE_ERROR && a.cut)) {
    if (a.reply.result == CURLE_OPERATION_TIMEDOUT)
      throw base::TimeoutError(shown + ": timed out (" + a.reply.error + ")");
    throw base::OSError(shown + ": " + a.reply.error);
  }
  if (a.reply.status == 412) changed(shown, "status 412 to If-Match");
  // Identity was asked for: a coded body holds other bytes than the
  // object's, whatever its length.
  if (a.reply.status == 200 || a.reply.status == 206) {
    const std::string coding = std::string(base::trim(a.reply.header("Content-Encoding").value_or(""), " \t"));
    if (!coding.empty() && !base::iequals(coding, "identity"))
      throw base::KZ9Error(shown + ": the server sent its answer in the " + coding +
                           " coding (Content-Encoding: " + coding + "), not the object's bytes as asked");
  }
  if (a.reply.status == 200 && !a.whole) a.whole = std::make_shared<WholeObject>();  // an empty body
  return a;
}

// The answer's validators, compared with `expected` once its total is
// known.
void take_version(RangeBody& out, const Answer& a, const std::string& shown, const ObjectVersion* expected) {
  out.version.etag = a.reply.header("ETag");
  out.version.last_modified = a.reply.header("Last-Modified");
  out.version.size = out.total;
  if (expected) check_version(shown, *expected, out.version);
}

// A 200: the whole object, of which the caller wants bytes [start, start + length).
void take_whole(RangeBody& out, Answer& a, uint64_t start, uint64_t length, const std::string& shown,
                const ObjectVersion* expected) {
  out.total = a.whole->size();
  take_version(out, a, shown, expected);
  out.start = start;
  base::Bytes scratch;
  out.body = base::Bytes(a.whole->read(start, length, scratch));
  out.whole = std::move(a.whole);
}

// A server that states the object's size in no answer, and did not tell
// it for the object's last bytes either.
[[noreturn]] void size_unknown(const std::string& shown, long status) {
  throw base::KZ9Error(shown + ": the object's size is unknown: no answer states it, and the server answered a "
                               "request for its last bytes with status " + std::to_string(status));
}

std::string body_mismatch(const std::string& shown, const Answer& a, uint64_t span) {
  return shown + ": body of " + std::to_string(a.body.size()) + (a.cut ? "+" : "") + " bytes for a range of " +
         std::to_string(span);
}

}  // namespace

WholeObject::WholeObject() : file_(base::temp_dir(), ".whole") {}

void WholeObject::append(base::BytesView bytes) {
  file_.write(bytes);
  size_ += bytes.size();
}

base::BytesView WholeObject::read(uint64_t off, uint64_t n, base::Bytes& scratch) const {
  return base::FileSource(file_.fd(), size_).read(off, n, scratch);
}

std::string redact_url(const std::string& url) { return base::redact_url(url); }

RangeBody fetch_range(const std::string& url, const HttpHeaders& headers, uint64_t start, uint64_t length,
                      const HttpOptions& options, const ObjectVersion* expected) {
  if (length == 0) throw base::ValueError("empty range request");
  const uint64_t end = length - 1 > UINT64_MAX - start ? UINT64_MAX : start + length - 1;
  const std::string shown = redact_url(url);
  const std::string asked = "bytes=" + std::to_string(start) + "-" + std::to_string(end);
  Answer a = ranged_get(url, shown, headers, asked, length < UINT64_MAX ? length + 1 : length, options, expected);
  RangeBody out;
  out.start = start;
  out.received = a.received;
  if (a.reply.status == 416) {
    // Nothing at or past `start`: the object ends before it.
    out.total = base::unsatisfied_range_total(a.reply.header("Content-Range").value_or(""));
    return out;
  }
  if (a.reply.status == 206) {
    const std::string content_range = a.reply.header("Content-Range").value_or("");
    std::optional<base::ContentRange> cr = base::parse_content_range(content_range);
    if (!cr) throw base::KZ9Error(shown + ": partial response without a valid Content-Range");
    out.total = cr->total;
    take_version(out, a, shown, expected);
    // Without a size, a span that stops short of the end asked for may be
    // the object's end: the size the caller learns decides.
    const bool answers = cr->total ? cr->last == std::min(end, *cr->total - 1) : cr->last <= end;
    if (cr->first != start || !answers)
      throw base::KZ9Error(shown + ": Content-Range " + content_range + " does not answer " + asked);
    if (a.cut || a.body.size() != cr->last - cr->first + 1)
      throw base::KZ9Error(body_mismatch(shown, a, cr->last - cr->first + 1));
    out.body = std::move(a.body);
    return out;
  }
  if (a.reply.status == 200) {
    take_whole(out, a, start, length, shown, expected);
    return out;
  }
  throw base::OSError(shown + ": HTTP status " + std::to_string(a.reply.status));
}

RangeBody fetch_tail(const std::string& url, const HttpHeaders& headers, uint64_t length, const HttpOptions& options,
                     const ObjectVersion* expected) {
  if (length == 0) throw base::ValueError("empty range request");
  const std::string shown = redact_url(url);
  const std::string asked = "bytes=-" + std::to_string(length);
  Answer a = ranged_get(url, shown, headers, asked, length < UINT64_MAX ? length + 1 : length, options, expected);
  RangeBody out;
  out.received = a.received;
  const std::string content_range = a.reply.header("Content-Range").value_or("");
  if (a.reply.status == 416) {
    // Only an empty object has no last bytes.
    out.total = base::unsatisfied_range_total(content_range);
    if (out.total != 0u) size_unknown(shown, a.reply.status);
    take_version(out, a, shown, expected);
    return out;
  }
  if (a.reply.status == 206) {
    std::optional<base::ContentRange> cr = base::parse_content_range(content_range);
    if (!cr) throw base::KZ9Error(shown + ": partial response without a valid Content-Range");
    // The last bytes end the object: their last byte tells its size where
    // the answer states none.
    out.total = cr->total ? *cr->total : cr->last + 1;
    take_version(out, a, shown, expected);
    const uint64_t span = cr->last - cr->first + 1;
    if (cr->last + 1 != *out.total || span != std::min(length, *out.total))
      throw base::KZ9Error(shown + ": Content-Range " + content_range + " does not answer " + asked);
    if (a.cut || a.body.size() != span) throw base::KZ9Error(body_mismatch(shown, a, span));
    out.start = cr->first;
    out.body = std::move(a.body);
    return out;
  }
  if (a.reply.status == 200) {
    const uint64_t size = *a.whole->size();
    take_whole(out, a, size - std::min(length, size), length, shown, expected);
    return out;
  }
  size_unknown(shown, a.reply.status);
}

}  // namespace kz9_readers
