/*
 * Feeds raw fuzz input to the SQL compiler and to the schema sidecar reader, treating a thrown
 * base::Error as a proper refusal and letting every other exception escape.
 */
#include "bridges/fuzz/fuzz_entries.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridges/schema_sidecar.h"
#include "bridges/sql.h"
#include "core/errors.h"
#include "core/files.h"

namespace bridges_fuzz {

void compile_sql_one(base::BytesView data) {
  try {
    kz9_bridges::CompiledQuery q = kz9_bridges::compile_sql(data);
    // An accepted query must not yield a condition without a key or without any of eq, lo and hi;
    // that aborts, so it counts as a crash.
    for (const auto& [ref, cond] : q.conds)
      if (ref.empty() || (cond.eq.empty() && cond.lo.empty() && cond.hi.empty())) std::abort();
  } catch (const base::Error&) {
  }
}

void load_schema_one(base::BytesView data) {
  // Made once per process and reused for each input; the process id keeps parallel runs apart.
  static const std::string archive = base::temp_dir() + "/kz9_fuzz_sidecar_" + std::to_string(getpid()) + ".kz9";
  static const std::string sidecar = kz9_bridges::sidecar_path(archive);
  base::write_file(sidecar, data);
  // The sidecar goes when the input is done, so no run leaves one behind.
  struct Remove {
    ~Remove() { std::remove(sidecar.c_str()); }
  } remove_after;
  try {
    std::optional<base::Json> side = kz9_bridges::load_schema(archive);
    if (!side || !side->is_object() || !side->contains("columns")) return;
    const base::Json& cols = side->at("columns");
    if (!cols.is_array()) return;
    for (const auto& c : cols) {
      if (!c.is_object() || !c.contains("type") || !c.at("type").is_string()) continue;
      (void)kz9_bridges::duckdb_type_for(c.at("type").get<std::string>());
    }
  } catch (const base::Error&) {
  }
}

}  // namespace bridges_fuzz
