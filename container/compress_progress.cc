#include "container/compress_progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>
#include <vector>

#include "container/registry.h"
#include "core/entropy.h"
#include "core/resources.h"

namespace kz9 {
namespace {

using base::Work;
using base::WorkAmount;

constexpr double kWriteCost = 0.003;  // the write and its flush, as a share of the raw alternative's cost per byte
// The raw alternative's CPU seconds per input byte before anything is
// measured: a middling machine.
constexpr double kRawSecondsPerByte = 1.0e-6;

// Seconds run before the time left is told, and the span over which the
// speed of the threads and how busy a step keeps them are measured.
constexpr double kFirstSeconds = 3.0;
constexpr double kWindow = 8.0;
// The least CPU time a measured cost rests on; the least a trial's encode
// or pack on the slice does; the least time of a timed step that foresees
// another.
constexpr double kMeasuredCpu = 0.2;
constexpr double kTrialCpu = 0.02;
constexpr double kTimedSeconds = 0.1;
// The CPU seconds that a step's cost foreseen weighs as, beside its cost
// measured.
constexpr double kForeseenCpu = 1.0;
// The climb of an xz byte's cost over its part is told by the coding of
// this input once it has counted kClimbCpu CPU seconds, over stretches
// whose rise in weighting varies enough beside their plain bytes (the
// share of the spread that the plain bytes do not explain, and the
// spread of the rise against them).
constexpr double kClimbCpu = 1.0;
constexpr double kClimbSpread = 0.1;
constexpr double kClimbRise = 0.005;

// The bytes that `plain` bytes, weighted as `weighted` by where they lie
// in their xz parts, cost as, when `climb` of the rise the weighting tells
// is reckoned with (see Costs::climb).
double counted_as(double plain, double weighted, double climb) { return plain + climb * (weighted - plain); }

uint64_t less(uint64_t a, uint64_t b) { return a >= b ? a - b : 0; }
WorkAmount minus(WorkAmount a, WorkAmount b) {
  return {less(a.bytes, b.bytes), less(a.cpu_ns, b.cpu_ns), less(a.weighted, b.weighted), less(a.wall_ns, b.wall_ns)};
}
WorkAmount plus(WorkAmount a, WorkAmount b) {
  return {a.bytes + b.bytes, a.cpu_ns + b.cpu_ns, a.weighted + b.weighted, a.wall_ns + b.wall_ns};
}
WorkAmount of(const std::shared_ptr<const base::WorkTally>& t) { return t ? t->amount() : WorkAmount{}; }
double seconds(uint64_t ns) { return static_cast<double>(ns) / 1e9; }
// The parts the raw alternative's coders take: those of one xz payload of
// the input.
std::vector<uint64_t> raw_parts(uint64_t bytes) { return base::payload_part_sizes(bytes, base::B_XZ); }

// The threads that coders taking `parts` one each in turn (up to
// `workers` at once) keep busy on average while the last `left` bytes of
// them are coded: the last parts keep fewer coders busy than the first.
// `running`: what is left of the parts the coders hold now, which they
// finish before they take the next.
double parts_threads(std::span<const uint64_t> parts, double left, double workers,
                     std::span<const uint64_t> running) {
  if (workers <= 1) return 1.0;
  const size_t n = running.size() + parts.size();
  if (left <= 0 || n == 0 || n > 4096) return workers;
  // When each part starts, at one byte a unit of time per coder.
  std::vector<double> start(n), size(n),
      idle(std::max(running.size(), static_cast<size_t>(std::min<double>(workers, static_cast<double>(n)))), 0.0);
  double end = 0, total = 0;
  for (size_t i = 0; i < n; ++i) {
    // A part held runs on its own coder from now.
    auto first =
        i < running.size() ? idle.begin() + static_cast<ptrdiff_t>(i) : std::min_element(idle.begin(), idle.end());
    size[i] = static_cast<double>(i < running.size() ? running[i] : parts[i - running.size()]);
    start[i] = *first;
    *first += size[i];
    end = std::max(end, *first);
    total += size[i];
  }
  // The moment the first total - left bytes are done.
  auto done_at = [&](double t) {
    double done = 0;
    for (size_t i = 0; i < n; ++i) done += std::clamp(t - start[i], 0.0, size[i]);
    return done;
  };
  double lo = 0, hi = end;
  for (int k = 0; k < 40; ++k) {
    const double mid = (lo + hi) / 2;
    (done_at(mid) < total - std::min(left, total) ? lo : hi) = mid;
  }
  return std::clamp(std::min(left, total) / std::max(1e-9, end - hi), 1.0, workers);
}

}  // namespace

namespace {

CompressProgress::Readings live_readings() {
  const auto start = std::chrono::steady_clock::now();
  return {[start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); },
          base::progress_work, base::process_cpu_seconds};
}

}  // namespace

CompressProgress::CompressProgress(uint64_t input, std::string domain, bool windowed)
    : CompressProgress(input, std::move(domain), live_readings(), base::encode_workers(1024), windowed) {}

