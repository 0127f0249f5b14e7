/*
 * Builds and reads back the JSON that describes an archive's columns, and ties that JSON to one
 * archive through the digest in the archive's last bytes. Writing takes the digest from the
 * archive on disk, so the archive must be complete before its sidecar text is made. Reading goes
 * from the file to checked JSON to plain column names, and compares the digest again on the way. A
 * separate lookup turns the recorded type texts into DuckDB types.
 */
#include "bridges/schema_sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "container/constants.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "core/utf8.h"

namespace kz9_bridges {
std::string sidecar_path(const std::string& kz9_path) { return kz9_path + std::string(SIDECAR_SUFFIX); }

std::string sidecar_text(const std::vector<std::pair<std::string, std::string>>& columns, int64_t rows,
                         const std::optional<std::vector<std::string>>& cluster_by, const std::string& kz9_path) {
  base::Json cols = base::Json::array();
  for (const auto& [name, type] : columns) cols.push_back(base::Json{{"name", name}, {"type", type}});
  base::Json side{{"columns", cols}, {"rows", rows}, {"header", false}, {"cluster_by", nullptr}};
  // An empty list is treated like an absent one, so a reader meets either null or a non-empty
  // array here.
  if (cluster_by && !cluster_by->empty()) side["cluster_by"] = *cluster_by;
  const std::optional<std::string> sha = contents_sha256(kz9_path);
  if (!sha) throw base::ValueError("'" + kz9_path + "' records no digest of its contents: no sidecar can name it");
  side["contents_sha256"] = *sha;
  return base::dump_json(side, base::kSpacedJson);
}

std::optional<std::string> contents_sha256(const std::string& path) {
  const base::UniqueFd fd = base::open_fd(path, O_RDONLY);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) base::raise_errno(errno, path, "read");
  const size_t len = kz9::INTEG_LEN;
  // Only a regular file has a size to count back from. The length check also keeps the read offset
  // below from going negative.
  if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(len)) return std::nullopt;
  std::string tail(len, '\0');
  for (size_t got = 0; got < len;) {
    // The offset counts back from the end by what is still wanted, so a short read resumes where
    // it stopped. If the trailer were 40 bytes of a 1000-byte file, the first read would start at
    // 960, and after 10 bytes the next at 970.
    const ssize_t n = ::pread(fd.get(), tail.data() + got, len - got, st.st_size - static_cast<off_t>(len - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) base::raise_errno(errno, path, "read");
    // The file shrank after its size was taken; this counts as having no digest.
    if (n == 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  // The digest comes first and the marker after it. Without the marker the last bytes are ordinary
  // content and must not pass for a digest.
  if (base::BytesView(tail).substr(kz9::DIGEST_LEN) != kz9::INTEG_MAGIC) return std::nullopt;
  return base::hex(base::BytesView(tail).substr(0, kz9::DIGEST_LEN));
}

std::optional<base::Json> load_schema(const std::string& kz9_path) {
  std::string path = sidecar_path(kz9_path);
  std::error_code ec;
  // With the error code passed in, a failed check does not throw; it reads as no sidecar.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  base::Bytes text = base::read_file(path);
  // Decoded to reject bad UTF-8 and to count characters rather than bytes; the parser below gets
  // the original bytes.
  std::u32string chars = base::decode_utf8_strict(text);
  if (chars.size() > SIDECAR_MAX_CHARS)
    throw base::ValueError("schema sidecar " + path + " is longer than " + std::to_string(SIDECAR_MAX_CHARS) +
                           " characters");
  base::Json side = base::parse_json(text);
  // A sidecar that names its archive is read only beside that archive:
  // the columns of one table never name the rows of another.
  if (side.is_object() && side.contains("contents_sha256")) {
    const base::Json& want = side.at("contents_sha256");
    // An archive without a digest gives an empty optional, which equals no string, so it is
    // refused too.
    if (!want.is_string() || contents_sha256(kz9_path) != want.get<std::string>())
      throw base::ValueError("schema sidecar " + path + " was written for an archive of other contents than " +
                             kz9_path + ": make the two again");
  }
  return side;
}

std::optional<std::vector<std::string>> sidecar_names(const std::string& kz9_path, uint64_t ncols) {
  // Returns before the sidecar is opened, so a malformed one raises nothing here.
  if (ncols == 0) return std::nullopt;
  std::optional<base::Json> side = load_schema(kz9_path);
  if (!side || (side->is_object() && side->empty())) return std::nullopt;  // as the typed read: no sidecar
  const auto bad = [&] { return base::ValueError("schema sidecar " + sidecar_path(kz9_path) + " lists no column names"); };
  if (!side->is_object() || !side->contains("columns") || !side->at("columns").is_array()) throw bad();
  std::vector<std::string> names;
  for (const base::Json& c : side->at("columns")) {
    if (!c.is_object() || !c.contains("name") || !c.at("name").is_string()) throw bad();
    names.push_back(c.at("name").get<std::string>());
  }
  if (names.size() != ncols)
    throw base::ValueError("schema sidecar " + sidecar_path(kz9_path) + " names " + std::to_string(names.size()) +
                           " columns; the archive has " + std::to_string(ncols));
  return names;
}

std::optional<std::string> duckdb_type_for(const std::string& t) {
  static const std::pair<const char*, const char*> table[] = {
      {"int8", "TINYINT"},     {"int16", "SMALLINT"},    {"int32", "INTEGER"},   {"int64", "BIGINT"},
      {"uint8", "UTINYINT"},   {"uint16", "USMALLINT"},  {"uint32", "UINTEGER"}, {"uint64", "UBIGINT"},
      {"float", "FLOAT"},      {"double", "DOUBLE"},     {"halffloat", "FLOAT"}, {"string", "VARCHAR"},
      {"large_string", "VARCHAR"}, {"bool", "BOOLEAN"},  {"date32[day]", "DATE"}, {"date64[ms]", "DATE"}};
  for (const auto& [text, type] : table)
    if (t == text) return type;
  const std::string prefix = "timestamp[";
  // For "timestamp[us, tz=UTC]" the text between the brackets is "us, tz=UTC"; cutting at the
  // comma leaves "us", hence TIMESTAMP. Without a comma the whole text is the unit, and an
  // unlisted unit falls through to absent.
  if (t.size() > prefix.size() && t.compare(0, prefix.size(), prefix) == 0 && t.back() == ']') {
    std::string unit = t.substr(prefix.size(), t.size() - prefix.size() - 1);
    unit = base::trim(unit.substr(0, unit.find(',')), " \t");
    if (unit == "s") return "TIMESTAMP_S";
    if (unit == "ms") return "TIMESTAMP_MS";
    if (unit == "us") return "TIMESTAMP";
    if (unit == "ns") return "TIMESTAMP_NS";
  }
  return std::nullopt;
}

}  // namespace kz9_bridges
