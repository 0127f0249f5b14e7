// Steps that the threads of a program under test report through a hook it
// gives tests, each of which the test may hold: a thread that reaches a
// held step waits there until the test releases it. A test stops work at
// a chosen point, acts (a client leaves), then lets the work go on. For
// tests only.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/testing/time_limits.h"

namespace base {

class HeldSteps {
 public:
  // Called on the program's thread at `step`: recorded, then waits while
  // the test holds it.
  void reach(const std::string& step) {
    std::unique_lock<std::mutex> lock(mu_);
    reached_.push_back(step);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_.count(step); });
  }
  void hold(const std::string& step) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.insert(step);
  }
  void release(const std::string& step) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.erase(step);
    changed_.notify_all();
  }
  // Lets every held thread go on (a test's end, before the program's).
  void release_all() {
    std::lock_guard<std::mutex> lock(mu_);
    held_.clear();
    changed_.notify_all();
  }
  bool reached(const std::string& step) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::find(reached_.begin(), reached_.end(), step) != reached_.end();
  }
  // Waits until `step` was reached; false when it was not within the
  // limit against a hang.
  bool wait_for(const std::string& step) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, scaled(std::chrono::seconds(30)), [&] {
      return std::find(reached_.begin(), reached_.end(), step) != reached_.end();
    });
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  std::vector<std::string> reached_;
  std::set<std::string> held_;
};

}  // namespace base