CompressProgress::CompressProgress(uint64_t input, std::string domain, Readings readings, unsigned cores,
                                   bool windowed)
    : input_(input), readings_(std::move(readings)), cores_(std::max(1u, cores)), capacity_(cores_) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Until the pipeline tells its unit: the whole input, the raw
  // alternative after the proof.
  Unit u;
  u.domain = std::move(domain);
  u.bytes = input_;
  u.coders = base::coders_within(base::whole_file_coder_budget(input_), base::encoder_memory(B_XZ, 9, input_), 1024);
  u.raw_workers = u.coders;
  u.raw_runs = Unit::Raw::kAfter;
  u.windowed = windowed;
  guess_ = u;
  plan_unit(u, true);
}

std::shared_ptr<base::WorkTally> CompressProgress::trials(uint64_t slice, const std::vector<std::string>& candidates,
                                                          bool raw_trial, bool raw_beside) {
  std::lock_guard<std::mutex> lock(mutex_);
  const double now = since_start();
  raw_beside = raw_beside || !raw_trial;
  trial_raw_ = std::make_shared<base::WorkTally>();
  // What the candidates code, and at what cost: the streams of each, or
  // its blocks. The unit that follows costs about what one of them does.
  double bytes = 0, cost = 0;
  for (const std::string& c : candidates) {
    const Costs k = typical_costs(c);
    const bool blocks = keeps_queryable(c);
    const double b = blocks ? static_cast<double>(slice) : k.streams * static_cast<double>(slice);
    bytes += b;
    cost += b * (blocks ? k.block : k.pack);
  }
  slice_ = slice;
  candidates_ = candidates;
  tried_.clear();
  if (!candidates.empty() && slice > 0) plan_unit(guess_, true);
  // The trials come before it.
  const int stages = raw_beside ? 1 : 2;
  trial_stages_ = stages;
  for (Job& j : jobs_)
    if (j.stage >= 0) j.stage += stages;
  stage_coders_.insert(stage_coders_.begin(), static_cast<size_t>(stages),
                       stage_coders_.empty() ? 1u : stage_coders_.front());
  Job t{.cost = Cost::kTrials, .stage = 0, .bytes = static_cast<uint64_t>(bytes), .threads = cores_,
        .counted = true, .relative = bytes > 0 ? cost / bytes : 1.0};
  relative_[static_cast<size_t>(Cost::kTrials)] = t.relative;
  const uint64_t raw_bytes = raw_trial ? slice : 0;
  Job r{.cost = Cost::kRaw, .stage = raw_beside ? 0 : 1, .bytes = raw_bytes,
        .weight = guess_.windowed ? base::xz_weighted_bytes(raw_bytes) : 0, .counted = true, .tally = trial_raw_};
  begin_job(r, now);  // it counts only once it runs
  jobs_.push_back(std::move(t));
  jobs_.push_back(std::move(r));
  stage_ = 0;
  begin_stage(0, now);
  return trial_raw_;
}

void CompressProgress::trial_done(const std::string& domain, double encode_cpu, const base::WorkAmount& pack,
                                  uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  tried_[domain] = {encode_cpu, pack, size};
  if (!provisional_) return;
  climb_ = costs_of(guess_.domain).climb;
  // The unit to come is foreseen anew from what the trials measured: its
  // jobs follow the trials'.
  std::vector<Job> kept;
  for (Job& j : jobs_)
    if (j.stage < trial_stages_) kept.push_back(std::move(j));
  std::vector<unsigned> slots;
  for (Job& j : unit_jobs(guess_, false, &slots)) {
    j.stage += trial_stages_;
    kept.push_back(std::move(j));
  }
  jobs_ = std::move(kept);
  stage_coders_.resize(static_cast<size_t>(trial_stages_), stage_coders_.empty() ? 1u : stage_coders_.front());
  stage_coders_.insert(stage_coders_.end(), slots.begin(), slots.end());
}

CompressProgress::Costs CompressProgress::typical_costs(const std::string& domain) {
  // Beside the raw alternative (xz of the input at its preset; a trial's
  // preset 6 costs the same for parts of up to XZ_PART), measured on
  // generated files shaped like real ones: application and sshd logs, a
  // table of mixed columns, NDJSON of network events, documents and
  // questions, a VCF of many samples, an OSM extract, a CT series. An xz
  // byte costs about the same in the streams as in the raw alternative
  // once weighted by where it lies in its part (a codec of many small
  // streams codes cheap bytes); the stream bytes and the steps that count
  // nothing are what set the codecs apart. The queryable codecs code their
  // blocks (about the input's bytes, counted unweighted) within the
  // encode, and the pack codes little.
  struct Row {
    const char* domain;
    Costs costs;
  };
  static const Row kRows[] = {
      {"ssh", {.streams = 0.92, .pack = 0.9, .encode = 0.01, .proof = 0.02}},
      {"columnar", {.streams = 0.37, .pack = 0.95, .encode = 0.035, .proof = 0.012}},
      {"json", {.streams = 0.83, .pack = 1.02, .encode = 0.01, .proof = 0.016}},
      {"jsondoc", {.streams = 0.68, .pack = 1.08, .encode = 0.01, .proof = 0.015}},
      {"vcf", {.streams = 0.29, .pack = 1.1, .encode = 0.015, .proof = 0.01, .climb = 0.5}},
      {"osm", {.streams = 0.14, .pack = 1.1, .encode = 0.014, .proof = 0.013}},
      {"dicom", {.streams = 0.98, .pack = 1.05, .encode = 0.045, .proof = 0.04}},
      {"qcolumnar", {.streams = 0, .block = 0.35, .encode = 0.014, .proof = 0.013}},
      {"qjson", {.streams = 0, .block = 0.73, .encode = 0.014, .proof = 0.03}},
  };
  for (const Row& r : kRows)
    if (domain == r.domain) return r.costs;
  // "log" and the rest: streams of about the input again, at its cost.
  return {.streams = 1.0, .pack = 1.0, .encode = 0.02, .proof = 0.02};
}

