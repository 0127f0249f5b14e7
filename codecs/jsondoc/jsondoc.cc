#include "codecs/jsondoc/jsondoc.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codecs/decode_out.h"
#include "core/decode_buffer.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/varint.h"

namespace jsondoc_codec {
namespace {

using base::append_signed_varint;
using base::append_varint;

constexpr uint8_t kVersion = 1;

// Token codes of the "struct" stream.
enum Code : uint8_t {
  kClose = 0,
  kObject = 1,
  kArray = 2,
  kString = 3,
  kNumber = 4,
  kTrue = 5,
  kFalse = 6,
  kNull = 7,
  kStringRepeat = 8,  // same text as the last string of this context
};

// Number format flags ("nfmt" = fraction digits * 8 + flags).
constexpr uint64_t kNegZero = 1;   // "-0", "-0.00": the sign a zero loses
constexpr uint64_t kExponent = 2;  // exponent text follows in "nlit"
constexpr uint64_t kLiteral = 4;   // the whole number is text in "nlit"

constexpr int kMaxDigits = 18;              // mantissas below 10^18
constexpr __int128 kMantissaLimit = 1000000000000000000LL;
constexpr size_t kMaxLayoutText = 16;       // newline, indent, separators
constexpr size_t kMaxPredictedDepth = 256;  // deeper gaps predict this depth
constexpr size_t kProbeBytes = 1 << 20;

// Where a gap of white space sits, which decides its predicted text.
enum class Gap : uint8_t {
  kNone,        // before ',' or ':', inside an empty container, first root
  kColon,       // after ':'
  kComma,       // after ','
  kOpenInner,   // after '{' / '[' before the first element
  kCloseOuter,  // before '}' / ']' of a non-empty container
  kTop,         // between top-level values
};

// The white-space layout a document follows.
struct Layout {
  bool pretty = false;   // elements on their own lines, indented by depth
  Bytes newline = "\n";  // line break of pretty layout and between roots
  Bytes indent;          // one level of indentation
  Bytes comma;           // after ',' in compact layout (e.g. " ")
  Bytes colon;           // after ':' (e.g. " ")

  void predicted(Gap kind, size_t depth, Bytes& out) const {
    out.clear();
    append_predicted(kind, depth, out);
  }
  // The same text appended to `out` (a string or a decoder's output).
  template <typename Out>
  void append_predicted(Gap kind, size_t depth, Out& out) const {
    switch (kind) {
      case Gap::kNone: return;
      case Gap::kColon: out += colon; return;
      case Gap::kTop: out += newline; return;
      case Gap::kComma:
        if (!pretty) {
          out += comma;
          return;
        }
        [[fallthrough]];
      case Gap::kOpenInner:
      case Gap::kCloseOuter:
        if (!pretty) return;
        out += newline;
        for (size_t i = 0, d = std::min(depth, kMaxPredictedDepth); i < d; ++i) out += indent;
        return;
    }
  }
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 10^k for 0 <= k <= kMaxDigits.
__int128 pow10(int k) {
  static constexpr auto kPowers = [] {
    std::array<int64_t, kMaxDigits + 1> p{};
    for (size_t i = 0; i < p.size(); ++i) p[i] = i ? p[i - 1] * 10 : 1;
    return p;
  }();
  return kPowers[k];
}

// The previous value of a number context brought to `frac` fraction
// digits; 0 when that cannot be done within the mantissa range, so a
// delta always fits 64 bits.
__int128 rescale(__int128 prev, int prev_frac, int frac) {
  if (frac == prev_frac) {
    // The common case: a context keeps its number of fraction digits.
  } else if (frac > prev_frac) {
    if (frac - prev_frac > kMaxDigits) return 0;
    prev *= pow10(frac - prev_frac);
  } else {
    if (prev_frac - frac > kMaxDigits) return 0;
    prev /= pow10(prev_frac - frac);
  }
  return (prev >= kMantissaLimit || prev <= -kMantissaLimit) ? 0 : prev;
}

struct NumberState {
  __int128 value = 0;
  int frac = 0;
};

// State of one value context: the last string and number seen there.
struct ContextState {
  uint32_t column = 0;  // column its strings and numbers are written to
  bool has_string = false;
  BytesView last_string;
  NumberState number;
};

// Contexts get columns in order of first appearance; contexts after the
// first kMaxColumns - 1 share the last column, which keeps the column
// directory small for documents whose keys are data (ids, names).
constexpr uint32_t kMaxColumns = 256;

// Open container on the parse stack.
struct Frame {
  char kind;              // '{' or '['
  bool has_elems;         // an element was seen (a ',' comes next)
  uint64_t key;           // context key: member key id + 1, inherited by arrays
  uint64_t index;         // next element index
};

uint64_t context_of(const std::vector<Frame>& stack, uint64_t member_key) {
  if (stack.empty()) return 0;
  const Frame& f = stack.back();
  if (f.kind == '{') return member_key * 17;
  return f.key * 17 + 1 + std::min<uint64_t>(f.index, 15);
}

// ---------------------------------------------------------------- encoder

class Encoder {
 public:
  // In `probe` mode nothing is written: the gaps are tallied to choose the
  // layout.
  Encoder(BytesView in, const Layout& layout, bool probe) : in_(in), layout_(layout), probe_(probe) {}

