// A progress line on standard error for work that runs past about a
// second, drawn only when standard error is a terminal:
//
//   compress big.log: 41% (82.1 MB of 200.0 MB), 18.4 MB/s, about 6 s left
//
// The figures are those of one file (the input of a compress, the archive
// of a decompress). A work whose steps differ in cost hands the line a
// model of itself (ProgressModel, use_model()), which tells the share and
// the time left from the counts by kind of work (progress_work()) and the
// steps it knows of; the line then draws those. Without a model the share
// done is measured in units of work that the code doing it counts with
// progress_count() (the entropy module counts the bytes it compresses, a
// slice at a time, and decodes), against the units the whole work is
// expected to take, which the work sets anew as it learns them
// (progress_expect()). Every figure comes from what was
// measured: until the first units are counted the line shows 0% and how
// long the work has run ("compress big.log: 0% (0.0 MB of 200.0 MB),
// working (3 s)"), and the rate and the time left follow only once counts
// have come in over a few seconds, at the pace of the counts of the last
// ten seconds (see Pace; work before the first count, which counts
// nothing, says nothing about the pace). The line is redrawn in place a few times a
// second by a thread of its own; when the work is done it shows 100%
// (complete()), and it is erased when the work ends, so whatever is
// printed next starts on a clean line. When standard error is not a
// terminal nothing is drawn and no thread runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace base {

// Counts `units` of work done towards the progress line shown, if any:
// one relaxed atomic load when none is.
void progress_count(uint64_t units);

// ---- counts by kind of work ----
//
// The code that compresses and decodes counts its bytes by the kind of
// work they took, each count with the CPU time its thread spent on them
// (WorkMeter): a model of the work (below) weighs each of its steps by
// that measured cost. The bytes count as units too.
enum class Work : uint8_t {
  kCode,         // input bytes coded into a backend payload (xz or zstd)
  kDecode,       // payload bytes decoded
  kBlockCode,    // payload bytes of table blocks compressed
  kBlockDecode,  // table block bytes decoded
};
inline constexpr size_t kWorkKinds = 4;

// Bytes counted, the CPU time they took, and the bytes weighted by what
// each is expected to cost beside an average byte of its kind (an xz
// coder slows down as its window fills: the first bytes of a part cost
// about half what its last ones do), so that the cost per byte measured
// over the first bytes of a work (cpu_ns / weighted) tells its average.
struct WorkAmount {
  uint64_t bytes = 0;
  uint64_t cpu_ns = 0;
  uint64_t weighted = 0;
  uint64_t wall_ns = 0;  // the time the counting threads spent on them
};

// The counts of one part of a work (the raw alternative of a compress,
// beside the other coding), kept whether or not a line is shown; the CPU
// time only while one is.
struct WorkTally {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> cpu_ns{0};
  std::atomic<uint64_t> weighted{0};
  std::atomic<uint64_t> wall_ns{0};
  WorkAmount amount() const {
    return {bytes.load(std::memory_order_relaxed), cpu_ns.load(std::memory_order_relaxed),
            weighted.load(std::memory_order_relaxed), wall_ns.load(std::memory_order_relaxed)};
  }

  // The parts of a payload its coders take one each: how many they have
  // taken, and the bytes left of each taken part not yet done, in the
  // order taken. A model foreseeing the parts still to code starts from
  // these rather than from a schedule of its own: coders that waited for
  // memory or ran at unlike speeds are no longer in step.
  struct Parts {
    size_t taken = 0;
    std::vector<uint64_t> running;
  };
  // A coder takes a part of `size` bytes: its place in the order taken.
  size_t take_part(uint64_t size);
  // `left` bytes of the part taken at `place` are still to code (0: it is
  // done).
  void part_left(size_t place, uint64_t left);
  Parts parts() const;

 private:
  mutable std::mutex parts_mutex_;
  size_t taken_ = 0;
  std::vector<std::pair<size_t, uint64_t>> running_;  // (place, bytes left)
};

// The counts of `kind` since the line shown appeared; nothing when no line
// is shown.
WorkAmount progress_work(Work kind);

// The calling thread's CPU time in nanoseconds.
uint64_t thread_cpu_ns();
// The CPU time of the whole process in seconds.
double process_cpu_seconds();

// Counts one thread's work of one kind towards the line shown (and into
// `tally` when given), each count with the thread's CPU time and the time
// since the meter's previous count or its start(). No clock is read while
// no line is shown.
class WorkMeter {
 public:
  explicit WorkMeter(Work kind, WorkTally* tally = nullptr);
  // The CPU time of the next count starts now.
  void start();
  // `bytes` done since the previous count (or start()), `weighted` as
  // WorkAmount tells (the bytes themselves when not given).
  void count(uint64_t bytes, std::optional<uint64_t> weighted = std::nullopt);

 private:
  Work kind_;
  WorkTally* tally_;
  // The thread's CPU time and the steady clock at the start of the next
  // count.
  std::optional<std::pair<uint64_t, uint64_t>> since_;
};

