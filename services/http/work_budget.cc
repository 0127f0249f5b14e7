#include "services/http/work_budget.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/resources.h"
#include "services/http/server.h"

namespace kz9_http {

using Clock = std::chrono::steady_clock;

namespace {

// How often a running query asks whether its client is still there, and
// how often a waiting one does.
constexpr auto kCheckEvery = std::chrono::milliseconds(20);
constexpr auto kWaitCheckEvery = std::chrono::milliseconds(50);

uint64_t round16(uint64_t n) { return (n + 15) / 16 * 16; }

}  // namespace

uint64_t service_memory_budget() {
  const char* v = std::getenv("KZ9_SERVICE_MEMORY_MB");
  if (v == nullptr || *v == '\0') return kDefaultServiceMemory;
  const std::string_view text(v);
  if (text.size() > 12 || text.find_first_not_of("0123456789") != std::string_view::npos) return kDefaultServiceMemory;
  const uint64_t mb = std::strtoull(v, nullptr, 10);
  return mb == 0 ? kDefaultServiceMemory : mb << 20;
}

uint64_t text_bytes(uint64_t length) { return length < 16 ? 0 : round16(length + 1) + 16; }

uint64_t row_bytes(const std::vector<std::string>& row) {
  // Its place in the rows' vector (twice: a growing vector holds its old
  // storage while it moves), its own storage, the texts.
  uint64_t n = 2 * sizeof(row) + 16 + round16(row.capacity() * sizeof(std::string));
  for (const std::string& cell : row) n += text_bytes(cell.capacity());
  return n;
}

uint64_t json_row_bytes(const std::vector<std::string>& row) {
  // The array: its value in the answer's array (twice, as it grows), its
  // vector object and its values' storage; each cell: a string object of
  // its own and its text; then the printed text, twice (a growing string
  // holds its old copy while it grows).
  uint64_t n = 2 * 16 + 48 + round16(row.size() * 16) + 16 + 2 * 8;
  for (const std::string& cell : row) {
    n += 64 + text_bytes(cell.size());
    n += 2 * (cell.size() + cell.size() / 4 + 8);  // quotes, separators, escapes
  }
  return n;
}

uint64_t first_share(uint64_t rows, uint64_t columns, uint64_t copies) {
  const std::vector<std::string> typical(std::max<uint64_t>(columns, 1), std::string(8, 'x'));
  return (uint64_t{1} << 20) + rows * (copies * row_bytes(typical) + json_row_bytes(typical));
}

uint64_t request_share(uint64_t body) { return body + (uint64_t{16} << 10); }

WorkBudget::WorkBudget(uint64_t bytes, unsigned running, std::chrono::milliseconds wait, std::string refusal)
    : bytes_(bytes),
      small_(bytes / 16),
      kept_(bytes / 8),
      running_(running == 0 ? std::max(1u, base::usable_cores()) : running),
      wait_(wait),
      refusal_(std::move(refusal)) {
  // A service runs a thread per connection, and the C library would give
  // each of up to eight per core a heap of its own, each keeping what its
  // largest query left: a few heaps, as many as the queries that run at
  // once can keep busy, hold far less (unless the environment says how
  // many).
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, static_cast<int>(2 * running_));
}

uint64_t WorkBudget::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

uint64_t WorkBudget::peak() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

size_t WorkBudget::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return grow_queue_.size() + run_queue_.size();
}

bool WorkBudget::fits(uint64_t more, uint64_t total) const {
  if (held_ + more > bytes_) return false;
  if (total <= small_) return true;
  // A large reservation leaves kept_ bytes to small ones, unless it is
  // alone.
  const uint64_t current = total - more;
  if (held_ == current) return true;
  return held_large_ - (current > small_ ? current : 0) + total <= bytes_ - kept_;
}

Work::Work(WorkBudget& budget, Exchange& ex, uint64_t bytes) : Work(budget, &ex, bytes, budget.wait_) {}

