/*
 * Scans the header lines in arrival order, ignoring case, so a repeated name gives its first
 * value, a list or one joined string.
 */
#include "services/http/request.h"
#include "core/text.h"

namespace kz9_http {


const std::string* Headers::find(std::string_view name) const {
  // The pointer reaches into lines_, so a later add can invalidate it.
  for (const Header& h : lines_)
    if (base::iequals(h.name, name)) return &h.value;
  return nullptr;
}

std::string Headers::get(std::string_view name, std::string_view fallback) const {
  const std::string* v = find(name);
  return v ? *v : std::string(fallback);
}

std::vector<std::string> Headers::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const Header& h : lines_)
    if (base::iequals(h.name, name)) out.push_back(h.value);
  return out;
}

std::optional<std::string> Headers::joined(std::string_view name, std::string_view sep) const {
  std::optional<std::string> out;
  for (const Header& h : lines_) {
    if (!base::iequals(h.name, name)) continue;
    // Tests presence, not text: values "" and "b" join as ",b".
    if (out) {
      *out += sep;
      *out += h.value;
    } else {
      out = h.value;
    }
  }
  return out;
}

}  // namespace kz9_http
