// Measuring helpers shared by the benchmark programs: wall and CPU clocks,
// the size of a reference `xz -9` compression, peak memory, and the peak
// memory of one encode run in a fresh process.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "core/files.h"
#include "core/process.h"
#include "core/stream_set.h"

namespace kz9_bench {

// A program a user runs: in the build tree the benchmarks sit in bench/
// and those programs in bin/ beside it.
inline std::string user_program(const std::string& name) {
  return base::dir_name(base::dir_name(base::sibling_program(name))) + "/bin/" + name;
}

// Wall-clock seconds from a fixed origin (for differences only).
inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU seconds (user + system) of this process so far.
inline double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Seconds on the steady clock from `t0` to now.
inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The whole number a shell command prints first (0 when it cannot be run
// or prints none): the size a `... | wc -c` pipeline reports.
inline uint64_t piped_size(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  unsigned long long n = 0;
  if (p) {
    if (std::fscanf(p, "%llu", &n) != 1) n = 0;
    pclose(p);
  }
  return n;
}

// Size of `xz -9 -T1` of the file (0 when xz cannot be run).
inline uint64_t xz_size(const std::string& path) { return piped_size("xz -9 -T1 -c '" + path + "' | wc -c"); }

// Peak resident set size of this process so far, in KiB (0 if unknown).
inline uint64_t peak_rss_kb() {
  std::ifstream st("/proc/self/status");
  std::string line;
  while (std::getline(st, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Runs `encode` in a fresh process and returns its peak RSS growth (KiB)
// beyond the streams it returns, and the streams' total size; (-1, -1)
// when the child could not report.
inline std::pair<long long, long long> encode_memory(const std::function<base::StreamSet()>& encode) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, -1};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    uint64_t before = peak_rss_kb();
    base::StreamSet res = encode();
    uint64_t after = peak_rss_kb();
    long long streams = 0;
    for (const auto& kv : res) streams += static_cast<long long>(kv.second.size());
    long long vals[2] = {static_cast<long long>(after - before) - streams / 1024, streams};
    if (write(fds[1], vals, sizeof vals) != sizeof vals) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  long long vals[2] = {-1, -1};
  if (read(fds[0], vals, sizeof vals) != sizeof vals) vals[0] = vals[1] = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return {vals[0], vals[1]};
}

}  // namespace kz9_bench
