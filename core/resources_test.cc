#include "core/resources.h"

#include <gtest/gtest.h>

#include "core/entropy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(RunJobs, EveryJobRunsOnceAndTheFirstFailureInOrderIsRaised) {
  for (unsigned workers : {0u, 1u, 3u, 64u}) {
    std::vector<std::atomic<int>> runs(50);
    std::string raised;
    try {
      run_jobs(runs.size(), workers, [&](size_t i) {
        runs[i]++;
        if (i == 7 || i == 31) throw std::runtime_error("job " + std::to_string(i));
      });
    } catch (const std::runtime_error& e) {
      raised = e.what();
    }
    EXPECT_EQ(raised, "job 7") << workers << " workers";
    for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << "job " << i << ", " << workers << " workers";
  }
  run_jobs(0, 4, [](size_t) { FAIL() << "no job to run"; });
}

TEST(RunJobs, UsesUpToTheWorkersGiven) {
  // Four jobs that each wait for all four to have started finish only when
  // four threads run them at once.
  std::atomic<int> started{0};
  run_jobs(4, 4, [&](size_t) {
    started++;
    while (started.load() < 4) std::this_thread::yield();
  });
  EXPECT_EQ(started.load(), 4);
}

constexpr uint64_t MiB = uint64_t{1} << 20;

TEST(CoderBudget, CodersThatFitTheBudgetOfEachInput) {
  // Coders a compress runs at once for its largest payload, by input size
  // and preset: small inputs keep the floor's coders, large ones grow with
  // the input, none falls below one, and never more than there are parts.
  struct Case {
    const char* what;
    uint64_t budget;
    int preset;
    uint64_t payload;  // bytes of the payload being coded
    size_t parts;
    unsigned coders;
  };
  const Case cases[] = {
      {"whole 4 MB, preset 9, one part", whole_file_coder_budget(4 * MiB), 9, 4 * MiB, 1, 1},
      {"whole 15 MB, preset 9, 8 MiB parts", whole_file_coder_budget(15 * MiB), 9, 15 * MiB, 2, 2},
      {"whole 200 MB, preset 9, 8 MiB parts", whole_file_coder_budget(200 * MiB), 9, 200 * MiB, 25, 4},
      {"whole 1 GB, preset 9, 8 MiB parts", whole_file_coder_budget(1024 * MiB), 9, 1024 * MiB, 128, 21},
      {"whole 200 MB, preset 6, 8 MiB parts", whole_file_coder_budget(200 * MiB), 6, 200 * MiB, 25, 4},
      {"whole 200 MB, preset 1", whole_file_coder_budget(200 * MiB), 1, 200 * MiB, 25, 25},
      {"whole 15 MB, preset 9, 1 MiB streams", whole_file_coder_budget(15 * MiB), 9, 1 * MiB, 15, 15},
      {"stream, 20 MB chunk, preset 9", stream_coder_budget(20 * MiB), 9, 20 * MiB, 3, 2},
      {"stream, 93 MB chunk, preset 9", stream_coder_budget(93 * MiB), 9, 93 * MiB, 12, 1},
      {"stream, 1 GB chunk, preset 9", stream_coder_budget(1024 * MiB), 9, 1024 * MiB, 128, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(coders_within(c.budget, encoder_memory(B_XZ, c.preset, c.payload), c.parts), c.coders) << c.what;
  EXPECT_EQ(coders_within(0, 0, 5), 5u) << "coders of unknown memory are not bounded";
  EXPECT_EQ(coders_within(UINT64_MAX, 1, 0), 1u) << "no parts: still one coder";
}

// Runs `threads` coders that each hold a share of `share` bytes for a
// moment; returns the most that ran at once.
int most_at_once(int threads, uint64_t share) {
  std::atomic<int> running{0}, most{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        CoderShare held(share);
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --running;
      }
    });
  }
  for (auto& t : pool) t.join();
  return most.load();
}

TEST(CoderBudget, SharesWaitForRoomButOneCoderAlwaysRuns) {
  EXPECT_EQ(coder_budget(), UINT64_MAX);
  {
    CoderBudget budget(100);
    EXPECT_LE(most_at_once(6, 40), 2) << "two shares of 40 fit in 100, three do not";
    EXPECT_EQ(most_at_once(3, 500), 1) << "a share larger than the budget runs alone, and does run";
    {
      // Budgets alive together: the largest holds; a smaller one never
      // lowers it.
      CoderBudget larger(1000), smaller(10);
      EXPECT_EQ(coder_budget(), 1000u);
      EXPECT_LE(most_at_once(8, 400), 2);
    }
    EXPECT_EQ(coder_budget(), 100u);
  }
  EXPECT_EQ(coder_budget(), UINT64_MAX);
  EXPECT_EQ(whole_file_coder_budget(UINT64_MAX), UINT64_MAX) << "no overflow";
}

TEST(DecodeCeilings, EachBoundIsLoweredOnItsOwnAndTheBackendsReadTheirs) {
  const DecodeBound bounds[] = {DecodeBound::kBackendPayload, DecodeBound::kLogOutput, DecodeBound::kVcfOutput};
  for (DecodeBound lowered : bounds) {
    set_decode_ceiling(lowered, 1000);
    for (DecodeBound b : bounds) EXPECT_EQ(decode_ceiling(b), b == lowered ? 1000u : kDecodeCeiling);
    EXPECT_EQ(backend_decode_ceiling(), lowered == DecodeBound::kBackendPayload ? 1000u : MAX_BACKEND_OUT);
    set_decode_ceiling(lowered, kDecodeCeiling);
  }
  set_backend_decode_ceiling(77);
  EXPECT_EQ(decode_ceiling(DecodeBound::kBackendPayload), 77u);
  set_backend_decode_ceiling(MAX_BACKEND_OUT);
}

}  // namespace
}  // namespace base