  void run();
  Layout probed_layout() const;

  // Per-column buffers of the "strings", "nfmt" and "nval" streams.
  struct Column {
    Bytes strings, nfmt, nval;
  };

  ContextState& context(uint64_t ctx) {
    auto [it, fresh] = contexts_.try_emplace(ctx);
    if (fresh) {
      it->second.column = std::min<uint32_t>(static_cast<uint32_t>(contexts_.size() - 1), kMaxColumns - 1);
      if (it->second.column == columns_.size()) columns_.emplace_back();
    }
    return it->second;
  }

  Bytes struct_, keys_, nlit_, ws_;
  std::vector<Column> columns_;
  size_t committed_ = 0;  // input consumed by emitted tokens
  uint64_t tokens_ = 0, strings_count_ = 0, numbers_ = 0;
  size_t key_count() const { return key_ids_.size(); }

 private:
  struct Pending {
    size_t begin, end;
    Gap kind;
    size_t depth;
  };

  std::pair<size_t, size_t> read_ws() {
    size_t b = pos_;
    while (pos_ < in_.size() && is_ws(in_[pos_])) ++pos_;
    return {b, pos_};
  }
  void pend(std::pair<size_t, size_t> g, Gap kind, size_t depth) { pending_.push_back({g.first, g.second, kind, depth}); }
  void flush_gaps();
  bool parse_string(BytesView& content);
  bool value(std::optional<BytesView> key);
  void emit_prefix(std::optional<BytesView> key, uint64_t& ctx_key);
  bool number();
  void commit() {
    committed_ = pos_;
    ++tokens_;
  }

