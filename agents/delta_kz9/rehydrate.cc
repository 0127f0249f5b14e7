// Rehydration: missing Parquet files written back from their archives.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agents/delta_kz9/delta_kz9.h"
#include "agents/delta_kz9/delta_log.h"
#include "agents/ledger/run_dir.h"
#include "bridges/parquet_bridge.h"
#include "bridges/schema_sidecar.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace delta_kz9 {
namespace {

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Without a sidecar that lists the columns the archive holds only text
// cells: the Parquet file would come back with other column names and
// types (the typed read takes an empty sidecar for none). Refuses such an
// archive, naming its sidecar.
void check_sidecar(const std::string& path, const std::string& archive) {
  const std::string sidecar = kz9_bridges::sidecar_path(archive);
  auto refuse = [&](const std::string& what) {
    return "cannot rehydrate '" + path + "': its schema sidecar '" + sidecar + "' " + what +
           ", and without it the column names and types are unknown; put the sidecar back beside the archive "
           "and run rehydrate again";
  };
  if (!is_regular(sidecar)) throw base::FileNotFoundError(refuse("is missing"));
  std::optional<base::Json> side;
  try {
    side = kz9_bridges::load_schema(archive);
  } catch (const base::Error&) {
    throw base::ValueError(refuse("cannot be read (it is not a JSON record)"));
  }
  bool listed = side && side->is_object() && side->contains("columns") && (*side)["columns"].is_array() &&
                !(*side)["columns"].empty();
  if (listed)
    for (const base::Json& c : (*side)["columns"])
      listed = listed && c.is_object() && c.contains("name") && c["name"].is_string();
  if (!listed) throw base::ValueError(refuse("does not list the columns"));
}

// How to write back by hand, where a link leads it, a data file whose
// archive was made through that link: the gateway serves the archive's
// folder and answers the Parquet file that rehydration would write.
std::string restore_line(const std::string& path) {
  const std::string real = real_location(path);
  const std::string folder = base::dir_name(real), name = base::base_name(real);
  return "  !! " + real + KZ9_SUFFIX + " was tiered through a link before links were followed; write " + real +
         " back by hand: lakehouse_gate serve " + base::quoted_name(folder) + " --port 8088, then curl -fo " +
         base::quoted_name(real) + " http://127.0.0.1:8088/" + name;
}

}  // namespace

int64_t rehydrate(const std::string& table_path, const Log& log, const StopHook& at_point) {
  const std::string abs_table = base::abspath(table_path);
  const std::vector<std::string> active = active_data_files(table_path);
  // Each file is written in the run's folder in the table and renamed into
  // place; the CSV rendering goes to the run's temporary folder. Folders of
  // killed runs are removed first.
  kz9_agents::RunDir work(abs_table, std::string(base::kDeltaRehydrateHead));
  kz9_agents::RunDir scratch(base::temp_dir(), std::string(base::kDeltaScratchHead));
  kz9_agents::TempRedirect redirect(scratch.path());
  int64_t count = 0;
  for (const std::string& path : active) {
    const std::string archive = path + KZ9_SUFFIX;
    if (holds_nul(path)) {
      log(nul_line(path));
      continue;
    }
    if (!inside_table(abs_table, path) || !inside_table(abs_table, archive)) {
      log(outside_line(abs_table, inside_table(abs_table, path) ? archive : path));
      // An archive an earlier version made through a link, beside a data
      // file it removed, is named with the way back: nothing here writes
      // outside the table.
      if (!is_regular(path) && is_regular(archive)) log(restore_line(path));
      continue;
    }
    if (is_regular(path) || !is_regular(archive)) continue;
    // An earlier version of this agent staged the file under this name.
    const std::string legacy = base::dir_name(path) + "/." + base::base_name(path) + ".rehydrating";
    if (::unlink(legacy.c_str()) != 0 && errno != ENOENT) base::raise_errno(errno, legacy);
    check_sidecar(path, archive);
    kz9_bridges::Table table = kz9_bridges::from_kz9_table(archive);
    const std::string staged = work.name(".parquet");
    kz9_bridges::write_parquet(table, staged);
    if (at_point) at_point("rehydrate_written");
    base::rename_durable(staged, path);
    ++count;
    log("  rehydrated " + base::base_name(path));
  }
  log("== rehydrated " + std::to_string(count) + " data file(s) ==");
  return count;
}

}  // namespace delta_kz9
