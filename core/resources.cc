#include "core/resources.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace kz9_core {

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<uint64_t> available_memory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit)
    if (key == "MemAvailable:") return kib * 1024;
  return std::nullopt;
}

std::optional<unsigned> requested_workers() {
  const char* env = std::getenv("KZ9_ENCODE_WORKERS");
  if (!env || !*env) return std::nullopt;
  char* end = nullptr;
  long v = std::strtol(env, &end, 10);
  if (*end != '\0' || v < 1) return std::nullopt;
  return static_cast<unsigned>(std::min<long>(v, 256));
}

unsigned encode_workers(size_t jobs, uint64_t memory_per_encoder) {
  if (jobs <= 1) return 1;
  uint64_t workers = requested_workers().value_or(usable_cores());
  if (memory_per_encoder > 0) {
    if (auto avail = available_memory(); avail && *avail > 0)
      workers = std::min<uint64_t>(workers, std::max<uint64_t>(1, *avail / memory_per_encoder));
  }
  return static_cast<unsigned>(std::min<uint64_t>(workers, jobs));
}

void run_jobs(size_t n, unsigned workers, const std::function<void(size_t)>& job) {
  std::vector<std::exception_ptr> errors(n);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        job(i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  const size_t threads = std::min<size_t>(std::max(1u, workers), n);
  if (threads > 1) pool.reserve(threads - 1);
  try {
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones started and this one share the jobs.
  }
  work();
  for (auto& t : pool) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

// ---- decode ceilings ----

namespace {

std::atomic<uint64_t> g_ceilings[] = {kDecodeCeiling, kDecodeCeiling, kDecodeCeiling};  // by DecodeBound

std::atomic<uint64_t>& ceiling_of(DecodeBound bound) { return g_ceilings[static_cast<size_t>(bound)]; }

}  // namespace

uint64_t decode_ceiling(DecodeBound bound) { return ceiling_of(bound).load(std::memory_order_relaxed); }

void set_decode_ceiling(DecodeBound bound, uint64_t ceiling) {
  ceiling_of(bound).store(ceiling, std::memory_order_relaxed);
}

}  // namespace kz9_core
