// Durations, the selection rule, listing times, the client from the
// options and environment, and the paged listing.
#include <fnmatch.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>

#include "agents/kz9_tier/tier.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/text.h"

namespace kz9_tier {

// should_tier compares these endings case-sensitively, so "a.gz" is refused while "a.GZ" is not.
const std::vector<std::string> ALREADY = {".kz9", ".gz", ".bz2", ".xz", ".zst", ".zip", ".7z", ".br", ".lz4"};

namespace {

double read_number(const std::string& text) {
  auto v = base::try_parse_real(text, true);
  if (!v) throw base::ValueError("could not convert string to float: " + base::text_literal(text));
  return *v;
}

// A variable that is set but empty counts as unset, so the lookup falls through to the next
// source.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> given(const std::optional<std::string>& v) {
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// The key pair of one profile of a shared credentials file (INI form).
std::optional<Credentials> profile_credentials() {
  // The explicitly named file wins over the one under HOME; with neither variable set there is no
  // profile to read.
  std::string path;
  if (auto p = env("AWS_SHARED_CREDENTIALS_FILE")) {
    path = *p;
  } else if (auto home = env("HOME")) {
    path = *home + "/.aws/credentials";
  } else {
    return std::nullopt;
  }
  std::ifstream in(path);
  if (!in) return std::nullopt;
  const std::string profile = env("AWS_PROFILE").value_or("default");
  Credentials c;
  std::string line, section;
  while (std::getline(in, line)) {
    line = std::string(base::trim(line));
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = std::string(base::trim(line.substr(1, line.size() - 2)));
      continue;
    }
    // Lines count only while the last section header equals the whole profile name, so settings
    // before the first header are skipped too. A key repeated inside the section keeps its last
    // value.
    if (section != profile) continue;
    // Only the first equals sign splits the line, so a value that contains one stays whole: "k =
    // ab=c" gives "ab=c".
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name(base::trim(line.substr(0, eq))), value(base::trim(line.substr(eq + 1)));
    if (name == "aws_access_key_id") c.access_key = value;
    if (name == "aws_secret_access_key") c.secret_key = value;
    if (name == "aws_session_token") c.session_token = value;
  }
  // Half a pair cannot sign anything, so it counts as no credentials; the session token is
  // optional.
  if (c.access_key.empty() || c.secret_key.empty()) return std::nullopt;
  return c;
}

}  // namespace