// ---- models ----

// What a model makes of its work at a moment: the share done, and the
// seconds left once it has measured enough to tell them.
struct ProgressEstimate {
  double share = 0;  // 0 to 1
  std::optional<double> seconds_left;
};

// A work that knows its steps tells the line its share and time left.
class ProgressModel {
 public:
  virtual ~ProgressModel() = default;
  // Called by the drawing thread a few times a second, `seconds` after the
  // line appeared.
  virtual ProgressEstimate estimate(double seconds) = 0;
};

// Erases the progress line shown, if any, and draws it no more: for the
// code that prints a report or an error while the work's line is up.
void progress_end();

// Sets the units the work of the line shown takes, for code that learns
// them only part way through (a table rendered before it is compressed);
// nothing when no line is shown.
void progress_expect(uint64_t units);

// The units counted so far towards the line shown (the base for a new
// total: those counted, plus those still to come); none when no line is
// shown.
std::optional<uint64_t> progress_counted();

// Runs `print` (which prints lines and flushes them) with the line shown,
// if any, erased, as ProgressLine::print_above does: for code that prints
// while a line made elsewhere may be up.
void progress_print_above(const std::function<void()>& print);

class ProgressLine {
 public:
  // `label` names the work and the file ("compress big.log"); `file_bytes`
  // is that file's size (0: not known, as for a stream being read), and
  // the work is expected to count `units_per_byte` units for each of its
  // bytes (see expect()). Only one line is shown at a time: a line made
  // while another is shown draws nothing.
  ProgressLine(std::string label, uint64_t file_bytes, double units_per_byte = 1.0);
  ~ProgressLine();  // erases the line (if drawn)
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Sets the units the whole work takes, once it is known better.
  void expect(uint64_t units);
  // Counts units done (progress_count() does the same for the line shown).
  void count(uint64_t units);
  // The work is done: the line, when drawn, shows 100% at once and until
  // it is erased.
  void complete();
  // From now on only count() adds units: progress_count() of the work
  // beneath (each file's own compress in a run over many files) does not.
  void own_counts_only();
  // Runs `print` (which prints lines and flushes them) with the progress
  // line erased; the line comes back below what it printed.
  void print_above(const std::function<void()>& print);
  // From now on `model` (which outlives the line) tells the share and the
  // time left, for a file of known size; the share drawn never goes back.
  void use_model(ProgressModel* model);

  // The text of the line after `seconds` with `done` of `expected` units
  // done (for tests): the share and the file figures, then, when `pace`
  // (units a second, as measured) is known, the rate and the time left,
  // else the time the work has run. The share holds below 100% until the
  // work is `finished`. For a file of unknown size (`expected` 0) the
  // bytes done at `units_per_byte` and the rate.
  static std::string render(const std::string& label, uint64_t file_bytes, uint64_t done, uint64_t expected,
                            double units_per_byte, double seconds, std::optional<double> pace = std::nullopt,
                            bool finished = false);

  // The text of the line drawn from a model's estimate (for tests): the
  // share and the file figures, then, once the time left is known, the
  // mean rate so far and the time left, else the time the work has run.
  // The share holds below 100% until the work is `finished`.
  static std::string render_estimate(const std::string& label, uint64_t file_bytes, double share, double seconds,
                                     std::optional<double> seconds_left, bool finished = false);

  // The measured pace of a line: units a second over the counts of the
  // last kWindowSeconds (from the first count while the work is younger),
  // once they span at least kPaceSeconds; it changes only when a count
  // comes. The steps of a work go at different paces (a codec's blocks,
  // then the raw alternative alone): the recent pace tells best how the
  // rest will go.
  class Pace {
   public:
    static constexpr double kPaceSeconds = 3.0;
    static constexpr double kWindowSeconds = 10.0;
    // `done` units counted at `seconds`.
    void sample(double seconds, uint64_t done);
    std::optional<double> units_per_second() const { return rate_; }

   private:
    std::deque<std::pair<double, uint64_t>> counts_;  // (seconds, done) at each count, oldest first
    std::optional<double> rate_;
  };

 private:
  friend void progress_end();
  void run();
  void finish();  // stops drawing and erases the line; REQUIRES: g_line_mutex held
  void draw(bool finished);  // REQUIRES: mutex_ held

  std::string label_;
  uint64_t file_bytes_;
  double units_per_byte_;
  std::atomic<uint64_t> expected_;
  bool active_ = false;  // this line is the one shown (standard error is a terminal)
  bool drawn_ = false;   // something is on the terminal (drawing thread, then finish())
  bool began_ = false;   // the line has been drawn (it comes back after a print_above())
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool finished_ = false;  // complete() was called
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  Pace pace_;              // sampled at each drawing
  ProgressModel* model_ = nullptr;  // guarded by mutex_
  double shown_share_ = 0;          // the highest share drawn from the model
  std::thread thread_;
};

}  // namespace base