CompressProgress::Costs CompressProgress::costs_of(const std::string& domain) const {
  const std::string d = likely(domain);
  if (d == "auto" && !candidates_.empty()) {
    // Before any trial is over, the candidates on average: the blocks of
    // a queryable one as its stream bytes.
    Costs avg{.streams = 0, .pack = 0, .climb = 0};
    for (const std::string& c : candidates_) {
      const Costs k = typical_costs(c);
      const bool blocks = keeps_queryable(c);
      avg.streams += blocks ? 1.0 : k.streams;
      avg.pack += blocks ? k.block : k.streams * k.pack;
      avg.encode += k.encode;
      avg.proof += k.proof;
      avg.climb += k.climb;
    }
    const double n = static_cast<double>(candidates_.size());
    avg.pack = avg.streams > 0 ? avg.pack / avg.streams : 1.0;
    avg.streams /= n;
    avg.encode /= n;
    avg.proof /= n;
    avg.climb /= n;
    return avg;
  }
  Costs k = typical_costs(d);
  // A queryable codec's trial codes its blocks on every core: its costs
  // stay those of typical files.
  const auto t = tried_.find(d);
  if (t == tried_.end() || keeps_queryable(d) || slice_ == 0) return k;
  // The stream bytes its trial packed of the slice; its costs against the
  // raw trial's, on the same slice.
  k.streams = static_cast<double>(t->second.pack.bytes) / static_cast<double>(slice_);
  const WorkAmount raw = of(trial_raw_);
  if (seconds(raw.cpu_ns) < kMeasuredCpu || raw.weighted == 0) return k;
  const double raw_per_byte =
      seconds(raw.cpu_ns) / counted_as(static_cast<double>(raw.bytes), static_cast<double>(raw.weighted),
                                       measured_climb_[static_cast<size_t>(Cost::kRaw)].value_or(k.climb));
  const Trial& m = t->second;
  if (seconds(m.pack.cpu_ns) >= kTrialCpu && m.pack.weighted > 0)
    k.pack = seconds(m.pack.cpu_ns) /
             counted_as(static_cast<double>(m.pack.bytes), static_cast<double>(m.pack.weighted),
                        measured_climb_[static_cast<size_t>(Cost::kPack)].value_or(k.climb)) /
             raw_per_byte;
  if (m.encode_cpu >= kTrialCpu) {
    // The proof decodes what the encode made: dearer with it.
    const double encode = m.encode_cpu / static_cast<double>(slice_) / raw_per_byte;
    if (k.encode > 0) k.proof *= encode / k.encode;
    k.encode = encode;
  }
  return k;
}

std::string CompressProgress::likely(const std::string& domain) const {
  if (domain != "auto") return domain;
  // The smallest container of the trials over.
  const Trial* best = nullptr;
  std::string name = domain;
  for (const auto& [d, t] : tried_)
    if (!best || t.size < best->size) {
      best = &t;
      name = d;
    }
  return name;
}

const CompressProgress::Trial* CompressProgress::trial_of(const std::string& domain) const {
  const std::string d = likely(domain);
  const auto t = tried_.find(d);
  return t == tried_.end() || keeps_queryable(d) ? nullptr : &t->second;
}

void CompressProgress::fit_climb(Job& j) {
  const WorkAmount step = minus(j.done, j.fitted);
  if (step.bytes == 0 || j.done.bytes < j.fitted.bytes) return;
  j.fitted = j.done;
  ClimbFit& fit = fit_[static_cast<size_t>(j.cost)];
  const double plain = static_cast<double>(step.bytes) / 1e6;
  const double rise = (static_cast<double>(step.weighted) - static_cast<double>(step.bytes)) / 1e6;
  const double cpu = seconds(step.cpu_ns);
  fit.pp += plain * plain;
  fit.pr += plain * rise;
  fit.rr += rise * rise;
  fit.pc += plain * cpu;
  fit.rc += rise * cpu;
  fit.cpu += cpu;
  // Told once the stretches lie far enough apart in their parts that the
  // rise sets them apart from the plain bytes.
  const double det = fit.pp * fit.rr - fit.pr * fit.pr;
  if (fit.cpu < kClimbCpu || det <= kClimbSpread * fit.pp * fit.rr || fit.rr < kClimbRise * fit.pp) return;
  const double a = (fit.pc * fit.rr - fit.rc * fit.pr) / det, b = (fit.pp * fit.rc - fit.pr * fit.pc) / det;
  // Content that repeats within a part makes its later bytes cheaper, not
  // dearer: the climb told lowers the typical one, and never raises it
  // (climb()).
  if (a > 0) measured_climb_[static_cast<size_t>(j.cost)] = std::max(0.0, b / a);
}

