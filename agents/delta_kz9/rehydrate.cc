// Rehydration: missing Parquet files written back from their archives.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agents/delta_kz9/delta_kz9.h"
#include "agents/delta_kz9/delta_log.h"
#include "bridges/parquet_bridge.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace delta_kz9 {
namespace {

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The hidden file beside the data file that is written and then renamed.
struct Staging {
  std::string path;
  bool armed = true;
  void clear() {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) base::raise_errno(errno, path);
  }
  ~Staging() {
    if (armed) ::unlink(path.c_str());
  }
};

}  // namespace

int64_t rehydrate(const std::string& table_path, const Log& log, const StopHook& at_point) {
  const std::string abs_table = base::abspath(table_path);
  int64_t count = 0;
  for (const std::string& path : active_data_files(table_path)) {
    if (!inside_table(abs_table, path)) {
      log("  !! outside the table: " + path);
      continue;
    }
    const std::string archive = path + KZ9_SUFFIX;
    if (is_regular(path) || !is_regular(archive)) continue;
    Staging staging{base::dir_name(path) + "/." + base::base_name(path) + ".rehydrating"};
    staging.clear();  // left by a run that was stopped
    kz9_bridges::Table table = kz9_bridges::from_kz9_table(archive);
    kz9_bridges::write_parquet(table, staging.path);
    if (at_point) at_point("rehydrate_written");
    base::rename_durable(staging.path, path);
    staging.armed = false;
    ++count;
    log("  rehydrated " + base::base_name(path));
  }
  log("== rehydrated " + std::to_string(count) + " data file(s) ==");
  return count;
}

}  // namespace delta_kz9
