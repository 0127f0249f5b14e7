// A long work (a compress, its proof, a decode) may be ended by its caller
// while it runs: the caller sets a check for the work this thread runs,
// and the work calls it at its stop points: each slice an xz coder takes,
// each piece a decoder gives, each table block coded, each job of a pool,
// each wait for coder memory. The threads the work starts for itself run
// under the check of the thread that started them (carry_stop), so the
// check may be called from several threads at once and must be safe so.
// The check ends the work by raising; its error leaves the work as an
// error of the work would, and whatever the work held is given back on
// the way. A server uses it to stop an upload whose client has gone.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace base {

using StopCheckFn = std::function<void()>;

// Sets `check` for the work this thread runs while the object lives; the
// one set last is in force (scopes nest).
class StopCheck {
 public:
  explicit StopCheck(StopCheckFn check);
  ~StopCheck();
  StopCheck(const StopCheck&) = delete;
  StopCheck& operator=(const StopCheck&) = delete;

 private:
  friend class CarriedStop;
  std::shared_ptr<const StopCheckFn> outer_;  // the check in force before this one
};

// Calls the check in force on this thread, if any (its error passes).
void stop_point();

// The check in force where it was made, set again on another thread for
// as long as a Scope lives there.
class CarriedStop {
 public:
  CarriedStop();
  class Scope {
   public:
    explicit Scope(const CarriedStop& carried);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<const StopCheckFn> outer_;
  };

 private:
  std::shared_ptr<const StopCheckFn> check_;
};

// `f` wrapped to run under the check in force on the calling thread,
// wherever it is called: for the threads a work starts.
template <typename F>
auto carry_stop(F f) {
  return [f = std::move(f), carried = CarriedStop()]() mutable -> decltype(f()) {
    CarriedStop::Scope scope(carried);
    return f();
  };
}

}  // namespace base
