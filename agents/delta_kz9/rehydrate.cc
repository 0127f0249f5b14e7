// Rehydration: missing Parquet files written back from their archives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agents/delta_kz9/delta_kz9.h"
#include "agents/delta_kz9/delta_log.h"
#include "agents/delta_kz9/schema_check.h"
#include "agents/ledger/run_dir.h"
#include "bridges/parquet_bridge.h"
#include "bridges/schema_sidecar.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/folder_fd.h"
#include "core/program.h"
#include "core/text.h"

namespace delta_kz9 {
namespace {

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A regular file itself at `path`, not a link to one.
bool is_plain_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_regular_fd(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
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
  auto hook = [&](std::string_view point) {
    if (at_point) at_point(point);
  };
  const std::string abs_table = base::abspath(table_path);
  const std::vector<std::string> active = active_data_files(table_path);
  hook("listed");
  // Every file of the table is reached from its folder, held open.
  const base::HeldRoot table(abs_table);
  // Each file is written in the run's folder in the table and renamed into
  // place; the CSV rendering and the held names go to the run's temporary
  // folder. Folders of killed runs are removed first.
  kz9_agents::RunDir work(base::descriptor_path(table.fd()), std::string(base::kDeltaRehydrateHead));
  kz9_agents::RunDir scratch(base::temp_dir(), std::string(base::kDeltaScratchHead));
  kz9_agents::TempRedirect redirect(scratch.path());
  const base::UniqueFd work_fd(
      ::openat(table.fd(), base::base_name(work.path()).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (work_fd.get() < 0) base::raise_errno(errno, work.path());
  const std::string work_at = base::descriptor_path(work_fd.get());
  base::HeldNames held(scratch.path());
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
      // outside the table. Only an archive that is there is named: a data
      // file's name made a link later leads to no archive of it.
      if (!is_regular(path) && is_plain_file(real_location(path) + KZ9_SUFFIX)) log(restore_line(path));
      continue;
    }
    // Its folder is opened now, and every step below goes by it: a link
    // changed from here on cannot lead a step out of the table.
    const base::HeldFile f(table, path);
    if (!f.ok()) {
      if (f.error() == EXDEV || f.error() == ELOOP) log(outside_line(abs_table, path));
      continue;
    }
    const base::UniqueFd present(f.open("", O_PATH));
    if (present.get() < 0 && errno == EXDEV) {
      log(outside_line(abs_table, path));
      continue;
    }
    if (is_regular_fd(present.get())) continue;
    const base::UniqueFd kz9(f.open_file(KZ9_SUFFIX));
    if (kz9.get() < 0 && errno == EXDEV) {
      log(outside_line(abs_table, archive));
      continue;
    }
    if (kz9.get() < 0) continue;
    // An earlier version of this agent staged the file under this name.
    const std::string legacy = "." + f.name() + ".rehydrating";
    if (::unlinkat(f.folder(), legacy.c_str(), 0) != 0 && errno != ENOENT)
      base::raise_errno(errno, base::dir_name(path) + "/" + legacy, "remove");
    const std::string sidecar_name = kz9_bridges::sidecar_path(f.name() + KZ9_SUFFIX);
    const base::UniqueFd sidecar(f.open_file(kz9_bridges::sidecar_path(KZ9_SUFFIX)));
    const bool sidecar_out = sidecar.get() < 0 && errno == EXDEV;
    std::vector<std::pair<int, std::string>> files = {{kz9.get(), f.name() + KZ9_SUFFIX}};
    if (sidecar.get() >= 0) files.emplace_back(sidecar.get(), sidecar_name);
    const std::string held_archive = held.hold(files, base::dir_name(path)) + "/" + f.name() + KZ9_SUFFIX;
    const std::string sidecar_shown = kz9_bridges::sidecar_path(archive);
    check_sidecar(path, held_archive, sidecar_shown,
                  sidecar_out ? std::optional<std::string>("leads out of the table (a link to " +
                                                           base::quoted_name(real_location(sidecar_shown)) + ")")
                              : std::nullopt);
    hook("rehydrate_opened");
    const std::string stage = base::base_name(work.name(".parquet"));
    try {
      kz9_bridges::Table t = kz9_bridges::from_kz9_table(held_archive, std::nullopt, archive);
      kz9_bridges::write_parquet(t, work_at + "/" + stage);
    } catch (const base::Error& e) {
      // A damaged archive is named in the words every reader gives it.
      if (base::is_damage(e) || dynamic_cast<const base::NotKZ9File*>(&e))
        base::raise_retold(e, held.shown(base::damage_words(archive, e)));
      base::raise_retold(e, held.shown(e.what()));
    }
    hook("rehydrate_written");
    // Written only where nothing (or a link) stands now: a file put at its
    // name since the run looked, or a folder there, is kept.
    if (!base::publish_at(work_fd.get(), stage, f.folder(), f.name(), path, false)) {
      if (::unlinkat(work_fd.get(), stage.c_str(), 0) != 0) base::raise_errno(errno, path, "remove");
      log("  !! " + f.name() + ": something stands at its name now; it is left as it is, and the Parquet file is "
          "not written");
      continue;
    }
    ++count;
    log("  rehydrated " + base::base_name(path));
  }
  log("== rehydrated " + std::to_string(count) + " data file(s) ==");
  return count;
}

}  // namespace delta_kz9