void CompressProgress::raw_beside(std::shared_ptr<const base::WorkTally> tally, uint64_t bytes, unsigned workers) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The raw alternative planned after the proof runs beside instead.
  jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(),
                             [](const Job& j) { return j.cost == Cost::kRaw && j.stage >= 0 && !j.tally; }),
              jobs_.end());
  raw_ = tally;
  guess_.raw = tally;
  guess_.raw_runs = Unit::Raw::kBeside;
  guess_.raw_workers = workers;
  Job r{.cost = Cost::kRaw, .stage = -1, .bytes = bytes,
        .weight = guess_.windowed ? base::xz_weighted_bytes(bytes) : 0,
        .threads = static_cast<double>(std::max(1u, workers)), .coder = true, .parts = raw_parts(bytes),
        .counted = true, .tally = std::move(tally)};
  begin_job(r, since_start());
  jobs_.push_back(std::move(r));
}

void CompressProgress::input_repeats(double share) {
  std::lock_guard<std::mutex> lock(mutex_);
  repeats_ = std::clamp(share, 0.0, 1.0);
}

void CompressProgress::slice_repeats(double share) {
  std::lock_guard<std::mutex> lock(mutex_);
  slice_repeats_ = std::clamp(share, 0.0, 1.0);
}

bool CompressProgress::knows_repeats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return repeats_.has_value();
}

void CompressProgress::raw_probe(std::shared_ptr<const base::WorkTally> tally, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  probe_ = tally;
  Job p{.cost = Cost::kRaw,
        .stage = -1,
        .bytes = bytes,
        .weight = unit_.windowed ? base::xz_weighted_bytes(bytes) : 0,
        .counted = true,
        .tally = std::move(tally)};
  begin_job(p, since_start());
  jobs_.push_back(std::move(p));
}

void CompressProgress::unit(Unit u) {
  std::lock_guard<std::mutex> lock(mutex_);
  plan_unit(u, false);
}

void CompressProgress::later_units(std::function<Unit(uint64_t)> unit_of) {
  std::lock_guard<std::mutex> lock(mutex_);
  unit_of_ = std::move(unit_of);
}

void CompressProgress::plan_unit(const Unit& u, bool provisional) {
  const double now = since_start();
  measure(now);
  if (!provisional) {
    if (!provisional_ && unit_.bytes > 0) unit_over(now);  // the unit before (a stream's chunk)
    provisional_ = false;
    planned_ += u.bytes;
    unit_begun_ = now;
    unit_ = u;
    unit_.raw.reset();
  }
  // The jobs planned so far go, all but a raw alternative running beside
  // that is the unit's own; what the counted ones measured stays.
  const bool same_raw = u.raw && u.raw == raw_ && u.raw_runs == Unit::Raw::kBeside;
  std::vector<Job> kept;
  for (Job& j : jobs_) {
    if (j.stage < 0 && same_raw && j.tally == raw_) {
      kept.push_back(std::move(j));
    } else if (j.begun >= 0 && j.counted && !is_probe(j)) {
      cost_seconds_[static_cast<size_t>(j.cost)] += seconds(j.done.cpu_ns);
      cost_bytes_[static_cast<size_t>(j.cost)] += static_cast<double>(j.done.weighted);
      cost_plain_[static_cast<size_t>(j.cost)] += static_cast<double>(j.done.bytes);
    }
  }
  jobs_ = std::move(kept);
  if (!same_raw) raw_ = u.raw;
  const Costs k = costs_of(u.domain);
  domain_ = u.domain;
  climb_ = k.climb;
  if (keeps_queryable(likely(u.domain))) relative_[static_cast<size_t>(Cost::kBlocks)] = k.block;
  relative_[static_cast<size_t>(Cost::kPack)] = k.pack;
  proof_per_encode_ = k.encode > 0 ? k.proof / k.encode : 1.0;
  for (Job& j : unit_jobs(u, !same_raw, &stage_coders_)) {
    if (j.stage < 0 && !provisional) begin_job(j, now);
    jobs_.push_back(std::move(j));
  }
  stage_ = 0;
  if (!provisional) begin_stage(0, now);
}

