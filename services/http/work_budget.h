// The memory budget of the work a service has in flight. Every query a
// service answers reserves, before it holds them, the bytes it will hold
// (the archive it reads whole, its decoded rows, the answer's forms and
// its body) and keeps them reserved until its answer is sent or its client
// has gone; a reservation grows as the query goes and never falls below
// what is held. At most as many queries run at once as the process may use
// cores; those waiting to run go smallest first, so a crowd of large
// queries cannot starve small ones, and an eighth of the budget is kept
// for small queries alone.
//
// A reservation that does not fit waits up to kBudgetWait for its turn
// (those waiting for memory take it smallest first, and of equal ones the
// first come first), then the request is refused with 503 and the
// budget's words, BUDGET_FULL unless it was given others (an HttpError,
// so the server answers it in the service's own error form, as it answers
// a full house). A reservation larger than the whole budget is refused at
// once. A client that leaves while its query waits or runs is told by the
// query's check (Work::check, called between row groups): the wait is
// given up and the query stopped at once, and nothing is written. Work of
// no request (a library caller's) has no client to lose, and may wait
// without limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "query/queryable_codec.h"
#include "services/http/request.h"

namespace kz9_http {

class Exchange;

// The budget when KZ9_SERVICE_MEMORY_MB does not set one: 1 GiB.
inline constexpr uint64_t kDefaultServiceMemory = uint64_t{1} << 30;
// How long a reservation waits for its turn before the request is refused.
inline constexpr std::chrono::seconds kBudgetWait{30};
// The words of the refusal of a query.
inline constexpr const char* BUDGET_FULL = "the service is at its memory budget for queries in flight; try again later";

// The budget KZ9_SERVICE_MEMORY_MB sets (a positive decimal number of
// MiB), else kDefaultServiceMemory.
uint64_t service_memory_budget();

class WorkBudget {
 public:
  // `bytes` of memory for the work in flight; at most `running` queries
  // run at once (0: the usable cores). Keeps the process's heaps to twice
  // that many (M_ARENA_MAX), unless MALLOC_ARENA_MAX says otherwise.
  // A reservation waits up to `wait` (tests shorten it); a refusal says
  // `refusal`.
  explicit WorkBudget(uint64_t bytes = service_memory_budget(), unsigned running = 0,
                      std::chrono::milliseconds wait = kBudgetWait, std::string refusal = BUDGET_FULL);
  WorkBudget(const WorkBudget&) = delete;
  WorkBudget& operator=(const WorkBudget&) = delete;

  uint64_t bytes() const { return bytes_; }
  uint64_t held() const;  // bytes reserved now
  uint64_t peak() const;  // the most bytes ever reserved at once
  unsigned running_limit() const { return running_; }
  const std::string& refusal() const { return refusal_; }
  size_t waiting() const;  // works waiting for memory or for a place to run

 private:
  friend class Work;
  // Whether `more` bytes fit beside those reserved, for a reservation
  // that holds `total` - `more` now and will then hold `total` bytes.
  // REQUIRES: mu_ is held.
  bool fits(uint64_t more, uint64_t total) const;

  const uint64_t bytes_;
  const uint64_t small_;  // a reservation of at most this much is small
  const uint64_t kept_;   // bytes large reservations leave to small ones
  const unsigned running_;
  const std::chrono::milliseconds wait_;
  const std::string refusal_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  uint64_t held_ = 0;        // reserved by every Work
  uint64_t held_large_ = 0;  // reserved by large reservations
  uint64_t peak_ = 0;
  unsigned runs_ = 0;                                  // queries running
  std::set<std::pair<uint64_t, uint64_t>> run_queue_;  // (reservation, ticket) of those waiting to run
  // (bytes more, ticket, reservation they make) of those waiting for memory
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> grow_queue_;
  uint64_t tickets_ = 0;
  bool untrimmed_ = false;  // a large reservation was held since the heap was last trimmed
};

// One query's hold on a budget: its reservation and, while it runs, its
// place among the queries running at once. Everything is given back when
// it ends, however it ends.
class Work {
 public:
  // Reserves `bytes` for the request `ex` (see the top for the wait and
  // its refusal; ClientGone when the client leaves meanwhile).
  Work(WorkBudget& budget, Exchange& ex, uint64_t bytes);
  // Reserves `bytes` for the request `ex` or, when null, for work of no
  // request (nothing to check); each wait lasts up to `wait`, or as long
  // as it takes when absent.
  Work(WorkBudget& budget, Exchange* ex, uint64_t bytes, std::optional<std::chrono::milliseconds> wait);
  ~Work();
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  // Waits for a place among the queries running at once (as the
  // reservation waits; places go to the smallest reservation first, so
  // call it once the query's first share is reserved). Nothing when the
  // query runs already.
  void run();
  // Gives the place back; the reservation stays.
  void stop_running();
  // Makes the reservation at least `bytes`, waiting as the first one did
  // (the place to run is given back during the wait).
  void grow_to(uint64_t bytes);
  // Makes the reservation at least `bytes` when that fits now, without
  // waiting; false when it does not (the reservation is then as it was).
  bool try_grow_to(uint64_t bytes);
  // Lowers the reservation to `bytes` once no more is held.
  void shrink_to(uint64_t bytes);
  uint64_t reserved() const { return reserved_; }

