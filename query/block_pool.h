// The worker pool that compresses many blocks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/bytes.h"

namespace kz9_query {

using base::Bytes;
using base::BytesView;

// A fixed set of worker threads that compress blocks. Output never depends
// on how the work is scheduled.
class BlockPool {
 public:
  explicit BlockPool(unsigned workers);
  ~BlockPool();  // shuts down
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
  // Runs job(i) for i in [0, n) on the workers and waits for all of them;
  // the first error raised by a job is raised here after every job ended.
  void run(size_t n, const std::function<void(size_t)>& job);
  // Stops and joins the workers (idempotent).
  void shutdown();

 private:
  // Starts `workers` threads (threads_ holds room for them).
  void start(unsigned workers);

  struct State;
  std::unique_ptr<State> state_;
  std::vector<std::thread> threads_;
};

// A pool for compressing `n_blocks` blocks, or nullptr when one thread is
// enough (one block, or one worker requested).
std::unique_ptr<BlockPool> _make_pool(uint64_t n_blocks);

}  // namespace kz9_query
