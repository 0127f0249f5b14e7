#include "agents/delta_kz9/schema_check.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridges/duckdb_session.h"
#include "bridges/schema_sidecar.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/utf8.h"

namespace delta_kz9 {
namespace {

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

// One element of a Parquet schema below its root, as the schema reader
// lists it: everything a file written back would have to repeat.
struct Node {
  std::string path;  // dotted from the top-level column ("s.a")
  std::string physical;  // "" for a group
  std::string type_length;
  std::string repetition;  // "REQUIRED", "OPTIONAL", "REPEATED"
  int64_t children = 0;
  std::string converted;  // the annotation older readers go by, "" for none
  std::string logical;
  std::string scale, precision;
  std::string field_id;
  std::string annotation;  // canonical form of both, "" for none
};

// A decimal's converted type with its precision and scale, in the form
// its logical type takes, so that both read alike.
std::string with_digits(const std::string& converted, const std::string& scale, const std::string& precision) {
  if (converted == "DECIMAL" && !precision.empty())
    return "DecimalType(scale=" + (scale.empty() ? std::string("0") : scale) + ", precision=" + precision + ")";
  return converted;
}

std::vector<Node> nodes(kz9_bridges::DuckSession& s, const std::string& path) {
  auto rows = s.rows(
      "SELECT name, type, type_length, repetition_type, num_children, converted_type, scale, precision, field_id, "
      "logical_type FROM parquet_schema($1)",
      {s.literal_file(path)});
  std::vector<Node> out;
  // The first row is the schema's root; each group is followed by its
  // children, depth first.
  std::vector<std::pair<std::string, int64_t>> open;  // group paths and the children still to come
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& r = rows[i];
    auto text = [&](size_t c) { return r.at(c).value_or(""); };
    while (!open.empty() && open.back().second == 0) open.pop_back();
    Node n;
    n.path = open.empty() ? text(0) : open.back().first + "." + text(0);
    if (!open.empty()) --open.back().second;
    n.physical = text(1);
    n.type_length = text(2);
    n.repetition = text(3);
    n.children = r.at(4) ? std::stoll(*r.at(4)) : 0;
    n.scale = text(6);
    n.precision = text(7);
    n.converted = with_digits(text(5), n.scale, n.precision);
    n.field_id = text(8);
    n.logical = text(9);
    n.annotation = canonical(n.converted.empty() ? std::nullopt : std::optional<std::string>(n.converted), r.at(9));
    if (n.children > 0) open.emplace_back(n.path, n.children);
    out.push_back(std::move(n));
  }
  return out;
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

// The annotation a node's values are read by: a plain INT32 or INT64 holds
// signed integers of its width, as INT_32 or INT_64 would say.
std::string read_as(const Node& n) {
  if (n.annotation.empty() && n.physical == "INT32") return "INT_32";
  if (n.annotation.empty() && n.physical == "INT64") return "INT_64";
  return n.annotation;
}

// A node's type in words: a group's shape, or what type_words() says.
std::string node_words(const Node& n) {
  if (n.physical.empty()) {
    if (n.annotation == "LIST" || n.annotation == "MAP" || n.annotation == "MAP_KEY_VALUE")
      return n.annotation == "LIST" ? "list" : "map";
    return "group of " + std::to_string(n.children) + " field(s)";
  }
  return type_words(n.physical, read_as(n));
}

// How a value is stored, apart from its annotation: "fixed-length bytes
// (16 bytes)", "64-bit integer".
std::string storage_words(const Node& n) {
  const std::string words = n.physical.empty() ? node_words(n) : type_words(n.physical, "");
  return n.type_length.empty() ? words : words + " (" + n.type_length + " bytes)";
}

std::string repetition_words(const std::string& r) {
  if (r == "REQUIRED") return "required (never null)";
  if (r == "OPTIONAL") return "nullable";
  if (r == "REPEATED") return "repeated";
  return r.empty() ? "without a repetition" : r;
}

// What would become of `a` as `b`, in words, or nothing when the two are
// the same element: name, nesting, type, storage, nullability, the
// annotation older readers go by, decimal digits and field id.
std::optional<std::string> difference(const Node& a, const Node& b) {
  if (a.path != b.path) return "would come back named " + base::quoted_name(b.path);
  if (a.physical.empty() != b.physical.empty() || a.children != b.children ||
      node_words(a) != node_words(b))
    return "would come back as " + node_words(b) + ", not " + node_words(a);
  if (a.physical != b.physical || a.type_length != b.type_length)
    return "would come back stored as " + storage_words(b) + ", not " + storage_words(a);
  if (a.repetition != b.repetition)
    return "would come back " + repetition_words(b.repetition) + ", not " + repetition_words(a.repetition);
  if (a.converted != b.converted) {
    auto older = [](const Node& n) {
      return n.physical.empty() ? node_words(n) : type_words(n.physical, n.converted);
    };
    return "would come back marked for older readers as " + older(b) + ", not " + older(a);
  }
  if (a.scale != b.scale || a.precision != b.precision)
    return "would come back with precision " + b.precision + " and scale " + b.scale + ", not precision " +
           a.precision + " and scale " + a.scale;
  if (a.field_id != b.field_id)
    return b.field_id.empty() ? "would come back without its field id " + a.field_id
                              : "would come back with field id " + b.field_id + ", not " +
                                    (a.field_id.empty() ? std::string("none") : a.field_id);
  if (a.logical != b.logical) return "would come back with another type annotation";
  return std::nullopt;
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
  const std::vector<Node> a = nodes(s, original);
  const std::vector<Node> b = nodes(s, restored);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const Node* na = i < a.size() ? &a[i] : nullptr;
    const Node* nb = i < b.size() ? &b[i] : nullptr;
    if (!nb) return SchemaLoss{na->path, "would not come back"};
    if (!na) return SchemaLoss{nb->path, "would come back, though the file has no such column"};
    if (std::optional<std::string> what = difference(*na, *nb)) return SchemaLoss{na->path, *what};
  }
  return std::nullopt;
}

void check_sidecar(const std::string& path, const std::string& archive, const std::string& sidecar,
                   const std::optional<std::string>& unusable) {
  auto refuse = [&](const std::string& what) {
    return "cannot rehydrate '" + path + "': its schema sidecar '" + sidecar + "' " + what +
           ", and without it the column names and types are unknown; put the sidecar back beside the archive "
           "and run rehydrate again";
  };
  if (unusable) throw base::ValueError(refuse(*unusable));
  if (!base::path_exists(kz9_bridges::sidecar_path(archive))) throw base::FileNotFoundError(refuse("is missing"));
  // The sidecar is judged by itself: whether it belongs to the archive's
  // contents is told when the archive is read, after the archive's own
  // checks (a damaged archive is named as damaged, not its sidecar).
  std::optional<base::Json> side;
  const base::Bytes text = base::read_file(kz9_bridges::sidecar_path(archive));
  try {
    base::decode_utf8_strict(text);
    side = base::parse_json(text);
  } catch (const base::ValueError&) {
    throw base::ValueError(refuse("cannot be read (it is not a JSON record)"));
  }
  bool listed = side && side->is_object() && side->contains("columns") && (*side)["columns"].is_array() &&
                !(*side)["columns"].empty();
  if (listed)
    for (const base::Json& c : (*side)["columns"])
      listed = listed && c.is_object() && c.contains("name") && c["name"].is_string();
  if (!listed) throw base::ValueError(refuse("does not list the columns"));
}

}  // namespace delta_kz9
