/*
 * Decodes groups on worker threads up to a window ahead of the caller, with a queue of futures
 * that keeps results in group order whichever finishes first.
 */
#include "query/groups_ahead.h"

#include <utility>

#include "core/resources.h"

namespace kz9_query {

GroupsAhead::GroupsAhead(uint64_t ngroups, unsigned window, Load load)
    : ngroups_(ngroups), window_(window == 0 ? 1 : window), load_(std::move(load)) {}

GroupsAhead::~GroupsAhead() {
  // Running tasks use load_ through the captured this, so they must end before the members are
  // destroyed.
  for (auto& f : ahead_)
    if (f.valid()) f.wait();
}

void GroupsAhead::fill() {
  while (ahead_.size() < window_ && started_ < ngroups_) {
    const uint64_t g = started_++;
    ahead_.push_back(std::async(std::launch::async, [this, g] { return load_(g); }));
  }
}

DecodedGroup GroupsAhead::next() {
  if (window_ == 1) return load_(started_++);
  fill();
  std::future<DecodedGroup> f = std::move(ahead_.front());
  ahead_.pop_front();
  fill();  // the next groups start before this one is written out
  return f.get();
}

unsigned decode_window(uint64_t ngroups) {
  return ngroups <= 1 ? 1 : base::encode_workers(static_cast<size_t>(ngroups));
}

}  // namespace kz9_query
