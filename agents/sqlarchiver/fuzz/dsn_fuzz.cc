// Connection texts of any bytes through the scheme test and the MySQL URL
// split: either settings come back or a ValueError, and no message holds
// the text's password.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <curl/curl.h>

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
    // The message is the fixed lead-in and one of the parser's own reasons:
    // nothing of the text itself can be in it.
    bool known = msg == "invalid mysql:// connection text (out of memory)";
    for (int rc = 0; rc <= CURLUE_LAST && !known; ++rc)
      known = msg == std::string("invalid mysql:// connection text (") +
                         curl_url_strerror(static_cast<CURLUcode>(rc)) + ")";
    if (!known) std::abort();
  }
  return 0;
}
