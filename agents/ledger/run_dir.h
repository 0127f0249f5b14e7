// Private working folders of the tiering agents' runs, findable after a
// kill.
//
// A run keeps every temporary file it makes in one folder of its own,
// "<parent>/<tag>-<pid>-XXXXXX", removed with its contents when the run
// ends (also on an interrupt). A run that is killed outright cannot remove
// it; the next run of the same agent, creating its own folder under the
// same parent, first removes the folders of that tag whose process is
// gone. Only folders of this exact form, owned by the current user and of
// a process that no longer exists, are ever removed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"

namespace kz9_agents {

// The folders "<parent>/<tag>-<pid>-XXXXXX" of ended runs, sorted by name.
std::vector<std::string> ended_run_dirs(const std::string& parent, const std::string& tag);

// Removes the folders ended_run_dirs() names, each with what it holds;
// returns how many were removed. Errors are not raised: a folder that
// cannot be removed stays for a later run.
int remove_ended_run_dirs(const std::string& parent, const std::string& tag);

class RunDir {
 public:
  // Removes the ended runs' folders of `tag` under `parent` (unless
  // `sweep` is false: a run that first takes over what they hold removes
  // them itself), then creates this run's.
  RunDir(const std::string& parent, const std::string& tag, bool sweep = true);
  const std::string& path() const { return dir_.path(); }
  // A new name inside the folder: "<n><suffix>" with a counter n.
  std::string name(const std::string& suffix);
  // Leaves the folder behind when the run ends, for the next run to find
  // as an ended run's (a run stopped by an error with work still open).
  void keep() { dir_.keep(); }

 private:
  base::TempDir dir_;
  unsigned next_ = 0;
};

// Points the system temporary folder (TMPDIR) at `dir` while the object
// lives, so the temporaries that library calls make land in a run's
// folder; restores the previous value after. Messages still name the
// temporary folder the user chose.
class TempRedirect {
 public:
  explicit TempRedirect(const std::string& dir);
  ~TempRedirect();
  TempRedirect(const TempRedirect&) = delete;
  TempRedirect& operator=(const TempRedirect&) = delete;

 private:
  base::ShownTempDir shown_;
  std::optional<std::string> previous_;
};

}  // namespace kz9_agents
