// Fuzz target: the request text the desktop server reads from a client.
// Input lines: the request target, the X-Filename value, the Origin value,
// then the query body (the rest). An upload name never leaves the output
// directory and is refused past its length bound, decoded parameters are
// non-empty UTF-8, and a query body is read or refused with one of the
// system's errors, its limit within 0..MAX_QUERY_LIMIT.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "apps/desktop/request_text.h"
#include "core/errors.h"
#include "core/utf8.h"

namespace {

std::string_view next_line(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view target = next_line(in);
  const std::string_view filename = next_line(in);
  const std::string_view origin = next_line(in);

  auto [path, query] = kz9_desktop::split_target(target);
  if (path.size() + query.size() + (path.size() < target.size() ? 1 : 0) != target.size()) std::abort();
  for (const auto& [name, value] : kz9_desktop::decode_query(query))
    if (value.empty() || !base::is_valid_utf8(name) || !base::is_valid_utf8(value)) std::abort();

  // A name too long for the output folder is refused; any other is a
  // plain file name within the bound.
  std::string name = "refused";
  try {
    name = kz9_desktop::upload_name(filename);
    if (name.size() > kz9_desktop::MAX_UPLOAD_NAME) std::abort();
  } catch (const base::ValueError&) {
  }
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    std::abort();

  kz9_http::Headers headers;
  headers.add("Origin", std::string(origin));
  headers.add("Sec-Fetch-Site", std::string(filename));
  (void)kz9_desktop::cross_site(headers, 8181);

  try {
    kz9_desktop::QueryRequest q = kz9_desktop::parse_query_body(in);
    if (q.limit < 0 || q.limit > kz9_desktop::MAX_QUERY_LIMIT) std::abort();
  } catch (const base::Error&) {
  }
  return 0;
}