std::vector<CompressProgress::Job> CompressProgress::unit_jobs(const Unit& u, bool raw_beside,
                                                               std::vector<unsigned>* slots) const {
  const Costs k = costs_of(u.domain);
  const unsigned coders = std::clamp(u.coders, 1u, static_cast<unsigned>(cores_));
  std::vector<Job> jobs;
  slots->clear();
  int stage = 0;
  auto add = [&](Job j) {
    j.stage = stage++;
    jobs.push_back(std::move(j));
    slots->push_back(coders);
  };
  // Under auto, the likely winner's steps: a queryable codec codes its
  // blocks within the encode, on every core.
  if (keeps_queryable(likely(u.domain)))
    add({.cost = Cost::kBlocks, .bytes = u.bytes, .threads = cores_, .counted = true, .relative = k.block});
  else
    add({.cost = Cost::kEncode, .bytes = u.bytes, .relative = k.encode});
  // What the xz coders count of `bytes` coded in one payload.
  auto weight = [&](uint64_t bytes) { return u.windowed ? base::xz_weighted_bytes(bytes) : bytes; };
  const uint64_t packed = static_cast<uint64_t>(k.streams * static_cast<double>(u.bytes));
  add({.cost = Cost::kPack, .bytes = packed,
       .weight = u.windowed ? static_cast<uint64_t>(pack_split_ * static_cast<double>(weight(packed))) : 0,
       .threads = static_cast<double>(coders), .coder = true, .counted = true, .relative = k.pack});
  add({.cost = Cost::kProof, .bytes = u.bytes, .relative = k.proof});
  if (u.raw_runs == Unit::Raw::kAfter)
    add({.cost = Cost::kRaw, .bytes = u.bytes, .weight = weight(u.bytes),
         .threads = static_cast<double>(std::clamp(u.raw_workers, 1u, coders)), .coder = true,
         .parts = raw_parts(u.bytes), .counted = true, .tally = u.raw});
  add({.cost = Cost::kWrite, .bytes = u.bytes, .relative = kWriteCost});
  if (u.raw_runs == Unit::Raw::kBeside && raw_beside)
    jobs.push_back({.cost = Cost::kRaw, .stage = -1, .bytes = u.bytes, .weight = weight(u.bytes),
                    .threads = static_cast<double>(std::max(1u, u.raw_workers)), .coder = true,
                    .parts = raw_parts(u.bytes), .counted = true, .tally = u.raw});
  return jobs;
}

double CompressProgress::foresee(const Unit& u) {
  std::vector<unsigned> slots;
  std::vector<Job> jobs = unit_jobs(u, true, &slots);
  return simulate(jobs, 0, slots, false);
}

void CompressProgress::unit_over(double now) {
  const double decay = std::exp(-(now - over_at_) / kRecent);
  took_ = took_ * decay + (now - unit_begun_);
  foreseen_ = foreseen_ * decay + foresee(unit_);
  over_at_ = now;
}

double CompressProgress::foresee_rest(uint64_t rest, double now, double running_left) {
  // The chunks to come hold about as many bytes as the one running; the
  // last, what is left. A smaller chunk gets more coders, and its parts
  // keep fewer busy at its end: each size is foreseen as a unit of its own.
  const uint64_t size = std::max<uint64_t>(unit_.bytes, 1);
  const uint64_t whole = rest / size, last = rest % size;
  const double one = foresee(unit_);  // a chunk like the one running, from its start
  double t = static_cast<double>(whole) * one;
  if (last > 0) {
    Unit u = unit_;
    u.bytes = last;
    t += foresee(unit_of_ ? unit_of_(last) : u);
  }
  // Corrected by how the units went against the model: those done, the
  // latest weighing most, and the one running as far as it has got.
  const double run = now - unit_begun_, running = run + running_left;
  const double p = running > 0 ? run / running : 0.0;
  const double decay = std::exp(-(now - over_at_) / kRecent);
  const double took = took_ * decay + p * running, foreseen = foreseen_ * decay + p * one;
  const double c = foreseen > 1e-9 && took > 1e-9 ? std::clamp(took / foreseen, 0.5, 2.0) : 1.0;
  return t * c;
}

void CompressProgress::begin_job(Job& j, double now) const {
  j.begun = now;
  j.code0 = readings_.work(Work::kCode);
  j.block0 = readings_.work(Work::kBlockCode);
  j.raw0 = j.tally ? of(j.tally) : of(raw_);
  j.trial0 = of(trial_raw_);
  j.probe0 = of(probe_);
  j.done = {};
  j.process0 = -1;
  j.uncounted = 0;
  j.fitted = {};
}

void CompressProgress::begin_stage(int stage, double now) {
  for (Job& j : jobs_) {
    if (j.stage < 0 || j.stage >= stage) continue;
    // A timed step that ran leaves its cost (as CPU time: its time at the
    // speed of a thread then).
    if (!j.counted && j.stage == stage_ && j.begun >= 0 && j.bytes > 0) {
      const size_t c = static_cast<size_t>(j.cost);
      cost_seconds_[c] += (now - j.begun) * std::min(1.0, speed_.value_or(1.0));
      cost_bytes_[c] += static_cast<double>(j.bytes);
      cost_plain_[c] += static_cast<double>(j.bytes);
    }
    // It is over: nothing of it is left.
    if (j.begun < 0) j.begun = now;
    j.bytes = j.counted ? j.done.bytes : 0;
  }
  stage_ = std::max(stage_, stage);
  for (Job& j : jobs_)
    if (j.stage == stage && j.begun < 0) begin_job(j, now);
}

