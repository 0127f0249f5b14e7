/*
 * Bounds how many coders run at once and how much memory they hold together. encode_workers()
 * starts from the override or the cores, then cuts the count by free memory and by the coder
 * budget. That budget lives in one mutex-guarded ledger, where a CoderShare waits in its
 * constructor until it fits. run_jobs() spreads indexed jobs over a given number of threads, and
 * the decode ceilings are separate process-wide atomics.
 */
#include "core/resources.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/stop_point.h"

namespace base {

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The fallback may report 0 when the count is unknown, hence the maximum with 1.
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
  // Trailing characters void the whole value ("8x" counts as unset); a number too large for long
  // saturates and is then capped.
  if (*end != '\0' || v < 1) return std::nullopt;
  return static_cast<unsigned>(std::min<long>(v, 256));
}

unsigned encode_workers(size_t jobs, uint64_t memory_per_encoder) {
  if (jobs <= 1) return 1;
  uint64_t workers = requested_workers().value_or(usable_cores());
  if (memory_per_encoder > 0) {
    // A reading of zero is ignored like a missing one. With 3 GiB free and 700 MiB per encoder,
    // 3072 / 700 leaves 4 workers.
    if (auto avail = available_memory(); avail && *avail > 0)
      workers = std::min<uint64_t>(workers, std::max<uint64_t>(1, *avail / memory_per_encoder));
    workers = std::min<uint64_t>(workers, coders_within(coder_budget(), memory_per_encoder, jobs));
  }
  return static_cast<unsigned>(std::min<uint64_t>(workers, jobs));
}

uint64_t whole_file_coder_budget(uint64_t input) {
  // Doubling saturates instead of wrapping: 200 MiB gives 400 MiB, while 15 MiB gives the floor.
  return std::max(kCoderBudgetFloor, input > UINT64_MAX / 2 ? UINT64_MAX : 2 * input);
}

uint64_t stream_coder_budget(uint64_t chunk) {
  // Testing first keeps the unsigned subtraction from wrapping: a 93 MiB chunk leaves 70 MiB, one
  // of 128 MiB or more leaves 0.
  return chunk >= kStreamMemory / 2 ? 0 : kStreamMemory - 2 * chunk;
}

unsigned coders_within(uint64_t budget, uint64_t per_coder, size_t jobs) {
  const uint64_t fit = per_coder == 0 ? jobs : budget / per_coder;
  return static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>({fit, jobs, 256})));
}

namespace {

// The budgets set and the shares held, process-wide.
struct CoderLedger {
  std::mutex m;
  std::condition_variable freed;
  // A multiset, since two live budgets may be equal and each must be removed on its own.
  std::multiset<uint64_t> budgets;
  uint64_t held = 0;
  // Counted apart from the bytes, so a share of zero bytes still counts as running.
  unsigned coders = 0;

  uint64_t budget() const { return budgets.empty() ? UINT64_MAX : *budgets.rbegin(); }
};

CoderLedger& ledger() {
  static CoderLedger l;
  return l;
}

}  // namespace

uint64_t coder_budget() {
  CoderLedger& l = ledger();
  std::lock_guard lock(l.m);
  return l.budget();
}

CoderBudget::CoderBudget(uint64_t bytes) : CoderHold(bytes) {
  CoderLedger& l = ledger();
  std::lock_guard lock(l.m);
  l.budgets.insert(bytes_);
}

CoderBudget::~CoderBudget() {
  CoderLedger& l = ledger();
  {
    std::lock_guard lock(l.m);
    // Erasing by iterator removes one entry; erasing by value would drop every equal budget.
    l.budgets.erase(l.budgets.find(bytes_));
  }
  l.freed.notify_all();  // the budget in force may have changed: waiting shares look again
}

// The room is tested by subtraction so that no sum overflows, after checking that a shrunken
// budget has not fallen below what is held. Under a budget of 100 with two shares of 40 held, a
// third sees 20 left and waits.
CoderShare::CoderShare(uint64_t bytes) : CoderHold(bytes) {
  CoderLedger& l = ledger();
  std::unique_lock lock(l.m);
  // The wait is a stop point of the work, looked at a few times a second.
  while (!(l.coders == 0 || (l.held <= l.budget() && bytes_ <= l.budget() - l.held))) {
    l.freed.wait_for(lock, std::chrono::milliseconds(50));
    // stop_point() runs without the ledger's lock, so other shares can come and go; if it throws,
    // nothing has been added yet that would need giving back.
    lock.unlock();
    stop_point();
    lock.lock();
  }
  l.held += bytes_;
  ++l.coders;
}

CoderShare::~CoderShare() {
  CoderLedger& l = ledger();
  {
    std::lock_guard lock(l.m);
    l.held -= bytes_;
    --l.coders;
  }
  // Wakes all waiters, because their sizes differ and the one that now fits may be any of them.
  l.freed.notify_all();
}

void run_jobs(size_t n, unsigned workers, const std::function<void(size_t)>& job) {
  // One slot per job lets threads record failures without a lock; they are read only after the
  // joins.
  std::vector<std::exception_ptr> errors(n);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        stop_point();  // a job at a time, the caller may end the work
        job(i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  const size_t threads = std::min<size_t>(std::max(1u, workers), n);
  // Reserving first keeps vector growth from throwing while started threads are unjoined, which
  // would terminate the process. The test also avoids 0 - 1 when there are no jobs.
  if (threads > 1) pool.reserve(threads - 1);
  try {
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(carry_stop(work));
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

// Entries must stay in the enumerators' order, as the enum value is the index.
std::atomic<uint64_t> g_ceilings[] = {kDecodeCeiling, kDecodeCeiling, kDecodeCeiling};  // by DecodeBound

std::atomic<uint64_t>& ceiling_of(DecodeBound bound) { return g_ceilings[static_cast<size_t>(bound)]; }

}  // namespace

uint64_t decode_ceiling(DecodeBound bound) { return ceiling_of(bound).load(std::memory_order_relaxed); }

void set_decode_ceiling(DecodeBound bound, uint64_t ceiling) {
  ceiling_of(bound).store(ceiling, std::memory_order_relaxed);
}

}  // namespace base
