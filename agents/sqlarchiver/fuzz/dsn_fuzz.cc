// Connection texts of any bytes through the scheme test and the MySQL URL
// split: either settings come back or a ValueError, and no message holds
// the text's password.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agents/sqlarchiver/dsn.h"
#include "core/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  sqlarchiver::dsn_kind(text);
  sqlarchiver::sqlite_path(text);
  std::string dsn = "mysql://" + text;
  try {
    sqlarchiver::MysqlSettings s = sqlarchiver::split_mysql_dsn(dsn);
    if (s.port == 0 || s.port > 65535) std::abort();
    if (!s.database.empty() && s.database[0] == '/') std::abort();
  } catch (const base::ValueError& e) {
    std::string msg = e.what();
    if (msg.rfind("invalid mysql:// connection text (", 0) != 0) std::abort();
    if (size >= 4 && msg.find(text) != std::string::npos) std::abort();
  }
  return 0;
}
