// The progress line of a compress: the share of its time done and the
// time left, from a model of its steps weighed by their measured cost.
//
// A compress runs in steps. auto may first try its candidate codecs on a
// slice of the input, with a raw trial beside or after them. Then comes
// one unit of work for the whole input (or one for each chunk of a
// stream): the codec's encode (for the queryable codecs, with their
// blocks compressed in it), the pack of its streams, the proof's decode,
// the raw alternative (after the proof, or beside all the other steps)
// and the write. The coding steps cost by far the most, and not the same
// per byte: the pipelines tell the model each step as it begins, and the
// steps that code count their bytes with the CPU and wall time they took
// (core/progress.h), so the model knows each one's cost per byte as the
// run goes. A step not yet measured takes its cost from the ones that
// are, in the ratios measured on typical files of its codec (auto's trial
// of the codec, on a slice of the input, measures them on this input);
// the encode, the proof and the write, which count nothing, are timed,
// and the proof, which decodes what the encode made, is foreseen from the
// encode's time once that is known.
//
// The time left is that of the steps still to run, on the threads each can
// use: the coders that the coder budget lets run at once (the pack and the
// raw alternative share them), the blocks on every core, the encode, the
// proof and the write on one thread each. The raw alternative's coders are
// foreseen from where they are (its tally tells the parts they hold and
// what is left of each, base::WorkTally::Parts): a coder that waited for
// memory stays out of step with the others to the end, and its last part
// then runs beside theirs, not alone after them. When the coding threads
// run slower than a core each (their CPU time against their time), the
// machine is shared with other work: the CPU time this process gets is
// then its capacity, whatever the number of its threads (as the scheduler
// shares the cores out between sessions, not threads). How busy a running
// step keeps its threads is measured too. The chunks of a stream still to
// come are units of their own size (a smaller chunk gets more coders),
// foreseen by the model and corrected by how the chunks so far went
// against what it foresaw for them. The share shown is the time run over
// the time run plus the time left, so it moves with the work of every
// step.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/progress.h"

namespace kz9 {

class CompressProgress final : public base::ProgressModel {
 public:
  // A compress of `input` bytes with `domain` ("auto" until the trials
  // choose one), into xz payloads (`windowed`) or zstd's.
  CompressProgress(uint64_t input, std::string domain, bool windowed = true);

  // What the model reads as the run goes: the seconds since it began, the
  // counts by kind of work (base::progress_work), the process's CPU
  // seconds.
  struct Readings {
    std::function<double()> seconds;
    std::function<base::WorkAmount(base::Work)> work;
    std::function<double()> process_cpu;
  };
  // The same on `cores` cores, reading `readings` (for tests).
  CompressProgress(uint64_t input, std::string domain, Readings readings, unsigned cores, bool windowed = true);

  // ---- told by the pipelines as they go, on the thread that runs them ----

  // auto's trials begin: each of `candidates` codes a slice of `slice`
  // bytes; the raw trial of the slice, if run (`raw_trial`), counts into
  // the tally returned and runs beside the candidates (`raw_beside`) or
  // after them.
  std::shared_ptr<base::WorkTally> trials(uint64_t slice, const std::vector<std::string>& candidates,
                                          bool raw_trial, bool raw_beside);

  // A candidate's trial is over (on any thread): its encode of the slice
  // took `encode_cpu` CPU seconds, its pack coded what `pack` counts (its
  // own tally), and its container came to `size` bytes.
  void trial_done(const std::string& domain, double encode_cpu, const base::WorkAmount& pack, uint64_t size);

  // The raw alternative of `bytes` starts beside every other step, on up
  // to `workers` coders, counting into `tally`.
  void raw_beside(std::shared_ptr<const base::WorkTally> tally, uint64_t bytes, unsigned workers);

