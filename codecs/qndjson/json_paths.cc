/*
 * Finds fields in JSON text by scanning bytes, without building a document tree. One part walks a
 * template's segments and derives the key path of each column; the other follows such a path
 * through a single line and returns a view into that line, so the line must outlive the result.
 * Both rest on the same string scanner, and keys are decoded only when an escape makes it
 * necessary. A last step turns a stored value into its table cell.
 */
#include "codecs/qndjson/json_paths.h"

#include "core/json.h"

namespace qndjson_codec {

namespace {

constexpr size_t npos = BytesView::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t skip_space(BytesView s, size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// Index just past the string that opens at s[i] ('"'); npos when unclosed.
size_t string_end(BytesView s, size_t i) {
  for (++i; i < s.size(); ++i) {
    // The character after a backslash is skipped, so an escaped quote does not close the string. A
    // backslash at the very end moves i past the size and the result is npos.
    if (s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      return i + 1;
  }
  return npos;
}

// Index just past the value that starts at s[i]; npos when it does not end.
size_t value_end(BytesView s, size_t i) {
  if (i >= s.size()) return npos;
  char c = s[i];
  if (c == '"') return string_end(s, i);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      if (ch == '"') {
        i = string_end(s, i);
        if (i == npos) return npos;
        // string_end points past the closing quote and the loop adds one again, so without this
        // step the byte after the string would be missed.
        --i;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if ((ch == '}' || ch == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return npos;
  }
  size_t j = i;
  while (j < s.size() && !is_space(s[j]) && s[j] != ',' && s[j] != '}' && s[j] != ']') ++j;
  // An empty token counts as no value, as in {"a":,"b":1}.
  return j > i ? j : npos;
}

// Keys written alike, or alike once their escapes are decoded (a key
// written "caf\u00e9" is the key "café").
bool same_key(BytesView a, BytesView b) {
  if (a == b) return true;
  // Without a backslash on either side, different bytes mean different keys, which spares most
  // comparisons the decoding.
  if (a.find('\\') == npos && b.find('\\') == npos) return false;
  return key_text(a) == key_text(b);
}

// The value at path[depth..] in the object that starts at s[i].
std::optional<BytesView> member(BytesView s, size_t i, const FieldPath& path, size_t depth) {
  // Needs depth < path.size(), since path[depth] is read for every key.
  i = skip_space(s, i);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = skip_space(s, i + 1);
  if (i < s.size() && s[i] == '}') return std::nullopt;
  std::optional<BytesView> found;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    size_t ke = string_end(s, i);
    if (ke == npos) return std::nullopt;
    // Drops both quotes: in {"ab":1} i is 1 and ke is 5, so two bytes are taken from position 2.
    BytesView key = s.substr(i + 1, ke - i - 2);
    i = skip_space(s, ke);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = skip_space(s, i + 1);
    size_t ve = value_end(s, i);
    if (ve == npos) return std::nullopt;
    // A later match replaces an earlier one even when it finds nothing: for path a, b the line
    // {"a":{"b":1},"a":2} gives no value. The nested search sees the text only up to ve, so it
    // cannot run on into the outer object.
    if (same_key(key, path[depth]))
      found = depth + 1 == path.size() ? std::optional<BytesView>(s.substr(i, ve - i))
                                       : member(s.substr(0, ve), i, path, depth + 1);
    i = skip_space(s, ve);
    // The match is handed out only at the closing brace, so an object that breaks off or is
    // malformed after the field yields nothing.
    if (i < s.size() && s[i] == '}') return found;
    if (i >= s.size() || s[i] != ',') return std::nullopt;
    i = skip_space(s, i + 1);
  }
}

}  // namespace

std::vector<std::optional<FieldPath>> template_paths(const std::vector<BytesView>& segments, size_t ncols) {
  std::vector<std::optional<FieldPath>> out(ncols);
  // One frame per open object: its current key (absent before the first).
  std::vector<std::optional<std::string>> frames;
  bool json = true;
  // The frames carry over from one segment to the next. After {"a": {"b": the path is a, b; a
  // following segment }, "c": pops the inner frame and replaces a, giving c.
  for (size_t c = 0; c < ncols && c < segments.size() && json; ++c) {
    BytesView seg = segments[c];
    for (size_t i = 0; i < seg.size() && json; ++i) {
      char ch = seg[i];
      if (ch == '{') {
        frames.emplace_back();
      } else if (ch == '}') {
        if (frames.empty()) json = false;
        else frames.pop_back();
      } else if (ch == '"') {
        size_t e = string_end(seg, i);
        if (e == npos || frames.empty()) {
          json = false;
        } else {
          frames.back() = std::string(seg.substr(i + 1, e - i - 2));
          i = e - 1;
        }
      } else if (!(ch == ':' || ch == ',' || is_space(ch))) {
        json = false;  // text around the values: not a JSON object
      }
    }
    // A value outside every object ends the walk, but the paths already found are kept, unlike
    // after text that is not JSON.
    if (!json || frames.empty()) break;
    FieldPath path;
    for (const auto& k : frames) {
      if (!k) break;
      path.push_back(*k);
    }
    // A frame still without a key makes the path shorter than the frames, and the column stays
    // absent.
    if (path.size() == frames.size()) out[c] = std::move(path);
  }
  if (!json) out.assign(ncols, std::nullopt);
  return out;
}

std::optional<BytesView> value_at(BytesView line, const FieldPath& path) {
  // member reads path[0] at once, so an empty path must stop here.
  if (path.empty()) return std::nullopt;
  return member(line, 0, path, 0);
}

std::string key_text(BytesView key) {
  std::string out;
  if (key.find('\\') == npos || !base::append_json_string_text(out, "\"" + std::string(key) + "\"")) return std::string(key);
  return out;
}

bool json_table_cell(BytesView value, std::string& out) {
  if (value == "null") {
    out.clear();
    return true;
  }
  // A string without escapes already is its own cell, as it can hold no inner quote to double.
  if (value.size() < 2 || value.front() != '"' || value.find('\\') == npos) return false;
  std::string text;
  if (!base::append_json_string_text(text, value)) return false;
  out.assign(1, '"');
  for (char c : text) {
    // The stored "a\"b" decodes to a"b and becomes the cell "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return true;
}

}  // namespace qndjson_codec
