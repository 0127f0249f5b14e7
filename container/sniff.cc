#include "container/sniff.h"

#include <algorithm>
#include <vector>

#include "container/registry.h"
#include "core/utf8.h"

namespace kz9 {
namespace {

bool is_space(char32_t c) { return base::is_unicode_space(c); }

// Line boundaries of the text line splitter: LF, CR (CR LF is one), VT, FF,
// FS, GS, RS, NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR. Unit separator
// (U+001F) is white space but no boundary.
bool is_line_break(char32_t c) {
  switch (c) {
    case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

bool is_blank(std::u32string_view line) { return std::all_of(line.begin(), line.end(), is_space); }

// The first `limit` non-blank lines of `text`; splitting stops once that
// many are found.
std::vector<std::u32string_view> nonblank_lines(std::u32string_view text, size_t limit) {
  std::vector<std::u32string_view> out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && out.size() < limit) {
    size_t j = i;
    while (j < n && !is_line_break(text[j])) ++j;
    std::u32string_view line = text.substr(i, j - i);
    if (!is_blank(line)) out.push_back(line);
    if (j < n && text[j] == U'\r' && j + 1 < n && text[j + 1] == U'\n') ++j;
    i = j + 1;
  }
  return out;
}

// A strict JSON reader over UTF-32 text that only answers "does this parse
// as exactly one JSON text". It is ours because the answer must follow
// fixed rules a general library does not give: NaN, Infinity and
// -Infinity are accepted, control characters in strings are not, only
// space/TAB/LF/CR count as JSON white space, and nesting deeper than
// MAX_DEPTH counts as a failed parse.
class JsonChecker {
 public:
  explicit JsonChecker(const std::u32string& s) : s_(s) {}

  bool parse_whole() {
    skip_ws();
    if (!value(0)) return false;
    skip_ws();
    return pos_ == s_.size();
  }

 private:
  static constexpr int MAX_DEPTH = 1000;

  bool at(char32_t c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool digit() const { return pos_ < s_.size() && s_[pos_] >= U'0' && s_[pos_] <= U'9'; }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == U' ' || s_[pos_] == U'\t' || s_[pos_] == U'\n' || s_[pos_] == U'\r'))
      ++pos_;
  }
  bool literal(std::u32string_view word) {
    if (s_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }

  bool value(int depth) {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case U'{': return object(depth + 1);
      case U'[': return array(depth + 1);
      case U'"': return string();
      case U'n': return literal(U"null");
      case U't': return literal(U"true");
      case U'f': return literal(U"false");
      case U'N': return literal(U"NaN");
      case U'I': return literal(U"Infinity");
      default: return number();
    }
  }

  bool number() {
    if (at(U'-')) {
      ++pos_;
      if (literal(U"Infinity")) return true;
    }
    if (!digit()) return false;
    if (at(U'0')) {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    // A fraction or exponent that is not well formed ends the number
    // before it; the stray character then fails the caller.
    if (at(U'.') && pos_ + 1 < s_.size() && s_[pos_ + 1] >= U'0' && s_[pos_ + 1] <= U'9') {
      ++pos_;
      while (digit()) ++pos_;
    }
    if (at(U'e') || at(U'E')) {
      size_t save = pos_++;
      if (at(U'+') || at(U'-')) ++pos_;
      if (!digit()) {
        pos_ = save;
      } else {
        while (digit()) ++pos_;
      }
    }
    return true;
  }

  static bool is_hex(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
  }

  bool string() {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      char32_t c = s_[pos_++];
      if (c == U'"') return true;
      if (c < 0x20) return false;
      if (c != U'\\') continue;
      if (pos_ >= s_.size()) return false;
      char32_t e = s_[pos_++];
      switch (e) {
        case U'"': case U'\\': case U'/': case U'b': case U'f': case U'n': case U'r': case U't':
          break;
        case U'u':
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= s_.size() || !is_hex(s_[pos_])) return false;
            ++pos_;
          }
          break;
        default:
          return false;
      }
    }
    return false;
  }

  bool array(int depth) {
    if (depth > MAX_DEPTH) return false;
    ++pos_;
    skip_ws();
    if (at(U']')) {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (!value(depth)) return false;
      skip_ws();
      if (at(U']')) {
        ++pos_;
        return true;
      }
      if (!at(U',')) return false;
      ++pos_;
    }
  }

  bool object(int depth) {
    if (depth > MAX_DEPTH) return false;
    ++pos_;
    skip_ws();
    if (at(U'}')) {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_ws();
      if (!at(U'"') || !string()) return false;
      skip_ws();
      if (!at(U':')) return false;
      ++pos_;
      skip_ws();
      if (!value(depth)) return false;
      skip_ws();
      if (at(U'}')) {
        ++pos_;
        return true;
      }
      if (!at(U',')) return false;
      ++pos_;
    }
  }

  const std::u32string& s_;
  size_t pos_ = 0;
};

