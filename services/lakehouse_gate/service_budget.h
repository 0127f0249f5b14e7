// ServiceBudget: the memory a service's work in flight may hold and how
// many pieces of that work run at once. A piece takes a share of the
// budget (its estimated memory) and a slot for as long as it runs; one
// that does not fit waits its turn, in the order of arrival, for at most
// a given time, and is refused when its turn has not come by then. A
// share larger than the whole budget runs alone, when nothing else
// holds a share, so no piece waits for ever for want of budget.
//
// The budget comes from KZ9_SERVICE_MEMORY_MB (MiB, a positive decimal),
// else kDefaultServiceMemory; the slots from the usable cores.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

namespace lakehouse_gate {

// The memory budget of a service's work in flight when
// KZ9_SERVICE_MEMORY_MB does not set one: 1 GiB.
inline constexpr uint64_t kDefaultServiceMemory = uint64_t{1} << 30;

// The budget KZ9_SERVICE_MEMORY_MB sets, in bytes: a positive decimal
// count of MiB (at most 2^20 of them); none when it is unset, empty or
// anything else.
std::optional<uint64_t> requested_service_memory();

// requested_service_memory(), else kDefaultServiceMemory.
uint64_t service_memory();

class ServiceBudget {
 public:
  // `bytes` of memory and `slots` pieces at once (at least one each).
  ServiceBudget(uint64_t bytes, unsigned slots);
  ServiceBudget(const ServiceBudget&) = delete;
  ServiceBudget& operator=(const ServiceBudget&) = delete;

  // Waits until the pieces that came earlier have started and `share`
  // fits beside the shares held in a free slot, for at most `wait`
  // (absent: as long as it takes). True: the share and a slot are this
  // caller's until release(share). False: the turn did not come in time;
  // nothing is held.
  bool acquire(uint64_t share, std::optional<std::chrono::milliseconds> wait);
  // Gives back a share taken by acquire.
  void release(uint64_t share);

  uint64_t bytes() const { return bytes_; }
  unsigned slots() const { return slots_; }
  uint64_t held() const;       // bytes held by the pieces running now
  unsigned running() const;    // pieces running now
  uint64_t peak_held() const;  // the most bytes ever held at once
  size_t waiting() const;      // pieces waiting for their turn

  // A share held for as long as the object lives.
  class Share {
   public:
    Share(ServiceBudget& budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    ~Share() { budget_.release(bytes_); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    ServiceBudget& budget_;
    uint64_t bytes_;
  };

 private:
  bool fits(uint64_t share) const;  // REQUIRES: mu_ held

  const uint64_t bytes_;
  const unsigned slots_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<uint64_t> queue_;  // shares of the waiting pieces, first come first
  uint64_t held_ = 0;
  unsigned running_ = 0;
  uint64_t peak_ = 0;
};

}  // namespace lakehouse_gate
