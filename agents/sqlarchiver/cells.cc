/*
 * Turns source values into CSV cells, reads cells back with their kinds, and feeds both sides into
 * one typed digest so that they can be compared. Writer and reader meet in unquoted_kind:
 * append_cell quotes a text whose bare spelling would read as another kind, and
 * digest_cells_of_file asks the same function about unquoted cells, so a change to the spelling
 * rules acts on both. TypedDigest takes source values through value and parsed cells through cell;
 * the digests agree only when both pass the same kind letter and bytes and end_row closes the same
 * records.
 */
#include "agents/sqlarchiver/cells.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "core/errors.h"
#include "core/text.h"

namespace sqlarchiver {
namespace {

// The number must fit int64_t and print back as the same text, so "007", "-0" and
// "9223372036854775808" are refused.
bool is_integer_form(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && std::to_string(v) == s;
}

bool is_real_form(std::string_view s) {
  // strtod needs a terminated string, hence the copy below; the length limit keeps that copy
  // small, and no shortest form of a double is longer.
  if (s.empty() || s.size() > 32) return false;
  std::string t(s);
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // Parsing alone is not enough: "52.00" and "5.2e1" both give 52 but print back as "52.0", so
  // they stay text.
  return end == t.c_str() + t.size() && base::float_repr(d) == s;
}

bool is_blob_form(std::string_view s) {
  // The length test comes first, so size() - 3, the count of digits, cannot wrap; "X''" is the
  // shortest literal, with none.
  if (s.size() < 3 || s.substr(0, 2) != "X'" || s.back() != '\'' || (s.size() - 3) % 2 != 0) return false;
  for (char c : s.substr(2, s.size() - 3))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// SQLite's own literal of a blob: X'' around upper-case hexadecimal digits.
std::string blob_literal(std::string_view bytes) {
  std::string h = base::hex(bytes);
  // is_blob_form accepts only upper-case digits, so a lower-case literal would read back as text.
  for (char& c : h)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return "X'" + h + "'";
}

bool needs_csv_quotes(std::string_view s) { return s.find_first_of(",\"\n\r") != std::string_view::npos; }

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void put_u64(std::string& out, uint64_t n) {
  // Shifting fixes the order at lowest byte first, so the digest does not depend on the machine's
  // byte order.
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

}  // namespace

char unquoted_kind(std::string_view text) {
  if (text.empty()) return 'N';
  const char c = text[0];
  if ((c >= '0' && c <= '9') || c == '-') {
    if (is_integer_form(text)) return 'I';
    if (is_real_form(text)) return 'R';
    return 'T';
  }
  if ((c == 'i' || c == 'n') && is_real_form(text)) return 'R';  // inf, nan
  if (c == 'X' && is_blob_form(text)) return 'B';
  return 'T';
}

void append_cell(std::string& out, const SqlValue& v) {
  switch (v.kind) {
    case SqlValue::Kind::kNull:
      return;
    case SqlValue::Kind::kInt:
    case SqlValue::Kind::kReal:
      append_text_form(out, v);
      return;
    case SqlValue::Kind::kBlob:
      out += blob_literal(v.text);
      return;
    case SqlValue::Kind::kText:
      if (needs_csv_quotes(v.text) || unquoted_kind(v.text) != 'T')
        append_quoted(out, v.text);
      else
        out += v.text;
      return;
    case SqlValue::Kind::kOther:
      // An empty value must be quoted here, or it would read back as NULL.
      if (v.text.empty() || needs_csv_quotes(v.text))
        append_quoted(out, v.text);
      else
        out += v.text;
      return;
  }
}

void TypedDigest::add(char kind, std::string_view text) {
  std::string head(1, kind);
  // The length keeps neighbouring values apart: "ab","c" and "a","bc" would otherwise hash the
  // same bytes.
  put_u64(head, text.size());
  sha_.update(head);
  sha_.update(text);
}

void TypedDigest::value(const SqlValue& v) {
  if (v.is_null()) return add('N', {});
  // One letter 'V' stands for every non-NULL kind, as in cell. A blob goes in as its literal
  // because that spelling is what the cell holds.
  if (!per_value_) return add('V', v.kind == SqlValue::Kind::kBlob ? blob_literal(v.text) : text_form(v));
  switch (v.kind) {
    case SqlValue::Kind::kInt:
      return add('I', text_form(v));
    case SqlValue::Kind::kReal:
      return add('R', text_form(v));
    case SqlValue::Kind::kBlob:
      return add('B', blob_literal(v.text));
    default:
      return add('T', v.text);
  }
}

void TypedDigest::cell(char kind, std::string_view text) {
  if (kind == 'N') return add('N', {});
  add(per_value_ ? kind : 'V', text);
}

void TypedDigest::end_row() {
  // The row mark makes the same values split differently over rows give another digest.
  sha_.update(std::string_view("E"));
  ++rows_;
}

void digest_cells_of_file(const std::string& path, TypedDigest& digest) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) base::raise_errno(errno, path);
  std::string cell;
  bool quoted = false;     // the cell began with a quote
  bool in_quotes = false;  // inside its quotes
  // These flags outlive each read, so a cell or a doubled quote may straddle two buffers.
  bool after_quote = false;  // a quote seen inside quotes: closing, or the first of a pair
  bool any = false;          // the record has begun
  auto end_cell = [&] {
    digest.cell(quoted ? 'T' : unquoted_kind(cell), cell);
    cell.clear();
    quoted = in_quotes = after_quote = false;
  };
  char buf[1 << 16];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      base::raise_errno(err, path);
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buf[i];
      if (in_quotes) {
        if (after_quote) {
          after_quote = false;
          if (c == '"') {
            cell += '"';
            continue;
          }
          // For "a""b", the second inner quote is kept as one quote character, while the comma
          // after the last quote shows that the cell has closed and then ends it.
          in_quotes = false;  // the closing quote; c is read below
        } else if (c == '"') {
          after_quote = true;
          continue;
        } else {
          cell += c;
          continue;
        }
      }
      if (c == ',') {
        end_cell();
        // A comma promises another cell, so a file ending in "1," still yields 1 and NULL.
        any = true;
      } else if (c == '\n') {
        end_cell();
        digest.end_row();
        any = false;
      } else if (c == '"' && cell.empty() && !quoted) {
        quoted = in_quotes = true;
        any = true;
      } else {
        cell += c;
        any = true;
      }
    }
  }
  ::close(fd);
  // Ends a last record that has no line break; after a final line break nothing is pending and no
  // extra row is counted.
  if (any || !cell.empty() || quoted) {
    end_cell();
    digest.end_row();
  }
}

}  // namespace sqlarchiver
