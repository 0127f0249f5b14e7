#include "apps/page/sniff.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors.h"
#include "core/utf8.h"

namespace kz9_page {
namespace {

// Unicode White_Space: the trimming set of core/utf8 without the four
// information separators, which the numeric test does not skip.
bool is_white_space(char32_t c) { return base::is_unicode_space(c) && !(c >= 0x1C && c <= 0x1F); }

bool is_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// A digit run from `i`: digits with single underscores each between two
// digits. Moves `i` past it; false when no digit stands at `i`.
bool digit_run(const std::u32string& s, size_t& i) {
  if (i >= s.size() || !is_digit(s[i])) return false;
  ++i;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      ++i;
    } else if (s[i] == U'_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      i += 2;
    } else {
      break;
    }
  }
  return true;
}

bool equals_ascii_nocase(const std::u32string& s, size_t from, std::string_view word) {
  if (s.size() - from != word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    char32_t c = s[from + k];
    if (c >= U'A' && c <= U'Z') c += 32;
    if (c != static_cast<char32_t>(word[k])) return false;
  }
  return true;
}

// Reads up to `limit` bytes from the start of `path`; none on an OS error.
std::optional<std::string> read_head(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace

bool _is_number(std::string_view text) {
  const std::u32string s = base::decode_utf8_strict(base::utf8_replace(text));
  size_t b = 0, e = s.size();
  while (b < e && is_white_space(s[b])) ++b;
  while (e > b && is_white_space(s[e - 1])) --e;
  const std::u32string t = s.substr(b, e - b);
  size_t i = 0;
  if (i < t.size() && (t[i] == U'+' || t[i] == U'-')) ++i;
  if (equals_ascii_nocase(t, i, "inf") || equals_ascii_nocase(t, i, "infinity") ||
      equals_ascii_nocase(t, i, "nan"))
    return true;
  if (digit_run(t, i)) {
    if (i < t.size() && t[i] == U'.') {
      ++i;
      digit_run(t, i);
    }
  } else {
    if (i >= t.size() || t[i] != U'.') return false;
    ++i;
    if (!digit_run(t, i)) return false;
  }
  if (i < t.size() && (t[i] == U'e' || t[i] == U'E')) {
    ++i;
    if (i < t.size() && (t[i] == U'+' || t[i] == U'-')) ++i;
    if (!digit_run(t, i)) return false;
  }
  return i == t.size();
}

std::optional<std::vector<std::string>> _sniff_header(const std::string& path, const std::string& delim) {
  if (delim.empty()) throw base::ValueError("empty separator");
  // Enough for a first line of the limit, its CR LF, and one more byte.
  std::optional<std::string> head = read_head(path, kSniffLineLimit + 3);
  if (!head) return std::nullopt;
  const size_t end = head->find_first_of("\r\n");
  if (end == std::string::npos || end > kSniffLineLimit) return std::nullopt;  // one line, or too long
  size_t next = end + 1;
  if ((*head)[end] == '\r' && next < head->size() && (*head)[next] == '\n') ++next;
  if (next >= head->size()) return std::nullopt;  // nothing follows the first line
  const std::string line =
      base::utf8_replace(std::string_view(*head).substr(0, end));
  std::vector<std::string> fields;
  for (size_t from = 0;;) {
    size_t at = line.find(delim, from);
    if (at == std::string::npos) {
      fields.push_back(line.substr(from));
      break;
    }
    fields.push_back(line.substr(from, at - from));
    from = at + delim.size();
  }
  if (fields.size() < 2) return std::nullopt;
  std::vector<std::string> labels;
  for (const std::string& f : fields) {
    std::u32string trimmed = base::strip_unicode_space(base::decode_utf8_strict(f));
    if (trimmed.empty() || _is_number(f)) return std::nullopt;
    labels.push_back(base::encode_utf8(trimmed));
  }
  return labels;
}

}  // namespace kz9_page