  BytesView in_;
  const Layout& layout_;
  bool probe_;
  size_t pos_ = 0;
  std::vector<Frame> stack_;
  std::vector<Pending> pending_;
  uint64_t ws_skip_ = 0;  // predicted gaps since the last exception
  Bytes scratch_;
  std::unordered_map<BytesView, uint64_t> key_ids_;
  std::unordered_map<uint64_t, ContextState> contexts_;
  // probe tallies
  std::map<std::pair<Gap, Bytes>, uint64_t> tally_;
  std::optional<Bytes> first_inner_;
  uint64_t probed_gaps_ = 0;  // first gap after an opening bracket at depth 1
};

void Encoder::flush_gaps() {
  for (const auto& g : pending_) {
    BytesView text = in_.substr(g.begin, g.end - g.begin);
    if (probe_) {
      if (++probed_gaps_ > 50000) continue;
      if (g.kind == Gap::kColon || g.kind == Gap::kComma || g.kind == Gap::kOpenInner) {
        if (tally_.size() < 64 || tally_.count({g.kind, Bytes(text)})) ++tally_[{g.kind, Bytes(text)}];
      }
      if (g.kind == Gap::kOpenInner && g.depth == 1 && !first_inner_) first_inner_ = Bytes(text);
      continue;
    }
    layout_.predicted(g.kind, g.depth, scratch_);
    if (text == scratch_) {
      ++ws_skip_;
      continue;
    }
    append_varint(ws_, ws_skip_);
    append_varint(ws_, text.size());
    ws_ += text;
    ws_skip_ = 0;
  }
  pending_.clear();
}

// A string token at pos_ ('"' there): its content between the quotes,
// escapes kept. Fails at the end of input or on a NUL byte (the streams
// use NUL as terminator).
bool Encoder::parse_string(BytesView& content) {
  size_t p = pos_ + 1;
  const size_t n = in_.size();
  while (p < n) {
    char c = in_[p];
    if (c == '"') {
      content = in_.substr(pos_ + 1, p - pos_ - 1);
      pos_ = p + 1;
      return true;
    }
    if (c == '\0') return false;
    if (c == '\\') {
      if (p + 1 >= n || in_[p + 1] == '\0') return false;
      p += 2;
      continue;
    }
    ++p;
  }
  return false;
}

// Writes the pending gaps and, inside an object, the member's key id.
void Encoder::emit_prefix(std::optional<BytesView> key, uint64_t& ctx_key) {
  flush_gaps();
  ctx_key = 0;
  if (!key) return;
  auto it = key_ids_.find(*key);
  uint64_t id;
  if (it == key_ids_.end()) {
    id = key_ids_.size();
    key_ids_.emplace(*key, id);
    if (!probe_) {
      keys_ += *key;
      keys_ += '\0';
    }
  } else {
    id = it->second;
  }
  ctx_key = id + 1;
  if (!probe_) append_varint(struct_, id + 1);
}

bool Encoder::value(std::optional<BytesView> key) {
  const char c = in_[pos_];
  uint64_t member_key = 0;
  auto starts = [&](std::string_view w) { return in_.substr(pos_, w.size()) == w; };
  if (c == '{' || c == '[') {
    emit_prefix(key, member_key);
    uint64_t frame_key = stack_.empty() ? 0 : (stack_.back().kind == '{' ? member_key : stack_.back().key);
    if (!probe_) struct_ += static_cast<char>(c == '{' ? kObject : kArray);
    stack_.push_back({c, false, frame_key, 0});
    ++pos_;
    commit();
    return true;
  }
  if (c == '"') {
    BytesView s;
    if (!parse_string(s)) return false;
    emit_prefix(key, member_key);
    const uint64_t ctx = context_of(stack_, member_key);
    if (!probe_) {
      ContextState& cs = context(ctx);
      if (cs.has_string && cs.last_string == s) {
        struct_ += static_cast<char>(kStringRepeat);
      } else {
        cs.has_string = true;
        cs.last_string = s;
        struct_ += static_cast<char>(kString);
        Bytes& out = columns_[cs.column].strings;
        out += s;
        out += '\0';
      }
    }
    ++strings_count_;
    commit();
    return true;
  }
  for (auto [word, code] : {std::pair<std::string_view, Code>{"true", kTrue}, {"false", kFalse}, {"null", kNull}}) {
    if (starts(word)) {
      emit_prefix(key, member_key);
      if (!probe_) struct_ += static_cast<char>(code);
      pos_ += word.size();
      commit();
      return true;
    }
  }
  if (c == '-' || is_digit(c) || c == 'N' || c == 'I') {
    const size_t start = pos_;
    if (!number()) {
      pos_ = start;
      return false;
    }
    const size_t end = pos_;
    pos_ = start;
    BytesView text = in_.substr(start, end - start);
    emit_prefix(key, member_key);
    pos_ = end;
    if (!probe_) {
      struct_ += static_cast<char>(kNumber);
      ContextState& cs = context(context_of(stack_, member_key));
      Column& col = columns_[cs.column];
      // Split into sign, digits, fraction length and exponent text.
      size_t p = 0;
      bool neg = text[0] == '-';
      if (neg) ++p;
      size_t int_begin = p;
      while (p < text.size() && is_digit(text[p])) ++p;
      size_t int_len = p - int_begin;
      size_t frac_begin = p, frac_len = 0;
      if (p < text.size() && text[p] == '.') {
        frac_begin = ++p;
        while (p < text.size() && is_digit(text[p])) ++p;
        frac_len = p - frac_begin;
      }
      BytesView exp = text.substr(p);
      if (int_len == 0 || int_len + frac_len > kMaxDigits) {
        append_varint(col.nfmt, kLiteral);  // NaN, Infinity, or too many digits
        nlit_ += text;
        nlit_ += '\0';
      } else {
        __int128 m = 0;
        for (size_t i = int_begin; i < int_begin + int_len; ++i) m = m * 10 + (text[i] - '0');
        for (size_t i = frac_begin; i < frac_begin + frac_len; ++i) m = m * 10 + (text[i] - '0');
        __int128 v = neg ? -m : m;
        uint64_t flags = (neg && m == 0 ? kNegZero : 0) | (exp.empty() ? 0 : kExponent);
        append_varint(col.nfmt, frac_len * 8 + flags);
        NumberState& st = cs.number;
        __int128 delta = v - rescale(st.value, st.frac, static_cast<int>(frac_len));
        append_signed_varint(col.nval, static_cast<int64_t>(delta));
        st.value = v;
        st.frac = static_cast<int>(frac_len);
        if (!exp.empty()) {
          nlit_ += exp;
          nlit_ += '\0';
        }
      }
    }
    ++numbers_;
    commit();
    return true;
  }
  return false;
}

// A number token at pos_ (JSON grammar, plus NaN, Infinity, -Infinity);
// leaves pos_ after it.
bool Encoder::number() {
  const size_t n = in_.size();
  auto word = [&](std::string_view w) {
    if (in_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  };
  if (word("NaN") || word("Infinity") || word("-Infinity")) return true;
  if (in_[pos_] == '-') ++pos_;
  if (pos_ >= n) return false;
  if (in_[pos_] == '0') {
    ++pos_;
  } else if (is_digit(in_[pos_])) {
    while (pos_ < n && is_digit(in_[pos_])) ++pos_;
  } else {
    return false;
  }
  if (pos_ < n && in_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n || !is_digit(in_[pos_])) return false;
    while (pos_ < n && is_digit(in_[pos_])) ++pos_;
  }
  if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= n || !is_digit(in_[pos_])) return false;
    while (pos_ < n && is_digit(in_[pos_])) ++pos_;
  }
  return true;
}

void Encoder::run() {
  const size_t n = in_.size();
  uint64_t roots = 0;
  for (;;) {
    if (stack_.empty()) {
      auto g = read_ws();
      if (pos_ == n) break;  // trailing white space stays in the tail
      // Roots after the first must be separated by white space, so plain
      // text that merely starts like a number is not split into values.
      if (roots > 0 && g.first == g.second) break;
      pend(g, roots == 0 ? Gap::kNone : Gap::kTop, 0);
      if (!value(std::nullopt)) break;
      if (stack_.empty()) ++roots;
      continue;
    }
    auto g = read_ws();
    if (pos_ == n) break;
    const char c = in_[pos_];
    Frame& f = stack_.back();
    if (c == (f.kind == '{' ? '}' : ']')) {
      pend(g, f.has_elems ? Gap::kCloseOuter : Gap::kNone, stack_.size() - 1);
      flush_gaps();
      if (!probe_) struct_ += static_cast<char>(kClose);
      ++pos_;
      stack_.pop_back();
      commit();
      if (stack_.empty()) ++roots;
      continue;
    }
    const bool is_object = f.kind == '{';
    if (f.has_elems) {
      if (c != ',') break;
      pend(g, Gap::kNone, 0);
      ++pos_;
      g = read_ws();
      if (pos_ == n) break;
      pend(g, Gap::kComma, stack_.size());
    } else {
      pend(g, Gap::kOpenInner, stack_.size());
    }
    std::optional<BytesView> key;
    if (is_object) {
      BytesView k;
      if (in_[pos_] != '"' || !parse_string(k)) break;
      g = read_ws();
      if (pos_ == n || in_[pos_] != ':') break;
      pend(g, Gap::kNone, 0);
      ++pos_;
      g = read_ws();
      if (pos_ == n) break;
      pend(g, Gap::kColon, 0);
      key = k;
    }
    const size_t depth_before = stack_.size();
    const size_t before = pos_;
    if (!value(key)) {
      pos_ = before;
      break;
    }
    Frame& parent = stack_[depth_before - 1];
    parent.has_elems = true;
    ++parent.index;
  }
  pending_.clear();
}

// The layout the probe saw most: the commonest text after ':' and after
// ',', and pretty when the first gap inside a root container is a line
// break followed by one level of indentation.
Layout Encoder::probed_layout() const {
  Layout l;
  auto commonest = [&](Gap kind) {
    Bytes best;
    uint64_t best_n = 0;
    for (const auto& [k, cnt] : tally_)
      if (k.first == kind && cnt > best_n) best = k.second, best_n = cnt;
    return best;
  };
  if (first_inner_) {
    const Bytes& g = *first_inner_;
    size_t nl = g.rfind('\n');
    if (nl != Bytes::npos && g.size() - nl - 1 <= kMaxLayoutText && nl + 1 <= 2 &&
        g.find_first_not_of(" \t", nl + 1) == Bytes::npos) {
      l.pretty = true;
      l.newline = g.substr(0, nl + 1);
      l.indent = g.substr(nl + 1);
    }
  }
  Bytes colon = commonest(Gap::kColon);
  if (colon.size() <= kMaxLayoutText) l.colon = colon;
  if (!l.pretty) {
    Bytes comma = commonest(Gap::kComma);
    if (comma.size() <= kMaxLayoutText) l.comma = comma;
  }
  return l;
}

void append_text(Bytes& out, BytesView s) {
  append_varint(out, s.size());
  out += s;
}

// ---------------------------------------------------------------- decoder

struct Reader {
  BytesView buf;
  size_t pos = 0;

