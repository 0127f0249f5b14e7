/*
 * Makes a run's private folder, named with its pid, and clears away the folders that dead runs
 * left under the same parent. The name is the only link from folder to run: the sweep parses the
 * pid out of it and asks the kernel whether that process still exists. A separate guard object
 * swaps TMPDIR and puts it back.
 */
#include "agents/ledger/run_dir.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>


namespace kz9_agents {
namespace {

// The pid of a folder name "<tag>-<pid>-XXXXXX", or none for another name.
std::optional<pid_t> run_pid(const std::string& name, const std::string& tag) {
  const std::string lead = tag + "-";
  if (name.rfind(lead, 0) != 0) return std::nullopt;
  const std::string rest = name.substr(lead.size());
  const size_t dash = rest.find('-');
  // With tag "x", "x-4321-aB3xYz" leaves "4321-aB3xYz": dash is 4 and 11 - 4 - 1 is 6. At most
  // nine digits pass, so the pid fits a 32-bit int.
  if (dash == std::string::npos || dash == 0 || dash > 9 || rest.size() - dash - 1 != 6) return std::nullopt;
  pid_t pid = 0;
  for (size_t i = 0; i < dash; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return std::nullopt;
    pid = pid * 10 + (rest[i] - '0');
  }
  if (pid <= 0) return std::nullopt;
  return pid;
}

// Signal 0 only probes. EPERM means the process exists under another user, so ESRCH alone counts
// as gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

std::vector<std::string> ended_run_dirs(const std::string& parent, const std::string& tag) {
  std::vector<std::string> out;
  DIR* d = ::opendir(parent.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const std::optional<pid_t> pid = run_pid(name, tag);
    if (!pid || *pid == ::getpid()) continue;
    const std::string path = parent + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a link with a matching name is skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (process_gone(*pid)) out.push_back(path);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

int remove_ended_run_dirs(const std::string& parent, const std::string& tag) {
  int removed = 0;
  for (const std::string& dir : ended_run_dirs(parent, tag)) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ec) ++removed;
  }
  return removed;
}

// The comma expression finishes the sweep before TempDir is constructed.
RunDir::RunDir(const std::string& parent, const std::string& tag, bool sweep)
    : dir_((sweep ? remove_ended_run_dirs(parent, tag) : 0, parent), tag + "-" + std::to_string(::getpid())) {}

std::string RunDir::name(const std::string& suffix) { return path() + "/" + std::to_string(next_++) + suffix; }

TempRedirect::TempRedirect(const std::string& dir) : shown_(base::shown_temp_dir()) {
  // Copied because setenv may invalidate the pointer; previous_ stays empty only when TMPDIR was
  // unset.
  if (const char* t = std::getenv("TMPDIR")) previous_ = t;
  ::setenv("TMPDIR", dir.c_str(), 1);
}

TempRedirect::~TempRedirect() {
  if (previous_)
    ::setenv("TMPDIR", previous_->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace kz9_agents
