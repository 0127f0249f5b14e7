#include "services/http/work_budget.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/resources.h"
#include "services/http/server.h"

namespace kz9_http {

using Clock = std::chrono::steady_clock;

namespace {

// How often a waiting or running query asks whether its client is still
// there.
constexpr auto kCheckEvery = std::chrono::milliseconds(20);

uint64_t round16(uint64_t n) { return (n + 15) / 16 * 16; }

}  // namespace

uint64_t service_memory_budget() {
  const char* v = std::getenv("KZ9_SERVICE_MEMORY_MB");
  if (v == nullptr || *v == '\0') return kDefaultServiceMemory;
  const std::string_view text(v);
  if (text.size() > 12 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return kDefaultServiceMemory;
  const uint64_t mb = std::strtoull(v, nullptr, 10);
  return mb == 0 ? kDefaultServiceMemory : mb << 20;
}

uint64_t text_bytes(uint64_t length) { return length < 16 ? 0 : round16(length + 1) + 16; }

uint64_t row_bytes(const std::vector<std::string>& row) {
  uint64_t n = sizeof(row) + 16 + round16(row.capacity() * sizeof(std::string));
  for (const std::string& cell : row) n += text_bytes(cell.capacity());
  return n;
}

uint64_t json_row_bytes(const std::vector<std::string>& row) {
  // The array: its value, its vector object and its values' storage; each
  // cell: its value and a string object of its own; then the printed text.
  uint64_t n = 16 + 48 + round16(row.size() * 16) + 16 + 8;
  for (const std::string& cell : row) {
    n += 48 + text_bytes(cell.size());
    n += 2 * (cell.size() + cell.size() / 4 + 8);  // quotes, separators, escapes
  }
  return n;
}

uint64_t first_share(uint64_t rows, uint64_t columns) {
  const std::vector<std::string> typical(std::max<uint64_t>(columns, 1), std::string(8, 'x'));
  return (uint64_t{1} << 20) + rows * (row_bytes(typical) + json_row_bytes(typical));
}

WorkBudget::WorkBudget(uint64_t bytes, unsigned running)
    : bytes_(bytes),
      small_(bytes / 16),
      kept_(bytes / 8),
      running_(running == 0 ? std::max(1u, base::usable_cores()) : running) {}

uint64_t WorkBudget::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

uint64_t WorkBudget::peak() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

bool WorkBudget::fits(uint64_t more, uint64_t total) const {
  if (held_ + more > bytes_) return false;
  if (total <= small_) return true;
  // A large reservation leaves kept_ bytes to small ones, unless it is
  // alone.
  return held_ == 0 || held_large_ + more <= bytes_ - kept_;
}

Work::Work(WorkBudget& budget, Exchange& ex, uint64_t bytes)
    : budget_(budget), ex_(ex), until_(Clock::now() + kBudgetWait) {
  grow_to(bytes);
}

Work::~Work() {
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(budget_.mu_);
    if (running_) --budget_.runs_;
    budget_.held_ -= reserved_;
    if (reserved_ > budget_.small_) budget_.held_large_ -= reserved_;
    idle = budget_.held_ == 0 && reserved_ > budget_.small_;
  }
  budget_.changed_.notify_all();
  // What a large query freed goes back to the system once no query holds
  // anything, so an idle service is as small as it was.
  if (idle) ::malloc_trim(0);
}

void Work::wait_for(const std::function<bool()>& ready, const std::function<void()>& take) {
  std::unique_lock<std::mutex> lock(budget_.mu_);
  while (!ready()) {
    if (Clock::now() >= until_) throw HttpError(503, "Service Unavailable", BUDGET_FULL);
    budget_.changed_.wait_for(lock, kCheckEvery);
    if (ready()) break;
    lock.unlock();
    check();
    lock.lock();
  }
  take();
}

void Work::grow_to(uint64_t bytes) {
  if (bytes <= reserved_) return;
  if (bytes > budget_.bytes_) throw HttpError(503, "Service Unavailable", BUDGET_FULL);
  const uint64_t more = bytes - reserved_;
  auto ready = [&] { return budget_.fits(more, bytes); };
  auto take = [&] {
    if (reserved_ > budget_.small_) budget_.held_large_ -= reserved_;
    budget_.held_ += more;
    reserved_ = bytes;
    if (reserved_ > budget_.small_) budget_.held_large_ += reserved_;
    budget_.peak_ = std::max(budget_.peak_, budget_.held_);
  };
  bool now;
  {
    std::lock_guard<std::mutex> lock(budget_.mu_);
    now = ready();
    if (now) take();
  }
  if (now) return;
  // A query waiting for memory keeps no place among those running.
  const bool was_running = running_;
  stop_running();
  wait_for(ready, take);
  if (was_running) run();
}

void Work::shrink_to(uint64_t bytes) {
  if (bytes >= reserved_) return;
  {
    std::lock_guard<std::mutex> lock(budget_.mu_);
    if (reserved_ > budget_.small_) budget_.held_large_ -= reserved_;
    budget_.held_ -= reserved_ - bytes;
    reserved_ = bytes;
    if (reserved_ > budget_.small_) budget_.held_large_ += reserved_;
  }
  budget_.changed_.notify_all();
}

void Work::run() {
  if (running_) return;
  std::pair<uint64_t, uint64_t> place;
  {
    std::lock_guard<std::mutex> lock(budget_.mu_);
    place = {reserved_, budget_.tickets_++};
    budget_.run_queue_.insert(place);
  }
  // A place is taken by the waiter with the smallest reservation first.
  auto first_free = [&] {
    if (budget_.runs_ >= budget_.running_) return false;
    const unsigned free = budget_.running_ - budget_.runs_;
    unsigned before = 0;
    for (const auto& w : budget_.run_queue_) {
      if (w == place) return true;
      if (++before >= free) return false;
    }
    return false;
  };
  try {
    wait_for(first_free, [&] {
      budget_.run_queue_.erase(place);
      ++budget_.runs_;
      running_ = true;
    });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(budget_.mu_);
      budget_.run_queue_.erase(place);
    }
    budget_.changed_.notify_all();
    throw;
  }
}

void Work::stop_running() {
  if (!running_) return;
  {
    std::lock_guard<std::mutex> lock(budget_.mu_);
    --budget_.runs_;
    running_ = false;
  }
  budget_.changed_.notify_all();
}

void Work::check() {
  const Clock::time_point now = Clock::now();
  if (now - checked_ < kCheckEvery) return;
  checked_ = now;
  if (ex_.client_gone()) throw ClientGone();
}

kz9::RowsSink Work::keep_rows(std::vector<std::vector<std::string>>& rows, uint64_t fixed, uint64_t copies) {
  return [this, &rows, fixed, copies](std::vector<std::vector<std::string>>& group,
                                      std::vector<std::pair<uint64_t, uint64_t>>&) {
    uint64_t more = 0;
    for (const std::vector<std::string>& row : group) more += copies * row_bytes(row) + json_row_bytes(row);
    rows_held_ += more;
    // The rows' own vector, as it grows.
    const uint64_t outer = 2 * (rows.size() + group.size()) * sizeof(std::vector<std::string>);
    grow_to(fixed + rows_held_ + outer);
    for (std::vector<std::string>& row : group) rows.push_back(std::move(row));
    check();
  };
}

}  // namespace kz9_http
