// How the S3 services answer on the shared HTTP server: their server's
// start, one complete answer, the S3 error answers, an object's bytes by
// its Range header, and the 500 answer of a request that failed inside,
// so that every request gets an HTTP answer.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/file_cache.h"
#include "services/http/request.h"
#include "services/http/server.h"
#include "services/s3/s3_wire.h"
#include "services/s3/sigv4.h"

namespace kz9_s3 {

// Connections an S3 service serves at once; more are answered 503 SlowDown.
inline constexpr size_t kS3MaxConnections = 512;

// The HTTP server's limits for an S3 service facing untrusted clients: a
// head of at most 16 KiB and 100 lines, complete within 10 s; a body that
// sends nothing for 30 s; a kept-alive connection idle for 60 s; no
// chunked bodies (411); an all-digit Content-Length too long for 64 bits
// is too large (413), not malformed.
kz9_http::Limits s3_limits();

// The S3 error body of a request the HTTP server refuses itself, from its
// status and reason text (never empty): a malformed Content-Length as
// InvalidArgument "content-length", 408 RequestTimeout, 411
// MissingContentLength, 413 EntityTooLarge with `too_large_message`, 431,
// 501 NotImplemented, 503 SlowDown, 505; anything else BadRequest with the
// reason. Returns the content type and the body.
std::pair<std::string, std::string> s3_refusal(int status, std::string_view reason,
                                               std::string_view too_large_message);

// Starts the server of an S3 service on host:port: GET, HEAD, POST, PUT
// and DELETE go to `handler`, the server's own refusals carry S3 error
// bodies (`too_large_message` for 413). Raises RuntimeError "refusing to
// bind non-loopback host without credentials" for a host other than
// "127.0.0.1", "localhost" and "::1" without keys (before anything is
// bound), and the system's error when the address cannot be bound.
std::unique_ptr<kz9_http::Server> start_server(const std::string& host, uint16_t port, const kz9_http::Limits& limits,
                                               size_t max_connections, bool has_keys,
                                               std::string_view too_large_message, kz9_http::Handler handler);

// One complete answer: Content-Type, Content-Length, then `extra`. The
// server drops the body of a HEAD answer and keeps its Content-Length.
void reply(kz9_http::Exchange& ex, int status, base::BytesView body, std::string_view ctype = "application/xml",
           const std::vector<kz9_http::Header>& extra = {});
// The S3 error answer: the status and the XML error body.
void error_reply(kz9_http::Exchange& ex, int status, std::string_view code, std::string_view message,
                 const std::vector<kz9_http::Header>& extra = {});
void error_reply(kz9_http::Exchange& ex, const Refusal& refusal);
// 403 AccessDenied with `reason`.
void denied(kz9_http::Exchange& ex, std::string_view reason);

// GetObject and HeadObject of `bytes` by the request's Range header: 200
// with every byte, 206 with one range and its Content-Range, 416
// InvalidRange "unsatisfiable" with "Content-Range: bytes */total", 400
// InvalidRange "malformed Range". `headers` follow Content-Type and
// Content-Length in the 200 and 206 answers. `served` is called with the
// length served before a 200 or 206 answer is written.
void reply_object(kz9_http::Exchange& ex, const HeaderMap& hdrs, base::BytesView bytes, std::string_view ctype,
                  std::vector<kz9_http::Header> headers, const std::function<void(uint64_t)>& served);
// The same for an object whose bytes are the file `file` (a cache entry):
// the body is sent from the file, never held in memory.
void reply_object(kz9_http::Exchange& ex, const HeaderMap& hdrs, const base::CachedFile& file, std::string_view ctype,
                  std::vector<kz9_http::Header> headers, const std::function<void(uint64_t)>& served);

// The version of an object a GET or HEAD reads: its entity tag (quoted)
// and its modification time in seconds since 1970.
struct Version {
  std::string etag;
  int64_t modified = 0;
};

// Whether an entity tag (as sent, quoted or not, weak or not) is one of
// the list `header` holds ("*" matches every tag).
bool etag_listed(std::string_view header, std::string_view etag);

// Answers the conditions of a GET or HEAD on `version`, as HTTP orders
// them: If-Match (else If-Unmodified-Since) that fails answers 412
// PreconditionFailed; then If-None-Match that matches (else
// If-Modified-Since that finds the object unchanged) answers 304 Not
// Modified with `headers` (the ETag and Last-Modified the 200 answer
// would carry) and no body. A date that cannot be read is no condition.
// True when it answered.
bool answer_conditions(kz9_http::Exchange& ex, const HeaderMap& hdrs, const Version& version,
                       const std::vector<kz9_http::Header>& headers);

// The first line of an error's words ("truncated varint", "cannot open
// '/srv/x.kz9': permission denied"): what a log line of a failed request
// shows.
std::string error_line(const std::exception& e);

// 500 InternalError for an object that exists but cannot be read; with
// `why`, the message says why ("the object cannot be read: <why>").
void unreadable(kz9_http::Exchange& ex, std::string_view why = {});

// Runs `route`. An error that leaves it unanswered (other than the
// server's own HttpError, which the server answers, and ClientGone) is
// answered 500 InternalError and reported in one line on standard error:
// `service`, the method and target, and error_line. An error after the
// answer began, or a client gone, passes to the server, which closes the
// connection.
void answer_failures(kz9_http::Exchange& ex, std::string_view service, const std::function<void()>& route);

}  // namespace kz9_s3