void CompressProgress::step(Step s, uint64_t bytes, uint64_t weighted, std::vector<uint64_t> parts) {
  std::lock_guard<std::mutex> lock(mutex_);
  const double now = since_start();
  measure(now);
  Cost want = Cost::kEncode;
  switch (s) {
    case Step::kEncode: want = Cost::kEncode; break;
    case Step::kPack: want = Cost::kPack; break;
    case Step::kProof: want = Cost::kProof; break;
    case Step::kRaw: want = Cost::kRaw; break;
    case Step::kWrite: want = Cost::kWrite; break;
  }
  for (Job& j : jobs_) {
    if (j.stage < stage_ || !(j.cost == want || (want == Cost::kEncode && j.cost == Cost::kBlocks))) continue;
    if (want == Cost::kPack) {
      j.bytes = bytes;
      j.weight = weighted;
      j.parts = std::move(parts);
      const uint64_t one = weighted > 0 && weighted != bytes ? base::xz_weighted_bytes(bytes) : 0;
      if (one > 0) pack_split_ = static_cast<double>(weighted) / static_cast<double>(one);
    }
    if (j.stage != stage_) begin_stage(j.stage, now);
    return;
  }
  // The raw alternative runs beside: the pipeline now waits for it. The
  // timed step running ends here, and its cost is what it took until now,
  // not the wait.
  if (want != Cost::kRaw) return;
  for (Job& j : jobs_) {
    if (j.stage != stage_ || j.counted || j.begun < 0 || j.bytes == 0) continue;
    const size_t c = static_cast<size_t>(j.cost);
    cost_seconds_[c] += (now - j.begun) * std::min(1.0, speed_.value_or(1.0));
    cost_bytes_[c] += static_cast<double>(j.bytes);
    cost_plain_[c] += static_cast<double>(j.bytes);
    j.bytes = 0;
  }
}

void CompressProgress::unit_done() {
  std::lock_guard<std::mutex> lock(mutex_);
  const double now = since_start();
  measure(now);
  int last = stage_;
  for (const Job& j : jobs_) last = std::max(last, j.stage);
  begin_stage(last + 1, now);
}

void CompressProgress::measure(double now) {
  const WorkAmount code = readings_.work(Work::kCode), block = readings_.work(Work::kBlockCode);
  const WorkAmount raw = of(raw_), trial = of(trial_raw_), probe = of(probe_);
  int later = -1;  // a later stage that has begun counting
  for (Job& j : jobs_) {
    if (j.begun < 0 || !j.counted || (j.stage >= 0 && j.stage < stage_)) continue;
    switch (j.cost) {
      case Cost::kRaw:
        j.done = minus(of(j.tally), j.raw0);
        break;
      case Cost::kPack:
        j.done = minus(minus(minus(code, j.code0), minus(raw, j.raw0)), minus(probe, j.probe0));
        break;
      case Cost::kBlocks: {
        j.done = minus(block, j.block0);
        // Once blocks count, what the process spends beyond the coding
        // counted goes to blocks still being coded (the encode's own
        // passes before them are no blocks).
        const double counted = seconds(plus(minus(code, j.code0), j.done).cpu_ns);
        const double process = readings_.process_cpu();
        if (j.done.bytes == 0 || j.process0 < 0) j.process0 = j.done.bytes == 0 ? -1 : process - counted;
        j.uncounted = j.process0 < 0 ? 0 : std::max(0.0, process - j.process0 - counted);
        break;
      }
      case Cost::kTrials:
        j.done = minus(minus(minus(plus(minus(code, j.code0), minus(block, j.block0)), minus(raw, j.raw0)),
                             minus(trial, j.trial0)),
                       minus(probe, j.probe0));
        break;
      default:
        break;
    }
    if (j.stage > stage_ && j.done.bytes > 0) later = std::max(later, j.stage);
    if (j.weight > 0) fit_climb(j);
    // How busy a step of many threads keeps those it could use, from its
    // first count. (Coders also wait for a slot, which the slots' share
    // tells already. The trials' coders wait for the coder memory that
    // the raw trial and the raw alternative hold, which run meanwhile:
    // that is no idle thread.)
    if (j.coder || j.cost == Cost::kTrials || j.done.wall_ns == 0) continue;
    j.could_s += j.could * std::max(0.0, now - last_);
    j.busy.emplace_back(now, seconds(j.done.wall_ns), j.could_s);
    while (j.busy.size() > 2 && std::get<0>(j.busy[1]) <= now - kWindow) j.busy.pop_front();
    const auto& [at, wall, could] = j.busy.front();
    const double had = j.could_s - could;
    if (now - at >= 1.5 && had > 0.5) j.use = std::clamp((seconds(j.done.wall_ns) - wall) / had, 0.1, 1.0);
  }
  // Steps in line end before the next begins: one that counts has begun.
  if (later > stage_) begin_stage(later, now);
  last_ = now;
  // The speed of a coding thread (its CPU time against its time). Well
  // below a core's, other work shares the machine: the CPU time the
  // process gets is then what the steps to come share.
  const double cpu = seconds(code.cpu_ns + block.cpu_ns), wall = seconds(code.wall_ns + block.wall_ns);
  const double process = readings_.process_cpu();
  coding_.emplace_back(now, cpu, wall, process);
  while (coding_.size() > 2 && std::get<0>(coding_[1]) <= now - kWindow) coding_.pop_front();
  const auto& [at, cpu0, wall0, process0] = coding_.front();
  const double coded = wall - wall0;
  if (now - at >= 1.5 && coded > 0.5) {
    speed_ = std::clamp((cpu - cpu0) / coded, 0.02, 1.0);
    capacity_ = *speed_ < 0.9 ? std::clamp((process - process0) / (now - at), 0.1, cores_) : cores_;
  }
}

