/*
 * Sends HTTP requests through libcurl, either whole (http_request) or as a body that the caller
 * pulls (HttpBodyStream). Both fill an Exchange, hand it to libcurl's callbacks in prepare, run
 * the transfer and let finish copy the outcome into the HttpReply. Transfer failures are reported
 * in the reply; start-up failures and refused redirects are thrown. A redirect taken by
 * http_request is a new request for which the headers are chosen again, so credentials stay with
 * the first origin. A handle may serve several requests, so pointers given to libcurl must be
 * valid until finish, which takes the header list back.
 */
#include "core/http_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/content_coding.h"
#include "core/errors.h"
#include "core/text.h"

// Redirects that the library follows keep Authorization and Cookie headers
// to the first origin only from this version on.
static_assert(LIBCURL_VERSION_NUM >= 0x075300, "libcurl 7.83 or newer is required");

namespace base {
namespace {

using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// `url` parsed by the client library (any scheme); null when it fails.
UrlPtr parse(const std::string& url) {
  http_client_init();
  UrlPtr h(curl_url(), curl_url_cleanup);
  // Schemes that libcurl cannot fetch are let through, so that callers can tell such a URL from a
  // malformed one and refuse it themselves.
  if (h && curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) h.reset();
  return h;
}

// A part that the URL lacks and a failed lookup both give nullopt. h must not be null.
std::optional<std::string> part(const UrlPtr& h, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h.get(), which, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

void http_client_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<UrlOrigin> url_origin(const std::string& url) {
  UrlPtr h = parse(url);
  if (!h) return std::nullopt;
  // Scheme and host are lowered and the port is filled in from the scheme, so an http URL without
  // a port and one with port 80 have the same origin. Parts that are missing count as empty text.
  UrlOrigin o{base::ascii_lower(part(h, CURLUPART_SCHEME).value_or("")), base::ascii_lower(part(h, CURLUPART_HOST).value_or("")),
              part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
  return o;
}

bool is_http_url(const std::string& url) {
  auto o = url_origin(url);
  return o && (o->scheme == "http" || o->scheme == "https");
}

std::string redact_url(const std::string& url) {
  if (UrlPtr h = parse(url)) {
    for (CURLUPart p : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
      curl_url_set(h.get(), p, nullptr, 0);
    if (auto s = part(h, CURLUPART_URL)) return *s;
  }
  // Text that libcurl cannot parse is cut by hand. In u:p@h/x?k=1 the query goes first; with no
  // scheme start is 0, the first slash is at 5, the last @ up to there is at 3, and erasing
  // through it leaves h/x.
  std::string s = url.substr(0, url.find_first_of("?#"));
  size_t start = s.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t at = s.rfind('@', s.find('/', start));
  if (at != std::string::npos && at >= start) s.erase(start, at + 1 - start);
  return s;
}

HttpHandle::HttpHandle(const HttpClientOptions& options) : max_redirects_(options.max_redirects) {
  http_client_init();
  easy_ = curl_easy_init();
  if (!easy_) throw OSError("HTTP client could not start");
  CURL* c = easy_;
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Together with the limit of 1 byte per second this is a stall limit, not a total one: a slow
  // transfer goes on as long as bytes arrive.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.read_timeout);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl keeps this pointer, so errbuf_ must stay at its address as long as easy_ lives.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_);
}

HttpHandle::~HttpHandle() { curl_easy_cleanup(easy_); }

std::string HttpHandle::error_text(CURLcode rc) const {
  return errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
}

HttpHeaderList::~HttpHeaderList() { curl_slist_free_all(list_); }

void HttpHeaderList::add(const std::string& name, const std::string& value) {
  curl_slist* l = curl_slist_append(list_, (name + ": " + value).c_str());
  if (!l) throw OSError("HTTP client out of memory");
  list_ = l;
}

// Names are compared without regard to case. Once same_origin is false, Authorization and Cookie
// are dropped while the other headers still travel.
void HttpHeaderList::add_all(const HttpHeaders& headers, bool same_origin, const std::vector<std::string>& skip) {
  for (const auto& [name, value] : headers) {
    // A plain reference: clang 14 (the fuzz build) cannot capture a structured binding.
    const std::string& header = name;
    if (std::any_of(skip.begin(), skip.end(), [&](const std::string& s) { return base::iequals(s, header); })) continue;
    if (!same_origin && (base::iequals(name, "Authorization") || base::iequals(name, "Cookie"))) continue;
    add(name, value);
  }
}

namespace {

std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: 12x stops early, a sign does not start an unsigned number, and
  // 2^64 is out of range; each gives nullopt.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Both ends are inclusive: bytes 0-99/200 gives 0, 99 and the total 200, and a star for the total
// leaves it absent. A total must exceed the last position, so 0-99/99 is refused and 0-99/100
// accepted.
std::optional<ContentRange> parse_content_range(std::string_view v) {
  if (v.substr(0, 6) != "bytes ") return std::nullopt;
  v.remove_prefix(6);
  size_t dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto a = parse_u64(v.substr(0, dash));
  auto b = parse_u64(v.substr(dash + 1, slash - dash - 1));
  if (!a || !b || *b < *a) return std::nullopt;
  ContentRange cr{*a, *b, std::nullopt};
  std::string_view t = v.substr(slash + 1);
  if (t != "*") {
    cr.total = parse_u64(t);
    if (!cr.total || *cr.total <= *b) return std::nullopt;
  }
  return cr;
}

std::optional<uint64_t> unsatisfied_range_total(std::string_view v) {
  if (v.substr(0, 8) != "bytes */") return std::nullopt;
  return parse_u64(v.substr(8));
}

bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

std::string redirect_target(const HttpHandle& handle, const std::string& first_url, const std::string& shown,
                            long hop, long max_redirects, bool& same_origin) {
  char* loc = nullptr;
  // libcurl gives the absolute URL that it would have gone to had it followed the redirect itself.
  // The text belongs to the handle, so it is copied before the next transfer.
  curl_easy_getinfo(handle.get(), CURLINFO_REDIRECT_URL, &loc);
  if (!loc) throw OSError(shown + ": redirect without a location");
  // hop counts from 0, so with max_redirects 5 the hops 0 to 4 pass and hop 5 is refused; a
  // maximum of 0 refuses the first redirect.
  if (hop + 1 > max_redirects) throw OSError(shown + ": too many redirects");
  std::string next = loc;
  auto to = url_origin(next);
  if (!to || (to->scheme != "http" && to->scheme != "https"))
    throw OSError(shown + ": redirect to a URL that is not http or https refused");
  // Only ever cleared: a chain that leaves the first origin and comes back does not get its
  // credentials again.
  if (to != url_origin(first_url)) same_origin = false;
  return next;
}

// ---- one request -----------------------------------------------------------

namespace {

// The state the callbacks of one transfer share.
struct Exchange {
  const HttpRequest* request = nullptr;
  HttpReply* reply = nullptr;
  CURL* easy = nullptr;
  uint64_t sent = 0;  // request body bytes handed to the library
};

// Reads the final answer's status line and fields; each new status line
// (after 100 Continue or a redirect the library follows) starts over.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * n);
  HttpReply& reply = *ex->reply;
  if (line.substr(0, 5) == "HTTP/") {
    reply.headers.clear();
    // In HTTP/1.1 404 Not Found the spaces are at 8 and 12, which leaves Not Found; a status line
    // that ends after the code gives an empty reason.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    std::string_view reason = sp2 == std::string_view::npos ? std::string_view() : line.substr(sp2 + 1);
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
    reply.reason = std::string(reason);
    return line.size();
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  const std::string_view value = base::trim_end(base::trim_start(line.substr(colon + 1), " \t"), " \t\r\n");
  reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return line.size();
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  const HttpRequest& request = *ex->request;
  HttpReply& reply = *ex->reply;
  long status = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
  // The body of a redirect taken here is no part of the answer.
  if (request.follow_redirects && is_redirect_status(status)) return len;
  if (request.on_body) {
    switch (request.on_body(std::string_view(data, len), status)) {
      case HttpTake::kTaken:
        return len;
      case HttpTake::kPause:
        // libcurl keeps this chunk and delivers it again after the transfer is resumed, so a
        // callback that pauses must not have stored any of it.
        return CURL_WRITEFUNC_PAUSE;
      case HttpTake::kStop:
        break;
    }
    reply.body_cut = true;
    return 0;
  }
  // The min keeps the subtraction from wrapping. With max_body 10 and 8 bytes held, a chunk of 5
  // adds 2 and stops the transfer, while a body of exactly 10 is complete and not cut.
  const uint64_t room = request.max_body - std::min<uint64_t>(request.max_body, reply.body.size());
  if (len > room) {
    reply.body.append(data, static_cast<size_t>(room));
    reply.body_cut = true;
    return 0;  // stops the transfer
  }
  reply.body.append(data, len);
  return len;
}

size_t on_read(char* out, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const HttpRequest& request = *ex->request;
  const uint64_t length = request.read_body ? request.body_length : request.body.size();
  size_t want = static_cast<size_t>(std::min<uint64_t>(size * n, length - ex->sent));
  if (want == 0) return 0;
  if (request.read_body) {
    want = request.read_body(out, want, ex->sent);
    // The announced length has not been reached, so an early end must fail the transfer and not
    // pass as a short body.
    if (want == 0) return CURL_READFUNC_ABORT;
  } else {
    std::memcpy(out, request.body.data() + ex->sent, want);
  }
  ex->sent += want;
  return want;
}

// Sets `c` up for `request` sent to `url` with the header list `headers`.
// Every per-request option is set, so a reused handle keeps nothing of an
// earlier request.
void prepare(CURL* c, const HttpRequest& request, const std::string& url, const HttpHeaderList& headers, Exchange& ex) {
  // These resets must come before the choice of method: clearing the upload flag later would turn
  // a chosen POST back into a GET.
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  // Content codings are undone here (HttpBodyStream), never by the
  // library, which does not see where a coded body ends.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  const auto length = static_cast<curl_off_t>(request.read_body ? request.body_length : request.body.size());
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, length);
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, length);
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(c, CURLOPT_READDATA, &ex);
}

// The outcome of a finished transfer.
void finish(const HttpHandle& handle, CURLcode rc, HttpReply& reply) {
  // libcurl does not copy the header list. Its owner frees it after the transfer, while the handle
  // can live on and would keep a dangling pointer.
  curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, nullptr);
  curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  reply.result = rc;
  if (rc != CURLE_OK) reply.error = handle.error_text(rc);
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  // Searched from the back, so the last of several fields with the same name wins.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (iequals(it->first, name)) return it->second;
  return std::nullopt;
}

HttpReply http_request(HttpHandle& handle, const HttpRequest& request) {
  if (request.decode_content) throw ValueError("a coded body is read through HttpBodyStream");
  std::string current = request.url;
  bool same_origin = true;
  for (long hop = 0;; ++hop) {
    HttpReply reply;
    HttpHeaderList headers;
    headers.add_all(request.headers, same_origin);
    Exchange ex{&request, &reply, handle.get()};
    prepare(handle.get(), request, current, headers, ex);
    finish(handle, curl_easy_perform(handle.get()), reply);
    if (!request.follow_redirects || !reply.ok() || !is_redirect_status(reply.status)) return reply;
    current = redirect_target(handle, request.url, redact_url(request.url), hop, handle.max_redirects(), same_origin);
  }
}

HttpReply http_request(const HttpRequest& request, const HttpClientOptions& options) {
  HttpHandle handle(options);
  return http_request(handle, request);
}

// ---- a body pulled as it arrives ----------------------------------------------

struct HttpBodyStream::Impl {
  HttpRequest request;
  HttpHandle handle;
  HttpHeaderList headers;
  HttpReply reply;
  // Points at request, reply and handle of this same object, so an Impl must not be moved or
  // copied; unique_ptr keeps its address fixed.
  Exchange ex;
  CURLM* multi = nullptr;
  // A threshold, not a hard cap: the check comes before the append, so the buffer can pass it by
  // up to one chunk.
  size_t max_buffered;
  std::string buf;     // body bytes received and not yet read
  size_t buf_pos = 0;  // first unread byte of buf
  bool paused = false;
  bool done = false;
  // With request.decode_content: the answer's codings, undone as the
  // body is read; made at the first read, once the head is known.
  std::unique_ptr<ContentDecoder> decoder;

  Impl(const HttpRequest& r, const HttpClientOptions& options, size_t max)
      : request(r), handle(options), max_buffered(max) {}
  ~Impl() {
    if (multi) {
      curl_multi_remove_handle(multi, handle.get());
      curl_multi_cleanup(multi);
    }
  }

  // Runs the transfer a little; false once it has finished.
  bool pump() {
    if (done) return false;
    if (paused && buf.size() - buf_pos < max_buffered) {
      // Cleared before the call, because libcurl may deliver the held chunk inside curl_easy_pause
      // and the callback may pause again. Clearing it afterwards would lose that pause, and the
      // transfer would never resume.
      paused = false;
      curl_easy_pause(handle.get(), CURLPAUSE_CONT);
    }
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) throw OSError(std::string("HTTP client failure: ") + curl_multi_strerror(mc));
    if (!running) {
      CURLcode rc = CURLE_OK;
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left))
        if (m->msg == CURLMSG_DONE) rc = m->data.result;
      finish(handle, rc, reply);
      done = true;
      return false;
    }
    // Waits for the network only while nothing waits to be read: a paused
    // transfer has filled the buffer, and the reader empties it first.
    if (buf.size() == buf_pos) curl_multi_poll(multi, nullptr, 0, 200, nullptr);
    return true;
  }
};

HttpBodyStream::HttpBodyStream(const HttpRequest& request, const HttpClientOptions& options, size_t max_buffered)
    : impl_(std::make_unique<Impl>(request, options, max_buffered)) {
  Impl& im = *impl_;
  im.request.follow_redirects = false;  // only the library follows here
  im.request.on_body = [&im](std::string_view chunk, long) {
    if (im.buf.size() - im.buf_pos >= im.max_buffered) {
      im.paused = true;
      return HttpTake::kPause;
    }
    im.buf.append(chunk);
    return HttpTake::kTaken;
  };
  im.headers.add_all(im.request.headers, true);
  im.ex = Exchange{&im.request, &im.reply, im.handle.get()};
  prepare(im.handle.get(), im.request, im.request.url, im.headers, im.ex);
  im.multi = curl_multi_init();
  if (!im.multi) throw OSError("HTTP client could not start");
  curl_multi_add_handle(im.multi, im.handle.get());
}

HttpBodyStream::~HttpBodyStream() = default;

void HttpBodyStream::wait_for_head() {
  Impl& im = *impl_;
  // Stops at the first body bytes or at the end of the transfer; an answer without a body is
  // therefore known only when it has finished.
  while (im.buf_pos == im.buf.size() && im.pump()) {
  }
  curl_easy_getinfo(im.handle.get(), CURLINFO_RESPONSE_CODE, &im.reply.status);
}

size_t HttpBodyStream::read(char* out, size_t n) {
  Impl& im = *impl_;
  if (im.request.decode_content) return read_decoded(out, n);
  while (im.buf_pos == im.buf.size()) {
    im.buf.clear();
    im.buf_pos = 0;
    // The last pump returns false yet may have delivered bytes, so 0 is returned only if the
    // buffer is empty too. 0 means the end or a failure, which reply() tells apart.
    if (!im.pump() && im.buf.empty()) return 0;
  }
  const size_t k = std::min(n, im.buf.size() - im.buf_pos);
  std::memcpy(out, im.buf.data() + im.buf_pos, k);
  im.buf_pos += k;
  return k;
}

size_t HttpBodyStream::read_decoded(char* out, size_t n) {
  Impl& im = *impl_;
  if (im.done && !im.reply.ok()) return 0;
  try {
    // No pump runs in this method before the header is looked up, so wait_for_head must have been
    // called first; otherwise an empty coding is taken.
    if (!im.decoder) im.decoder = std::make_unique<ContentDecoder>(im.reply.header("Content-Encoding").value_or(""));
    for (;;) {
      BytesView held = BytesView(im.buf).substr(im.buf_pos);
      const size_t before = held.size();
      const size_t k = im.decoder->decode(held, out, n);
      im.buf_pos += before - held.size();
      if (k > 0 || n == 0) return k;
      im.buf.erase(0, im.buf_pos);
      im.buf_pos = 0;
      if (im.done) {
        // The body has ended: the coded body must end with it. A transfer
        // that failed has its own words.
        if (im.reply.ok()) im.decoder->finish();
        return 0;
      }
      // The result can be ignored: a last chunk must still be decoded, and done is looked at after
      // that in the next round.
      im.pump();
    }
  } catch (const ValueError& e) {
    // The transfer ends here, with the decoder's words.
    im.done = true;
    // A result other than CURLE_OK makes ok() false, so with done set later reads return 0 at
    // once.
    im.reply.result = CURLE_BAD_CONTENT_ENCODING;
    im.reply.error = e.what();
    return 0;
  }
}

const HttpReply& HttpBodyStream::reply() const { return impl_->reply; }

}  // namespace base
