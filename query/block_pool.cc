#include "query/block_pool.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "core/resources.h"
#include "core/stop_point.h"

namespace kz9_query {

struct BlockPool::State {
  std::mutex m;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  const std::function<void(size_t)>* job = nullptr;  // current batch
  size_t n = 0;         // jobs in the batch
  size_t next = 0;      // next job index to hand out
  size_t finished = 0;  // jobs ended
  bool stop = false;
  std::exception_ptr err;  // first failure of the batch
};

BlockPool::BlockPool(unsigned workers) : state_(std::make_unique<State>()) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  // A worker that cannot start (no memory left for its stack) fails the
  // pool: the workers already running are stopped and joined first, since
  // a running thread left unjoined ends the program.
  try {
    start(workers);
  } catch (...) {
    shutdown();
    throw;
  }
}

void BlockPool::start(unsigned workers) {
  for (unsigned w = 0; w < workers; ++w) {
    // The workers code under the check of the work that made the pool.
    threads_.emplace_back(base::carry_stop([st = state_.get()] {
      std::unique_lock<std::mutex> lk(st->m);
      for (;;) {
        st->work_cv.wait(lk, [st] { return st->stop || (st->job && st->next < st->n); });
        if (!(st->job && st->next < st->n)) return;  // stopping, nothing left
        size_t i = st->next++;
        const auto* job = st->job;
        lk.unlock();
        std::exception_ptr e;
        try {
          (*job)(i);
        } catch (...) {
          e = std::current_exception();
        }
        lk.lock();
        if (e && !st->err) st->err = e;
        if (++st->finished == st->n) st->done_cv.notify_all();
      }
    }));
  }
}

BlockPool::~BlockPool() { shutdown(); }

void BlockPool::run(size_t n, const std::function<void(size_t)>& job) {
  if (n == 0) return;
  std::unique_lock<std::mutex> lk(state_->m);
  state_->job = &job;
  state_->n = n;
  state_->next = 0;
  state_->finished = 0;
  state_->err = nullptr;
  state_->work_cv.notify_all();
  state_->done_cv.wait(lk, [this] { return state_->finished == state_->n; });
  state_->job = nullptr;
  std::exception_ptr e = state_->err;
  state_->err = nullptr;
  lk.unlock();
  if (e) std::rethrow_exception(e);
}

void BlockPool::shutdown() {
  {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->stop = true;
  }
  state_->work_cv.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

std::unique_ptr<BlockPool> _make_pool(uint64_t n_blocks) {
  unsigned w = base::encode_workers(n_blocks);
  if (w <= 1) return nullptr;
  return std::make_unique<BlockPool>(w);
}

}  // namespace kz9_query
