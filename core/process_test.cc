#include "core/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/testing/time_limits.h"

namespace {

using base::OutputTo;
using base::ProcessOptions;
using base::ProcessResult;
using base::run_process;
using base::StdinFrom;
using namespace std::chrono_literals;

ProcessResult sh(const std::string& script, ProcessOptions opts = {}) {
  return run_process("/bin/sh", {"-c", script}, opts);
}

// True while a process with this id exists and is not a zombie.
bool alive(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

bool gone_soon(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + base::scaled(30s);
  while (alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

TEST(ProcessRunner, ReportsExitStatusOrSignal) {
  struct Case {
    const char* script;
    int exit_code, signal;
    const char* ending;  // the words of a line about it
  };
  const Case cases[] = {
      {"exit 0", 0, 0, "exited with status 0"},
      {"exit 3", 3, 0, "exited with status 3"},
      {"exit 255", 255, 0, "exited with status 255"},
      {"kill -TERM $$", -1, SIGTERM, "killed by signal 15"},
      {"kill -KILL $$", -1, SIGKILL, "killed by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = sh(c.script);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.term_signal, c.signal);
    EXPECT_EQ(r.returncode(), c.signal ? -c.signal : c.exit_code);
    EXPECT_EQ(r.ending(), c.ending);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.cancelled);
  }
}

TEST(ProcessRunner, CapturesBothOutputsApartAndPassesArgumentsUnchanged) {
  // Arguments reach the program byte for byte: no shell sees them.
  const std::vector<std::string> args = {"-c", "printf '%s|' \"$@\"; printf err >&2", "sh", "a b", "$HOME", "*", "",
                                         "'\"", std::string("\xff\xfe", 2)};
  ProcessResult r = run_process("/bin/sh", args);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "a b|$HOME|*||'\"|\xff\xfe|");
  EXPECT_EQ(r.err, "err");
}

TEST(ProcessRunner, OutputCapsKeepTheHeadAndNeverBlockTheChild) {
  ProcessOptions opts;
  opts.stdout_cap = 1000;
  opts.stderr_cap = 10;
  // Far more than a pipe holds: a runner that stopped reading would hang.
  ProcessResult r = sh("head -c 5000000 /dev/zero; echo done-with-out; head -c 300000 /dev/zero >&2; echo tail >&2",
                       opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, base::Bytes(1000, '\0'));
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err, base::Bytes(10, '\0'));
  EXPECT_TRUE(r.err_truncated);

  ProcessResult whole = sh("head -c 200000 /dev/zero");
  EXPECT_EQ(whole.out.size(), 200000u);
  EXPECT_FALSE(whole.out_truncated);
}

TEST(ProcessRunner, StandardInputFromDevNullOrAFile) {
  // The default never hands the caller's input to the child: cat sees EOF.
  ProcessResult r = sh("cat; echo end");
  EXPECT_EQ(r.out, "end\n");

  base::TempDir dir;
  base::write_file(dir.path() + "/in.txt", "line one\nline two\n");
  ProcessOptions opts;
  opts.stdin_from = StdinFrom::kFile;
  opts.stdin_path = dir.path() + "/in.txt";
  EXPECT_EQ(sh("wc -l", opts).out, "2\n");
}

TEST(ProcessRunner, WorkingDirectoryEnvironmentAndDiscardedOutput) {
  base::TempDir dir;
  ProcessOptions opts;
  opts.workdir = dir.path();
  opts.env = {{"KZ9_PROCESS_TEST", "set here"}, {"HOME", "/nowhere"}};
  opts.stderr_to = OutputTo::kNull;
  ProcessResult r = sh("pwd -P; echo \"$KZ9_PROCESS_TEST\"; echo \"$HOME\"; echo noise >&2", opts);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(r.out, std::string(real) + "\nset here\n/nowhere\n");
  EXPECT_EQ(r.err, "");
}

TEST(ProcessRunner, TimeOutStopsTheWholeGroupGrandchildrenIncluded) {
  struct Case {
    const char* name;
    const char* script;
    int signal;  // what ends the leader
  };
  const Case cases[] = {
      // The grandchild holds the output pipe: the runner must not wait for it.
      {"grandchild_holds_the_pipe", "sleep 1000 & echo $!; wait", SIGTERM},
      // The grandchild's output goes elsewhere: it must still be stopped.
      {"grandchild_detached_from_the_pipe", "sleep 1000 >/dev/null 2>&1 & echo $!; wait", SIGTERM},
      // The stop signal is ignored: SIGKILL follows after the grace period.
      {"stop_signal_ignored", "trap '' TERM; sleep 1000 >/dev/null & echo $!; while :; do wait; done", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The time-out must come after the script has started its grandchild
    // (and set its trap): on a busy machine a short one may come first, so
    // the run is repeated with a longer one until the script got so far.
    ProcessResult r;
    std::chrono::steady_clock::duration took{};
    for (std::chrono::milliseconds limit = 300ms;; limit *= 4) {
      ProcessOptions opts;
      opts.timeout = limit;
      opts.grace = 300ms;
      const auto t0 = std::chrono::steady_clock::now();
      r = sh(c.script, opts);
      took = std::chrono::steady_clock::now() - t0;
      if (!r.out.empty() || limit > base::scaled(60s)) break;
    }
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.term_signal, c.signal);
    EXPECT_EQ(r.ending(), "stopped after its time limit (killed by signal " + std::to_string(c.signal) + ")");
    EXPECT_LT(took, 500s) << "the runner waited for the grandchild's own end";
    ASSERT_FALSE(r.out.empty());
    pid_t grandchild = std::atoi(r.out.c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone_soon(grandchild)) << "grandchild " << grandchild << " still runs";
  }
}

TEST(ProcessRunner, AFastChildIsNotStoppedByItsTimeOut) {
  ProcessOptions opts;
  opts.timeout = base::scaled(60s);
  ProcessResult r = sh("echo quick", opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "quick\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(ProcessRunner, CancellationFromAnotherThreadStopsTheChild) {
  base::CancelToken token;
  ProcessOptions opts;
  opts.cancel = &token;
  // The other thread cancels once the child has started (it has printed).
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  opts.on_stdout = [&](std::string_view) {
    std::lock_guard<std::mutex> lock(mu);
    started = true;
    cv.notify_all();
  };
  std::jthread canceller([&] {  // joined on every way out
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, base::scaled(60s), [&] { return started; });
    token.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  ProcessResult r = sh("echo started; sleep 1000", opts);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500s) << "the runner waited for the child's own end";
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(r.out, "started\n");

  // A token that is already triggered stops every later run at once.
  ProcessResult again = sh("sleep 100", opts);
  EXPECT_TRUE(again.cancelled);
  EXPECT_EQ(again.term_signal, SIGTERM);
  EXPECT_EQ(again.ending(), "stopped by a cancellation (killed by signal 15)");
}

TEST(ProcessRunner, WatcherSeesOutputWhileTheChildRuns) {
  // The child waits for a file that the watcher creates on seeing "ready".
  base::TempDir dir;
  const std::string flag = dir.path() + "/go";
  ProcessOptions opts;
  opts.timeout = base::scaled(60s);
  bool seen = false;
  opts.on_stdout = [&](std::string_view piece) {
    if (piece.find("ready") != std::string_view::npos) {
      seen = true;
      base::write_file(flag, "");
    }
  };
  ProcessResult r = sh("echo ready; while [ ! -e '" + flag + "' ]; do sleep 0.01; done; echo finished", opts);
  EXPECT_TRUE(seen);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "ready\nfinished\n");
}

TEST(ProcessRunner, StartFailuresRaiseTheSystemErrorAndLeaveNoChild) {
  base::TempDir dir;
  base::write_file(dir.path() + "/not-executable", "#!/bin/sh\n");
  EXPECT_THROW(run_process("/nonexistent/program", {}), base::FileNotFoundError);
  try {
    run_process(dir.path() + "/missing", {});
    FAIL();
  } catch (const base::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot run '" + dir.path() + "/missing': no such file");
  }
  try {
    run_process(dir.path() + "/not-executable", {});
    FAIL();
  } catch (const base::OSError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot run '" + dir.path() + "/not-executable': permission denied");
  }
  ProcessOptions in_missing;
  in_missing.stdin_from = StdinFrom::kFile;
  in_missing.stdin_path = dir.path() + "/no-input";
  EXPECT_THROW(run_process("/bin/true", {}, in_missing), base::FileNotFoundError);
  ProcessOptions dir_missing;
  dir_missing.workdir = dir.path() + "/no-dir";
  EXPECT_THROW(run_process("/bin/true", {}, dir_missing), base::FileNotFoundError);
  // No zombie or child is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(ProcessRunner, NoPathSearchUnlessAskedFor) {
  base::TempDir dir;  // a working directory without a program named "true"
  ProcessOptions opts;
  opts.workdir = dir.path();
  EXPECT_THROW(run_process("true", {}, opts), base::FileNotFoundError);
  opts.search_path = true;
  EXPECT_EQ(run_process("true", {}, opts).exit_code, 0);
}

TEST(ProcessRunner, ParallelRunsKeepTheirOwnPipes) {
  // Each child lists its open descriptors: a pipe end of a sibling started
  // by another thread at the same moment would show up there (and would
  // keep that sibling's capture open until this child ends).
  const std::vector<std::string> args = {"-c", "echo \"$1\"; ls /proc/$$/fd", "sh"};
  auto with_tag = [&](const std::string& tag) {
    auto a = args;
    a.push_back(tag);
    return a;
  };
  const base::Bytes alone = run_process("/bin/sh", with_tag("alone")).out.substr(6);
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong, &with_tag, &alone] {
      for (int i = 0; i < 25; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        ProcessResult r = run_process("/bin/sh", with_tag(tag));
        if (r.out != tag + "\n" + alone || r.exit_code != 0) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(ProcessRunner, InterruptOfTheCallerReachesTheChildGroup) {
  // A caller killed by SIGTERM passes the signal to the group it started,
  // which would otherwise run on unseen in its own process group.
  base::TempDir dir;
  const std::string pidfile = dir.path() + "/pid";
  pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    run_process("/bin/sh", {"-c", "sleep 100 & echo $! > '" + pidfile + ".tmp'; mv '" + pidfile + ".tmp' '" + pidfile +
                                      "'; wait"});
    ::_exit(0);
  }
  const auto until = std::chrono::steady_clock::now() + base::scaled(60s);
  while (!base::path_exists(pidfile) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(base::path_exists(pidfile));
  pid_t sleeper = std::atoi(base::read_file(pidfile).c_str());
  ASSERT_GT(sleeper, 0);
  ::kill(caller, SIGTERM);
  int st = 0;
  ASSERT_EQ(::waitpid(caller, &st, 0), caller);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  EXPECT_TRUE(gone_soon(sleeper));
}

TEST(SiblingProgram, NamesAFileBesideTheRunningBinary) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string path = base::sibling_program(base::base_name(self));
  EXPECT_EQ(path, std::string(self));
  EXPECT_EQ(base::sibling_program("kz9"), base::dir_name(self) + "/kz9");
}

}  // namespace