  bool done() const { return pos >= buf.size(); }
  uint64_t varint(uint64_t limit, const char* what) { return base::decode_varint_bounded(buf, pos, limit, what); }
  int64_t signed_varint() {
    auto [v, next] = base::decode_signed_varint(buf, pos);
    if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min())
      throw base::ValueError("jsondoc: number delta out of range");
    pos = next;
    return static_cast<int64_t>(v);
  }
  uint8_t byte(const char* what) {
    if (done()) throw base::ValueError(std::string("jsondoc: ") + what + " stream runs short");
    return static_cast<uint8_t>(buf[pos++]);
  }
  BytesView text(size_t len, const char* what) {
    if (buf.size() - pos < len) throw base::ValueError(std::string("jsondoc: ") + what + " stream runs short");
    BytesView v = buf.substr(pos, len);
    pos += len;
    return v;
  }
  BytesView cstr(const char* what) {
    size_t end = buf.find('\0', pos);
    if (end == BytesView::npos) throw base::ValueError(std::string("jsondoc: unterminated entry in ") + what);
    BytesView v = buf.substr(pos, end - pos);
    pos = end + 1;
    return v;
  }
};

// The state of each value context, by context id: ids below kDenseIds
// (those of the first few thousand keys, every document's common case)
// are found by index, larger ones through a hash map. States are numbered
// in order of first appearance, which gives their column.
class ContextTable {
 public:
  ContextState& get(uint64_t ctx) {
    size_t* slot;
    if (ctx < kDenseIds) {
      if (ctx >= dense_.size()) dense_.resize(std::max<size_t>(static_cast<size_t>(ctx) + 1, 2 * dense_.size()), 0);
      slot = &dense_[static_cast<size_t>(ctx)];
    } else {
      slot = &sparse_[ctx];
    }
    if (*slot == 0) {
      states_.emplace_back();
      states_.back().column = std::min<uint32_t>(static_cast<uint32_t>(states_.size() - 1), kMaxColumns - 1);
      *slot = states_.size();
    }
    return states_[*slot - 1];
  }

