// The one child-process runner: starts a program with an argument vector
// (posix_spawn, never a shell) in a process group of its own, feeds its
// standard input from a file or /dev/null, captures standard output and
// standard error through poll with size caps, and stops the whole group on
// a time-out or a cancellation (a stop signal, then SIGKILL after a grace
// period). Every caller that starts a child (the table's appends, live
// ingestion, the migrator's worker processes, the MCP server, the test
// fixtures) comes through here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace base {

// A cancellation that any thread (or a signal handler) can trigger; every
// run that was handed it stops its child group, now or when it starts.
// One token may serve many runs; it stays triggered.
class CancelToken {
 public:
  CancelToken();  // raises OSError when no descriptor is left
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Triggers the cancellation (idempotent, async-signal-safe).
  void cancel();
  bool cancelled() const;
  // Readable once cancelled; the runner polls it beside the child's pipes.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;  // eventfd, never read
};

// Where the child's standard input comes from.
enum class StdinFrom {
  kNull,     // /dev/null (the default: a child never waits on our terminal)
  kFile,     // the file at ProcessOptions::stdin_path
  kInherit,  // the caller's standard input
};

// What becomes of one of the child's output streams.
enum class OutputTo {
  kCapture,  // read into the result (up to the cap)
  kInherit,  // the caller's descriptor
  kNull,     // /dev/null
};

struct ProcessOptions {
  // Working directory of the child; empty keeps the caller's.
  std::string workdir;
  StdinFrom stdin_from = StdinFrom::kNull;
  std::string stdin_path;  // with StdinFrom::kFile
  OutputTo stdout_to = OutputTo::kCapture;
  OutputTo stderr_to = OutputTo::kCapture;
  // Bytes kept of each captured stream; the rest is read and dropped (the
  // child never blocks on a full pipe) and the result says it was cut.
  size_t stdout_cap = kDefaultOutputCap;
  size_t stderr_cap = kDefaultOutputCap;
  // Wall-clock limit from the start; absent means none.
  std::optional<std::chrono::milliseconds> timeout;
  // Time the group gets between the stop signal and SIGKILL.
  std::chrono::milliseconds grace{std::chrono::seconds(5)};
  // Signal that asks the group to stop on a time-out or a cancellation
  // (servers that stop on an interrupt take SIGINT).
  int stop_signal = SIGTERM;
  // Variables set (or replaced) in the child's environment, which is
  // otherwise the caller's.
  std::vector<std::pair<std::string, std::string>> env;
  // Looks `program` up in PATH when it holds no "/"; only for tools of the
  // system, never for our own programs (those come from sibling_program).
  bool search_path = false;
  // Optional cancellation; must outlive the run.
  const CancelToken* cancel = nullptr;
  // Called on the runner's thread with each piece of standard output as it
  // arrives (captured or not), for callers that watch a running child.
  std::function<void(std::string_view)> on_stdout;

  static constexpr size_t kDefaultOutputCap = size_t{256} << 20;
};

struct ProcessResult {
  int exit_code = -1;    // the exit status when the child exited, else -1
  int term_signal = 0;   // the signal that ended the child, else 0
  bool timed_out = false;   // the time-out stopped the group
  bool cancelled = false;   // the cancellation stopped the group
  Bytes out, err;           // captured standard output and error
  bool out_truncated = false, err_truncated = false;  // a cap was reached

  bool exited() const { return term_signal == 0 && exit_code >= 0; }
  // The exit status, or minus the signal number when a signal ended it.
  int returncode() const { return term_signal ? -term_signal : exit_code; }
  // How the child ended, in words for a line about it: "exited with status
  // 1", "killed by signal 9", and, when the runner stopped it, "stopped
  // after its time limit (killed by signal 9)" or "stopped by a
  // cancellation (killed by signal 15)".
  std::string ending() const;
};

// Runs `program` with `args` as its arguments (argv[0] is `program`) and
// waits until it has ended and its captured outputs are closed (or, after
// a stop, until the group has been killed). The child runs in a process
// group of its own; if this process is interrupted (SIGINT, SIGTERM,
// SIGHUP) while the child runs, the group gets the same signal.
// Raises FileNotFoundError / OSError ("cannot run '<program>': no such
// file", "cannot work in '<dir>': ...", "cannot open '<input>': ...") when
// the program, the working directory or the input file cannot be used; in that
// case no child is left behind. Thread-safe: runs may proceed in parallel.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// Absolute path of the program `name` in the directory of the running
// binary (found through /proc/self/exe, else through the loaded object
// that holds this function). Whether it exists is not checked.
std::string sibling_program(const std::string& name);

// The file `relative` in the data folder of an installed prefix,
// <the running program's folder>/../share/kz9/<relative>, when it exists;
// none otherwise (a build tree keeps no such folder beside its programs).
std::optional<std::string> installed_data(const std::string& relative);

}  // namespace base
