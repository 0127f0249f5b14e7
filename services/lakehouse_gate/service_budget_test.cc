// The memory budget and the cores the conversions in flight share: how
// KZ9_SERVICE_MEMORY_MB is read, who runs, who waits and in what order,
// and what a refused wait leaves held.
#include "services/lakehouse_gate/service_budget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using lakehouse_gate::ServiceBudget;
using namespace std::chrono_literals;

constexpr uint64_t MiB = uint64_t{1} << 20;

// Sets (or unsets) an environment variable for a scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* was = std::getenv(name)) saved_ = was;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(ServiceMemory, ReadFromTheSettingOnlyWhenItIsAPositiveCountOfMiB) {
  struct Case {
    const char* value;  // null: unset
    std::optional<uint64_t> bytes;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {" 64", std::nullopt},
      {"64 ", std::nullopt},
      {"64MB", std::nullopt},
      {"1e3", std::nullopt},
      {"99999999", std::nullopt},
      {"1048577", std::nullopt},
      {"1", MiB},
      {"256", 256 * MiB},
      {"1048576", uint64_t{1} << 40},
  };
  for (const Case& c : cases) {
    ScopedVariable v("KZ9_SERVICE_MEMORY_MB", c.value);
    const std::string shown = c.value ? std::string("'") + c.value + "'" : "unset";
    EXPECT_EQ(lakehouse_gate::requested_service_memory(), c.bytes) << shown;
    EXPECT_EQ(lakehouse_gate::service_memory(), c.bytes.value_or(lakehouse_gate::kDefaultServiceMemory)) << shown;
  }
}

// Shares run side by side while they fit in the bytes and the slots; one
// more waits, and is refused when its wait ends with nothing given back,
// leaving the budget as it found it.
TEST(ServiceBudget, SharesRunWhileBytesAndSlotsHoldThem) {
  struct Case {
    const char* what;
    uint64_t bytes;
    unsigned slots;
    std::vector<uint64_t> shares;  // taken at once, in order
    size_t running;                // how many of them run
  };
  const Case cases[] = {
      {"bounded by bytes", 256 * MiB, 8, {128 * MiB, 128 * MiB, 128 * MiB}, 2},
      {"bounded by slots", 1024 * MiB, 2, {128 * MiB, 128 * MiB, 128 * MiB}, 2},
      {"a share above the budget runs alone", 100 * MiB, 4, {300 * MiB, 1 * MiB}, 1},
      {"a small one after a large one", 256 * MiB, 4, {200 * MiB, 56 * MiB, 1}, 2},
  };
  for (const Case& c : cases) {
    ServiceBudget b(c.bytes, c.slots);
    size_t ran = 0;
    uint64_t held = 0;
    for (uint64_t share : c.shares) {
      if (!b.acquire(share, 20ms)) continue;
      ++ran;
      held += share;
    }
    EXPECT_EQ(ran, c.running) << c.what;
    EXPECT_EQ(b.held(), held) << c.what;
    EXPECT_EQ(b.running(), ran) << c.what;
    EXPECT_EQ(b.waiting(), 0u) << c.what;
    for (size_t i = 0; i < ran; ++i) b.release(c.shares[i]);
    EXPECT_EQ(b.held(), 0u) << c.what;
    EXPECT_TRUE(b.acquire(c.shares.back(), 0ms)) << c.what;
  }
}

// Waiting pieces start in the order they came: a large share at the
// head of the line is not overtaken by a smaller one that would fit, and
// both start once what the large one waits for is given back.
TEST(ServiceBudget, WaitingPiecesStartInTheOrderTheyCame) {
  ServiceBudget b(100 * MiB, 4);
  ASSERT_TRUE(b.acquire(60 * MiB, 0ms));
  auto piece = [&](uint64_t share) {
    return std::async(std::launch::async, [&b, share] { return b.acquire(share, 60s); });
  };
  std::future<bool> large = piece(80 * MiB);
  while (b.waiting() != 1) std::this_thread::yield();
  std::future<bool> small = piece(10 * MiB);
  while (b.waiting() != 2) std::this_thread::yield();
  // 10 MiB fit beside the 60 held, but the large one came first (each
  // looks at its turn as it joins the line).
  EXPECT_EQ(b.running(), 1u);
  EXPECT_EQ(b.held(), 60 * MiB);
  b.release(60 * MiB);
  EXPECT_TRUE(large.get());
  EXPECT_TRUE(small.get());
  EXPECT_EQ(b.held(), 90 * MiB);
  EXPECT_EQ(b.peak_held(), 90 * MiB);
}

// A piece refused at the head of the line lets the next one take its
// turn at once, and holds nothing.
TEST(ServiceBudget, ARefusedPieceGivesItsTurnToTheNext) {
  ServiceBudget b(100 * MiB, 4);
  ASSERT_TRUE(b.acquire(60 * MiB, 0ms));
  std::future<bool> large = std::async(std::launch::async, [&] { return b.acquire(80 * MiB, 200ms); });
  while (b.waiting() != 1) std::this_thread::yield();
  std::future<bool> small = std::async(std::launch::async, [&] { return b.acquire(30 * MiB, 60s); });
  EXPECT_FALSE(large.get());
  EXPECT_TRUE(small.get());
  EXPECT_EQ(b.held(), 90 * MiB);
  EXPECT_EQ(b.running(), 2u);
}

}  // namespace