Work::Work(WorkBudget& budget, Exchange* ex, uint64_t bytes, std::optional<std::chrono::milliseconds> wait)
    : budget_(budget), ex_(ex) {
  if (wait) until_ = Clock::now() + *wait;
  grow_to(bytes);
}

Work::~Work() {
  bool trim = false;
  {
    std::lock_guard<std::mutex> lock(budget_.mu_);
    if (running_) --budget_.runs_;
    budget_.held_ -= reserved_;
    if (reserved_ > budget_.small_) budget_.held_large_ -= reserved_;
    trim = large_ || (budget_.held_ == 0 && budget_.untrimmed_);
    if (budget_.held_ == 0) budget_.untrimmed_ = false;
  }
  budget_.changed_.notify_all();
  // What a large query freed goes back to the system at once: each thread
  // may allocate from a heap of its own, and memory freed in one is not
  // used by another, so the heaps would otherwise each keep what their
  // largest query left (so too in shrink_to).
  if (trim) ::malloc_trim(0);
}

void Work::wait_for(const std::function<bool()>& ready, const std::function<void()>& take) {
  std::unique_lock<std::mutex> lock(budget_.mu_);
  while (!ready()) {
    if (until_ && Clock::now() >= *until_) throw HttpError(503, "Service Unavailable", budget_.refusal_);
    budget_.changed_.wait_for(lock, kWaitCheckEvery);
    // A turn is not taken for a client gone.
    lock.unlock();
    check();
    lock.lock();
  }
  take();
}

bool Work::try_grow_to(uint64_t bytes) {
  if (bytes <= reserved_) return true;
  if (bytes > budget_.bytes_) throw HttpError(503, "Service Unavailable", budget_.refusal_);
  std::lock_guard<std::mutex> lock(budget_.mu_);
  if (!budget_.fits(bytes - reserved_, bytes)) return false;
  take_locked(bytes);
  return true;
}

void Work::take_locked(uint64_t bytes) {
  if (reserved_ > budget_.small_) budget_.held_large_ -= reserved_;
  budget_.held_ += bytes - reserved_;
  reserved_ = bytes;
  if (reserved_ > budget_.small_) {
    budget_.held_large_ += reserved_;
    budget_.untrimmed_ = true;
    large_ = true;
  }
  budget_.peak_ = std::max(budget_.peak_, budget_.held_);
}

void Work::grow_to(uint64_t bytes) {
  if (bytes <= reserved_) return;
  if (bytes > budget_.bytes_) throw HttpError(503, "Service Unavailable", budget_.refusal_);
  const uint64_t more = bytes - reserved_;
  std::tuple<uint64_t, uint64_t, uint64_t> place;
  // Memory goes to the smallest growth that fits first (of equal ones, the
  // first come): a growth that fits waits while one before it fits too.
  auto ready = [&] {
    if (!budget_.fits(more, bytes)) return false;
    for (const auto& w : budget_.grow_queue_) {
      if (w == place) return true;
      if (budget_.fits(std::get<0>(w), std::get<2>(w))) return false;
    }
    return true;
  };
  bool others = false;  // others wait for memory behind this one
  auto take = [&] {
    budget_.grow_queue_.erase(place);
    take_locked(bytes);
    others = !budget_.grow_queue_.empty();
  };
  bool now;
  {
    std::lock_guard<std::mutex> lock(budget_.mu_);
    place = {more, budget_.tickets_++, bytes};
    budget_.grow_queue_.insert(place);
    now = ready();
    if (now) take();
  }
  // The next in line may fit too.
  if (others) budget_.changed_.notify_all();
  if (now) return;
  // A query waiting for memory keeps no place among those running.
  const bool was_running = running_;
  stop_running();
  try {
    wait_for(ready, take);
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(budget_.mu_);
      budget_.grow_queue_.erase(place);
    }
    budget_.changed_.notify_all();
    throw;
  }
  if (others) budget_.changed_.notify_all();
  if (was_running) run();
}

