/*
 * Each scope remembers the one before it on its thread and restores it when destroyed, so
 * between_groups() calls the innermost check.
 */
#include "query/between_groups.h"

#include <utility>

namespace kz9_query {

namespace {
thread_local BetweenGroups* current = nullptr;
}  // namespace

BetweenGroups::BetweenGroups(std::function<void()> check) : check_(std::move(check)), outer_(current) {
  current = this;
}

BetweenGroups::~BetweenGroups() { current = outer_; }

void between_groups() {
  if (current && current->check_) current->check_();
}

}  // namespace kz9_query