  // The share of the input's bytes that repeat earlier ones within their
  // xz part (base::xz_repeated_share), told once; whether it was told.
  void input_repeats(double share);
  bool knows_repeats();
  // The same share of auto's trial slice, told after trials(): a pack
  // foreseen from its trial costs less a byte as far as the whole input
  // holds fewer fresh bytes than the slice.
  void slice_repeats(double share);

  // A probe of the raw alternative that the unit to come runs after its
  // proof: `bytes` of the input coded beside the unit's first steps,
  // counting into `tally`. Told after unit().
  void raw_probe(std::shared_ptr<const base::WorkTally> tally, uint64_t bytes);

  // A unit of work: `bytes` of input (the whole input, or a chunk)
  // compressed with `domain`.
  struct Unit {
    std::string domain;
    uint64_t bytes = 0;
    unsigned coders = 1;  // xz coders the unit's coder budget lets run at once
    // The unit's raw alternative, if it has one: counting into `raw`, on
    // up to `raw_workers` coders, after its proof or beside its other
    // steps (the one raw_beside() told of, when the same tally).
    enum class Raw { kNone, kAfter, kBeside };
    Raw raw_runs = Raw::kNone;
    std::shared_ptr<const base::WorkTally> raw;
    unsigned raw_workers = 1;
    // Its payloads are xz's, whose bytes cost more the further into a
    // part they lie.
    bool windowed = true;
  };
  void unit(Unit u);

  enum class Step { kEncode, kPack, kProof, kRaw, kWrite };
  // A step of the unit begins; those before it are done. The pack tells
  // the stream bytes it codes, those bytes weighted as its coders count
  // them, and the parts its coders take one each, in the order they take
  // them; kRaw is told also when the unit waits for its raw alternative
  // running beside.
  void step(Step s, uint64_t bytes = 0, uint64_t weighted = 0, std::vector<uint64_t> parts = {});

  // The unit's work is done.
  void unit_done();

  // A stream: the units to come are its chunks, each the unit that
  // `unit_of` gives for a chunk of so many bytes.
  void later_units(std::function<Unit(uint64_t)> unit_of);

  base::ProgressEstimate estimate(double seconds) override;

 private:
  // The kinds of step, each with a cost per byte of its own.
  enum class Cost { kRaw, kPack, kBlocks, kTrials, kEncode, kProof, kWrite };
  static constexpr size_t kCosts = 7;

  // What a unit of a codec costs beside its raw alternative, per byte:
  // the bytes each step works on per input byte, and the cost of each of
  // those bytes as a share of the raw alternative's cost per byte.
  struct Costs {
    double streams = 1;  // stream bytes the pack codes
    double pack = 1;     // a stream byte packed
    double block = 0;    // a block byte coded within the encode (the queryable codecs; about one an input byte)
    double encode = 0;   // the encode (its blocks apart), per input byte
    double proof = 0;    // the proof's decode and compare, per input byte
    // How much of the climb in an xz byte's cost over its part that the
    // weighting of the counts tells (from about half the average to a
    // quarter more) the model reckons with. The weighting was measured
    // with one coder at a time on logs and tables; a compress runs its
    // coders together, and on other inputs the climb is flatter or
    // steeper: xz alone costs about 2.6 times as much a byte at the end of
    // a part as at its start on logs and tables, 1.7 to 1.9 times on
    // NDJSON, 1.5 times on a VCF (its bytes cost about the same wherever
    // they lie). Taken whole, the bytes left of a VCF look half as dear
    // again as they come; left out, the last and largest part of a pack
    // cheaper.
    double climb = 0.75;
  };
  // What auto's trial of a candidate measured on the slice.
  struct Trial {
    double encode_cpu = 0;
    base::WorkAmount pack;
    uint64_t size = 0;
  };
  // The costs of a unit of `domain`: those its trial measured, if it had
  // one, else those of typical files ("auto": the likely winner of the
  // trials so far, or the candidates on average).
  Costs costs_of(const std::string& domain) const;  // REQUIRES: mutex_ held
  static Costs typical_costs(const std::string& domain);

