// Row groups of a queryable stream set decoded ahead of their reader: the
// blocks of the next groups decode on worker threads while the current
// group is written out. Groups are handed out in order and a group's error
// is raised when that group is taken, so the outcome (output or error) is
// the one decoding group by group gives.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <vector>

#include "core/bytes.h"

namespace kz9_query {

// One decoded row group: a payload per column and its cells (views into
// the payloads, which stay put when the group is moved), or, for a loader
// that writes rows straight from the payloads, the number of cells each
// payload holds instead of the views.
struct DecodedGroup {
  std::vector<base::Bytes> payloads;
  std::vector<std::vector<base::BytesView>> cells;
  uint64_t rows = 0;
};

class GroupsAhead {
 public:
  using Load = std::function<DecodedGroup(uint64_t group)>;
  // At most `window` groups in flight; a window of 1 decodes each group in
  // the caller's thread when it is taken.
  GroupsAhead(uint64_t ngroups, unsigned window, Load load);
  ~GroupsAhead();  // waits for the groups in flight
  GroupsAhead(const GroupsAhead&) = delete;
  GroupsAhead& operator=(const GroupsAhead&) = delete;

  // The next group in order. REQUIRES: fewer than `ngroups` taken.
  DecodedGroup next();

 private:
  void fill();

  uint64_t ngroups_;
  unsigned window_;
  Load load_;
  uint64_t started_ = 0;  // groups handed to a worker (or, window 1, taken)
  std::deque<std::future<DecodedGroup>> ahead_;
};

// The window for `ngroups` groups: the workers the resource policy allows.
unsigned decode_window(uint64_t ngroups);

}  // namespace kz9_query