// Turns a number with an optional unit letter into whole seconds, a bare number being seconds
// already. Case and outer spaces do not matter: "1.5h" is 1.5 * 3600 = 5400, " 2D " is 172800 and
// "90" is 90.
int64_t dur(const std::string& s) {
  std::string t = base::ascii_lower(base::trim(s));
  double seconds;
  if (!t.empty() && std::string("smhdw").find(t.back()) != std::string::npos) {
    static const std::pair<char, double> units[] = {{'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}};
    double unit = 1;
    for (const auto& [c, n] : units)
      if (c == t.back()) unit = n;
    seconds = read_number(t.substr(0, t.size() - 1)) * unit;
  } else {
    seconds = read_number(t);
  }
  if (std::isnan(seconds)) throw base::ValueError("cannot convert float NaN to integer");
  if (std::isinf(seconds)) throw base::OverflowError("cannot convert float infinity to integer");
  // The limit lies just below 2^63 (about 9.223e18), so the cast that follows cannot overflow
  // int64_t. The cast drops the fraction toward zero.
  if (std::fabs(seconds) >= 9.2e18) throw base::OverflowError("duration out of range: " + base::text_literal(s));
  return static_cast<int64_t>(std::trunc(seconds));
}

bool should_tier(const std::string& key, const std::vector<std::string>& includes) {
  // These keys are refused before the patterns are looked at, so even an include of "*" cannot
  // select them.
  if (key == LEDGER_KEY || key.starts_with(LEDGER_PARTS_PREFIX) || key.starts_with(LEDGER_FOLD_PREFIX)) return false;
  for (const auto& suffix : ALREADY)
    if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0)
      return false;
  if (includes.empty()) return true;
  const auto slash = key.rfind('/');
  const std::string base = slash == std::string::npos ? key : key.substr(slash + 1);
  for (const auto& pattern : includes)
    // A backslash is an ordinary character of a pattern, as in the shell's
    // file-name patterns of this agent's options.
    if (::fnmatch(pattern.c_str(), base.c_str(), FNM_NOESCAPE) == 0) return true;
  return false;
}

// Accepts a date-time or, failing that form, a plain number, and returns seconds since 1970 in
// UTC. "1970-01-01T01:00:00.5+01:00" gives 3600 - 3600 + 0.5 = 0.5.
double epoch(const std::string& value) {
  // YYYY-MM-DDTHH:MM:SS[.fraction][Z|+HH:MM|-HH:MM]
  int y, mo, d, h, mi, s, used = 0;
  // %n does not add to the count sscanf returns, hence six for seven targets. Requiring 19
  // consumed characters turns away short fields: "2024-1-05T00:00:00" uses 18 and goes on to the
  // number parser.
  if (std::sscanf(value.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) == 6 && used == 19) {
    size_t at = 19;
    double fraction = 0;
    if (at < value.size() && value[at] == '.') {
      size_t end = at + 1;
      while (end < value.size() && std::isdigit(static_cast<unsigned char>(value[end]))) ++end;
      if (end == at + 1) throw base::ValueError("not a date-time: " + base::text_literal(value));
      fraction = std::strtod(value.substr(at, end - at).c_str(), nullptr);
      at = end;
    }
    long offset = 0;
    if (at < value.size() && (value[at] == 'Z' || value[at] == 'z')) {
      ++at;
    } else if (at < value.size() && (value[at] == '+' || value[at] == '-')) {
      int oh = 0, om = 0, n = 0;
      if (std::sscanf(value.c_str() + at + 1, "%2d:%2d%n", &oh, &om, &n) != 2 || n != 5)
        throw base::ValueError("not a date-time: " + base::text_literal(value));
      // A zone ahead of UTC has a positive offset, which is subtracted below to get back to UTC.
      // Without any zone the time is read as UTC.
      offset = (value[at] == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
      at += 6;
    }
    // Text left after the zone is an error. Second 60 is let through for leap seconds, and timegm
    // carries it into the next minute.
    if (at != value.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
      throw base::ValueError("not a date-time: " + base::text_literal(value));
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC, where mktime would apply the machine's own time zone.
    return static_cast<double>(::timegm(&tm) - offset) + fraction;
  }
  auto v = base::try_parse_real(value);
  if (!v) throw base::ValueError("not a date-time or number: " + base::text_literal(value));
  return *v;
}

// Pieces are trimmed and empty ones dropped: "*.log, ,*.txt," gives two patterns. Blank text gives
// an empty list, which should_tier takes as no restriction.
std::vector<std::string> split_includes(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t comma = text.find(',', at);
    std::string piece(base::trim(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

std::unique_ptr<S3Client> make_client(const Options& args, ClientTuning tuning) {
  // The option comes first, then the two environment variables in this order, then the fixed
  // default.
  std::string region = given(args.region).value_or(env("AWS_REGION").value_or(env("AWS_DEFAULT_REGION").value_or("us-east-1")));
  std::string endpoint = given(args.endpoint).value_or(region == "us-east-1" ? "https://s3.amazonaws.com"
                                                                             : "https://s3." + region + ".amazonaws.com");
  std::optional<Credentials> credentials;
  auto access = given(args.access_key);
  if (!access) access = env("KZ9_TIER_ACCESS_KEY");
  auto secret = given(args.secret_key);
  if (!secret) secret = env("KZ9_TIER_SECRET_KEY");
  // A source counts only when both halves are there; a lone access key or secret is ignored and
  // the next source is tried. Within this first source, one half may come from an option and the
  // other from its variable.
  if (access && secret) {
    credentials = Credentials{*access, *secret, ""};
  } else if (auto a = env("AWS_ACCESS_KEY_ID"), s = env("AWS_SECRET_ACCESS_KEY"); a && s) {
    credentials = Credentials{*a, *s, env("AWS_SESSION_TOKEN").value_or("")};
  } else {
    credentials = profile_credentials();
  }
  // A client without credentials is still built; its first request is what fails, in send_once.
  return std::make_unique<S3Client>(endpoint, region, std::move(credentials), tuning);
}

// The lister keeps a reference to the client, so the client must outlive it.
ObjectLister::ObjectLister(S3Client& s3, std::string bucket, std::string prefix)
    : s3_(s3), bucket_(std::move(bucket)), prefix_(std::move(prefix)) {}

// Hands out one entry per call and requests a page only when the current one is used up. It loops
// because a truncated page may hold no entries: pages of 2, 0 and 1 keys give three entries over
// three requests.
std::optional<ListEntry> ObjectLister::next() {
  while (true) {
    if (started_ && at_ < page_.contents.size()) return std::move(page_.contents[at_++]);
    if (done_) return std::nullopt;
    std::string token;
    if (started_) {
      // Only a truncated page leads here, and it named its successor.
      token = *page_.next_token;
    }
    // If this throws, the page and position are unchanged, so another call asks for the same page
    // again. Retries inside the client are not counted in requests_.
    page_ = s3_.list_objects_v2(bucket_, prefix_, token);
    ++requests_;
    started_ = true;
    at_ = 0;
    if (!page_.truncated) {
      done_ = true;
    } else if (!page_.next_token || page_.next_token->empty()) {
      // Listing again from the first key would repeat the whole bucket.
      done_ = true;
      throw base::ValueError("S3 ListObjectsV2 " + bucket_ + ": truncated page without a continuation token");
    }
  }
}

// The flush lets a reader at the other end of a pipe see each line at once.
void print_line(const std::string& line) { std::cout << line << "\n" << std::flush; }

std::string sha256_file(const std::string& path) { return base::sha256_file(path); }

}  // namespace kz9_tier
