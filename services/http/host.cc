/*
 * Decides whether a request's Host names the loopback host. Two readers of the value work
 * together: a lenient one that trims white space and compares the name, and a strict one that
 * refuses malformed syntax. The combined check counts the Host lines, applies the strict reader,
 * then the lenient one, and last compares the name with one extra host given by the caller.
 */
#include "services/http/host.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kz9_http {

namespace {

// White space as a Latin-1 text strip sees it (header values are Latin-1).
bool is_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0;
}

}  // namespace

// Trims, lower-cases ASCII letters, cuts off brackets or a port, then compares with three fixed
// names: "LOCALHOST:80" ends as "localhost".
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
    // A single colon marks a port. A bare "::1" has two and is kept whole.
    name = name.substr(0, name.find(':'));
  }
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

bool _host_ok(const Headers& headers) {
  const std::string* v = headers.find("Host");
  // A missing header is read as an empty value, which matches no name.
  return _host_ok(v ? std::string_view(*v) : std::string_view());
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A character of a registered name or IPv4 address (unreserved,
// sub-delims, and "%" of a percent-encoding).
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || std::strchr("-._~!$&'()*+,;=%", c) != nullptr;
}

// An empty port passes, so "localhost:" is well formed.
bool is_port(std::string_view p) {
  for (char c : p)
    if (!is_digit(c)) return false;
  return true;
}

// The host part of a well-formed Host value, lower-cased (an IPv6
// address without its brackets); absent when the value is malformed.
std::optional<std::string> host_part(std::string_view v) {
  std::string_view name;
  if (!v.empty() && v.front() == '[') {
    const size_t close = v.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:80" the bracket closes at 4, so three characters are taken from 1.
    name = v.substr(1, close - 1);
    std::string_view rest = v.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) return std::nullopt;
    for (char c : name)
      if (!(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) return std::nullopt;
  } else {
    const size_t colon = v.find(':');
    name = v.substr(0, colon);
    if (colon != std::string_view::npos && !is_port(v.substr(colon + 1))) return std::nullopt;
    for (char c : name)
      if (!is_name_char(c)) return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  std::string h(name);
  for (char& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return h;
}

}  // namespace

HostCheck check_host(const Headers& headers, std::string_view also) {
  const std::vector<std::string> lines = headers.all("Host");
  if (lines.empty()) return HostCheck::kAbsent;
  // Several lines are refused even if they agree, so no choice between them is ever made.
  if (lines.size() > 1) return HostCheck::kMalformed;
  const std::optional<std::string> name = host_part(lines.front());
  if (!name) return HostCheck::kMalformed;
  if (_host_ok(lines.front())) return HostCheck::kLoopback;
  if (!also.empty()) {
    std::string a(also);
    for (char& c : a)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // Both sides are lower case here, and the name has lost its port and brackets, so `also`
    // matches only when given without them.
    if (*name == a) return HostCheck::kLoopback;
  }
  return HostCheck::kForeign;
}

}  // namespace kz9_http