  struct Job {
    Cost cost = Cost::kRaw;
    int stage = 0;         // its place among the steps in line; -1: beside them all
    uint64_t bytes = 0;    // planned
    uint64_t weight = 0;   // its bytes weighted as counted, when they differ (0: as many as its bytes)
    double threads = 1;    // it can keep busy at most
    bool coder = false;    // shares the coder slots
    // The parts its coders take one each, in the order they take them:
    // the raw alternative's from the start, the pack's once it tells them.
    std::vector<uint64_t> parts = {};
    bool counted = false;  // measured by its counts (else timed)
    double relative = 1;   // its cost per byte as a share of the raw alternative's, until measured
    std::shared_ptr<const base::WorkTally> tally = {};  // its own counts (the raw alternative and trial)
    double begun = -1;     // seconds; -1: not yet
    // The counts when it began, and since.
    base::WorkAmount code0 = {}, block0 = {}, raw0 = {}, trial0 = {}, probe0 = {};
    base::WorkAmount done = {};
    // How busy it keeps the threads it may use: (seconds, its threads'
    // time coding, the threads it could use over time) at each estimate.
    double could = 0;      // threads it could use, at the last estimate
    double could_s = 0;    // thread seconds it could use so far
    std::deque<std::tuple<double, double, double>> busy = {};
    double use = 1;        // the share of them it keeps busy
    // Table blocks count when each is coded, a large one seconds after it
    // began: the process's CPU seconds beyond the counted coding when the
    // first block counted (-1: none yet), and those spent since on blocks
    // not yet counted.
    double process0 = -1;
    double uncounted = 0;
    // Its counts when they last went into the fit of the climb.
    base::WorkAmount fitted = {};
  };

  void plan_unit(const Unit& u, bool provisional);  // REQUIRES: mutex_ held
  // The jobs of a unit in line (with its raw alternative beside, if it
  // has one and `raw_beside`), and the coder slots of each stage.
  std::vector<Job> unit_jobs(const Unit& u, bool raw_beside,
                             std::vector<unsigned>* slots) const;  // REQUIRES: mutex_ held
  // The time the model foresees for a unit from its start, at the costs
  // measured so far.
  double foresee(const Unit& u);                                    // REQUIRES: mutex_ held
  // The running unit is over: what it took against what was foreseen.
  void unit_over(double now);                                       // REQUIRES: mutex_ held
  // The time of a stream's `rest` bytes still to come, once the running
  // unit (with `running_left` seconds left) is done.
  double foresee_rest(uint64_t rest, double now, double running_left);  // REQUIRES: mutex_ held
  void begin_stage(int stage, double now);           // REQUIRES: mutex_ held
  void begin_job(Job& j, double now) const;          // REQUIRES: mutex_ held
  void measure(double now);                          // REQUIRES: mutex_ held
  // CPU seconds per byte (counted as counted_as() tells) of a job:
  // measured, or derived.
  double cost_per_byte(const Job& j) const;          // REQUIRES: mutex_ held
  // The time left of `jobs` from the stage `from`, on coder slots
  // `slots` of each stage; `live`: the jobs running, whose threads in use
  // it notes.
  double simulate(std::vector<Job>& jobs, int from, const std::vector<unsigned>& slots,
                  bool live);                        // REQUIRES: mutex_ held
  double since_start() const { return readings_.seconds(); }

