#include "agents/delta_kz9/schema_check.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "bridges/duckdb_session.h"
#include "core/text.h"

namespace delta_kz9 {
namespace {

struct Leaf {
  std::string name;
  std::string physical;
  std::string annotation;  // canonical form, "" for none
};

// One form for the annotations that old and new writers spell differently
// (a converted type, a logical type, or both).
std::string canonical(const std::optional<std::string>& converted, const std::optional<std::string>& logical) {
  if (logical && !logical->empty()) {
    const std::string& l = *logical;
    if (l == "StringType()") return "UTF8";
    if (l == "DateType()") return "DATE";
    if (l == "JsonType()") return "JSON";
    if (l == "BsonType()") return "BSON";
    if (l == "EnumType()") return "ENUM";
    if (l.rfind("IntType(", 0) == 0) {
      // IntType(bitWidth=8, isSigned=1)
      const size_t w = l.find("bitWidth=");
      const size_t s = l.find("isSigned=");
      if (w != std::string::npos && s != std::string::npos) {
        const std::string bits = l.substr(w + 9, l.find_first_not_of("0123456789", w + 9) - (w + 9));
        const bool is_signed = l.compare(s + 9, 1, "1") == 0 || l.compare(s + 9, 4, "true") == 0;
        return (is_signed ? "INT_" : "UINT_") + bits;
      }
    }
    return l;
  }
  return converted.value_or("");
}

std::vector<Leaf> leaves(kz9_bridges::DuckSession& s, const std::string& path) {
  std::vector<Leaf> out;
  // The first row is the schema's root.
  auto rows = s.rows(
      "SELECT name, type, converted_type, logical_type FROM parquet_schema($1) "
      "WHERE num_children IS NULL OR num_children = 0",
      {s.literal_file(path)});
  for (const auto& r : rows) out.push_back(Leaf{r.at(0).value_or(""), r.at(1).value_or(""), canonical(r.at(2), r.at(3))});
  return out;
}

bool same(const Leaf& a, const Leaf& b) {
  if (a.name != b.name) return false;
  if (a.annotation == b.annotation) return true;
  // INT96 is by convention a timestamp without an annotation; a
  // timestamp of any unit restores it.
  return a.physical == "INT96" && a.annotation.empty() && b.annotation.rfind("TimestampType(", 0) == 0;
}

// The value of `key=` in an annotation's text ("bitWidth=8, ..." gives
// "8"), or "" when it is not there.
std::string member(const std::string& l, const std::string& key) {
  const size_t at = l.find(key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 1;
  return l.substr(from, l.find_first_of(",)", from) - from);
}

// "milliseconds, adjusted to UTC" from a timestamp's or time's annotation:
// the one unit that is set, and whether the values are in UTC.
std::string unit_and_zone(const std::string& l) {
  std::string unit;
  for (const auto& [key, words] : {std::pair<const char*, const char*>{"MILLIS=M", "milliseconds"},
                                   {"MICROS=M", "microseconds"},
                                   {"NANOS=N", "nanoseconds"}})
    if (l.find(key) != std::string::npos) unit = words;
  const std::string utc = member(l, "isAdjustedToUTC");
  const std::string zone = utc == "1" || utc == "true" ? "adjusted to UTC" : "not adjusted to UTC";
  return unit.empty() ? zone : unit + ", " + zone;
}

}  // namespace

std::string type_words(const std::string& physical, const std::string& annotation) {
  static const std::pair<const char*, const char*> kPhysical[] = {
      {"BOOLEAN", "boolean"},     {"INT32", "32-bit integer"}, {"INT64", "64-bit integer"},
      {"INT96", "96-bit timestamp"}, {"FLOAT", "32-bit float"}, {"DOUBLE", "64-bit float"},
      {"BYTE_ARRAY", "bytes"},    {"FIXED_LEN_BYTE_ARRAY", "fixed-length bytes"},
  };
  static const std::pair<const char*, const char*> kAnnotations[] = {
      {"UTF8", "text"},
      {"DATE", "date"},
      {"JSON", "JSON"},
      {"BSON", "BSON"},
      {"ENUM", "enum"},
      {"UUIDType()", "UUID"},
      {"Float16Type()", "16-bit float"},
      {"DECIMAL", "decimal"},
      {"INTERVAL", "interval"},
      {"TIMESTAMP_MILLIS", "timestamp in milliseconds"},
      {"TIMESTAMP_MICROS", "timestamp in microseconds"},
      {"TIME_MILLIS", "time of day in milliseconds"},
      {"TIME_MICROS", "time of day in microseconds"},
      {"MAP", "map"},
      {"LIST", "list"},
      {"NullType()", "null"},
      {"UnknownType()", "null"},
  };
  if (annotation.empty()) {
    for (const auto& [name, words] : kPhysical)
      if (physical == name) return words;
    return physical;
  }
  for (const auto& [name, words] : kAnnotations)
    if (annotation == name) return words;
  if (annotation.rfind("INT_", 0) == 0) return "signed " + annotation.substr(4) + "-bit integer";
  if (annotation.rfind("UINT_", 0) == 0) return "unsigned " + annotation.substr(5) + "-bit integer";
  if (annotation.rfind("TimestampType(", 0) == 0) return "timestamp in " + unit_and_zone(annotation);
  if (annotation.rfind("TimeType(", 0) == 0) return "time of day in " + unit_and_zone(annotation);
  if (annotation.rfind("DecimalType(", 0) == 0)
    return "decimal(" + member(annotation, "precision") + ", " + member(annotation, "scale") + ")";
  // A logical type this does not know, "VariantType()" say: its name alone.
  const size_t type = annotation.find("Type(");
  if (type != std::string::npos && type > 0) {
    std::string name = annotation.substr(0, type);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
  }
  return annotation;
}

std::optional<SchemaLoss> schema_loss(const std::string& original, const std::string& restored) {
  kz9_bridges::DuckSession s;
  const std::vector<Leaf> a = leaves(s, original);
  const std::vector<Leaf> b = leaves(s, restored);
  auto words = [](const Leaf& l) { return type_words(l.physical, l.annotation); };
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const Leaf* la = i < a.size() ? &a[i] : nullptr;
    const Leaf* lb = i < b.size() ? &b[i] : nullptr;
    if (la && lb && same(*la, *lb)) continue;
    if (!lb) return SchemaLoss{la->name, "would not come back"};
    if (!la) return SchemaLoss{lb->name, "would come back, though the file has no such column"};
    if (la->name != lb->name) return SchemaLoss{la->name, "would come back named " + base::quoted_name(lb->name)};
    return SchemaLoss{la->name, "would come back as " + words(*lb) + ", not " + words(*la)};
  }
  return std::nullopt;
}

}  // namespace delta_kz9
