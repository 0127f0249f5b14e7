#include "query/between_groups.h"

#include <utility>

namespace kz9_query {

namespace {
thread_local BetweenGroups* current = nullptr;
thread_local const std::function<void()>* current_check = nullptr;
}  // namespace

BetweenGroups::BetweenGroups(std::function<void()> check) : check_(std::move(check)), outer_(current) {
  current = this;
  current_check = &check_;
}

BetweenGroups::~BetweenGroups() {
  current = outer_;
  current_check = outer_ ? &outer_->check_ : nullptr;
}

void between_groups() {
  if (current_check && *current_check) (*current_check)();
}

}  // namespace kz9_query
