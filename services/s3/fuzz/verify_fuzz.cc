// Fuzz target: a request as the verifier sees it. First line the method,
// second the raw path, third the raw query, then header lines "name:
// value". The verifier must answer with one of its fixed reasons (or "ok",
// exactly when it accepts), whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "services/s3/sigv4.h"

namespace {

bool known_reason(const std::string& r) {
  static const char* fixed[] = {"ok",
                                "missing SigV4 Authorization header",
                                "malformed Authorization header",
                                "unknown access key",
                                "missing or malformed x-amz-date",
                                "request time too far from server time",
                                "signature mismatch"};
  for (const char* f : fixed)
    if (r == f) return true;
  const std::string_view lead = "signed header ", tail = " absent from request";
  if (r.size() > lead.size() + tail.size() + 1 && r.compare(0, lead.size(), lead) == 0 &&
      r.compare(r.size() - tail.size(), tail.size(), tail) == 0)
    return true;
  const std::string_view scope = "credential scope date ", day = " is not the day of x-amz-date ";
  return r.compare(0, scope.size(), scope) == 0 && r.find(day) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at <= in.size()) {
    size_t nl = in.find('\n', at);
    if (nl == std::string_view::npos) nl = in.size();
    lines.push_back(in.substr(at, nl - at));
    at = nl + 1;
  }
  while (lines.size() < 3) lines.emplace_back();
  struct Line {
    std::string name, value;
  };
  std::vector<Line> headers;
  for (size_t i = 3; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back({std::string(lines[i].substr(0, colon)), std::string(lines[i].substr(colon + 1))});
  }
  const kz9_s3::HeaderMap map = kz9_s3::s3_header_map(headers);
  static const kz9_s3::SigV4Verifier verifier("AKIDEXAMPLE", "secret", [] { return 1704164645.0; });
  kz9_s3::Verdict v = verifier.verify(lines[0], lines[1], lines[2], map);
  if (!known_reason(v.reason) || v.ok != (v.reason == "ok")) std::abort();
  return 0;
}
