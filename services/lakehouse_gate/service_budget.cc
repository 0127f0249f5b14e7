/*
 * Admits work against a byte budget and a slot count. Callers line up in acquire until they stand
 * first and fit, and give the share back through release; both wake the waiters to look again. One
 * mutex guards the line and the counters.
 */
#include "services/lakehouse_gate/service_budget.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace lakehouse_gate {

std::optional<uint64_t> requested_service_memory() {
  const char* env = std::getenv("KZ9_SERVICE_MEMORY_MB");
  if (!env) return std::nullopt;
  const std::string_view text(env);
  // Refuses the sign and spaces strtoull would accept; seven digits cannot overflow it.
  if (text.empty() || text.size() > 7 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const uint64_t mib = std::strtoull(env, nullptr, 10);
  if (mib == 0 || mib > (uint64_t{1} << 20)) return std::nullopt;
  return mib << 20;
}

uint64_t service_memory() { return requested_service_memory().value_or(kDefaultServiceMemory); }

ServiceBudget::ServiceBudget(uint64_t bytes, unsigned slots)
    : bytes_(std::max<uint64_t>(bytes, 1)), slots_(std::max(slots, 1u)) {}

bool ServiceBudget::fits(uint64_t share) const {
  // A share of 300 running alone in a budget of 100 leaves held_ above bytes_, where the unsigned
  // subtraction would wrap.
  return running_ < slots_ && (running_ == 0 || (held_ <= bytes_ && share <= bytes_ - held_));
}

bool ServiceBudget::acquire(uint64_t share, std::optional<std::chrono::milliseconds> wait) {
  std::unique_lock<std::mutex> g(mu_);
  auto me = queue_.insert(queue_.end(), share);
  auto my_turn = [&] { return me == queue_.begin() && fits(share); };
  bool turn = true;
  if (wait)
    turn = cv_.wait_until(g, std::chrono::steady_clock::now() + *wait, my_turn);
  else
    cv_.wait(g, my_turn);
  // Done on refusal too: an entry left at the head would block those behind it.
  queue_.erase(me);
  // The next in line may fit too (or now stands first).
  cv_.notify_all();
  if (!turn) return false;
  // mu_ is still held, so the waiters just woken see this share counted.
  held_ += share;
  ++running_;
  peak_ = std::max(peak_, held_);
  return true;
}

void ServiceBudget::release(uint64_t share) {
  {
    std::lock_guard<std::mutex> g(mu_);
    held_ -= std::min(held_, share);
    if (running_ > 0) --running_;
  }
  // Only the head may start, and notify_one could wake another.
  cv_.notify_all();
}

uint64_t ServiceBudget::held() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

unsigned ServiceBudget::running() const {
  std::lock_guard<std::mutex> g(mu_);
  return running_;
}

uint64_t ServiceBudget::peak_held() const {
  std::lock_guard<std::mutex> g(mu_);
  return peak_;
}

size_t ServiceBudget::waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size();
}

}  // namespace lakehouse_gate
