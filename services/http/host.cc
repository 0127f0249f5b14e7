#include "services/http/host.h"

#include <algorithm>
#include <string>

namespace kz9_http {

namespace {

// White space as a Latin-1 text strip sees it (header values are Latin-1).
bool is_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0;
}

}  // namespace

bool _host_ok(std::string_view host) {
  while (!host.empty() && is_space(static_cast<unsigned char>(host.front()))) host.remove_prefix(1);
  while (!host.empty() && is_space(static_cast<unsigned char>(host.back()))) host.remove_suffix(1);
  std::string h(host);
  for (char& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  std::string_view name = h;
  if (!name.empty() && name.front() == '[') {
    name.remove_prefix(1);
    size_t close = name.find(']');
    if (close != std::string_view::npos) name = name.substr(0, close);
  } else if (std::count(name.begin(), name.end(), ':') == 1) {
    name = name.substr(0, name.find(':'));
  }
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

bool _host_ok(const Headers& headers) {
  const std::string* v = headers.find("Host");
  return _host_ok(v ? std::string_view(*v) : std::string_view());
}

}  // namespace kz9_http
