/*
 * Decides in one left-to-right pass whether a line is a JSON object that is already in compact
 * form, and records its shape as events. recognize() is a machine with three states (value, key,
 * after a value) that moves one offset through the line; scan_string() and scan_number() carry it
 * past a token. Open containers sit on stack_ and the keys of open objects in keys_, which
 * keys_unique() checks as each object closes. Events hold offsets into the line and are complete
 * only when recognize() gives true.
 */
#include "codecs/ndjson_derive/line_recognizer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "codecs/ndjson_derive/compact_json.h"

namespace ndjson_derive_codec {

namespace {

// Bytes that end a run of plain string characters.
struct StringStops {
  bool stop[256] = {};
  constexpr StringStops() {
    // Bytes from 0x80 up are not stops, so non-ASCII text passes without a check of its encoding.
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StringStops kStops;

// Needs pos <= line.size(), since the subtraction is unsigned. The byte after the word is not
// looked at: for truex the caller moves past true and then refuses the x, where a separator or
// close must stand.
bool has_literal(base::BytesView line, size_t pos, base::BytesView word) {
  return line.size() - pos >= word.size() && std::memcmp(line.data() + pos, word.data(), word.size()) == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// A string is canonical when it has no raw control character and uses only
// the escapes the writer uses: \" \\ \n \r \t \b \f, and \u00xx in
// lower-case hex for the other code points below 0x20.
bool LineRecognizer::scan_string(base::BytesView line, size_t& pos) const {
  // pos must be on the opening quote. It moves past the closing quote on success and is left as it
  // was on failure.
  const size_t n = line.size();
  size_t i = pos + 1;  // past the opening quote
  while (true) {
    while (i < n && !kStops.stop[static_cast<unsigned char>(line[i])]) ++i;
    if (i >= n) return false;
    char c = line[i];
    if (c == '"') {
      pos = i + 1;
      return true;
    }
    if (c != '\\' || i + 1 >= n) return false;  // raw control character or cut escape
    switch (line[i + 1]) {
      case '"': case '\\': case 'n': case 'r': case 't': case 'b': case 'f':
        i += 2;
        break;
      case 'u': {
        // The escape is six bytes long counted from the backslash; with fewer left, the reads up
        // to i + 5 would run past the end.
        if (n - i < 6 || line[i + 2] != '0' || line[i + 3] != '0') return false;
        char h = line[i + 4], l = line[i + 5];
        int lo = is_digit(l) ? l - '0' : (l >= 'a' && l <= 'f') ? l - 'a' + 10 : -1;
        if ((h != '0' && h != '1') || lo < 0) return false;
        int cp = (h - '0') * 16 + lo;
        if (cp == '\b' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r') return false;
        i += 6;
        break;
      }
      default:
        return false;
    }
  }
}

// Numbers: integers as -?(0|[1-9][0-9]*) except -0; anything with a
// fraction or exponent must be the float text of the double it reads as.
bool LineRecognizer::scan_number(base::BytesView line, size_t& pos, bool& is_float) {
  const size_t n = line.size();
  size_t i = pos;
  if (line[i] == '-') ++i;
  if (i >= n) return false;
  // A zero ends the integer part. For 012 the scan stops after the 0 and recognize() then refuses
  // the 1.
  if (line[i] == '0') {
    ++i;
  } else if (line[i] >= '1' && line[i] <= '9') {
    while (i < n && is_digit(line[i])) ++i;
  } else {
    return false;
  }
  is_float = false;
  if (i < n && line[i] == '.') {
    ++i;
    size_t d = i;
    while (i < n && is_digit(line[i])) ++i;
    if (i == d) return false;
    is_float = true;
  }
  if (i < n && line[i] == 'e') {
    ++i;
    if (i < n && (line[i] == '+' || line[i] == '-')) ++i;
    size_t d = i;
    while (i < n && is_digit(line[i])) ++i;
    if (i == d) return false;
    is_float = true;
  }
  base::BytesView text = line.substr(pos, i - pos);
  if (!is_float) {
    if (text == "-0") return false;
  } else {
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::general);
    // A value out of the range of double, such as 1e999, sets ec and is refused.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
    float_buf_.clear();
    append_float_text(float_buf_, d);
    // 1.5 and 1.50 read as the same double, so at most one of them can equal its printed text; the
    // other would not come back byte for byte.
    if (float_buf_ != text) return false;
  }
  pos = i;
  return true;
}

// Nested objects have dropped their keys by the time this one closes, so the entries from start to
// the end belong to this object alone.
bool LineRecognizer::keys_unique(size_t start) {
  size_t k = keys_.size() - start;
  if (k < 2) return true;
  // Up to 8 keys need at most 28 comparisons and no copy. Longer lists are sorted so that equal
  // keys become neighbours.
  if (k <= 8) {
    for (size_t i = start; i < keys_.size(); ++i)
      for (size_t j = i + 1; j < keys_.size(); ++j)
        if (keys_[i] == keys_[j]) return false;
    return true;
  }
  // Canonical key texts are equal exactly when the keys are, so the raw
  // spans can be compared.
  scratch_.assign(keys_.begin() + static_cast<long>(start), keys_.end());
  std::sort(scratch_.begin(), scratch_.end());
  return std::adjacent_find(scratch_.begin(), scratch_.end()) == scratch_.end();
}

bool LineRecognizer::recognize(base::BytesView line) {
  events_.clear();
  stack_.clear();
  keys_.clear();
  too_deep_ = false;
  const size_t n = line.size();
  // The leading brace makes the first step push the root frame, so stack_ is not empty when a leaf
  // or a close uses back().
  if (n == 0 || line[0] != '{') return false;
  size_t pos = 0;
  enum { kValue, kKey, kAfter } state = kValue;
  while (true) {
    if (state == kValue) {
      if (pos >= n) return false;
      char c = line[pos];
      if (c == '{' || c == '[') {
        // Tested before the push: with max_depth 1 the root opens at size 0, and a container
        // inside it is refused at size 1.
        if (stack_.size() >= max_depth_) {
          too_deep_ = true;
          return false;
        }
        bool obj = c == '{';
        // Taken before the event is added, so events_.size() is the index that event will get.
        stack_.push_back({events_.size(), 0, keys_.size(), obj});
        events_.push_back({obj ? LineEvent::Object : LineEvent::Array});
        ++pos;
        if (pos < n && line[pos] == (obj ? '}' : ']')) {
          state = kAfter;  // the close below ends the empty container
        } else {
          state = obj ? kKey : kValue;
        }
        continue;
      }
      size_t start = pos;
      bool is_string = false;
      if (c == '"') {
        if (!scan_string(line, pos)) return false;
        is_string = true;
      } else if (c == '-' || is_digit(c)) {
        if (c == '-' && has_literal(line, pos, "-Infinity")) {
          pos += 9;
        } else {
          bool is_float;
          if (!scan_number(line, pos, is_float)) return false;
        }
      } else if (has_literal(line, pos, "true")) {
        pos += 4;
      } else if (has_literal(line, pos, "false") || has_literal(line, pos, "NaN")) {
        pos += c == 'f' ? 5 : 3;
      } else if (has_literal(line, pos, "null")) {
        pos += 4;
      } else if (has_literal(line, pos, "Infinity")) {
        pos += 8;
      } else {
        return false;
      }
      events_.push_back({LineEvent::Leaf, is_string, start, pos - start});
      ++stack_.back().count;
      state = kAfter;
      continue;
    }
    if (state == kKey) {
      if (pos >= n || line[pos] != '"') return false;
      size_t start = pos;
      if (!scan_string(line, pos)) return false;
      keys_.push_back(line.substr(start, pos - start));
      events_.push_back({LineEvent::Key, true, start, pos - start});
      if (pos >= n || line[pos] != ':') return false;
      ++pos;
      state = kValue;
      continue;
    }
    // kAfter: a value ended; a separator or the close of its container follows.
    if (pos >= n) return false;
    Frame& top = stack_.back();
    char c = line[pos];
    if (c == ',' && (top.count > 0)) {
      ++pos;
      // Both states demand a token, so a trailing comma as in [1,] is refused there.
      state = top.is_object ? kKey : kValue;
      continue;
    }
    if (c != (top.is_object ? '}' : ']')) return false;
    ++pos;
    // The count is known only now. It must be stored before pop_back(), which ends the frame top
    // refers to.
    events_[top.event].a = top.count;
    if (top.is_object) {
      if (!keys_unique(top.key_start)) return false;
      // Cuts the list back to the keys of the enclosing objects, which the next keys_unique() call
      // relies on.
      keys_.resize(top.key_start);
    }
    stack_.pop_back();
    events_.push_back({LineEvent::End});
    // The root has closed, so a leftover byte such as a carriage return makes the line fail.
    if (stack_.empty()) return pos == n;
    ++stack_.back().count;
  }
}

}  // namespace ndjson_derive_codec
