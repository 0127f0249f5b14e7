#include "core/progress.h"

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

ProgressLine::ProgressLine(std::string label, uint64_t file_bytes, double units_per_byte)
    : label_(std::move(label)),
      file_bytes_(file_bytes),
      units_per_byte_(units_per_byte),
      expected_(static_cast<uint64_t>(static_cast<double>(file_bytes) * units_per_byte)) {
  if (!::isatty(STDERR_FILENO)) return;
  std::lock_guard<std::mutex> lock(g_line_mutex);
  if (g_line) return;
  g_done.store(0);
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

void ProgressLine::count(uint64_t units) {
  if (active_) g_done.fetch_add(units, std::memory_order_relaxed);
}

void ProgressLine::complete() {
  if (!active_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
  if (drawn_ && !stop_) draw(true);  // never after the line was erased for good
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

}  // namespace

std::string ProgressLine::render(const std::string& label, uint64_t file_bytes, uint64_t done, uint64_t expected,
                                 double units_per_byte, double seconds, std::optional<double> pace, bool finished) {
  // Kept short, so the line fits a terminal's width and never wraps.
  std::string s = label;
  if (s.size() > 40) {
    size_t cut = 37;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    s = s.substr(0, cut) + "...";
  }
  s += ": ";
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

void ProgressLine::draw(bool finished) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const uint64_t done = g_done.load(std::memory_order_relaxed);
  pace_.sample(seconds, done);
  const std::string text = render(label_, file_bytes_, done, expected_.load(std::memory_order_relaxed),
                                  units_per_byte_, seconds, pace_.units_per_second(), finished);
  // Carriage return, the text, then clear to the end of the line.
  put("\r" + text + "\x1b[K");
  drawn_ = true;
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
