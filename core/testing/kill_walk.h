// Crash tests: a program killed by the system at each call of one kind in
// turn (strace's fault injection), so that every state a crash can leave
// is met, in order, and none is left to the luck of a sleep. For tests
// only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"

namespace base {

// Whether strace is installed and may trace here (some sandboxes refuse
// ptrace).
inline bool strace_can_trace() {
  ProcessOptions o;
  o.search_path = true;
  try {
    return run_process("strace", {"-o", "/dev/null", "/bin/true"}, o).exit_code == 0;
  } catch (const OSError&) {
    return false;
  }
}

// Runs `program` with `args` (`options` as run_process takes them) under
// strace, killed with SIGKILL by the kernel at the n-th call of `syscall`
// made by any one of its processes, for n = 1, 2, ... until a run ends
// with no process killed; after each killed run, `after(n)` looks at what
// it left. Returns the number of killed runs, or -1 when `limit` runs
// were all killed.
inline int kill_at_each_call(const std::string& syscall, const std::string& program,
                             const std::vector<std::string>& args, const ProcessOptions& options,
                             const std::function<void(int)>& after, int limit = 300) {
  const TempDir logs("kill-walk");
  const std::string log = logs.path() + "/strace.log";
  ProcessOptions o = options;
  o.search_path = true;
  for (int n = 1; n <= limit; ++n) {
    std::vector<std::string> a = {"-f", "-o", log, "-e", "trace=" + syscall,
                                  "-e", "inject=" + syscall + ":signal=KILL:when=" + std::to_string(n), program};
    a.insert(a.end(), args.begin(), args.end());
    run_process("strace", a, o);
    if (read_file(log).find("+++ killed by SIGKILL") == std::string::npos) return n - 1;
    after(n);
  }
  return -1;
}

}  // namespace base
