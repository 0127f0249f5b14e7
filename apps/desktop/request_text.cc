/*
 * Turns raw request text into values the server's handlers can use. A target is split first, and
 * its query part then goes to the parameter decoder; headers yield an upload name and a cross-site
 * verdict; a body becomes a QueryRequest, with its limit read by a separate function. The
 * functions share no state and need no set order beyond that. Bad input is either replaced by a
 * default, dropped, or refused with a ValueError.
 */
#include "apps/desktop/request_text.h"

#include <cmath>

#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"
#include "query/predicate.h"

namespace kz9_desktop {

namespace {

// Form text: "%XX" as the byte and "+" as a blank, the bytes then read as
// UTF-8, ill-formed ones as U+FFFD.
std::string form_decode(std::string_view s) { return base::utf8_replace(base::percent_decode(s, true)); }

// A JSON value that counts as "no predicate": null, false, 0, "", [], {}.
bool is_empty_value(const base::Json& j) {
  // The type decides before the value is looked at, so the text "0" is not empty although the
  // number 0 is.
  if (j.is_null()) return true;
  if (j.is_boolean()) return !j.get<bool>();
  if (j.is_number_integer() || j.is_number_unsigned()) return j.get<int64_t>() == 0;
  if (j.is_number_float()) return j.get<double>() == 0;
  if (j.is_string()) return j.get_ref<const std::string&>().empty();
  if (j.is_array() || j.is_object()) return j.empty();
  return false;
}

}  // namespace

// Both views point into the caller's buffer, which must outlive them. Later question marks stay in
// the query: "/a?b=1?2" gives "/a" and "b=1?2".
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// Pieces are cut before decoding, so an escaped "&" or "=" stays part of its name or value.
std::map<std::string, std::string> decode_query(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at <= query.size()) {
    size_t amp = query.find('&', at);
    std::string_view piece = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    // One past the end stops the loop, while a trailing "&" still leaves at equal to the size and
    // gives one last empty piece.
    at = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    size_t eq = piece.find('=');
    if (piece.empty() || eq == std::string_view::npos) continue;
    std::string value = form_decode(piece.substr(eq + 1));
    // Dropped before the insert, so an empty value does not claim the name: "a=&a=2" yields a =
    // "2".
    if (value.empty()) continue;
    out.emplace(form_decode(piece.substr(0, eq)), std::move(value));  // the first value stays
  }
  return out;
}

std::string upload_name(std::optional<std::string_view> header) {
  if (!header) return DEFAULT_UPLOAD_NAME;
  // Decoded first, so that an escaped "/" or ".." is judged as what it is.
  const std::string decoded = base::utf8_replace(base::percent_decode(*header));
  std::string_view name = decoded;
  // Keeps the last component: "x%2F..%2Fb.txt" decodes to "x/../b.txt" and becomes "b.txt".
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
    return DEFAULT_UPLOAD_NAME;
  // Measures the decoded last component, so directories before it don't count, but each U+FFFD put
  // in adds three bytes.
  if (name.size() > MAX_UPLOAD_NAME)
    throw base::ValueError("the upload's name is too long: " + std::to_string(name.size()) + " bytes (at most " +
                           std::to_string(MAX_UPLOAD_NAME) + ")");
  return std::string(name);
}

std::string upload_name(const kz9_http::Headers& headers) {
  const std::string* v = headers.find("X-Filename");
  return upload_name(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

bool cross_site(const kz9_http::Headers& headers, uint16_t port) {
  // A present but empty or "null" Origin matches no host and is refused. A matching one must still
  // pass the Sec-Fetch-Site test below.
  if (const std::string* origin = headers.find("Origin")) {
    const std::string p = ":" + std::to_string(port);
    bool own = false;
    for (const char* host : {"http://127.0.0.1", "http://localhost", "http://[::1]"})
      if (base::iequals(*origin, host + p)) own = true;
    if (!own) return true;
  }
  if (const std::string* site = headers.find("Sec-Fetch-Site"))
    if (!base::iequals(*site, "same-origin") && !base::iequals(*site, "none")) return true;
  return false;
}

int64_t query_limit(const base::Json& limit) {
  int64_t n = 0;
  if (limit.is_number_integer()) {
    n = limit.get<int64_t>();
  } else if (limit.is_number_unsigned()) {
    n = MAX_QUERY_LIMIT;  // past 2^63: far above the cap
  } else if (limit.is_number_float()) {
    double d = limit.get<double>();
    if (!std::isfinite(d)) throw base::ValueError("\"limit\" is not a finite number: " + limit.dump());
    d = std::trunc(d);
    // Bounded before the cast, since converting an out-of-range double is undefined: 1e300 becomes
    // the cap, -7.9 is cut to -7 and raised to -1, which is still refused below. -0.5 is cut to
    // zero and accepted.
    n = d > static_cast<double>(MAX_QUERY_LIMIT) ? MAX_QUERY_LIMIT : static_cast<int64_t>(std::max(d, -1.0));
  } else if (limit.is_string()) {
    std::optional<int64_t> v = base::try_parse_int(limit.get<std::string>());
    if (!v) throw base::ValueError("\"limit\" is not an integer: " + base::text_literal(limit.get<std::string>()));
    n = *v;
  } else {
    throw base::ValueError("\"limit\" is not an integer: " + limit.dump());
  }
  if (n < 0) throw base::ValueError("\"limit\" must not be negative");
  return std::min(n, MAX_QUERY_LIMIT);
}

QueryRequest parse_query_body(std::string_view body) {
  base::Json j = base::parse_json(body.empty() ? std::string_view("{}") : body);
  if (!j.is_object()) throw base::ValueError("the query body is not a JSON object");
  QueryRequest q;
  if (auto it = j.find("path"); it != j.end() && it->is_string()) q.path = it->get<std::string>();
  if (auto it = j.find("url"); it != j.end() && it->is_string()) q.url = it->get<std::string>();
  // An empty value of another type, such as 0 or [], means no predicates rather than an error.
  if (auto it = j.find("where"); it != j.end() && !is_empty_value(*it)) {
    if (!it->is_object()) throw base::ValueError("\"where\" is not an object: " + it->dump());
    for (const auto& [name, value] : it->items()) {
      kz9_readers::ColumnRef ref = std::string(name);
      // A name that reads as a number refers to the column by number instead of by name.
      if (std::optional<int64_t> n = kz9_readers::numeric_ref(name)) ref = *n;
      q.where.emplace_back(ref, kz9_query::predicate_from_json(value));
    }
  }
  if (auto it = j.find("select"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw base::ValueError("\"select\" is not a list of column indices: " + it->dump());
    std::vector<int64_t> cols;
    for (const base::Json& c : *it) {
      if (!c.is_number_integer()) throw base::ValueError("\"select\" holds a non-integer column: " + c.dump());
      cols.push_back(c.get<int64_t>());
    }
    // An empty list is stored as a present, empty selection, unlike null, which leaves it absent.
    q.select = std::move(cols);
  }
  // A missing member keeps the default of 1000, but an explicit null reaches query_limit and is
  // refused.
  if (auto it = j.find("limit"); it != j.end()) q.limit = query_limit(*it);
  return q;
}

}  // namespace kz9_desktop
