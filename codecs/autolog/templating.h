// Line templating of the generic log codec.
//
// A line is cut into maximal whitespace runs and the text pieces between
// them. A text piece holding a digit is a variable token: the template
// keeps a MARK in its place and the token goes to the variable list. Every
// other piece (whitespace runs included) stays in the template as it is,
// so lines that differ only in such tokens share one template.
//
// Lines are latin-1 text: one character per byte, never holding 0x0A.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace autolog_codec {

using base::Bytes;
using base::BytesView;

// Stands where a variable token was in a template.
inline constexpr char MARK = '\0';

// The twelve latin-1 whitespace characters that separate tokens:
// 09..0D, 1C..1F, 20, 85, A0.
bool is_log_space(unsigned char c);
// Digits that make a token variable: 0..9 and the superscripts 0xB2, 0xB3, 0xB9.
bool is_log_digit(unsigned char c);

// (template, variable tokens) of one line.
std::pair<Bytes, std::vector<Bytes>> templatize(BytesView line);

// The same split without copies: the template is written to `tmpl`
// (cleared first) and the tokens are views into `line` appended to `vars`
// (cleared first). Used on the encode hot path.
void templatize_into(BytesView line, Bytes& tmpl, std::vector<BytesView>& vars);

// Puts tokens back at the marks of `tmpl`, in order. With fewer tokens
// than marks the result ends before the first unfilled mark; surplus
// tokens are ignored.
Bytes fill(BytesView tmpl, const std::vector<Bytes>& vars);
Bytes fill(BytesView tmpl, const std::vector<BytesView>& vars);

}  // namespace autolog_codec