void Work::shrink_to(uint64_t bytes) {
  if (bytes >= reserved_) return;
  const bool trim = reserved_ - bytes > budget_.small_;
  {
    std::lock_guard<std::mutex> lock(budget_.mu_);
    if (reserved_ > budget_.small_) budget_.held_large_ -= reserved_;
    budget_.held_ -= reserved_ - bytes;
    reserved_ = bytes;
    if (reserved_ > budget_.small_) budget_.held_large_ += reserved_;
  }
  budget_.changed_.notify_all();
  // What the query freed goes back to the system now, not once its answer
  // is sent (a slow reader may take long).
  if (trim) ::malloc_trim(0);
}

void Work::run() {
  if (running_) return;
  std::pair<uint64_t, uint64_t> place;
  {
    std::lock_guard<std::mutex> lock(budget_.mu_);
    place = {reserved_, budget_.tickets_++};
    budget_.run_queue_.insert(place);
  }
  // A place is taken by the waiter with the smallest reservation first.
  auto first_free = [&] {
    if (budget_.runs_ >= budget_.running_) return false;
    const unsigned free = budget_.running_ - budget_.runs_;
    unsigned before = 0;
    for (const auto& w : budget_.run_queue_) {
      if (w == place) return true;
      if (++before >= free) return false;
    }
    return false;
  };
  try {
    wait_for(first_free, [&] {
      budget_.run_queue_.erase(place);
      ++budget_.runs_;
      running_ = true;
    });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(budget_.mu_);
      budget_.run_queue_.erase(place);
    }
    budget_.changed_.notify_all();
    throw;
  }
}

void Work::stop_running() {
  if (!running_) return;
  {
    std::lock_guard<std::mutex> lock(budget_.mu_);
    --budget_.runs_;
    running_ = false;
  }
  budget_.changed_.notify_all();
}

void Work::check() {
  if (ex_ == nullptr) return;
  const Clock::time_point now = Clock::now();
  if (now - checked_ < kCheckEvery) return;
  checked_ = now;
  if (ex_->client_gone()) throw ClientGone();
}

kz9::RowsSink Work::keep_rows(std::vector<std::vector<std::string>>& rows, uint64_t fixed, uint64_t copies) {
  return [this, &rows, fixed, copies](std::vector<std::vector<std::string>>& group,
                                      std::vector<std::pair<uint64_t, uint64_t>>&) {
    uint64_t more = 0, decoded = 0;
    for (const std::vector<std::string>& row : group) {
      more += copies * row_bytes(row) + json_row_bytes(row);
      for (const std::string& cell : row) decoded += cell.size() + 1 + 16;  // a payload's cell and its view
    }
    rows_held_ += more;
    // The blocks a row group decodes to are held while it is scanned: at
    // least what its kept rows were cut from, twice (the group in hand and
    // the next as it is read), once a group shows how large they are.
    decoded_held_ = std::max(decoded_held_, 2 * decoded);
    // The rows' own vector, as it grows.
    const uint64_t outer = 2 * (rows.size() + group.size()) * sizeof(std::vector<std::string>);
    grow_to(fixed + rows_held_ + outer + decoded_held_);
    for (std::vector<std::string>& row : group) rows.push_back(std::move(row));
    check();
  };
}

kz9::RowsSink Work::start_rows(std::vector<std::vector<std::string>>& rows, uint64_t asked, uint64_t columns,
                              uint64_t copies, uint64_t fixed) {
  grow_to(fixed + first_share(asked, columns, copies));
  run();
  return keep_rows(rows, fixed + first_share(0, columns, copies), copies);
}

kz9::QueryResult scan_rows(Work* work, uint64_t asked, uint64_t columns, uint64_t copies,
                           const std::function<kz9::QueryResult(const kz9::RowsSink&)>& scan) {
  if (!work) return scan(nullptr);
  std::vector<std::vector<std::string>> kept;
  kz9::QueryResult result = scan(work->start_rows(kept, asked, columns, copies));
  result.rows = std::move(kept);
  return result;
}

void Work::answer_ready(uint64_t bytes) {
  stop_running();
  check();
  shrink_to(bytes + 64);
}

}  // namespace kz9_http
