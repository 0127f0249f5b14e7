// The sshd syslog prefix and the message template library.
//
// A line is "Mmm dd hh:mm:ss host sshd[pid]: message". A template is a
// message text in which each variable part is written "<*>"; templates
// come from a CSV file (first cell an id beginning with "E", second cell
// the text). Lines are latin-1 text: one character per input byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/decode_buffer.h"
#include "core/varint.h"

namespace sshlog_codec {

using base::Bytes;
using base::BytesView;

// The prefix pattern that match_prefix() implements by hand. White space
// in \S is Unicode white space (among bytes: 09-0D, 1C-20, 85, A0); a
// digit is 0-9 only.
inline constexpr std::string_view PREFIX_RE =
    R"(^([A-Z][a-z]{2}) ([ \d]\d) (\d\d:\d\d:\d\d) (\S+) sshd\[(\d+)\]: (.*)$)";

// The six groups of PREFIX_RE, as views into the matched line.
struct PrefixMatch {
  BytesView month;    // three letters, capital first
  BytesView day;      // two characters: space or digit, then digit
  BytesView time;     // dd:dd:dd
  BytesView host;     // one or more non-white-space characters
  BytesView pid;      // one or more digits, as written
  BytesView message;  // the rest of the line, possibly empty
};

// Matches `line` against PREFIX_RE as a whole; absent when it does not fit
// (a line feed anywhere also means no match).
std::optional<PrefixMatch> match_prefix(BytesView line);

// The value of a run of decimal digits; absent when it exceeds 2^64 - 1.
// REQUIRES: `digits` holds only 0-9.
std::optional<uint64_t> parse_pid(BytesView digits);

// ---- Template file ---------------------------------------------------------

// CSV rows of UTF-8 text: comma-separated cells, double-quoted cells with
// "" for a quote and commas / line breaks inside; white space around a
// cell belongs to it; CR LF and lone CR read as LF; an empty line is a row
// without cells; a quote inside an unquoted cell, or text after a closing
// quote, is taken literally; an unclosed quote runs to the end of the file.
// Raises UnicodeDecodeError when `data` is not UTF-8. No BOM is removed.
std::vector<std::vector<std::string>> parse_csv(BytesView data);

// One template of the library.
struct Template {
  std::string text;              // template text (UTF-8, white space stripped)
  bool latin1 = true;            // false when a character lies above U+00FF
  Bytes bytes;                   // text as latin-1 bytes (empty unless latin1)
  std::vector<Bytes> pieces;     // literal pieces of `bytes` around "<*>"
};

// Builds a template from a stripped UTF-8 text.
Template make_template(std::string text);

// Reads a template file: rows of at least two cells whose first cell
// begins with "E", the second cell stripped of white space; texts holding
// a line feed are dropped (they could not be stored one per line). Raises
// OSError / FileNotFoundError, UnicodeDecodeError.
std::vector<Template> load_templates(const std::string& csv_path);

// Splits `text` at every "<*>" (left to right, no overlap): n placeholders
// give n + 1 pieces.
std::vector<Bytes> split_placeholders(BytesView text);

// ---- Template library -------------------------------------------------------

// The templates a codec object matches with (`templates`) and the texts it
// rebuilds messages from (`template_strs`). Both start as the loaded
// templates; decoding may replace the texts with those of a stream set.
class TemplateLibrary {
 public:
  TemplateLibrary() = default;
  explicit TemplateLibrary(std::vector<Template> templates);

  const std::vector<Template>& templates() const { return templates_; }
  size_t text_count() const { return texts_.size(); }
  // The template texts as latin-1 bytes (UTF-8 for a text that is not
  // latin-1).
  std::vector<Bytes> template_strs() const;

  // First template, in order, whose pattern matches the whole of `msg`
  // (each group one or more characters other than a line feed, the
  // shortest that lets the rest match, settled left to right) and whose
  // refill gives `msg` back. `vars` receives views into `msg`.
  std::optional<size_t> match(BytesView msg, std::vector<BytesView>& vars) const;

  // Appends the text at `tindex` with its placeholders filled by `vars` in
  // order (surplus variables ignored; missing ones cut the text after the
  // piece following the last variable). Raises IndexError for an index
  // beyond the texts, UnicodeEncodeError for a text that is not latin-1.
  void fill(Bytes& out, base::Varint tindex, const std::vector<BytesView>& vars) const;
  void fill(base::DecodedOutput& out, base::Varint tindex, const std::vector<BytesView>& vars) const;

  // Mean length of the texts' literal pieces (0 without texts).
  uint64_t average_literal_size() const;

  // The texts joined with line feeds, as stored in a stream set. Raises
  // UnicodeEncodeError when a text is not latin-1.
  Bytes texts_stream() const;

  // Replaces the texts (not the patterns) with the entries of a stored
  // texts stream (split at line feeds; an empty stream gives one empty
  // text).
  void replace_texts(BytesView stream);

 private:
  struct Text {
    Bytes bytes;                // latin-1 bytes (UTF-8 when !latin1)
    bool latin1 = true;
    std::vector<Bytes> pieces;  // literal pieces around "<*>"
  };
  static Text make_text(Bytes bytes, bool latin1);
  template <typename Out>
  void fill_to(Out& out, base::Varint tindex, const std::vector<BytesView>& vars) const;

  std::vector<Template> templates_;  // patterns, in file order
  std::vector<Text> texts_;          // texts used to rebuild messages
  bool texts_replaced_ = false;      // texts no longer those of templates_
  // Per first byte of a message: the templates that can match it, in order
  // (a template whose first literal is empty is in every list).
  std::array<std::vector<uint32_t>, 256> by_first_byte_;
};

}  // namespace sshlog_codec
