#include "codecs/sshlog/templates.h"

#include <cstring>

#include "core/errors.h"
#include "core/files.h"
#include "core/utf8.h"

namespace sshlog_codec {

namespace {

// Unicode white space among the 256 line characters, for the host field.
struct SpaceTable {
  bool space[256];
  SpaceTable() {
    for (int c = 0; c < 256; ++c) space[c] = base::is_unicode_space(static_cast<char32_t>(c));
  }
};
const SpaceTable kSpace;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

constexpr std::string_view kPlaceholder = "<*>";

// Matches `msg` (which holds no line feed) against the pattern made of
// `pieces` with one lazy group of at least one character between each two.
// Since every group accepts any character, placing each inner literal at
// its earliest possible occurrence is both the lazy choice and the one
// that leaves most room for the rest: if the earliest occurrence cannot
// complete the match, no later one can. So one left-to-right pass decides.
bool match_pieces(const std::vector<Bytes>& pieces, BytesView msg, std::vector<BytesView>& vars) {
  vars.clear();
  const size_t n = pieces.size() - 1;  // placeholders
  const BytesView first = pieces.front();
  if (n == 0) return msg == first;
  const BytesView last = pieces.back();
  if (msg.size() < first.size() + last.size() + n) return false;
  if (msg.substr(0, first.size()) != first) return false;
  const size_t last_at = msg.size() - last.size();
  if (msg.substr(last_at) != last) return false;
  // Inner literals must end before last_at - 1, leaving the final group at
  // least one character.
  const BytesView inner = msg.substr(0, last_at - 1);
  size_t pos = first.size();
  for (size_t k = 1; k < n; ++k) {
    const BytesView piece = pieces[k];
    if (pos + 1 > inner.size()) return false;
    size_t at = inner.find(piece, pos + 1);
    if (at == BytesView::npos) return false;
    vars.push_back(msg.substr(pos, at - pos));
    pos = at + piece.size();
  }
  if (pos >= last_at) return false;
  vars.push_back(msg.substr(pos, last_at - pos));
  return true;
}

}  // namespace

std::optional<PrefixMatch> match_prefix(BytesView line) {
  // Shortest match: 16 fixed bytes, a one-byte host, " sshd[", one digit, "]: ".
  const size_t n = line.size();
  if (n < 27) return std::nullopt;
  const char* s = line.data();
  if (!is_upper(s[0]) || !is_lower(s[1]) || !is_lower(s[2]) || s[3] != ' ') return std::nullopt;
  if (!(s[4] == ' ' || is_digit(s[4])) || !is_digit(s[5]) || s[6] != ' ') return std::nullopt;
  if (!is_digit(s[7]) || !is_digit(s[8]) || s[9] != ':' || !is_digit(s[10]) || !is_digit(s[11]) ||
      s[12] != ':' || !is_digit(s[13]) || !is_digit(s[14]) || s[15] != ' ')
    return std::nullopt;
  // The host holds no white space, so it runs to the first white space.
  size_t i = 16;
  while (i < n && !kSpace.space[static_cast<unsigned char>(s[i])]) ++i;
  if (i == 16) return std::nullopt;
  if (line.substr(i, 6) != " sshd[") return std::nullopt;
  const size_t pid_at = i + 6;
  size_t j = pid_at;
  while (j < n && is_digit(s[j])) ++j;
  if (j == pid_at) return std::nullopt;
  if (line.substr(j, 3) != "]: ") return std::nullopt;
  BytesView message = line.substr(j + 3);
  if (message.find('\n') != BytesView::npos) return std::nullopt;
  return PrefixMatch{line.substr(0, 3),  line.substr(4, 2),         line.substr(7, 8),
                     line.substr(16, i - 16), line.substr(pid_at, j - pid_at), message};
}

std::optional<uint64_t> parse_pid(BytesView digits) {
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// ---- Template file ---------------------------------------------------------

// Hand-written because the cell rules must hold exactly (quote handling in
// and after unquoted cells, universal line ends, empty rows): a general
// RFC 4180 reader rejects or normalises some of these. All special
// characters are ASCII, so the UTF-8 bytes are scanned directly.
std::vector<std::vector<std::string>> parse_csv(BytesView data) {
  if (!base::is_valid_utf8(data)) base::decode_utf8_strict(data);  // raises with the position
  enum State { START_RECORD, START_FIELD, IN_FIELD, IN_QUOTED, QUOTE_IN_QUOTED };
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  State state = START_RECORD;
  auto save_field = [&] {
    row.push_back(std::move(field));
    field.clear();
  };
  auto end_row = [&] {
    save_field();
    rows.push_back(std::move(row));
    row.clear();
    state = START_RECORD;
  };
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\r') {  // CR LF and lone CR are line ends
      if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
      c = '\n';
    }
    switch (state) {
      case START_RECORD:
        if (c == '\n') {
          rows.emplace_back();
          break;
        }
        state = START_FIELD;
        [[fallthrough]];
      case START_FIELD:
        if (c == '\n') end_row();
        else if (c == '"') state = IN_QUOTED;
        else if (c == ',') save_field();
        else {
          field += c;
          state = IN_FIELD;
        }
        break;
      case IN_FIELD:
        if (c == '\n') end_row();
        else if (c == ',') {
          save_field();
          state = START_FIELD;
        } else field += c;
        break;
      case IN_QUOTED:
        if (c == '"') state = QUOTE_IN_QUOTED;
        else field += c;
        break;
      case QUOTE_IN_QUOTED:
        if (c == '"') {
          field += '"';
          state = IN_QUOTED;
        } else if (c == ',') {
          save_field();
          state = START_FIELD;
        } else if (c == '\n') end_row();
        else {
          field += c;
          state = IN_FIELD;
        }
        break;
    }
  }
  if (state != START_RECORD) end_row();
  return rows;
}

