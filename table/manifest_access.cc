/*
 * Checks the kind of each manifest value before handing it out, and throws errors that start with
 * one prefix built at construction. Callers chain the calls: member finds a value, then text_of,
 * int_of or array_of checks it, with the key passed again only for the message. References
 * returned point into the caller's JSON, so changing that JSON can invalidate them.
 */
#include "table/manifest_access.h"

#include <limits>

#include "core/errors.h"
#include "core/text.h"

namespace kz9_table {

ManifestAccess::ManifestAccess(const std::optional<std::string>& table_dir)
    : said_(table_dir ? "table " + base::text_literal(*table_dir) + ": " : "") {}

const base::Json& ManifestAccess::member(const base::Json& obj, const char* key) const {
  if (!obj.is_object()) throw base::TypeError(said_ + "manifest entry holding '" + key + "' is not an object");
  auto it = obj.find(key);
  if (it == obj.end()) throw base::KeyError(said_ + "manifest member '" + key + "' is missing");
  return *it;
}

const std::string& ManifestAccess::text_of(const base::Json& v, const char* key) const {
  if (!v.is_string()) throw base::TypeError(said_ + "manifest member '" + key + "' is not a text");
  return v.get_ref<const std::string&>();
}

int64_t ManifestAccess::int_of(const base::Json& v, const char* key) const {
  // Unsigned values also pass the integer check below, so they are handled first:
  // 9223372036854775808 is refused here instead of wrapping to a negative number.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw base::ValueError(said_ + "manifest member '" + key + "' is too large");
    return static_cast<int64_t>(u);
  }
  if (!v.is_number_integer()) throw base::TypeError(said_ + "manifest member '" + key + "' is not an integer");
  return v.get<int64_t>();
}

const base::Json& ManifestAccess::array_of(const base::Json& v, const char* key) const {
  if (!v.is_array()) throw base::TypeError(said_ + "manifest member '" + key + "' is not an array");
  return v;
}

const base::Json& ManifestAccess::events_of(const base::Json& manifest) const {
  // Static, so the reference returned for a missing key outlives the call; a key holding null is
  // not missing and fails in array_of.
  static const base::Json kNone = base::Json::array();
  require_object(manifest);
  auto it = manifest.find("events");
  if (it == manifest.end()) return kNone;
  return array_of(*it, "events");
}

void ManifestAccess::require_object(const base::Json& manifest) const {
  if (!manifest.is_object()) throw base::TypeError(said_ + "manifest is not an object");
}

}  // namespace kz9_table
