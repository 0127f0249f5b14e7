// Splitting a connection text into what a client library needs.
#pragma once

#include <optional>
#include <string>

namespace sqlarchiver {

enum class DsnKind { kPostgresql, kMysql, kSqlite };

// The scheme test, case-sensitive: "postgresql://" or "postgres://",
// "mysql://", otherwise an SQLite path.
DsnKind dsn_kind(const std::string& dsn);

// The five settings of a MySQL connection.
struct MysqlSettings {
  std::optional<std::string> host;      // absent: the client's default
  unsigned port = 3306;                 // 3306 when the URL has none or 0
  std::optional<std::string> user;      // percent-escapes decoded
  std::optional<std::string> password;  // percent-escapes decoded
  std::string database;                 // the path without leading "/"
};

// Splits "mysql://[user[:password]@]host[:port][/database]" with the URL
// parser of libcurl. Raises ValueError "invalid mysql:// connection text
// (<parser's reason>)" for text it rejects; the text never quotes the DSN.
MysqlSettings split_mysql_dsn(const std::string& dsn);

// The SQLite path: the text without its first "sqlite://", wherever it
// stands.
std::string sqlite_path(const std::string& dsn);

}  // namespace sqlarchiver
