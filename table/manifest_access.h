// Typed access to a table manifest that may hold anything, shared by the
// table and its attestation: a member of the wrong kind or a missing one
// is an error naming it, never a guess.
#pragma once

#include <string>

#include "core/json.h"

namespace kz9_table {

// obj[key]; TypeError when `obj` is no object, KeyError "manifest member
// '<key>' is missing" when the key is missing.
const base::Json& member(const base::Json& obj, const char* key);
// The text `v` holds; TypeError naming `key` for anything else.
const std::string& text_of(const base::Json& v, const char* key);

}  // namespace kz9_table
