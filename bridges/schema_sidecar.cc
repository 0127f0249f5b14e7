#include "bridges/schema_sidecar.h"

#include <filesystem>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "core/utf8.h"

namespace kz9_bridges {
std::string sidecar_path(const std::string& kz9_path) { return kz9_path + ".schema.json"; }

std::string sidecar_text(const std::vector<std::pair<std::string, std::string>>& columns, int64_t rows,
                         const std::optional<std::vector<std::string>>& cluster_by) {
  base::Json cols = base::Json::array();
  for (const auto& [name, type] : columns) cols.push_back(base::Json{{"name", name}, {"type", type}});
  base::Json side{{"columns", cols}, {"rows", rows}, {"header", false}, {"cluster_by", nullptr}};
  if (cluster_by && !cluster_by->empty()) side["cluster_by"] = *cluster_by;
  return base::dump_json(side, base::kSpacedJson);
}

std::optional<base::Json> load_schema(const std::string& kz9_path) {
  std::string path = sidecar_path(kz9_path);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  base::Bytes text = base::read_file(path);
  std::u32string chars = base::decode_utf8_strict(text);
  if (chars.size() > SIDECAR_MAX_CHARS)
    throw base::ValueError("schema sidecar " + path + " is longer than " + std::to_string(SIDECAR_MAX_CHARS) +
                           " characters");
  return base::parse_json(text);
}

std::optional<std::vector<std::string>> sidecar_names(const std::string& kz9_path, uint64_t ncols) {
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
