/*
 * Turns two environment variables into the service's limits and keeps one copy for the process.
 * The load functions parse and clamp but store nothing; init_limits stores their result or prints
 * the error, and limits() hands out the stored copy, loading it on first use if there is none.
 * init_limits assigns without a lock, so it must finish before other threads call limits().
 */
#include "services/kz9_cloud/constants.h"

#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>

#include "core/errors.h"
#include "core/text.h"

namespace kz9_cloud {
namespace {

int64_t env_int(const EnvLookup& env, const std::string& name, const char* fallback) {
  std::optional<std::string> text = env(name);
  std::string value = text ? *text : fallback;
  try {
    return base::parse_int(value);
  } catch (const base::Error& e) {
    throw base::ValueError(name + ": " + e.what());
  }
}

std::optional<CloudLimits> g_limits;  // set by init_limits before threads start

}  // namespace

CloudLimits load_limits(const EnvLookup& env) {
  CloudLimits l;
  int64_t mb = env_int(env, "KZ9_CLOUD_MAX_PUT_MB", "512");
  // The largest MiB count whose byte value still fits: 2^63 - 1 shifted right by 20 is
  // 8796093022207.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() >> 20;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() >> 20;
  // A count of MiB beyond what 64 bits hold in bytes means "no cap" (or
  // "refuse all" when negative); saturate instead of wrapping.
  if (mb > kMax) {
    l.max_put_body = std::numeric_limits<int64_t>::max();
  } else if (mb < kMin) {
    l.max_put_body = std::numeric_limits<int64_t>::min();
  } else {
    // Shifted as unsigned so that a negative count is well defined too: 512 gives 536870912, -1
    // gives -1048576.
    l.max_put_body = static_cast<int64_t>(static_cast<uint64_t>(mb) << 20);
  }
  l.max_sql_rows = env_int(env, "KZ9_CLOUD_MAX_ROWS", "100000");
  return l;
}

CloudLimits load_limits() {
  return load_limits([](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

int init_limits() {
  try {
    g_limits = load_limits();
    return 0;
  } catch (const base::Error& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}

const CloudLimits& limits() {
  static std::once_flag once;
  std::call_once(once, [] {
    // If loading throws, call_once leaves the flag unset and the next call tries again.
    if (!g_limits) g_limits = load_limits();
  });
  return *g_limits;
}

}  // namespace kz9_cloud
