// Ranged HTTP(S) GETs for the remote reader, checked so that a body is
// never taken for bytes it does not hold:
//   - 206: Content-Range must start at the requested start and end at the
//     smaller of the requested end and the object's last byte, and the
//     body must be exactly that span. Where it states no size ("bytes
//     A-B/*"), a span that ends before the requested end is the object's
//     end only if the size the caller learns (fetch_tail) says so;
//   - 200: the server ignored Range and sent the whole object: it is read
//     whole, into a temporary file (WholeObject; an object may be larger
//     than memory), and the requested span is cut from it;
//   - 416: the object ends before the requested start; taken as an empty
//     body (the object was cut short);
//   - a body in a content coding (Content-Encoding other than identity,
//     though identity is asked for) is no span of the object's bytes:
//     refused naming the coding;
//   - any other status is an error.
// A read that must see the version of the object an earlier answer showed
// passes that answer's validators (ObjectVersion): a strong ETag goes out
// as If-Match, and an answer whose ETag, Last-Modified or total size
// differs, that lacks an ETag or Last-Modified the earlier answer had, or
// a 412, is refused as "the object changed during the read".
// The client set-up is the shared one (core/http_client.h): only http and
// https, also on redirects (followed here hop by hop, at most
// max_redirects); an Authorization or Cookie header is dropped once a
// redirect leaves the origin (scheme, host, port); TLS peers and host names
// are verified; connecting and every stall in a transfer are bounded.
// Messages show URLs without user name, password, query or fragment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/byte_source.h"
#include "core/bytes.h"
#include "core/files.h"
#include "core/http_client.h"

namespace kz9_readers {

// Extra request headers (name, value), sent with every request.
using HttpHeaders = base::HttpHeaders;

struct HttpOptions {
  long connect_timeout = 30;  // seconds to establish a connection
  long read_timeout = 60;     // seconds a transfer may stall without a byte
  long max_redirects = 10;    // redirects followed per request
};

// What names one version of the object, as an answer showed it; each part
// is absent when the answer did not tell it.
struct ObjectVersion {
  std::optional<std::string> etag;           // the ETag field, as sent
  std::optional<std::string> last_modified;  // the Last-Modified field, as sent
  std::optional<uint64_t> size;              // the object's total size
};

// The whole object as an answer that ignored Range sent it, held in a
// temporary file that goes with the last holder; read by positioned reads,
// so several threads may read it at once.
class WholeObject final : public base::ByteSource {
 public:
  WholeObject();
  // Appends the next bytes of the body (before the object is shared).
  void append(base::BytesView bytes);
  base::BytesView read(uint64_t off, uint64_t n, base::Bytes& scratch) const override;
  std::optional<uint64_t> size() const override { return size_; }

 private:
  base::TempFile file_;  // the body, removed with the object
  uint64_t size_ = 0;    // bytes appended
};

struct RangeBody {
  base::Bytes body;               // exactly the requested bytes that exist
  uint64_t start = 0;             // where `body` begins in the object
  uint64_t received = 0;          // body bytes that came over the wire (all of a whole object)
  std::optional<uint64_t> total;  // object size, when the response told it
  ObjectVersion version;          // the answer's validators (size: `total`)
  // The whole object, when the server sent it in place of the range.
  std::shared_ptr<const WholeObject> whole;
};

// GET of bytes [start, start + length) of `url`; `length` >= 1. The caller's
// Range header, if any, is replaced (and its If-Match, when `expected` has
// a strong ETag). Raises OSError (TimeoutError for a stall) for transport
// failures, error statuses and a URL that is not fetched ("<url>: only http
// and https URLs are fetched", "<url>: a URL cannot hold a space; write it
// as %20", ...), KZ9Error for a response that does not hold the requested
// bytes and, with `expected`, KZ9Error "<url>: the object changed during
// the read (...)" for an answer of another version.
RangeBody fetch_range(const std::string& url, const HttpHeaders& headers, uint64_t start, uint64_t length,
                      const HttpOptions& options = {}, const ObjectVersion* expected = nullptr);

// GET of the last `length` bytes of `url` ("Range: bytes=-<length>"; the
// whole object when it is shorter), for a server that states no size in
// its other answers: `total` is the size its answer gives, which a span
// "bytes A-B/*" of the object's end tells too (B + 1). `start` is where
// the body begins. Errors as fetch_range, and KZ9Error "<url>: the
// object's size is unknown: ..." for an answer that tells no size.
RangeBody fetch_tail(const std::string& url, const HttpHeaders& headers, uint64_t length,
                     const HttpOptions& options = {}, const ObjectVersion* expected = nullptr);

// The URL without user name, password, query and fragment (base::redact_url).
std::string redact_url(const std::string& url);

}  // namespace kz9_readers
