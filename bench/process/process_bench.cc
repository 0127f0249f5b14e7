// Process-runner round trip (spawn, capture, reap) against the plainest
// peer: posix_spawn of the same program and waitpid in a loop, with no
// pipes, no process group and no time-out. Prints runs per second of both
// and their ratio, for /bin/true and for a child that writes 64 KiB.
//   process_bench [ROUNDS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/bench_util.h"
#include "core/process.h"
#include "core/program.h"

extern char** environ;

namespace {

using kz9_bench::seconds_since;

// Plain loop: posix_spawn with inherited descriptors, then waitpid.
double plain_loop(const std::string& program, const std::vector<std::string>& args, int rounds) {
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::abort();
    int st;
    waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
  return seconds_since(t0);
}

double runner_loop(const std::string& program, const std::vector<std::string>& args, int rounds, size_t want) {
  base::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(60);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    base::ProcessResult r = base::run_process(program, args, opts);
    if (r.exit_code != 0 || r.out.size() != want) std::abort();
  }
  return seconds_since(t0);
}

void report(const char* name, const std::string& program, const std::vector<std::string>& args, size_t want,
            int rounds) {
  // Interleave and keep the best of three, to damp a shared machine's noise.
  double plain = 1e9, runner = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    plain = std::min(plain, plain_loop(program, args, rounds));
    runner = std::min(runner, runner_loop(program, args, rounds, want));
  }
  std::printf("%-22s plain %8.0f runs/s   runner %8.0f runs/s   runner/plain time %.2fx\n", name, rounds / plain,
              rounds / runner, runner / plain);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = base::answer_usage(argc, argv, 0, "usage: process_bench [ROUNDS]\n")) return *status;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  report("/bin/true", "/bin/true", {}, 0, rounds);
  report("head -c 65536 /dev/zero", "/usr/bin/head", {"-c", "65536", "/dev/zero"}, 65536, rounds);
  return 0;
}