 private:
  static constexpr uint64_t kDenseIds = uint64_t{1} << 16;
  std::vector<size_t> dense_;  // state number + 1, 0 for none yet
  std::unordered_map<uint64_t, size_t> sparse_;
  std::vector<ContextState> states_;
};

// Layout::append_predicted with the indented line breaks of pretty layout
// made once per depth (as deep as the document goes), so that each gap is
// one append.
class PredictedGaps {
 public:
  explicit PredictedGaps(const Layout& layout) : layout_(layout) {}
  template <typename Out>
  void append(Gap kind, size_t depth, Out& out) {
    if (layout_.pretty && (kind == Gap::kComma || kind == Gap::kOpenInner || kind == Gap::kCloseOuter)) {
      const size_t d = std::min(depth, kMaxPredictedDepth);
      while (lines_.size() <= d) lines_.push_back(lines_.empty() ? layout_.newline : lines_.back() + layout_.indent);
      out += lines_[d];
      return;
    }
    layout_.append_predicted(kind, depth, out);
  }

 private:
  const Layout& layout_;
  std::vector<Bytes> lines_;  // newline + d indents at index d
};

BytesView stream_or_empty(const StreamSet& ss, const std::string& name) {
  const Bytes* p = ss.find(name);
  return p ? BytesView(*p) : BytesView();
}

}  // namespace

