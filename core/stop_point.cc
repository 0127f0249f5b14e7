/*
 * Holds each thread's current check in a thread-local slot that scopes replace and later restore,
 * so they must end in reverse order.
 */
#include "core/stop_point.h"

namespace base {

namespace {
thread_local std::shared_ptr<const StopCheckFn> t_check;
}  // namespace

StopCheck::StopCheck(StopCheckFn check) : outer_(std::move(t_check)) {
  t_check = std::make_shared<const StopCheckFn>(std::move(check));
}

StopCheck::~StopCheck() { t_check = std::move(outer_); }

void stop_point() {
  if (t_check && *t_check) (*t_check)();
}

CarriedStop::CarriedStop() : check_(t_check) {}

// Carrying no check still displaces this thread's own until the scope ends.
CarriedStop::Scope::Scope(const CarriedStop& carried) : outer_(std::move(t_check)) { t_check = carried.check_; }

CarriedStop::Scope::~Scope() { t_check = std::move(outer_); }

}  // namespace base
