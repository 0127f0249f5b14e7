// How long a test waits. A test waits on an event where it can (a port
// in a banner, a line printed, a response arriving) and keeps a limit only
// as a guard against a hang; every such limit is scaled by one factor, read
// once from the environment:
//
//   KZ9_TEST_TIME_FACTOR=4 ctest ...    a busy or slow machine: limits x4
//
// The factor is a number of at least 1 (anything else counts as 1). The
// same variable scales the limits of the JavaScript tests and of ctest's
// own time-outs (set when the build is configured). For tests only.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/process.h"
#include "core/progress.h"

namespace base {

// KZ9_TEST_TIME_FACTOR, at least 1.
inline double time_factor() {
  static const double factor = [] {
    const char* text = std::getenv("KZ9_TEST_TIME_FACTOR");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    return end != text && *end == '\0' && v >= 1 && v <= 1000 ? v : 1.0;
  }();
  return factor;
}

// `limit` times the factor.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(limit).count();
  return std::chrono::milliseconds(static_cast<long long>(ms * time_factor()));
}

// Waits until `done` holds, asked every `every`; false when it still does
// not after `limit` times the factor (a guard against a hang).
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// The CPU time this process spends once work it runs is stopped: waits
// until the process has spent `busy` seconds of CPU since the call (the
// work is under way), runs `stop` (a client leaves), lets a second pass
// (times the factor), and answers the CPU seconds of the second after
// that: about nothing when the work stopped. None when the work never got
// busy.
inline std::optional<double> cpu_after_stopping(const std::function<void()>& stop, double busy = 0.3) {
  const double began = process_cpu_seconds();
  if (!eventually([&] { return process_cpu_seconds() - began >= busy; })) return std::nullopt;
  stop();
  std::this_thread::sleep_for(scaled(std::chrono::seconds(1)));
  const double after = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return process_cpu_seconds() - after;
}

// Runs `program` with `args` until its standard output holds `text`, then
// stops it as a cancellation does (options.stop_signal to its group); or
// until it ends on its own; or, only as a guard against a hang, after
// `limit` times the factor. `cancelled` in the result tells that the text
// came; `out` holds what it printed.
inline ProcessResult run_until_printed(const std::string& program, const std::vector<std::string>& args,
                                       const std::string& text,
                                       std::chrono::milliseconds limit = std::chrono::seconds(120),
                                       ProcessOptions options = {}) {
  CancelToken token;
  std::string seen;
  options.cancel = &token;
  options.timeout = scaled(limit);
  options.on_stdout = [&](std::string_view piece) {
    seen.append(piece);
    if (seen.find(text) != std::string::npos) token.cancel();
  };
  return run_process(program, args, options);
}

}  // namespace base
