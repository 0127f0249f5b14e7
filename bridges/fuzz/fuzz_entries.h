// Fuzz entry points of the bridges' readers of outside text, shared by the
// libFuzzer targets and the corpus replay test. Each returns normally when
// the input is handled or refused with one of the system's own errors;
// anything else (a foreign exception, a crash) escapes or aborts.
#pragma once

#include "core/bytes.h"

namespace bridges_fuzz {

// compile_sql on `data` as a query text.
void compile_sql_one(base::BytesView data);

// `data` as a schema sidecar: load_schema, then the typed-read plan built
// from it (names and restored types of every column entry).
void load_schema_one(base::BytesView data);

}  // namespace bridges_fuzz