// Search for a quoted key followed by a colon: a double quote, 1 to 60
// characters that are neither a double quote nor LF, a double quote, any
// white space, a colon. The quoted part always ends at the first quote
// after the opening one, so one forward scan per quote decides.
bool has_quoted_key(std::u32string_view t) {
  const size_t n = t.size();
  for (size_t i = 0; i < n; ++i) {
    if (t[i] != U'"') continue;
    size_t j = i + 1;
    while (j < n && j - i - 1 <= 60 && t[j] != U'"' && t[j] != U'\n') ++j;
    if (j >= n || t[j] != U'"') continue;
    size_t len = j - i - 1;
    if (len < 1 || len > 60) continue;
    size_t k = j + 1;
    while (k < n && is_space(t[k])) ++k;
    if (k < n && t[k] == U':') return true;
  }
  return false;
}

bool starts_with(const std::u32string& s, std::u32string_view p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

bool _looks_like_json(const std::u32string& stripped) {
  if (JsonChecker(stripped).parse_whole()) return true;
  std::u32string_view head(stripped);
  return has_quoted_key(head.substr(0, std::min<size_t>(head.size(), 8192)));
}

namespace {

// The vote over `lines` (at least one): per candidate, the field count
// most lines share (ties: the first seen) weighted by the share of lines
// that have it; the highest positive score wins, ties in candidate order.
// With `every_line`, a candidate missing from a line takes no part.
std::optional<std::string> vote_delim(const std::vector<std::u32string_view>& lines, bool every_line) {
  const size_t n = lines.size();
  std::optional<std::string> best;
  double best_score = 0.0;
  for (char cand : {',', '\t', ';', '|'}) {
    std::vector<size_t> counts;
    counts.reserve(n);
    size_t largest = 0;
    for (auto line : lines) {
      size_t c = static_cast<size_t>(std::count(line.begin(), line.end(), static_cast<char32_t>(cand)));
      counts.push_back(c);
      largest = std::max(largest, c);
    }
    if (largest == 0) continue;
    if (every_line && std::count(counts.begin(), counts.end(), size_t{0}) > 0) continue;
    // Mode with ties broken by first appearance in line order.
    size_t mode = 0, f = 0;
    std::vector<size_t> freq(largest + 1, 0);
    for (size_t c : counts) ++freq[c];
    for (size_t c : counts) {
      if (freq[c] > f) {
        f = freq[c];
        mode = c;
      }
    }
    if (mode == 0) continue;
    double score = (static_cast<double>(f) / static_cast<double>(n)) * static_cast<double>(mode);
    if (score > best_score) {
      best_score = score;
      best = std::string(1, cand);
    }
  }
  return best;
}

std::u32string head_text(base::BytesView head) { return base::decode_utf8_strict(base::utf8_replace(head)); }

}  // namespace

std::optional<std::string> _detect_delim(const std::u32string& sample_text) {
  auto lines = nonblank_lines(sample_text, 200);
  if (lines.size() < 3) return std::nullopt;
  return vote_delim(lines, false);
}

std::optional<std::string> table_delimiter(base::BytesView head) {
  const std::u32string text = head_text(head);
  auto lines = nonblank_lines(text, 200);
  if (lines.empty()) return std::nullopt;
  return vote_delim(lines, lines.size() < 3);
}

Family detect_family_head(base::BytesView head) {
  if (head.size() >= 132 && head.substr(128, 4) == "DICM") return {"dicom", std::nullopt};
  if (head.substr(0, 6) == std::string_view("\x93NUMPY", 6)) return {"embed", std::nullopt};

  std::u32string text = head_text(head);
  size_t lead = 0;
  while (lead < text.size() && is_space(text[lead])) ++lead;
  std::u32string stripped = text.substr(lead);

  if (starts_with(stripped, U"##fileformat=VCF")) return {"vcf", std::nullopt};
  if (!stripped.empty() && (stripped[0] == U'{' || stripped[0] == U'[') && _looks_like_json(stripped)) {
    auto lines = nonblank_lines(stripped, 5);
    bool nd = lines.size() >= 2;
    for (auto line : lines) {
      if (!nd) break;
      size_t k = 0;
      while (k < line.size() && is_space(line[k])) ++k;
      nd = k < line.size() && line[k] == U'{';
    }
    return {nd ? "ndjson" : "jsondoc", std::nullopt};
  }
  auto d = _detect_delim(text);
  if (!d) return {"log", std::nullopt};
  return {"table", d};
}

Family detect_family(const std::string& path) { return detect_family_head(_read_head(path, SNIFF_HEAD)); }

}  // namespace kz9
