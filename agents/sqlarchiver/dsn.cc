/*
 * Tells the kind of database from the start of a connection text and takes MySQL and SQLite texts
 * apart. MySQL texts go through libcurl's URL parser, and one helper reads each part, mapping a
 * missing one to nullopt and other parser errors to a ValueError. Small owning types release the
 * parser's handle and strings even when such an error is thrown midway.
 */
#include "agents/sqlarchiver/dsn.h"

#include <curl/curl.h>

#include <memory>

#include "core/errors.h"

namespace sqlarchiver {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlText {
  char* p = nullptr;
  ~CurlText() { curl_free(p); }
};

[[noreturn]] void refuse(CURLUcode rc) {
  throw base::ValueError(std::string("invalid mysql:// connection text (") + curl_url_strerror(rc) + ")");
}

// A part of the URL, decoded when asked; absent when the URL has none.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags) {
  // Owns the string libcurl allocates; the result is copied out before the destructor frees it.
  CurlText t;
  CURLUcode rc = curl_url_get(url, which, &t.p, flags);
  if (rc == CURLUE_OK) return std::string(t.p);
  if (rc == CURLUE_NO_USER || rc == CURLUE_NO_PASSWORD || rc == CURLUE_NO_HOST || rc == CURLUE_NO_PORT)
    return std::nullopt;
  refuse(rc);
}

}  // namespace

DsnKind dsn_kind(const std::string& dsn) {
  if (dsn.rfind("postgresql://", 0) == 0 || dsn.rfind("postgres://", 0) == 0) return DsnKind::kPostgresql;
  if (dsn.rfind("mysql://", 0) == 0) return DsnKind::kMysql;
  return DsnKind::kSqlite;
}

MysqlSettings split_mysql_dsn(const std::string& dsn) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) throw base::ValueError("invalid mysql:// connection text (out of memory)");
  // libcurl has no mysql scheme of its own and would reject the URL without this flag.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, dsn.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) refuse(rc);
  MysqlSettings s;
  s.host = part(url.get(), CURLUPART_HOST, CURLU_URLDECODE);
  // An empty host counts as absent, so the client falls back to its default.
  if (s.host && s.host->empty()) s.host.reset();
  if (auto port = part(url.get(), CURLUPART_PORT, 0)) {
    // The parser has checked the port is a number in 0..65535.
    unsigned long p = std::stoul(*port);
    s.port = p == 0 ? 3306 : static_cast<unsigned>(p);
  }
  s.user = part(url.get(), CURLUPART_USER, CURLU_URLDECODE);
  s.password = part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  std::string path = part(url.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or("");
  size_t skip = path.find_first_not_of('/');
  // "/shop" gives "shop", while "/" alone gives an empty name.
  s.database = skip == std::string::npos ? "" : path.substr(skip);
  return s;
}

std::string sqlite_path(const std::string& dsn) {
  std::string p = dsn;
  size_t at = p.find("sqlite://");
  if (at != std::string::npos) p.erase(at, 9);
  return p;
}

}  // namespace sqlarchiver