kz9::LinesResult encode_document(BytesView doc) {
  Layout probe_layout;
  Encoder probe(doc.substr(0, kProbeBytes), probe_layout, true);
  probe.run();
  const Layout layout = probe.probed_layout();

  Encoder enc(doc, layout, false);
  enc.run();

  Bytes meta;
  meta += static_cast<char>(kVersion);
  meta += static_cast<char>(layout.pretty ? 1 : 0);
  append_text(meta, layout.newline);
  append_text(meta, layout.indent);
  append_text(meta, layout.comma);
  append_text(meta, layout.colon);
  append_varint(meta, doc.size());
  const BytesView tail = doc.substr(enc.committed_);
  meta += tail;

  kz9::LinesResult r;
  r.streams.set("meta", std::move(meta));
  auto put = [&](const char* name, Bytes& b) {
    if (!b.empty()) r.streams.set(name, std::move(b));
  };
  put("struct", enc.struct_);
  put("keys", enc.keys_);
  Bytes columns, strings, nfmt, nval;
  for (const auto& c : enc.columns_) {
    append_varint(columns, c.strings.size());
    append_varint(columns, c.nfmt.size());
    append_varint(columns, c.nval.size());
    strings += c.strings;
    nfmt += c.nfmt;
    nval += c.nval;
  }
  put("columns", columns);
  put("strings", strings);
  put("nfmt", nfmt);
  put("nval", nval);
  put("nlit", enc.nlit_);
  put("ws", enc.ws_);

  r.stats.set("bytes", doc.size());
  r.stats.set("layout", layout.pretty ? "pretty" : "compact");
  r.stats.set("tokens", enc.tokens_);
  r.stats.set("keys", enc.key_count());
  r.stats.set("strings", enc.strings_count_);
  r.stats.set("numbers", enc.numbers_);
  r.stats.set("verbatim_bytes", tail.size());
  return r;
}

