// AWS Signature Version 4 for both ends of a request: the signing
// primitives (one HMAC-SHA256 step, the signature of a string to sign
// under the derived signing key, the canonical query rebuilt from the
// query exactly as sent, the canonical request and the string to sign),
// SigV4Verifier, which decides whether a request carries a valid
// header-form signature made with the one configured key pair, and
// sign_request, the headers a client adds to a request it signs.
//
// Request texts (method, raw path, raw query, header names and values) are
// the bytes as received, each byte one latin-1 character; wherever they
// are hashed or compared they are taken as that text encoded as UTF-8, so
// a header byte above 0x7F enters the canonical request as the two-byte
// UTF-8 form of its character. Configured keys and the other arguments of
// the primitives are UTF-8 text.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace kz9_s3 {

// Largest accepted distance, in seconds, between the server clock and the
// request time ("x-amz-date").
inline constexpr double CLOCK_SKEW = 900;

// HMAC-SHA256 of the bytes of `msg` under `key`: the raw 32-byte digest.
base::Bytes _hmac(base::BytesView key, std::string_view msg);

// The signature of `string_to_sign` under the signing key derived from
// `secret` and the scope (date, region, service, "aws4_request"): 64
// lower-case hex digits. Arguments are used unchanged.
std::string _sigv4_signature(std::string_view secret, std::string_view scope_date, std::string_view region,
                             std::string_view service, std::string_view string_to_sign);

// The canonical query line of a raw query (without the "?"): pieces split
// at "&", empty ones dropped, each split at its first "=", sorted by key
// then value bytewise, written "k=v" and joined by "&". Percent-encoding,
// hex-digit case and "+" stay as sent.
std::string _canonical_query(std::string_view raw_query);

// A signed header as it enters the canonical request: lower-case name, value.
using HeaderLine = std::pair<std::string, std::string>;

// The canonical request: method, path and canonical query as given, one
// "name:value" line per signed header in the given order, an empty line,
// `signed_names` (the names joined by ";") and the payload hash, joined by
// line feeds. Values are used as given (callers trim and collapse them).
std::string canonical_request(std::string_view method, std::string_view path, std::string_view canonical_query,
                              const std::vector<HeaderLine>& headers, std::string_view signed_names,
                              std::string_view payload_hash);

// The string to sign: "AWS4-HMAC-SHA256", the request time (x-amz-date),
// the scope and the lower-case hex SHA-256 of the canonical request, one
// per line.
std::string string_to_sign(std::string_view amz_date, std::string_view scope, std::string_view canonical);

// The "%Y%m%dT%H%M%SZ" form of a time (UTC), as x-amz-date carries it.
std::string amz_date_of(std::time_t t);

// A client's key pair, with a session token when it has one.
struct ClientKey {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // "" when none
};

// What a client adds to a request it signs in the header form.
struct ClientSignature {
  // host, x-amz-content-sha256, x-amz-date, the extra headers and, with a
  // session token, x-amz-security-token: the signed headers, sorted by
  // name.
  std::vector<HeaderLine> headers;
  std::string authorization;  // the Authorization value
};

// Signs a request at time `now` for `region` and `service`. `path` is the
// request path as sent (already encoded), `canonical_query` the query as
// sent (its pairs encoded and sorted, see _canonical_query), `host` the
// Host value, `payload_hash` the hex SHA-256 of the body (or
// "UNSIGNED-PAYLOAD"). `extra` are further headers the request carries
// (lower-case names, values as sent, such as x-amz-meta-*): they are signed
// too and come back among the signed headers, all sorted by name.
ClientSignature sign_request(const ClientKey& key, std::string_view region, std::string_view service,
                             std::string_view method, std::string_view path, std::string_view canonical_query,
                             std::string_view host, std::string_view payload_hash, std::time_t now,
                             const std::vector<HeaderLine>& extra = {});

// Header name (lower case) to value, one value per name.
using HeaderMap = std::map<std::string, std::string, std::less<>>;

// The header map the S3 services verify and route with: names lower-cased,
// a repeated header as its values joined by "," in arrival order, each
// value trimmed of blanks and tabs. `lines` is any sequence of items with
// `name` and `value` members (the HTTP server's header lines), so this
// header needs nothing of the server.
std::string _trim_ows(std::string_view s);
std::string _lower_ascii(std::string_view s);
template <class Lines>
HeaderMap s3_header_map(const Lines& lines) {
  HeaderMap map;
  for (const auto& line : lines) {
    std::string name = _lower_ascii(line.name);
    std::string value = _trim_ows(line.value);
    auto [it, fresh] = map.try_emplace(std::move(name), value);
    if (!fresh) {
      it->second += ',';
      it->second += value;
    }
  }
  return map;
}

// The outcome of verify: (true, "ok") or (false, the refusal reason).
struct Verdict {
  bool ok = false;
  std::string reason;
};

// What a verifier asks of a request beyond a signature made with its key
// pair. By default nothing: any region and service in the credential
// scope, any set of signed headers.
struct SigV4Requirements {
  std::string region;        // "" : any; else the scope's region must be this one
  std::string service;       // "" : any; else the scope's service must be this one
  bool host_signed = false;  // Host must be among the signed headers
};

class SigV4Verifier {
 public:
  // Seconds since the epoch, with fractions.
  using Clock = std::function<double()>;
  // The wall clock.
  static double system_clock();

  // Keeps both keys unchanged; checks nothing. `clock` gives the server
  // time that request times are held against (tests inject one).
  SigV4Verifier(std::string access_key, std::string secret_key, Clock clock = system_clock,
                SigV4Requirements required = {});

  // Whether the request carries a valid signature of the configured pair.
  // `raw_path` is the request target before the "?", `raw_query` the text
  // after the first "?" (empty when none), both exactly as received;
  // `headers` is keyed by lower-case name. Refusals are results, in this
  // order: "missing SigV4 Authorization header", "malformed Authorization
  // header", "unknown access key", then what the requirements refuse
  // ("signed for region <quoted>; this endpoint's region is <quoted>",
  // "signed for service <quoted>; this endpoint is <quoted>", "the
  // signature does not cover the Host header"), "missing or malformed
  // x-amz-date", "credential scope date <quoted> is not the day of
  // x-amz-date <quoted>", "request time too far from server time", "signed header
  // <quoted name> absent from request", "signature mismatch". Keeps no
  // state; safe from any number of threads.
  Verdict verify(std::string_view method, std::string_view raw_path, std::string_view raw_query,
                 const HeaderMap& headers) const;

  const std::string& access_key() const { return access_key_; }

 private:
  std::string access_key_;  // the key id clients must present
  std::string secret_key_;  // never printed, logged or compared directly
  Clock clock_;
  SigV4Requirements required_;
};

// Constant-time equality of two byte strings (lengths may differ; only the
// length is then revealed).
bool constant_time_equal(base::BytesView a, base::BytesView b);

// The seconds since the epoch of an "x-amz-date" value in its 16-character
// form YYYYMMDDTHHMMSSZ (UTC), or nothing for any other text or an
// impossible date.
std::optional<int64_t> parse_amz_date(std::string_view text);

}  // namespace kz9_s3
