// A request's long work (an upload's encode and its proof) stops when the
// request's client has gone, as a query stops between its row groups: the
// work's stop points (core/stop_point.h), on every thread it runs, ask the
// request's Work whether its client is still there (Work::check, which
// asks the connection at most every few milliseconds) and end the work
// with ClientGone. A client once seen gone stays gone: every later stop
// point raises at once, and whatever error the work then ends with is
// passed on as ClientGone (the work's own error handling may have taken
// the first one for a failure of its own).
#pragma once

#include <atomic>
#include <mutex>

#include "core/stop_point.h"
#include "services/http/work_budget.h"

namespace kz9_http {

class StopWhenGone {
 public:
  // Sets the check for the work this thread runs (and the threads it
  // starts) while the object lives.
  explicit StopWhenGone(Work& work);
  StopWhenGone(const StopWhenGone&) = delete;
  StopWhenGone& operator=(const StopWhenGone&) = delete;

  // Runs `work` under the check: ClientGone once the client has gone,
  // whatever the work raised on the way.
  template <typename F>
  decltype(auto) run(F&& work) {
    try {
      return work();
    } catch (...) {
      if (gone_) throw ClientGone();
      throw;
    }
  }
  bool gone() const { return gone_; }

 private:
  void check();

  Work& work_;
  std::mutex mu_;  // Work::check is asked by one thread at a time
  std::atomic<bool> gone_{false};
  base::StopCheck scope_;
};

}  // namespace kz9_http
