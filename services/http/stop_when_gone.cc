/*
 * The first ClientGone sets a flag; checks that find it set throw without taking the lock.
 */
#include "services/http/stop_when_gone.h"

namespace kz9_http {

StopWhenGone::StopWhenGone(Work& work) : work_(work), scope_([this] { check(); }) {}

void StopWhenGone::check() {
  if (gone_) throw ClientGone();
  std::lock_guard<std::mutex> lock(mu_);
  try {
    work_.check();
  } catch (const ClientGone&) {
    gone_ = true;
    throw;
  }
}

}  // namespace kz9_http
