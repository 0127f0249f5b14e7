#include "agents/delta_kz9/schema_check.h"

#include <vector>

#include "bridges/duckdb_session.h"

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

}  // namespace

std::optional<SchemaLoss> schema_loss(const std::string& original, const std::string& restored) {
  kz9_bridges::DuckSession s;
  const std::vector<Leaf> a = leaves(s, original);
  const std::vector<Leaf> b = leaves(s, restored);
  auto shown = [](const Leaf* l) { return !l ? std::string("absent") : l->annotation.empty() ? l->physical : l->annotation; };
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const Leaf* la = i < a.size() ? &a[i] : nullptr;
    const Leaf* lb = i < b.size() ? &b[i] : nullptr;
    if (la && lb && same(*la, *lb)) continue;
    return SchemaLoss{la ? la->name : lb->name, shown(la), shown(lb)};
  }
  return std::nullopt;
}

}  // namespace delta_kz9
