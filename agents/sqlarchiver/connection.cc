/*
 * Turns cell values into text or JSON and back, renders statements for a dialect, and picks the
 * adapter that opens a connection. A Statement gathers its pieces in call order and leaves quoting
 * and placeholders to the Dialect given to render, so the same pieces can serve different client
 * libraries. Bound values never enter the rendered text, only their placeholders do.
 */
#include "agents/sqlarchiver/connection.h"

#include "agents/sqlarchiver/dsn.h"
#include "core/errors.h"
#include "core/text.h"

namespace sqlarchiver {

void append_text_form(std::string& out, const SqlValue& v) {
  switch (v.kind) {
    case SqlValue::Kind::kNull:
      break;
    case SqlValue::Kind::kInt:
      out += std::to_string(v.i);
      break;
    case SqlValue::Kind::kReal:
      out += base::float_repr(v.d);
      break;
    case SqlValue::Kind::kText:
    case SqlValue::Kind::kBlob:
    case SqlValue::Kind::kOther:
      out += v.text;
      break;
  }
}

std::string text_form(const SqlValue& v) {
  std::string s;
  append_text_form(s, v);
  return s;
}

// The kind does not survive a round trip: blobs and other types become plain JSON strings, which
// from_json reads back as kText.
base::Json to_json(const SqlValue& v) {
  switch (v.kind) {
    case SqlValue::Kind::kNull:
      return nullptr;
    case SqlValue::Kind::kInt:
      return v.i;
    case SqlValue::Kind::kReal:
      return v.d;
    case SqlValue::Kind::kText:
    case SqlValue::Kind::kBlob:
    case SqlValue::Kind::kOther:
      return v.text;
  }
  return nullptr;
}

SqlValue from_json(const base::Json& j) {
  if (j.is_null()) return SqlValue::null();
  // An unsigned number above INT64_MAX does not fit the int64_t of kInt, so 18446744073709551615
  // is kept as its decimal text.
  if (j.is_number_integer() && j.is_number_unsigned() && j.get<uint64_t>() > INT64_MAX)
    return SqlValue::of_text(std::to_string(j.get<uint64_t>()));
  if (j.is_number_integer()) return SqlValue::integer(j.get<int64_t>());
  if (j.is_number_float()) return SqlValue::real(j.get<double>());
  if (j.is_string()) return SqlValue::of_text(j.get<std::string>());
  return SqlValue::of_text(base::dump_json(j, base::kSpacedJson));
}

Dialect::Dialect(std::string_view paramstyle, std::string quote) : q_(std::move(quote)) {
  if (paramstyle == "format" || paramstyle == "pyformat") {
    ph_ = "%s";
  } else if (paramstyle == "numeric") {
    ph_ = "$";
    numbered_ = true;
  } else {
    ph_ = "?";
  }
}

std::string Dialect::ident(std::string_view name) const {
  // With an empty quote, find would match at position 0 of each name and refuse them all, hence
  // the test for emptiness first.
  if ((!q_.empty() && name.find(q_) != std::string_view::npos) || name.find('\0') != std::string_view::npos)
    throw base::ValueError("invalid identifier: " + base::text_literal(name));
  return q_ + std::string(name) + q_;
}

Statement& Statement::sql(std::string_view keywords) {
  pieces_.push_back({Piece::Kind::kSql, std::string(keywords)});
  return *this;
}

Statement& Statement::name(std::string_view identifier) {
  pieces_.push_back({Piece::Kind::kName, std::string(identifier)});
  return *this;
}

Statement& Statement::value() {
  pieces_.push_back({Piece::Kind::kValue, {}});
  ++slots_;
  return *this;
}

std::string Statement::render(const Dialect& d) const {
  std::string out;
  size_t slot = 0;
  for (const Piece& p : pieces_) {
    switch (p.kind) {
      case Piece::Kind::kSql:
        out += p.text;
        break;
      case Piece::Kind::kName:
        out += d.ident(p.text);
        break;
      case Piece::Kind::kValue:
        out += d.ph();
        // Positions start at 1 and follow slot order: two values render as "$1" and "$2", while
        // the unnumbered styles rely on order alone.
        if (d.numbered()) out += std::to_string(++slot);
        break;
    }
  }
  return out;
}

std::unique_ptr<Connection> connect(const std::string& dsn) {
  switch (dsn_kind(dsn)) {
    case DsnKind::kPostgresql:
      return connect_postgresql(dsn);
    case DsnKind::kMysql:
      return connect_mysql(split_mysql_dsn(dsn));
    case DsnKind::kSqlite:
      break;
  }
  return connect_sqlite(sqlite_path(dsn));
}

}  // namespace sqlarchiver
