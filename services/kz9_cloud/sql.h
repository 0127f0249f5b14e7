// The object service's SQL subset: one stored object in FROM, "*" or a
// list of column names, conditions joined by AND (=, <, <=, >, >= against
// a literal, or BETWEEN), an optional LIMIT. No joins, aggregates,
// expressions, OR, NOT, parentheses or ORDER BY.
//
//   query  := SELECT ( * | name {, name} ) FROM name
//             [ WHERE cond {AND cond} ] [ LIMIT integer ]
//   cond   := name op literal | name BETWEEN literal AND literal
//
// Tokens, tried in this order at each position: a string literal in
// apostrophes (doubled apostrophes inside), a number (-?digits[.digits],
// digits of any script), an operator (<= >= <> != = < >), one of ( ) , *,
// a name (in double quotes, in back quotes, or bare: an ASCII letter or
// "_" then letters, digits, "_", ".", "/", "-"). White space is the
// Unicode White_Space set. Positions count code points.
//
// The conditions are pushed down to the reader as exact predicates
// (_compile_pushdown): the rows the scan returns are the answer. Numbers
// compare by their exact value, whatever their length; a fractional bound
// on an integer column keeps the integers within it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "query/queryable_codec.h"

namespace kz9_cloud {

// The SQL subset's refusal; its message is what the client sees. A kind of
// the general error, not of ValueError.
class SqlError : public base::Error {
 public:
  explicit SqlError(const std::string& msg) : base::Error(msg) {}
  const char* kind() const noexcept override { return "SqlError"; }
};

struct Token {
  std::string kind;  // "str", "num", "op", "punc" or "ident"
  std::string val;   // the exact text matched, quotes included
  bool operator==(const Token&) const = default;
};

// A number literal that neither an int64 nor a double holds (past 64
// bits, more digits than a double keeps, past its range), as its text.
struct SqlNumber {
  std::string text;
  bool operator==(const SqlNumber&) const = default;
};

// A literal's value: a text, or a number held exactly: an integer, a
// double (when it is the number written, in its shortest form), or the
// number's text.
using SqlValue = std::variant<std::string, int64_t, double, SqlNumber>;

struct Condition {
  std::string column;
  std::string op;  // "=", "<", "<=", ">", ">="
  SqlValue value;
  bool operator==(const Condition&) const = default;
};

struct ParsedQuery {
  std::string object_key;
  std::optional<std::vector<std::string>> select_list;  // absent: "*"
  std::vector<Condition> conditions;
  std::optional<int64_t> limit;  // beyond 64 bits: clamped
  bool operator==(const ParsedQuery&) const = default;
};

// Text to tokens; SqlError "unexpected character at N: 'c'" on a character
// that is not white space and starts no token.
std::vector<Token> _tokenize(std::string_view sql);
// A double- or back-quoted name without its quotes; anything else as is.
std::string _unquote_ident(std::string_view t);
// A "str" or "num" token's value; any other kind (or none at the end of
// input: `tok` absent) raises SqlError "expected a literal, got ...".
SqlValue _literal(const std::optional<Token>& tok);
// The statement to its parse result, or SqlError with the exact reason.
ParsedQuery parse_sql(std::string_view sql);

// The conditions as the predicates handed to the scan (the query
// library's SQL builder), with `resolve` called once per condition, in
// order (its errors pass): every condition holds; per column, in order of
// first occurrence, its ranges intersected (numbers and texts each) beside
// its text equalities. SqlError for a value that is no number (nan).
kz9::Predicates _compile_pushdown(const std::vector<Condition>& conditions,
                                  const std::function<int64_t(const std::string&)>& resolve);

}  // namespace kz9_cloud
