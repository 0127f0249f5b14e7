#include "core/resources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/entropy.h"

namespace kz9_core {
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
}  // namespace kz9_core
