// Typed access to a table manifest that may hold anything, shared by the
// table and its attestation: a member of the wrong kind or a missing one
// is an error naming it and its table, never a guess.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace kz9_table {

class ManifestAccess {
 public:
  // Errors begin "table '<dir>': "; without a table they name the member
  // alone (for texts that name the table themselves).
  explicit ManifestAccess(const std::optional<std::string>& table_dir = std::nullopt);

  // obj[key]; TypeError when `obj` is no object, KeyError "manifest member
  // '<key>' is missing" when the key is missing.
  const base::Json& member(const base::Json& obj, const char* key) const;
  // The text `v` holds; TypeError naming `key` for anything else.
  const std::string& text_of(const base::Json& v, const char* key) const;
  // The integer `v` holds; TypeError naming `key` for anything else,
  // ValueError for one beyond a signed 64-bit integer.
  int64_t int_of(const base::Json& v, const char* key) const;
  // `v` when it is an array; TypeError naming `key` otherwise.
  const base::Json& array_of(const base::Json& v, const char* key) const;
  // The manifest's events, an empty array when the key is missing.
  const base::Json& events_of(const base::Json& manifest) const;
  // TypeError "manifest is not an object" unless it is one.
  void require_object(const base::Json& manifest) const;

 private:
  std::string said_;  // what every error begins with: the table, or nothing
};

}  // namespace kz9_table