namespace {

// The strings, nfmt and nval slices of one column.
struct ColumnReaders {
  Reader strs, fmt, val;
};

// The column directory: every column's slices of the three value streams,
// which the columns must use up exactly.
std::vector<ColumnReaders> read_column_directory(const StreamSet& streams) {
  std::vector<ColumnReaders> columns;
  const BytesView all[3] = {stream_or_empty(streams, "strings"), stream_or_empty(streams, "nfmt"),
                            stream_or_empty(streams, "nval")};
  size_t offsets[3] = {0, 0, 0};
  for (Reader dir{stream_or_empty(streams, "columns")}; !dir.done();) {
    if (columns.size() == kMaxColumns) throw base::ValueError("jsondoc: too many columns");
    Reader r[3];
    for (int k = 0; k < 3; ++k) {
      const uint64_t len = dir.varint(all[k].size() - offsets[k], "jsondoc: column runs past its stream");
      r[k] = Reader{all[k].substr(offsets[k], len)};
      offsets[k] += len;
    }
    columns.push_back({r[0], r[1], r[2]});
  }
  for (int k = 0; k < 3; ++k)
    if (offsets[k] != all[k].size()) throw base::ValueError("jsondoc: streams hold more than the columns use");
  return columns;
}

// Writes the next number of column `col`: a literal kept as written, or
// the mantissa as a delta from the column's previous one (`ns`) with its
// decimals, sign and exponent literal.
void append_number(NumberState& ns, ColumnReaders& col, Reader& lit, base::DecodedOutput& out) {
  const uint64_t f = col.fmt.varint(64 * 8, "jsondoc: bad number format");
  if (f & kLiteral) {
    out += lit.cstr("nlit");
    return;
  }
  const int frac = static_cast<int>(f >> 3);
  if (frac > kMaxDigits) throw base::ValueError("jsondoc: bad number format");
  __int128 v = rescale(ns.value, ns.frac, frac) + col.val.signed_varint();
  if (v >= kMantissaLimit || v <= -kMantissaLimit) throw base::ValueError("jsondoc: number out of range");
  ns.value = v;
  ns.frac = frac;
  if (v < 0 || (f & kNegZero)) out += '-';
  // The mantissa's digits, zero-padded to at least frac + 1, with the
  // point before the last `frac` of them; one append.
  uint64_t m = static_cast<uint64_t>(v < 0 ? -v : v);
  char text[2 * kMaxDigits + 8];
  char* const end = text + sizeof text;
  char* p = end;
  if (frac > 0) {
    for (int i = 0; i < frac; ++i, m /= 10) *--p = static_cast<char>('0' + m % 10);
    *--p = '.';
  }
  do {
    *--p = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m);
  out.append(p, static_cast<size_t>(end - p));
  if (f & kExponent) out += lit.cstr("nlit");
}

}  // namespace

Bytes decode_document(const StreamSet& streams) { return decode_document(streams, nullptr); }