std::vector<Bytes> split_placeholders(BytesView text) {
  std::vector<Bytes> pieces;
  size_t start = 0;
  while (true) {
    size_t at = text.find(kPlaceholder, start);
    if (at == BytesView::npos) break;
    pieces.emplace_back(text.substr(start, at - start));
    start = at + kPlaceholder.size();
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

Template make_template(std::string text) {
  Template t;
  t.text = std::move(text);
  try {
    t.bytes = base::to_latin1(t.text);
    t.pieces = split_placeholders(t.bytes);
  } catch (const base::UnicodeEncodeError&) {
    // Never matches a line; stored texts fail to encode (see texts_stream).
    t.latin1 = false;
    t.bytes.clear();
  }
  return t;
}

std::vector<Template> load_templates(const std::string& csv_path) {
  const Bytes data = base::read_file(csv_path);
  std::vector<Template> out;
  for (auto& row : parse_csv(data)) {
    if (row.size() < 2) continue;
    if (row[0].empty() || row[0][0] != 'E') continue;
    std::string text = base::encode_utf8(base::strip_unicode_space(base::decode_utf8_strict(row[1])));
    // A text with a line feed would split in two in the stored texts
    // stream and shift every later index: drop it.
    if (text.find('\n') != std::string::npos) continue;
    out.push_back(make_template(std::move(text)));
  }
  return out;
}

// ---- Template library -------------------------------------------------------

TemplateLibrary::Text TemplateLibrary::make_text(Bytes bytes, bool latin1) {
  Text t;
  t.pieces = split_placeholders(bytes);
  t.bytes = std::move(bytes);
  t.latin1 = latin1;
  return t;
}

TemplateLibrary::TemplateLibrary(std::vector<Template> templates) : templates_(std::move(templates)) {
  texts_.reserve(templates_.size());
  for (size_t i = 0; i < templates_.size(); ++i) {
    const Template& t = templates_[i];
    texts_.push_back(t.latin1 ? make_text(t.bytes, true) : make_text(t.text, false));
    if (!t.latin1) continue;
    const Bytes& first = t.pieces.front();
    if (first.empty()) {
      for (auto& bucket : by_first_byte_) bucket.push_back(static_cast<uint32_t>(i));
    } else {
      by_first_byte_[static_cast<unsigned char>(first[0])].push_back(static_cast<uint32_t>(i));
    }
  }
}

std::vector<Bytes> TemplateLibrary::template_strs() const {
  std::vector<Bytes> out;
  out.reserve(texts_.size());
  for (const auto& t : texts_) out.push_back(t.bytes);
  return out;
}

std::optional<size_t> TemplateLibrary::match(BytesView msg, std::vector<BytesView>& vars) const {
  vars.clear();
  if (templates_.empty() || msg.find('\n') != BytesView::npos) return std::nullopt;
  auto try_one = [&](size_t i) -> bool {
    const Template& t = templates_[i];
    if (!t.latin1 || !match_pieces(t.pieces, msg, vars)) return false;
    if (!texts_replaced_) return true;  // the refill is the message itself
    Bytes again;
    fill(again, i, vars);
    return again == msg;
  };
  if (msg.empty()) {
    for (size_t i = 0; i < templates_.size(); ++i)
      if (try_one(i)) return i;
  } else {
    for (uint32_t i : by_first_byte_[static_cast<unsigned char>(msg[0])])
      if (try_one(i)) return i;
  }
  vars.clear();
  return std::nullopt;
}

template <typename Out>
void TemplateLibrary::fill_to(Out& out, base::Varint tindex, const std::vector<BytesView>& vars) const {
  if (tindex >= texts_.size()) throw base::IndexError("template id past the template list");
  const Text& t = texts_[static_cast<size_t>(tindex)];
  if (!t.latin1)
    throw base::UnicodeEncodeError("'latin-1' codec can't encode a template character: ordinal not in range(256)");
  out += t.pieces[0];
  const size_t n = std::min(vars.size(), t.pieces.size() - 1);
  for (size_t i = 0; i < n; ++i) {
    out += vars[i];
    out += t.pieces[i + 1];
  }
}

void TemplateLibrary::fill(Bytes& out, base::Varint tindex, const std::vector<BytesView>& vars) const {
  fill_to(out, tindex, vars);
}

void TemplateLibrary::fill(base::DecodedOutput& out, base::Varint tindex,
                           const std::vector<BytesView>& vars) const {
  fill_to(out, tindex, vars);
}

uint64_t TemplateLibrary::average_literal_size() const {
  if (texts_.empty()) return 0;
  uint64_t total = 0;
  for (const auto& t : texts_)
    for (const auto& p : t.pieces) total += p.size();
  return total / texts_.size();
}

Bytes TemplateLibrary::texts_stream() const {
  Bytes out;
  for (size_t i = 0; i < texts_.size(); ++i) {
    if (!texts_[i].latin1) base::to_latin1(texts_[i].bytes);  // raises UnicodeEncodeError
    if (i) out += '\n';
    out += texts_[i].bytes;
  }
  return out;
}

void TemplateLibrary::replace_texts(BytesView stream) {
  std::vector<Text> texts;
  size_t start = 0;
  while (true) {
    size_t nl = stream.find('\n', start);
    texts.push_back(make_text(Bytes(stream.substr(start, nl == BytesView::npos ? BytesView::npos : nl - start)), true));
    if (nl == BytesView::npos) break;
    start = nl + 1;
  }
  texts_ = std::move(texts);
  texts_replaced_ = true;
}

}  // namespace sshlog_codec
