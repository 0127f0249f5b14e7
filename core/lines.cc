#include "core/lines.h"

#include <cstring>

namespace base {

std::vector<BytesView> split_on(BytesView data, char sep) {
  std::vector<BytesView> out;
  size_t start = 0;
  while (true) {
    const void* hit = data.size() > start ? std::memchr(data.data() + start, sep, data.size() - start) : nullptr;
    if (!hit) {
      out.push_back(data.substr(start));
      return out;
    }
    size_t pos = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
    out.push_back(data.substr(start, pos - start));
    start = pos + 1;
  }
}

SplitLines split_lines(BytesView data) {
  SplitLines out;
  out.lines = split_on(data, '\n');
  if (out.lines.size() > 1 && out.lines.back().empty()) {
    out.lines.pop_back();
    out.trailing_nl = true;
  }
  return out;
}

Bytes join_lines(const std::vector<BytesView>& lines, bool trailing_nl) {
  size_t total = lines.size() + (trailing_nl ? 1 : 0);
  for (auto l : lines) total += l.size();
  Bytes out;
  out.reserve(total);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out.append(lines[i]);
  }
  if (trailing_nl) out += '\n';
  return out;
}

}  // namespace base