double CompressProgress::cost_per_byte(const Job& j) const {
  // The CPU time and (weighted) bytes measured of a kind.
  auto measured = [&](Cost c, double* cpu, double* bytes) {
    const size_t i = static_cast<size_t>(c);
    *cpu = cost_seconds_[i];
    *bytes = counted_as(cost_plain_[i], cost_bytes_[i], climb(c));
    for (const Job& o : jobs_)
      if (o.cost == c && o.counted && o.begun >= 0 && !is_probe(o)) {
        *cpu += seconds(o.done.cpu_ns);
        *bytes += counted_as(static_cast<double>(o.done.bytes), static_cast<double>(o.done.weighted), climb(c));
      }
  };
  double cpu = 0, bytes = 0;
  std::optional<std::pair<double, double>> own;  // what was measured of this kind
  if (j.counted) {
    measured(j.cost, &cpu, &bytes);
    if (cpu >= kMeasuredCpu && bytes > 0) own.emplace(cpu, bytes);
  } else {
    const size_t i = static_cast<size_t>(j.cost);
    if (cost_bytes_[i] > 0 && cost_seconds_[i] > 0) return cost_seconds_[i] / cost_bytes_[i];
    // The proof decodes what the encode made: once the encode has taken
    // its time, the proof takes about as long, in the codec's ratio.
    const size_t e = static_cast<size_t>(Cost::kEncode);
    if (j.cost == Cost::kProof && cost_bytes_[e] > 0 && cost_seconds_[e] >= kTimedSeconds)
      return proof_per_encode_ * cost_seconds_[e] / cost_bytes_[e];
  }
  // The raw alternative's cost per byte: implied by the coding kinds
  // measured (each by the CPU it took) and the default, and then
  // measured.
  double raw = kRawSecondsPerByte;
  {
    double weight = 0, sum = 0;
    for (Cost c : {Cost::kPack, Cost::kBlocks, Cost::kTrials}) {
      measured(c, &cpu, &bytes);
      if (cpu < kMeasuredCpu || bytes <= 0) continue;
      sum += cpu * (cpu / bytes) / relative_[static_cast<size_t>(c)];
      weight += cpu;
    }
    // Weighed, as a step's own cost is below, with the default.
    if (weight > 0) raw = (weight + kForeseenCpu) / (weight / (sum / weight) + kForeseenCpu / kRawSecondsPerByte);
  }
  measured(Cost::kRaw, &cpu, &bytes);
  // The raw alternative's first bytes lie at the starts of its parts and
  // may cost much less than the weighting tells, on a machine whose cache
  // holds less of a part (with other work thrashing the cache, one after
  // the blocks measured 0.56 of its cost over its first 0.2 CPU seconds):
  // its first measured cost weighs in with the one implied, as a step's
  // own does below.
  // A probe of this input's raw alternative tells its cost better than
  // any other kind's cost does.
  const WorkAmount probed = of(probe_);
  if (seconds(probed.cpu_ns) >= kTrialCpu && probed.bytes > 0)
    raw = seconds(probed.cpu_ns) /
          counted_as(static_cast<double>(probed.bytes), static_cast<double>(probed.weighted), climb(Cost::kRaw));
  if (cpu >= kMeasuredCpu && bytes > 0) raw = (cpu + kForeseenCpu) / (bytes + kForeseenCpu / raw);
  if (j.cost == Cost::kPack && !own) {
    // A pack not yet begun codes what its codec's trial packed of this
    // input, at the same cost a byte (its parts are no larger).
    // Bytes that repeat earlier ones in their part cost next to nothing:
    // as far as the whole input holds fewer fresh bytes than the slice
    // (content repeated at a longer reach than the slice), its pack costs
    // less a byte.
    const Trial* t = trial_of(domain_);
    if (t && seconds(t->pack.cpu_ns) >= kTrialCpu && t->pack.weighted > 0) {
      const double fresh = repeats_ && slice_repeats_ && *slice_repeats_ < 1
                               ? std::clamp((1 - *repeats_) / (1 - *slice_repeats_), 0.1, 1.0)
                               : 1.0;
      return fresh * seconds(t->pack.cpu_ns) /
             counted_as(static_cast<double>(t->pack.bytes), static_cast<double>(t->pack.weighted), climb(Cost::kPack));
    }
  }
  if (j.cost == Cost::kRaw || !own) return j.relative * raw;
  // The first bytes a step codes need not cost what the rest do (a pack
  // codes a small stream first when a large one waits for memory, and the
  // small ones are often the cheapest): until it has measured a few CPU
  // seconds, the cost foreseen for it weighs in as if measured over
  // kForeseenCpu of them.
  const auto [own_cpu, own_bytes] = *own;
  const double foreseen = j.relative * raw;
  return foreseen > 0 ? (own_cpu + kForeseenCpu) / (own_bytes + kForeseenCpu / foreseen) : own_cpu / own_bytes;
}

