// Helpers shared by the container tests: temporary directories, running a
// shell command, catching an error's kind and text, and capturing stdout.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "core/bytes.h"
#include "core/errors.h"
#include "core/files.h"

namespace kz9_test {

using base::Bytes;

// The kind and text of the error `fn` raises ("" / "" when it returns).
struct Raised {
  std::string kind;
  std::string text;
  bool is_value_error = false;
};

inline Raised raised(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return {e.kind(), e.what(), dynamic_cast<const base::ValueError*>(&e) != nullptr};
  }
  return {};
}

// Output of a shell command (stdout), and its exit status.
struct Shell {
  int status = -1;
  Bytes out;
};

inline Shell shell(const std::string& cmd) {
  Shell r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

inline bool have_program(const std::string& name) { return shell("command -v " + name + " >/dev/null 2>&1").status == 0; }

// Deterministic pseudo-random bytes (xorshift), for incompressible data.
inline Bytes noise(size_t n, uint64_t seed = 88172645463325252ULL) {
  Bytes out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    out[i] = static_cast<char>(seed);
  }
  return out;
}

// Stdout of `fn` (captured at the descriptor, so every writer is seen).
inline std::string captured_stdout(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  try {
    fn();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

}  // namespace kz9_test