Bytes decode_document(const StreamSet& streams, const kz9::Codec::DecodeSink* sink) {
  Reader meta{streams.at("meta")};
  if (meta.byte("meta") != kVersion) throw base::ValueError("jsondoc: unknown stream version");
  Layout layout;
  layout.pretty = meta.byte("meta") & 1;
  Bytes* fields[] = {&layout.newline, &layout.indent, &layout.comma, &layout.colon};
  for (Bytes* f : fields) *f = Bytes(meta.text(meta.varint(kMaxLayoutText, "jsondoc: layout text too long"), "meta"));
  const uint64_t total = meta.varint(std::numeric_limits<uint64_t>::max(), "jsondoc: bad length");
  const BytesView tail = meta.buf.substr(meta.pos);
  if (tail.size() > total) throw base::ValueError("jsondoc: length mismatch");

  std::vector<BytesView> keys;
  for (Reader kr{stream_or_empty(streams, "keys")}; !kr.done();) keys.push_back(kr.cstr("keys"));

  Reader st{stream_or_empty(streams, "struct")}, lit{stream_or_empty(streams, "nlit")},
      ws{stream_or_empty(streams, "ws")};

  std::vector<ColumnReaders> columns = read_column_directory(streams);
  ContextTable contexts;
  auto context = [&](uint64_t ctx) -> std::pair<ContextState&, ColumnReaders&> {
    ContextState& cs = contexts.get(ctx);
    if (cs.column >= columns.size()) throw base::ValueError("jsondoc: value without a column");
    return {cs, columns[cs.column]};
  };
  // Keys as written, quotes included.
  std::vector<Bytes> quoted_keys;
  quoted_keys.reserve(keys.size());
  for (BytesView k : keys) quoted_keys.push_back('"' + Bytes(k) + '"');

  // Reserve from what the streams hold, never from the declared length
  // alone: a damaged length must not claim memory up front.
  uint64_t stream_bytes = 0;
  for (const auto& [name, bytes] : streams) stream_bytes += bytes.size();
  kz9::DecodeOut whole_or_pieces(sink);
  whole_or_pieces.reserve(std::min<uint64_t>(total, 8 * stream_bytes));
  base::DecodedOutput& out = whole_or_pieces.cursor();
  const uint64_t body_limit = total - tail.size();
  // After each value: the output so far stays within the recorded length,
  // and goes on to the sink once it makes a piece.
  auto check_size = [&] {
    if (whole_or_pieces.size() > body_limit) throw base::ValueError("jsondoc: output exceeds the recorded length");
    whole_or_pieces.line_end();
  };
  PredictedGaps predicted(layout);
  uint64_t ws_skip = ws.done() ? UINT64_MAX : ws.varint(UINT64_MAX, "");
  auto gap = [&](Gap kind, size_t depth) {
    if (ws_skip > 0) {
      if (ws_skip != UINT64_MAX) --ws_skip;
      predicted.append(kind, depth, out);
    } else {
      out += ws.text(ws.varint(body_limit, "jsondoc: white space too long"), "ws");
      ws_skip = ws.done() ? UINT64_MAX : ws.varint(UINT64_MAX, "");
    }
  };

  std::vector<Frame> stack;
  uint64_t roots = 0;
  while (!st.done()) {
    uint64_t member_key = 0;
    if (stack.empty()) {
      gap(roots == 0 ? Gap::kNone : Gap::kTop, 0);
    } else {
      Frame& f = stack.back();
      const bool is_object = f.kind == '{';
      uint64_t token = is_object ? st.varint(keys.size(), "jsondoc: key id out of range") : st.byte("struct");
      if (token == kClose) {
        gap(f.has_elems ? Gap::kCloseOuter : Gap::kNone, stack.size() - 1);
        out += is_object ? '}' : ']';
        stack.pop_back();
        if (stack.empty()) ++roots;
        check_size();
        continue;
      }
      if (f.has_elems) {
        gap(Gap::kNone, 0);
        out += ',';
        gap(Gap::kComma, stack.size());
      } else {
        gap(Gap::kOpenInner, stack.size());
      }
      if (is_object) {
        out += quoted_keys[token - 1];
        gap(Gap::kNone, 0);
        out += ':';
        gap(Gap::kColon, 0);
        member_key = token;
      } else {
        --st.pos;  // the byte was the value's own code
      }
      f.has_elems = true;
    }
    const uint64_t value_ctx = context_of(stack, member_key);
    if (!stack.empty()) ++stack.back().index;
    const uint8_t code = st.byte("struct");
    switch (code) {
      case kObject:
      case kArray: {
        uint64_t frame_key = stack.empty() ? 0 : (stack.back().kind == '{' ? member_key : stack.back().key);
        stack.push_back({code == kObject ? '{' : '[', false, frame_key, 0});
        out += code == kObject ? '{' : '[';
        break;
      }
      case kString: {
        auto [cs, col] = context(value_ctx);
        cs.last_string = col.strs.cstr("strings");
        cs.has_string = true;
        out += '"';
        out += cs.last_string;
        out += '"';
        break;
      }
      case kStringRepeat: {
        auto [cs, col] = context(value_ctx);
        if (!cs.has_string) throw base::ValueError("jsondoc: repeated string without a previous one");
        out += '"';
        out += cs.last_string;
        out += '"';
        break;
      }
      case kTrue: out += "true"; break;
      case kFalse: out += "false"; break;
      case kNull: out += "null"; break;
      case kNumber: {
        auto [cs, col] = context(value_ctx);
        append_number(cs.number, col, lit, out);
        break;
      }
      default:
        throw base::ValueError("jsondoc: unknown token code " + std::to_string(code));
    }
    if (stack.empty()) ++roots;
    check_size();
  }
  bool unused = !lit.done() || !ws.done();
  for (const auto& c : columns) unused = unused || !c.strs.done() || !c.fmt.done() || !c.val.done();
  if (unused) throw base::ValueError("jsondoc: streams hold more than the structure uses");
  out += tail;
  if (whole_or_pieces.size() != total) throw base::ValueError("jsondoc: length mismatch");
  return whole_or_pieces.finish();
}

kz9::EncodeResult JSONDoc::encode_bytes(BytesView input) {
  kz9::LinesResult r = encode_document(input);
  return {std::move(r.streams), std::move(r.stats), std::nullopt};
}

BytesView JSONDoc::keep_lines(BytesView input, uint64_t max_lines) {
  return input.substr(0, base::first_lines_end(input, max_lines));  // whole lines, as written
}

Bytes JSONDoc::decode(const StreamSet& streams) { return decode_document(streams); }

void JSONDoc::decode_into(const StreamSet& streams, const DecodeSink& sink) { decode_document(streams, &sink); }

}  // namespace jsondoc_codec