double CompressProgress::simulate(std::vector<Job>& jobs, int from, const std::vector<unsigned>& slots_of,
                                  bool live) {
  // What is left of each job, in CPU seconds.
  struct Left {
    Job* job;
    double left;
    double per_byte;
    // Its coders' parts not yet taken, and what is left of those they
    // hold: where they are now for a running job whose tally counts only
    // its own payload, else all its parts from the start.
    std::span<const uint64_t> queued = {};
    std::vector<uint64_t> held = {};
  };
  std::vector<Left> left;
  const double now = since_start();
  for (Job& j : jobs) {
    if (live) j.could = 0;
    if (j.stage >= 0 && j.stage < from) continue;
    const double c = cost_per_byte(j);
    double l = 0;
    if (j.counted) {
      // The cost is per byte counted as counted_as() tells: the bytes left
      // of an xz payload lie nearer the ends of its parts, dearer than
      // those done, and the pack's last parts are the short ones, cheaper.
      const double plain = static_cast<double>(less(j.bytes, j.done.bytes));
      l = c * (j.weight > 0 ? counted_as(plain, static_cast<double>(less(j.weight, j.done.weighted)), climb(j.cost))
                            : plain);
      if (j.stage == from) l = std::max(0.1 * l, l - j.uncounted);
    } else {
      const double whole = static_cast<double>(j.bytes) * c;
      // A timed step running longer than foreseen has a little left.
      const double run = j.begun >= 0 && j.stage == from ? (now - j.begun) * speed_.value_or(1.0) : 0;
      l = run > 0 ? std::max(whole - run, 0.1 * whole) : whole;
    }
    Left& added = left.emplace_back(Left{&j, l, c, j.parts});
    if (live && j.begun >= 0 && j.tally && !j.parts.empty() && j.raw0.bytes == 0 && j.cost == Cost::kRaw) {
      base::WorkTally::Parts p = j.tally->parts();
      if (p.taken <= j.parts.size()) {
        added.queued = added.queued.subspan(p.taken);
        added.held = std::move(p.running);
      }
    }
  }
  int last = from;
  for (const Left& l : left) last = std::max(last, l.job->stage);
  double t = 0;
  int stage = from;
  bool first = true;
  for (int round = 0; round < 256 && stage <= last; ++round) {
    bool in_line = false;
    for (const Left& l : left)
      if (l.job->stage == stage && l.left > 1e-9) in_line = true;
    if (!in_line && stage < last) {
      ++stage;
      continue;
    }
    // The threads each job could use: the coders share the slots, and all
    // the cores; then the share of them it keeps busy.
    const double slots = std::min<double>(
        cores_, slots_of.empty() ? 1 : slots_of[std::min<size_t>(static_cast<size_t>(std::max(stage, 0)),
                                                                  slots_of.size() - 1)]);
    std::vector<double> could(left.size(), 0);
    double coders = 0, all = 0;
    for (size_t i = 0; i < left.size(); ++i) {
      const Left& l = left[i];
      if (l.left <= 1e-9 || (l.job->stage >= 0 && l.job->stage != stage)) continue;
      double w = l.job->threads;
      // The last parts of the raw alternative and of the pack keep fewer
      // coders busy.
      if (l.per_byte > 0 && !l.job->parts.empty()) w = parts_threads(l.queued, l.left / l.per_byte, w, l.held);
      could[i] = w;
      if (l.job->coder) coders += w;
    }
    for (size_t i = 0; i < left.size(); ++i) {
      if (left[i].job->coder && coders > slots) could[i] *= slots / coders;
      all += could[i];
    }
    double busy = 0;
    for (size_t i = 0; i < left.size(); ++i) {
      if (all > cores_) could[i] *= cores_ / all;
      if (first && live) left[i].job->could = could[i];
      busy += could[i] * (left[i].job->begun >= 0 ? left[i].job->use : 1.0);
    }
    first = false;
    // The busy threads share the cores the process gets.
    const double speed = std::min(1.0, capacity_ / std::max(1e-9, busy));
    double dt = -1;
    std::vector<double> rate(left.size(), 0);
    for (size_t i = 0; i < left.size(); ++i) {
      if (could[i] <= 0) continue;
      rate[i] = could[i] * (left[i].job->begun >= 0 ? left[i].job->use : 1.0) * speed;
      if (!left[i].job->counted) rate[i] = std::min(rate[i], speed);
      const double d = left[i].left / rate[i];
      if (dt < 0 || d < dt) dt = d;
    }
    if (dt < 0) break;
    for (size_t i = 0; i < left.size(); ++i) left[i].left = std::max(0.0, left[i].left - rate[i] * dt);
    t += dt;
  }
  return t;
}

base::ProgressEstimate CompressProgress::estimate(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  const double now = since_start();
  measure(now);
  double left = simulate(jobs_, stage_, stage_coders_, true);
  // The input still to come after the unit running (a stream's chunks).
  const uint64_t rest = !provisional_ ? less(input_, planned_) : 0;
  if (rest > 0) left += foresee_rest(rest, now, left);
  base::ProgressEstimate e;
  e.share = seconds + left > 0 ? seconds / (seconds + left) : 0;
  if (seconds >= kFirstSeconds && speed_) e.seconds_left = left;
  return e;
}

}  // namespace kz9
