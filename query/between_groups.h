// A query's caller may end it while it runs: a check set for the calling
// thread is called by the engine before each row group it scans (and by
// anything else that works through a query a row group at a time). The
// check ends the query by raising; its error leaves the query as it is,
// and nothing the query held outlives it. A server uses it to stop a query
// whose client has gone.
#pragma once

#include <functional>

namespace kz9_query {

// Sets `check` for the queries this thread runs while the object lives;
// the one set last is in force (scopes nest).
class BetweenGroups {
 public:
  explicit BetweenGroups(std::function<void()> check);
  ~BetweenGroups();
  BetweenGroups(const BetweenGroups&) = delete;
  BetweenGroups& operator=(const BetweenGroups&) = delete;

 private:
  friend void between_groups();
  std::function<void()> check_;
  BetweenGroups* outer_;  // the scope in force before this one
};

// Calls the check in force on this thread, if any (its error passes).
void between_groups();

}  // namespace kz9_query
