// Crash tests: a program killed by the system (or failed, as by a full
// disk) at each call of one kind in turn (strace's fault injection), so
// that every state a crash can leave is met, in order, and none is left to
// the luck of a sleep. For tests only.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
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

namespace detail {

// The walk both kinds of fault share: `program` run under strace with
// `action` ("signal=KILL", "error=ENOSPC") injected at the n-th call of
// `syscall`, for n = first, first + 1, ... while strace's log shows `met`
// (the fault took effect); `after(n, result)` looks at each such run.
// Returns the number of those runs, or -1 when `limit` runs all met it.
inline int inject_at_each_call(const std::string& syscall, const std::string& action, const std::string& met,
                               const std::string& program, const std::vector<std::string>& args,
                               const ProcessOptions& options,
                               const std::function<void(int, const ProcessResult&)>& after, int limit, int first = 1) {
  const TempDir logs("fault-walk");
  const std::string log = logs.path() + "/strace.log";
  ProcessOptions o = options;
  o.search_path = true;
  for (int n = first; n < first + limit; ++n) {
    std::vector<std::string> a = {"-f", "-o", log, "-e", "trace=" + syscall,
                                  "-e", "inject=" + syscall + ":" + action + ":when=" + std::to_string(n), program};
    a.insert(a.end(), args.begin(), args.end());
    const ProcessResult r = run_process("strace", a, o);
    if (read_file(log).find(met) == std::string::npos) return n - first;
    after(n, r);
  }
  return -1;
}

}  // namespace detail

// Runs `program` with `args` (`options` as run_process takes them) under
// strace, killed with SIGKILL by the kernel at the n-th call of `syscall`
// made by any one of its processes, for n = 1, 2, ... until a run ends
// with no process killed; after each killed run, `after(n)` looks at what
// it left. Returns the number of killed runs, or -1 when `limit` runs
// were all killed.
inline int kill_at_each_call(const std::string& syscall, const std::string& program,
                             const std::vector<std::string>& args, const ProcessOptions& options,
                             const std::function<void(int)>& after, int limit = 300) {
  return detail::inject_at_each_call(syscall, "signal=KILL", "+++ killed by SIGKILL", program, args, options,
                                     [&](int n, const ProcessResult&) { after(n); }, limit);
}

// The same walk with the n-th call of `syscall` failing with `error` (an
// errno name: "ENOSPC" stands for a full disk) instead of a kill: the
// program meets the failure and goes on or ends as it chooses. After each
// run that met it, `after(n, result)` looks at the run's result and what
// it left. Returns the number of runs that met the failure, or -1 when
// `limit` runs all did. The walk may start at the `first` call (the calls
// before it known to be of no interest: the loader's, say).
inline int fail_at_each_call(const std::string& syscall, const std::string& error, const std::string& program,
                             const std::vector<std::string>& args, const ProcessOptions& options,
                             const std::function<void(int, const ProcessResult&)>& after, int limit = 300,
                             int first = 1) {
  return detail::inject_at_each_call(syscall, "error=" + error, "(INJECTED)", program, args, options, after, limit,
                                     first);
}

// Runs `program` with `args` under strace, tracing the calls named in
// `calls` (strace's list, "fsync,unlink"), every descriptor shown by its
// path and texts up to 256 bytes: the run's result and its trace, one call
// a line, for tests that look at the order of calls.
inline std::pair<ProcessResult, std::vector<std::string>> trace_calls(const std::string& calls,
                                                                      const std::string& program,
                                                                      const std::vector<std::string>& args,
                                                                      const ProcessOptions& options) {
  const TempDir logs("trace");
  const std::string log = logs.path() + "/strace.log";
  ProcessOptions o = options;
  o.search_path = true;
  std::vector<std::string> a = {"-f", "-qq", "-y", "-s", "256", "-o", log, "-e", "trace=" + calls, program};
  a.insert(a.end(), args.begin(), args.end());
  ProcessResult r = run_process("strace", a, o);
  std::vector<std::string> lines;
  const std::string text = read_file(log);
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return {std::move(r), std::move(lines)};
}

// `line` of a trace with every name given beside a folder's descriptor
// (`renameat(5</a/b>, "c", ...)`, as strace -y shows the calls by
// descriptor and name) written whole (`"/a/b/c"`), as the calls by path
// show it.
inline std::string whole_names(const std::string& line) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t close = line.find(">, \"", at);
    if (close == std::string::npos) break;
    const size_t open = line.rfind('<', close);
    size_t digits = open;
    while (open != std::string::npos && digits > at && line[digits - 1] >= '0' && line[digits - 1] <= '9') --digits;
    if (open == std::string::npos || open < at || digits == open) {
      out += line.substr(at, close + 4 - at);
      at = close + 4;
      continue;
    }
    // An absolute name stands for itself, whatever the descriptor.
    const bool absolute = close + 4 < line.size() && line[close + 4] == '/';
    out += line.substr(at, digits - at) + "\"" + (absolute ? "" : line.substr(open + 1, close - open - 1) + "/");
    at = close + 4;
  }
  return out + line.substr(at);
}

// The index of the trace line whose call took the file `path` from its
// name: its unlink, or its rename to another name (a removal that takes
// only the file it checked moves the name aside first), by path or by its
// folder's descriptor and name, successful; none when no line did.
inline std::optional<size_t> removal_of(const std::vector<std::string>& lines, const std::string& path) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string line = whole_names(lines[i]);
    if (line.find(") = 0") == std::string::npos) continue;
    if (line.find("unlink") != std::string::npos && line.find("\"" + path + "\"") != std::string::npos) return i;
    // A rename names its source first.
    const size_t first = line.find('"');
    if (line.find("rename") != std::string::npos && first != std::string::npos &&
        line.compare(first, path.size() + 2, "\"" + path + "\"") == 0)
      return i;
  }
  return std::nullopt;
}

// Whether the trace's lines before `before` flush (fsync or fdatasync) the
// file `path`, or a file renamed to it after its flush (a file finished
// under another name and then published), and then, at or after that
// flush and still before `before`, the folder that holds it.
inline bool flushed_with_folder_before(const std::vector<std::string>& lines, size_t before, const std::string& path) {
  auto flushes = [&](const std::string& line, const std::string& p) {
    return (line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos) &&
           line.find("<" + p + ">)") != std::string::npos;
  };
  // The names the file had, from its last: a rename to a name it had makes
  // the renamed file's earlier name one of them.
  std::vector<std::string> names = {path};
  std::optional<size_t> file_flush;
  for (size_t i = std::min(before, lines.size()); i-- > 0;) {
    const std::string line = whole_names(lines[i]);
    for (const std::string& n : names) {
      if (flushes(line, n)) {
        file_flush = i;
        break;
      }
    }
    if (file_flush) break;
    if (line.find("rename") != std::string::npos && line.find("= 0") != std::string::npos) {
      for (size_t k = 0; k < names.size(); ++k) {
        const std::string to = "\"" + names[k] + "\"";
        const size_t t = line.rfind(to);
        const size_t f = line.find('"');
        if (t == std::string::npos || f == std::string::npos || f >= t) continue;
        const size_t f_end = line.find('"', f + 1);
        names.push_back(line.substr(f + 1, f_end - f - 1));
        break;
      }
    }
  }
  if (!file_flush) return false;
  const std::string folder = path.substr(0, path.rfind('/'));
  for (size_t i = *file_flush; i < std::min(before, lines.size()); ++i)
    if (flushes(lines[i], folder)) return true;
  return false;
}

}  // namespace base
