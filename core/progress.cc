#include "core/progress.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace base {
namespace {

// The line shown keeps its counts here rather than in itself, so a count
// that races with its end never touches a line that is gone. `g_shown`:
// a line is shown and takes the work's progress_count().
std::atomic<bool> g_shown{false};
std::atomic<uint64_t> g_done{0};
// The counts by kind of work of the line shown.
WorkTally g_work[kWorkKinds];
std::mutex g_line_mutex;        // guards g_line
ProgressLine* g_line = nullptr;  // the line shown

constexpr auto kQuiet = std::chrono::seconds(1);            // nothing is drawn before this
constexpr auto kRedraw = std::chrono::milliseconds(250);   // between two drawings

std::string megabytes(double bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
  return buf;
}

// Writes all of `s` to standard error, as far as it will take it.
void put(const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::write(STDERR_FILENO, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

void progress_count(uint64_t units) {
  if (g_shown.load(std::memory_order_relaxed)) g_done.fetch_add(units, std::memory_order_relaxed);
}

WorkAmount progress_work(Work kind) {
  if (!g_shown.load(std::memory_order_relaxed)) return {};
  return g_work[static_cast<size_t>(kind)].amount();
}

uint64_t thread_cpu_ns() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

double process_cpu_seconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

size_t WorkTally::take_part(uint64_t size) {
  std::lock_guard<std::mutex> lock(parts_mutex_);
  if (size > 0) running_.emplace_back(taken_, size);
  return taken_++;
}

void WorkTally::part_left(size_t place, uint64_t left) {
  std::lock_guard<std::mutex> lock(parts_mutex_);
  const auto p = std::find_if(running_.begin(), running_.end(), [&](const auto& r) { return r.first == place; });
  if (p == running_.end()) return;
  if (left == 0) running_.erase(p);
  else p->second = left;
}

WorkTally::Parts WorkTally::parts() const {
  std::lock_guard<std::mutex> lock(parts_mutex_);
  Parts out{taken_, {}};
  out.running.reserve(running_.size());
  for (const auto& [place, left] : running_) out.running.push_back(left);
  return out;
}

WorkMeter::WorkMeter(Work kind, WorkTally* tally) : kind_(kind), tally_(tally) { start(); }

namespace {

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

void add(WorkTally& t, uint64_t bytes, uint64_t cpu, uint64_t weight, uint64_t wall) {
  t.bytes.fetch_add(bytes, std::memory_order_relaxed);
  t.cpu_ns.fetch_add(cpu, std::memory_order_relaxed);
  t.weighted.fetch_add(weight, std::memory_order_relaxed);
  t.wall_ns.fetch_add(wall, std::memory_order_relaxed);
}

}  // namespace

void WorkMeter::start() {
  if (g_shown.load(std::memory_order_relaxed)) since_.emplace(thread_cpu_ns(), steady_ns());
}

void WorkMeter::count(uint64_t bytes, std::optional<uint64_t> weighted) {
  const uint64_t weight = weighted.value_or(bytes);
  uint64_t cpu = 0, wall = 0;
  if (g_shown.load(std::memory_order_relaxed)) {
    const std::pair<uint64_t, uint64_t> now{thread_cpu_ns(), steady_ns()};
    // A meter made before the line appeared measures from its first count.
    if (since_) {
      cpu = now.first > since_->first ? now.first - since_->first : 0;
      wall = now.second > since_->second ? now.second - since_->second : 0;
    }
    since_ = now;
    g_done.fetch_add(bytes, std::memory_order_relaxed);
    add(g_work[static_cast<size_t>(kind_)], bytes, cpu, weight, wall);
  }
  if (tally_) add(*tally_, bytes, cpu, weight, wall);
}

ProgressLine::ProgressLine(std::string label, uint64_t file_bytes, double units_per_byte)
    : label_(std::move(label)),
      file_bytes_(file_bytes),
      units_per_byte_(units_per_byte),
      expected_(static_cast<uint64_t>(static_cast<double>(file_bytes) * units_per_byte)) {
  if (!::isatty(STDERR_FILENO)) return;
  std::lock_guard<std::mutex> lock(g_line_mutex);
  if (g_line) return;
  g_done.store(0);
  for (WorkTally& w : g_work) {
    w.bytes.store(0);
    w.cpu_ns.store(0);
    w.weighted.store(0);
    w.wall_ns.store(0);
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    return;
  }
  active_ = true;
  g_line = this;
  g_shown.store(true);
}

ProgressLine::~ProgressLine() {
  std::lock_guard<std::mutex> lock(g_line_mutex);
  if (g_line != this) return;
  finish();
  g_line = nullptr;
  g_shown.store(false);
}

void ProgressLine::finish() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (drawn_) put("\r\x1b[K");
}

void progress_end() {
  std::lock_guard<std::mutex> lock(g_line_mutex);
  if (g_line) g_line->finish();
}

void progress_expect(uint64_t units) {
  std::lock_guard<std::mutex> lock(g_line_mutex);
  if (g_line) g_line->expect(units);
}

std::optional<uint64_t> progress_counted() {
  if (!g_shown.load(std::memory_order_relaxed)) return std::nullopt;
  return g_done.load(std::memory_order_relaxed);
}

void progress_print_above(const std::function<void()>& print) {
  std::unique_lock<std::mutex> lock(g_line_mutex);
  if (!g_line) {
    lock.unlock();
    print();
    return;
  }
  g_line->print_above(print);
}

void ProgressLine::print_above(const std::function<void()>& print) {
  if (!active_) {
    print();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);  // the drawing thread draws under it
  if (drawn_) put("\r\x1b[K");
  drawn_ = false;
  print();
}

void ProgressLine::expect(uint64_t units) { expected_.store(units, std::memory_order_relaxed); }

void ProgressLine::use_model(ProgressModel* model) {
  if (!active_ || file_bytes_ == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  model_ = model;
}

void ProgressLine::count(uint64_t units) {
  if (active_) g_done.fetch_add(units, std::memory_order_relaxed);
}

void ProgressLine::complete() {
  if (!active_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  // Also when a print above erased it just now: it comes back at 100%.
  // Never after the line was erased for good.
  if (began_ && !stop_) draw(true);
}

void ProgressLine::own_counts_only() {
  if (active_) g_shown.store(false);
}

void ProgressLine::Pace::sample(double seconds, uint64_t done) {
  // Measured from count to count: while no count comes (a part still
  // being compressed) the pace stays what it was, not a falling average.
  if (done == 0 || (!counts_.empty() && done <= counts_.back().second)) return;
  counts_.emplace_back(seconds, done);
  // The oldest count kept is the last one at or before the window's start.
  while (counts_.size() > 2 && counts_[1].first <= seconds - kWindowSeconds) counts_.pop_front();
  const double span = seconds - counts_.front().first;
  if (span >= kPaceSeconds) rate_ = static_cast<double>(done - counts_.front().second) / span;
}

namespace {

// "31 s" or "2 min 05 s".
std::string duration_text(double seconds) {
  char buf[48];
  const int s = static_cast<int>(seconds + 0.5);
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%d s", s);
  else
    std::snprintf(buf, sizeof buf, "%d min %02d s", s / 60, s % 60);
  return buf;
}

// The label kept short, so the line fits a terminal's width and never
// wraps.
std::string short_label(const std::string& label) {
  if (label.size() <= 40) return label;
  size_t cut = 37;
  while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return label.substr(0, cut) + "...";
}

}  // namespace

std::string ProgressLine::render(const std::string& label, uint64_t file_bytes, uint64_t done, uint64_t expected,
                                 double units_per_byte, double seconds, std::optional<double> pace, bool finished) {
  std::string s = short_label(label) + ": ";
  const double per_byte = units_per_byte > 0 ? units_per_byte : 1.0;
  const std::string working = "working (" + duration_text(seconds) + ")";
  if (expected == 0 || file_bytes == 0) {
    s += megabytes(static_cast<double>(done) / per_byte);
    s += ", " + (pace ? megabytes(*pace / per_byte) + "/s" : working);
    return s;
  }
  // Work can outrun its estimate; the line then holds just below the end
  // until the work is done.
  const double share =
      finished ? 1.0 : std::min(0.99, static_cast<double>(done) / static_cast<double>(expected));
  const double bytes = share * static_cast<double>(file_bytes);
  char pct[16];
  std::snprintf(pct, sizeof pct, "%d%%", static_cast<int>(share * 100));
  s += std::string(pct) + " (" + megabytes(bytes) + " of " + megabytes(static_cast<double>(file_bytes)) + "), ";
  if (!pace || *pace <= 0 || done == 0) return s + working;
  // The units left at the pace measured.
  const double left_units = static_cast<double>(expected) * (1.0 - share);
  s += megabytes(*pace / per_byte) + "/s, about " + duration_text(left_units / *pace) + " left";
  return s;
}

std::string ProgressLine::render_estimate(const std::string& label, uint64_t file_bytes, double share, double seconds,
                                          std::optional<double> seconds_left, bool finished) {
  std::string s = short_label(label) + ": ";
  share = finished ? 1.0 : std::clamp(share, 0.0, 0.99);
  const double bytes = share * static_cast<double>(file_bytes);
  char pct[16];
  std::snprintf(pct, sizeof pct, "%d%%", static_cast<int>(share * 100));
  s += std::string(pct) + " (" + megabytes(bytes) + " of " + megabytes(static_cast<double>(file_bytes)) + "), ";
  if (!seconds_left || seconds <= 0 || share <= 0) return s + "working (" + duration_text(seconds) + ")";
  const double left = finished ? 0.0 : std::max(0.0, *seconds_left);
  return s + megabytes(bytes / seconds) + "/s, about " + duration_text(left) + " left";
}

void ProgressLine::draw(bool finished) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (model_) {
    const ProgressEstimate e = model_->estimate(seconds);
    shown_share_ = std::max(shown_share_, std::min(e.share, 0.99));
    put("\r" + render_estimate(label_, file_bytes_, shown_share_, seconds, e.seconds_left, finished) + "\x1b[K");
    drawn_ = began_ = true;
    return;
  }
  const uint64_t done = g_done.load(std::memory_order_relaxed);
  pace_.sample(seconds, done);
  const std::string text = render(label_, file_bytes_, done, expected_.load(std::memory_order_relaxed),
                                  units_per_byte_, seconds, pace_.units_per_second(), finished);
  // Carriage return, the text, then clear to the end of the line.
  put("\r" + text + "\x1b[K");
  drawn_ = began_ = true;
}

void ProgressLine::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wake_.wait_for(lock, kQuiet, [this] { return stop_ || finished_; })) return;
  while (!stop_) {
    draw(finished_);
    wake_.wait_for(lock, kRedraw, [this] { return stop_; });
  }
}

}  // namespace base