  // Raises ClientGone when the client has closed or reset its end (asked
  // of the connection at most every few milliseconds; never for work of
  // no request).
  void check();

  // A sink for a query's kept rows: they are appended to `rows`, and the
  // reservation grows to at least `fixed` plus, per row, `copies` times
  // what the row holds (row_bytes) and what its JSON form holds
  // (json_row_bytes), and twice the largest row group's decoded cells seen
  // so far (the blocks a group is cut from), before the query goes on.
  kz9::RowsSink keep_rows(std::vector<std::vector<std::string>>& rows, uint64_t fixed, uint64_t copies);
  // The start of a query's scan: reserves its first share for up to
  // `asked` rows of `columns` columns (first_share, `copies` as above)
  // beside the `fixed` bytes it holds otherwise (an archive read whole),
  // takes its place among the queries running at once (the smallest
  // first), and gives the sink of its kept rows (keep_rows).
  kz9::RowsSink start_rows(std::vector<std::vector<std::string>>& rows, uint64_t asked, uint64_t columns,
                           uint64_t copies = 1, uint64_t fixed = 0);
  // The answer of `bytes` is whole before its first byte goes: gives the
  // place among those running back, raises ClientGone when the client has
  // gone, and keeps only the answer's bytes reserved while it is sent.
  void answer_ready(uint64_t bytes);

 private:
  // Waits until `ready` holds (under the budget's lock), then calls `take`
  // under it; HttpError 503 when the wait runs out, ClientGone when the
  // client leaves meanwhile.
  void wait_for(const std::function<bool()>& ready, const std::function<void()>& take);

  // Sets the reservation to `bytes` in the ledger. REQUIRES: the budget's
  // lock is held, and the growth fits.
  void take_locked(uint64_t bytes);

  WorkBudget& budget_;
  Exchange* const ex_;  // null: work of no request
  uint64_t reserved_ = 0;
  bool large_ = false;  // the reservation was once large
  bool running_ = false;
  std::optional<std::chrono::steady_clock::time_point> until_;  // the end of every wait (none: no end)
  std::chrono::steady_clock::time_point checked_{};
  uint64_t rows_held_ = 0;     // what the rows keep_rows took hold, with their forms
  uint64_t decoded_held_ = 0;  // what a row group's decoded blocks are reckoned to hold
};

// A scan whose kept rows come through `work`'s sink when the service has a
// budget (Work::start_rows, `copies` forms a row): `scan` is called with
// that sink, or with none without a budget, and its result carries the
// rows kept either way.
kz9::QueryResult scan_rows(Work* work, uint64_t asked, uint64_t columns, uint64_t copies,
                           const std::function<kz9::QueryResult(const kz9::RowsSink&)>& scan);

// Bytes a string's text holds on the heap beyond its object (none for a
// short text kept inside it), with the allocator's overhead.
uint64_t text_bytes(uint64_t length);
// Bytes one kept row holds: its vector, the cells' objects and texts.
uint64_t row_bytes(const std::vector<std::string>& row);
// Bytes a row given as JSON (an array of strings in a JSON document, then
// printed) may hold at once: the JSON values with their texts, and twice
// the printed text (a growing string holds its old copy while it grows).
uint64_t json_row_bytes(const std::vector<std::string>& row);
// What a query answering `rows` rows of `columns` columns, kept in
// `copies` copies beside their JSON form, is reckoned to hold before its
// rows are seen: its first share (1 MiB for the rest of its work).
uint64_t first_share(uint64_t rows, uint64_t columns, uint64_t copies = 1);
// What a request is reckoned to hold before its query is known: its body
// of `body` bytes and the little its handler keeps.
uint64_t request_share(uint64_t body);

}  // namespace kz9_http