  std::mutex mutex_;
  const uint64_t input_;
  const Readings readings_;
  const double cores_;
  std::vector<Job> jobs_;
  std::vector<unsigned> stage_coders_;  // coder slots of each stage
  int stage_ = 0;                       // the stage running
  std::shared_ptr<const base::WorkTally> raw_;  // the unit's raw alternative
  std::shared_ptr<base::WorkTally> trial_raw_;  // the raw trial's counts
  std::shared_ptr<const base::WorkTally> probe_;  // the raw probe's counts
  // Whether `j` is the raw probe (its counts measure the raw alternative,
  // not a step of the run).
  bool is_probe(const Job& j) const { return probe_ && j.tally == probe_; }
  uint64_t planned_ = 0;     // input bytes of the units begun
  bool provisional_ = true;  // the unit planned is a guess, until the pipeline tells its first
  Unit guess_;               // that guess
  // auto's trials: the slice, the stages they take before the unit, the
  // candidates, and what each trial over measured.
  uint64_t slice_ = 0;
  int trial_stages_ = 0;
  std::vector<std::string> candidates_;
  std::map<std::string, Trial> tried_;
  // The proof's cost per byte against the encode's, for the unit running.
  double proof_per_encode_ = 1;
  double unit_begun_ = 0;
  Unit unit_;  // the unit running (without its tally)
  std::function<Unit(uint64_t)> unit_of_;
  // The weighted bytes of the pack told against those of one stream of
  // its bytes (a unit's streams are many, each with its own parts).
  double pack_split_ = 1.0;
  // The climb reckoned with for the unit running (or guessed): its
  // codec's, until the xz coding of this input tells its own for a kind
  // of step (climb()).
  double climb_ = 0.75;
  // The raw alternative's bytes that repeat earlier ones in their part
  // cost no more where they lie: only the others climb.
  double typical_climb(Cost c) const { return c == Cost::kRaw ? climb_ * (1 - repeats_.value_or(0)) : climb_; }
  double climb(Cost c) const {
    return std::min(measured_climb_[static_cast<size_t>(c)].value_or(climb_), typical_climb(c));
  }
  std::optional<double> repeats_, slice_repeats_;
  // What the xz coding of this input tells of the climb, for each kind of
  // step: the CPU seconds of each stretch counted against its plain bytes
  // and the rise in their weighting, fitted as seconds = a * plain + b *
  // rise (the sums of the least squares; bytes in MB), and the climb
  // b / a once they tell it.
  struct ClimbFit {
    double pp = 0, pr = 0, rr = 0, pc = 0, rc = 0, cpu = 0;
  };
  ClimbFit fit_[kCosts] = {};
  std::optional<double> measured_climb_[kCosts] = {};
  void fit_climb(Job& j);  // REQUIRES: mutex_ held
  // The codec a unit of `domain` is foreseen with: itself, or under
  // "auto" the likely winner (the smallest container of the trials over;
  // "auto" until one is over).
  std::string likely(const std::string& domain) const;  // REQUIRES: mutex_ held
  // What auto's trial of `domain` measured ("auto": of the likely
  // winner), if it was tried.
  const Trial* trial_of(const std::string& domain) const;  // REQUIRES: mutex_ held
  std::string domain_;                                     // of the unit planned
  // The units done: the seconds they took and those the model foresaw for
  // them, each weighed less as the seconds pass (over kRecent) since it
  // ended at over_at_ or before.
  static constexpr double kRecent = 20.0;
  double took_ = 0, foreseen_ = 0, over_at_ = 0;
  // Measured cost of the jobs gone, by kind: CPU seconds and (weighted)
  // bytes.
  double cost_seconds_[kCosts] = {};
  double cost_bytes_[kCosts] = {};
  double cost_plain_[kCosts] = {};  // those bytes unweighted
  // The share of the raw alternative's cost per byte each kind was
  // planned with.
  double relative_[kCosts] = {1, 1, 1, 1, 1, 1, 1};
  // The coding counted over the last seconds: (seconds, its CPU seconds,
  // its thread seconds, the process's CPU seconds), and what it tells: how
  // fast a coding thread runs, and the cores this process gets.
  std::deque<std::tuple<double, double, double, double>> coding_;
  std::optional<double> speed_;
  double capacity_;
  double last_ = 0;  // seconds at the last measure
};

}  // namespace kz9
