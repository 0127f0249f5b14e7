/*
 * Signs requests and verifies signatures with the same building blocks, so both ends hash the same
 * text. The path is canonical_request(), then string_to_sign(), then _sigv4_signature().
 * sign_request() runs it on a client's own values; SigV4Verifier::verify() rebuilds it from the
 * received bytes and compares the outcome. On the verifying side, texts stay raw latin-1 bytes
 * until as_text() encodes them for hashing or comparison, and that must happen exactly once.
 */
#include "services/s3/sigv4.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"

namespace kz9_s3 {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// White space as the verifier strips, splits and collapses it: one byte
// per character, the latin-1 characters of the Unicode white-space set.
bool is_space_byte(unsigned char c) {
  // Valid for raw latin-1 bytes only. In UTF-8, 0x85 and 0xA0 also occur as second bytes (the
  // letter U+00E0 is C3 A0), so stripping must come before as_text().
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
}

std::string_view strip_space(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space_byte(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space_byte(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Stripped at both ends, each inner run of white space one blank.
std::string collapse_space(std::string_view s) {
  s = strip_space(s);
  std::string out;
  out.reserve(s.size());
  // A run is only remembered here and written as one blank when the next other character arrives:
  // " a \t b " is stripped to "a \t b" and gives "a b".
  bool in_run = false;
  for (char c : s) {
    if (is_space_byte(static_cast<unsigned char>(c))) {
      in_run = true;
      continue;
    }
    if (in_run) out += ' ';
    in_run = false;
    out += c;
  }
  return out;
}

// Request bytes (latin-1 characters) as the UTF-8 text that is hashed.
std::string as_text(std::string_view received) { return base::latin1_to_utf8(received); }

// Returns at least one piece: an empty text gives one empty piece, and neighbouring separators
// give empty pieces between them. The pieces are views into `s`, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Days from 1970-01-01 to a Gregorian date, counted in 400-year eras of 146097 days. The caller
// must have checked month and day.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // The year is taken to start in March, which puts the leap day at its end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0. For 2024-03-01 this gives day 0 of the year, yoe 24 and doe 8766, so
  // the result is 5 * 146097 + 8766 - 719468 = 19783.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// Removes blanks and tabs only, a narrower set than strip_space(). The second loop stops at b, so
// an all-blank value becomes empty.
std::string _trim_ows(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// Works on A to Z alone, whatever the locale, so bytes above 0x7F in a header name stay as
// received.
std::string _lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

base::Bytes _hmac(base::BytesView key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
           msg.size(), out, &len) == nullptr)
    throw std::runtime_error("HMAC-SHA256 failed");
  // The digest is binary and may contain zero bytes, so it is copied by length and not as a C
  // string.
  return base::Bytes(reinterpret_cast<const char*>(out), len);
}

std::string _sigv4_signature(std::string_view secret, std::string_view scope_date, std::string_view region,
                             std::string_view service, std::string_view string_to_sign) {
  std::string first_key = "AWS4";
  first_key += secret;
  // Each raw digest is the key of the next step, in the fixed order date, region, service,
  // terminator. Using hex between steps or another order would yield a different signing key; only
  // the final digest becomes hex.
  base::Bytes k = _hmac(first_key, scope_date);
  k = _hmac(k, region);
  k = _hmac(k, service);
  k = _hmac(k, "aws4_request");
  return base::hex(_hmac(k, string_to_sign));
}

std::string _canonical_query(std::string_view raw_query) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  // For "a=1&&b&a=0" the empty piece is dropped, the pairs sort as (a,0), (a,1), (b,empty), and
  // the result is "a=0&a=1&b=".
  for (std::string_view piece : split(raw_query, '&')) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(piece, std::string_view{});
    else
      pairs.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
  }
  // string_view compares as unsigned bytes (char_traits<char>::compare is
  // memcmp-like), a prefix before its extensions.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Every pair writes at least "=", so a non-empty `out` reliably means that a pair came before,
    // even one with an empty key.
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string canonical_request(std::string_view method, std::string_view path, std::string_view canonical_query,
                              const std::vector<HeaderLine>& headers, std::string_view signed_names,
                              std::string_view payload_hash) {
  std::string out;
  out.reserve(512);
  out += method;
  out += '\n';
  out += path;
  out += '\n';
  out += canonical_query;
  out += '\n';
  for (const auto& [name, value] : headers) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
  }
  // Every header line already ends in a line feed, so this one makes the empty line that separates
  // the headers from the list of names.
  out += '\n';
  out += signed_names;
  out += '\n';
  out += payload_hash;
  return out;
}

std::string string_to_sign(std::string_view amz_date, std::string_view scope, std::string_view canonical) {
  std::string out(kAlgorithm);
  out += '\n';
  out += amz_date;
  out += '\n';
  out += scope;
  out += '\n';
  out += base::sha256_hex(canonical);
  return out;
}

// Uses gmtime_r() because the trailing Z promises UTC; local time would shift the signed moment.
// For example, 1709251262 gives "20240301T000102Z".
std::string amz_date_of(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  return stamp;
}

ClientSignature sign_request(const ClientKey& key, std::string_view region, std::string_view service,
                             std::string_view method, std::string_view path, std::string_view canonical_query,
                             std::string_view host, std::string_view payload_hash, std::time_t now,
                             const std::vector<HeaderLine>& extra) {
  const std::string amz_date = amz_date_of(now);
  // Cut from the same stamp, so the scope date cannot differ from the day of x-amz-date, which
  // verify() requires.
  const std::string scope_date = amz_date.substr(0, 8);
  const std::string scope = scope_date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  ClientSignature out;
  out.headers = {{"host", std::string(host)}, {"x-amz-content-sha256", std::string(payload_hash)},
                 {"x-amz-date", amz_date}};
  // The token joins the list before sorting and so is signed too.
  if (!key.session_token.empty()) out.headers.emplace_back("x-amz-security-token", key.session_token);
  out.headers.insert(out.headers.end(), extra.begin(), extra.end());
  // Header lines and SignedHeaders must follow one order. Sorting once and building both from
  // out.headers keeps them in step; the stable sort leaves equal names in the order they were
  // added.
  std::stable_sort(out.headers.begin(), out.headers.end(),
                   [](const HeaderLine& a, const HeaderLine& b) { return a.first < b.first; });
  std::string names;
  for (const auto& line : out.headers) names += (names.empty() ? "" : ";") + line.first;
  const std::string canonical = canonical_request(method, path, canonical_query, out.headers, names, payload_hash);
  const std::string sig =
      _sigv4_signature(key.secret_key, scope_date, region, service, string_to_sign(amz_date, scope, canonical));
  // The scope written here must be the very text hashed in string_to_sign(), since the verifier
  // rebuilds it from this value.
  out.authorization = std::string(kAlgorithm) + " Credential=" + key.access_key + "/" + scope +
                      ", SignedHeaders=" + names + ", Signature=" + sig;
  return out;
}

bool constant_time_equal(base::BytesView a, base::BytesView b) {
  if (a.size() != b.size()) return false;
  // Both are empty here. An empty view may hold a null pointer, so CRYPTO_memcmp() is not called
  // with it.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<int64_t> parse_amz_date(std::string_view t) {
  // The length test comes first and makes every index below valid.
  if (t.size() != 16 || t[8] != 'T' || t[15] != 'Z') return std::nullopt;
  auto digits = [&](size_t at, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(4, 2), day = digits(6, 2);
  auto hour = digits(9, 2), minute = digits(11, 2), second = digits(13, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // A second of 60 is refused, so leap seconds have no representation here.
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 29 February passes for 2000 and 2024 but
  // not for 1900.
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  const int month_days = kDays[*month - 1] + (*month == 2 && leap ? 1 : 0);
  if (*day > month_days) return std::nullopt;
  // "20240301T000102Z" gives 19783 * 86400 + 62 = 1709251262. The day count is 64-bit, so the
  // product cannot overflow for four-digit years.
  return days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
         *hour * 3600 + *minute * 60 + *second;
}

double SigV4Verifier::system_clock() {
  using namespace std::chrono;
  // Before "::" the compiler looks up only types and namespaces, so system_clock here means the
  // std::chrono class and not this member function.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// `clock` must hold a callable: verify() invokes it without a check, and an empty std::function
// throws.
SigV4Verifier::SigV4Verifier(std::string access_key, std::string secret_key, Clock clock, SigV4Requirements required)
    : access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      clock_(std::move(clock)),
      required_(std::move(required)) {}

// Checks run from cheap to costly and return at the first failure; later steps rely on earlier
// ones, so their order matters. The views taken below point into `headers`, which must stay
// unchanged during the call.
Verdict SigV4Verifier::verify(std::string_view method, std::string_view raw_path, std::string_view raw_query,
                              const HeaderMap& headers) const {
  auto header = [&](std::string_view name) -> const std::string* {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  };

  // 1. The algorithm name and one blank.
  const std::string* auth = header("authorization");
  const std::string prefix = std::string(kAlgorithm) + " ";
  if (auth == nullptr || !std::string_view(*auth).starts_with(prefix))
    return {false, "missing SigV4 Authorization header"};

  // 2. The fields; a later piece of the same name wins.
  std::map<std::string_view, std::string_view> fields;
  // The separator is the comma alone, so blanks around a piece are stripped. Splitting at the
  // first "=" keeps any later "=" inside the value.
  for (std::string_view piece : split(std::string_view(*auth).substr(prefix.size()), ',')) {
    piece = strip_space(piece);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      fields[piece] = std::string_view{};
    else
      fields[piece.substr(0, eq)] = piece.substr(eq + 1);
  }

  // 3. Credential, SignedHeaders and Signature.
  auto credential = fields.find("Credential");
  auto signed_field = fields.find("SignedHeaders");
  auto signature = fields.find("Signature");
  if (credential == fields.end() || signed_field == fields.end() || signature == fields.end())
    return {false, "malformed Authorization header"};
  std::vector<std::string_view> scope = split(credential->second, '/');
  // Key id, date, region, service and terminator. The fixed count makes scope[0] to scope[4] valid
  // below; a key id containing "/" would give more pieces and be refused.
  if (scope.size() != 5) return {false, "malformed Authorization header"};
  std::vector<std::string_view> signed_headers = split(signed_field->second, ';');

  // 4. Terminator, then the key id (constant time).
  if (scope[4] != "aws4_request" || !constant_time_equal(as_text(scope[0]), access_key_))
    return {false, "unknown access key"};

  // The endpoint's own scope and the Host, when required: a signature made
  // for another region or service, or one that a request to another host
  // would carry as well, is no signature for this endpoint.
  if (!required_.region.empty() && as_text(scope[2]) != required_.region)
    return {false, "signed for region " + base::text_literal(as_text(scope[2])) + "; this endpoint's region is " +
                       base::text_literal(required_.region)};
  if (!required_.service.empty() && as_text(scope[3]) != required_.service)
    return {false, "signed for service " + base::text_literal(as_text(scope[3])) + "; this endpoint is " +
                       base::text_literal(required_.service)};
  if (required_.host_signed &&
      std::find(signed_headers.begin(), signed_headers.end(), std::string_view("host")) == signed_headers.end())
    return {false, "the signature does not cover the Host header"};

  // 5. The request time.
  const std::string* amz_date = header("x-amz-date");
  std::optional<int64_t> request_time = amz_date ? parse_amz_date(*amz_date) : std::nullopt;
  // Past this point x-amz-date is known to exist and to be 16 characters long, which the substr()
  // and the dereferences below depend on.
  if (!request_time) return {false, "missing or malformed x-amz-date"};

  // The signing key is made for one day: the scope's date must be the day
  // of the request time, or a key derived once would sign for good.
  if (scope[1] != std::string_view(*amz_date).substr(0, 8))
    return {false, "credential scope date " + base::text_literal(as_text(scope[1])) + " is not the day of x-amz-date " +
                       base::text_literal(*amz_date)};

  // 6. Clock skew, symmetric, exactly CLOCK_SKEW passing.
  if (std::fabs(clock_() - static_cast<double>(*request_time)) > CLOCK_SKEW)
    return {false, "request time too far from server time"};

  // 7. The payload claim, unchanged.
  const std::string* claimed = header("x-amz-content-sha256");
  // The body is not an argument here, so an ok verdict covers the claimed hash and not the body
  // itself.
  std::string_view payload_hash = claimed ? std::string_view(*claimed) : std::string_view("UNSIGNED-PAYLOAD");

  // 8.-9. The canonical request, built from received bytes.
  std::vector<HeaderLine> lines;
  lines.reserve(signed_headers.size());
  // Lines follow the order in SignedHeaders, and nothing is sorted here. Names are looked up
  // exactly as listed against lower-case keys, so a listed "Host" counts as absent.
  for (std::string_view name : signed_headers) {
    const std::string* value = header(name);
    if (value == nullptr)
      return {false, "signed header " + base::text_literal(as_text(name)) + " absent from request"};
    // White space is collapsed while the value is still raw bytes; as_text() is applied later to
    // the whole canonical request.
    lines.emplace_back(std::string(name), collapse_space(*value));
  }
  const std::string canonical =
      canonical_request(method, raw_path, _canonical_query(raw_query), lines, signed_field->second, payload_hash);

  // 10.-11. Scope and string to sign.
  std::string scope_text = std::string(scope[1]) + "/" + std::string(scope[2]) + "/" + std::string(scope[3]) +
                           "/aws4_request";
  // The scope goes in raw here because to_sign is encoded as a whole below. Encoding it twice
  // would turn the byte E9 into C3 83 C2 A9 instead of C3 A9.
  std::string to_sign = string_to_sign(*amz_date, scope_text, as_text(canonical));

  // 12. Expected against received, in constant time.
  std::string expected = _sigv4_signature(secret_key_, as_text(scope[1]), as_text(scope[2]), as_text(scope[3]),
                                          as_text(to_sign));
  // The comparison is bytewise against 64 lower-case hex digits, so a signature in upper case does
  // not match.
  if (!constant_time_equal(expected, as_text(signature->second))) return {false, "signature mismatch"};
  return {true, "ok"};
}

}  // namespace kz9_s3
