// The model behind a compress's progress line, driven by scripted runs:
// each script makes the counts that a compress's steps make, at a known
// cost per byte, on a known number of threads, a quarter second at a time,
// and tells the model each step as the pipelines do (its bytes all cost
// the same, unlike an xz payload's). Once a tenth of the
// scripted run is done, the time left the model tells must be within a
// quarter of what the script still takes (give or take half a second),
// and its share must follow the time.
#include "container/compress_progress.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kz9 {
namespace {

using base::Work;
using base::WorkAmount;
using Step = CompressProgress::Step;
using Raw = CompressProgress::Unit::Raw;

// Coding that runs through a stretch of a script: on `threads` threads,
// each at `speed` of a core, at `cost` CPU seconds a byte, counted as
// `kind` (and into `tally`).
struct Coding {
  Work kind;
  double threads;
  double speed;
  double cost;
  base::WorkTally* tally = nullptr;
};

class Script {
  // Declared before the model, which reads them from its start.
  struct Told {
    double at, share;
    std::optional<double> left;
  };
  double now_ = 0;
  WorkAmount code_, block_;
  double process_ = 0;
  std::vector<Told> told_;

 public:
  Script(uint64_t input, const std::string& domain, unsigned cores)
      : progress(input, domain, readings(), cores, false) {}

  // Runs `seconds` of the script with `coding` (and the pipeline's own
  // thread, which counts nothing, busy when `timed`), asking the model
  // at every tick.
  void run(double seconds, const std::vector<Coding>& coding, bool timed = false) {
    constexpr double kTick = 0.25;
    for (double done = 0; done < seconds - 1e-9;) {
      const double dt = std::min(kTick, seconds - done);
      for (const Coding& c : coding) {
        const double cpu = c.threads * c.speed * dt;
        const WorkAmount a{static_cast<uint64_t>(cpu / c.cost), static_cast<uint64_t>(cpu * 1e9),
                           static_cast<uint64_t>(cpu / c.cost), static_cast<uint64_t>(c.threads * dt * 1e9)};
        WorkAmount& all = c.kind == Work::kCode ? code_ : block_;
        all = {all.bytes + a.bytes, all.cpu_ns + a.cpu_ns, all.weighted + a.weighted, all.wall_ns + a.wall_ns};
        if (c.tally) {
          c.tally->bytes += a.bytes;
          c.tally->cpu_ns += a.cpu_ns;
          c.tally->weighted += a.weighted;
          c.tally->wall_ns += a.wall_ns;
        }
        process_ += cpu;
      }
      if (timed) process_ += dt;
      done += dt;
      now_ += dt;
      const base::ProgressEstimate e = progress.estimate(now_);
      told_.push_back({now_, e.share, e.seconds_left});
    }
  }

  // The estimates told over the run, held to what the run took; a time
  // left is told by `told_by` seconds.
  void check(double tolerance = 1.25, double told_by = 3.0) const {
    int told = 0;
    for (const Told& t : told_) {
      SCOPED_TRACE("at " + std::to_string(t.at) + " s of " + std::to_string(now_));
      const double still = now_ - t.at;
      if (t.at < 0.1 * now_) continue;
      EXPECT_NEAR(t.share, t.at / now_, 0.1);
      if (!t.left) {
        // Told once a few seconds of work are measured.
        if (t.at > told_by) ADD_FAILURE() << "no time left told";
        continue;
      }
      ++told;
      EXPECT_LE(*t.left, tolerance * still + 0.5) << "the run took " << still << " s more";
      EXPECT_GE(*t.left, still / tolerance - 0.5) << "the run took " << still << " s more";
    }
    EXPECT_GT(told, 0);
  }

  CompressProgress progress;

 private:
  CompressProgress::Readings readings() {
    return {[this] { return now_; },
            [this](Work w) { return w == Work::kCode ? code_ : w == Work::kBlockCode ? block_ : WorkAmount{}; },
            [this] { return process_; }};
  }
};

TEST(CompressProgress, TheRawAlternativeAfterThePackIsForeseenFromIt) {
  // A log: the encode, the streams packed on two coders, the proof, the
  // raw alternative on two coders (dearer a byte than the streams), the
  // write. On an idle machine, and on one where the process gets one core
  // of eight: then two coders run at half speed.
  for (const double speed : {1.0, 0.5}) {
    SCOPED_TRACE("speed " + std::to_string(speed));
    Script s(30'000'000, "log", 8);
    const auto raw = std::make_shared<base::WorkTally>();
    s.progress.unit({.domain = "log", .bytes = 30'000'000, .coders = 2, .raw_runs = Raw::kAfter, .raw = raw,
                     .raw_workers = 2, .windowed = false});
    s.run(1.0, {}, true);
    s.progress.step(Step::kPack, 32'000'000);
    s.run(16.0 / speed, {{Work::kCode, 2, speed, 1e-6}});
    s.progress.step(Step::kProof);
    s.run(0.5, {}, true);
    s.progress.step(Step::kRaw);
    // Its parts of 8 MiB (and the last of 4.8 MB) on two coders: the
    // last 3.6 MB on one, which then has the process's core alone.
    s.run(14.54 / speed, {{Work::kCode, 2, speed, 1.1e-6, raw.get()}});
    s.run(3.92, {{Work::kCode, 1, 1, 1.1e-6, raw.get()}});
    s.progress.step(Step::kWrite);
    s.run(0.1, {}, true);
    s.progress.unit_done();
    s.check();
  }
}

TEST(CompressProgress, TheProofIsForeseenFromTheEncode) {
  // A document codec on an input whose structure is dear to walk: the
  // encode takes 4 s, and the proof, which decodes what it made, half as
  // long again; between them the streams packed on two coders, after them
  // the raw alternative. The time left is told once the coding has been
  // measured, a second and a half into the pack.
  Script s(20'000'000, "jsondoc", 8);
  const auto raw = std::make_shared<base::WorkTally>();
  s.progress.unit({.domain = "jsondoc", .bytes = 20'000'000, .coders = 2, .raw_runs = Raw::kAfter, .raw = raw,
                   .raw_workers = 2, .windowed = false});
  s.run(4.0, {}, true);
  s.progress.step(Step::kPack, 13'600'000);
  s.run(6.46, {{Work::kCode, 2, 1, 0.95e-6}});
  s.progress.step(Step::kProof);
  s.run(6.0, {}, true);
  s.progress.step(Step::kRaw);
  // Two parts of 8 MiB on two coders, then the last 3.2 MB on one.
  s.run(8.39, {{Work::kCode, 2, 1, 1e-6, raw.get()}});
  s.run(3.22, {{Work::kCode, 1, 1, 1e-6, raw.get()}});
  s.progress.step(Step::kWrite);
  s.run(0.1, {}, true);
  s.progress.unit_done();
  s.check(1.25, 5.75);
}

TEST(CompressProgress, TheRawAlternativeAfterTheProofIsForeseenFromItsProbe) {
  // NDJSON gathered four times over: the codec's streams hold each record
  // four times within a part, and pack at a third of what the raw
  // alternative's parts, which hold each once, cost a byte. A probe of the
  // raw alternative codes 1 MiB of the input on a thread of its own beside
  // the pack (its bytes counted with the pack's); the raw alternative runs
  // after the proof, on two coders, its last part on one. Foreseen from
  // the pack alone, it would take a third of its time.
  Script s(40'000'000, "json", 4);
  const auto raw = std::make_shared<base::WorkTally>();
  const auto probe = std::make_shared<base::WorkTally>();
  s.progress.unit({.domain = "json",
                   .bytes = 40'000'000,
                   .coders = 2,
                   .raw_runs = Raw::kAfter,
                   .raw = raw,
                   .raw_workers = 2,
                   .windowed = false});
  s.progress.raw_probe(probe, 1'048'576);
  s.run(0.5, {}, true);
  s.progress.step(Step::kPack, 40'000'000);
  s.run(0.94, {{Work::kCode, 2, 1, 0.3e-6}, {Work::kCode, 1, 1, 0.9e-6, probe.get()}});
  s.run(5.06, {{Work::kCode, 2, 1, 0.3e-6}});
  s.progress.step(Step::kProof);
  s.run(0.5, {}, true);
  s.progress.step(Step::kRaw);
  // Four parts of 8 MiB on two coders, then the last 6.4 MB on one.
  s.run(15.1, {{Work::kCode, 2, 1, 0.9e-6, raw.get()}});
  s.run(5.8, {{Work::kCode, 1, 1, 0.9e-6, raw.get()}});
  s.progress.step(Step::kWrite);
  s.run(0.1, {}, true);
  s.progress.unit_done();
  s.check();
}

TEST(CompressProgress, APacksLargestPartIsCodedAloneAtItsEnd) {
  // A document codec's streams on two cores: one of 8 MiB, in one part,
  // and three short ones. The pack's two coders take the large part and
  // the short ones; once those are done, one coder codes on alone for six
  // seconds more: the pack takes the time of its largest part, not half
  // that of its bytes.
  Script s(16'000'000, "jsondoc", 2);
  s.progress.unit({.domain = "jsondoc", .bytes = 16'000'000, .coders = 2, .raw_runs = Raw::kNone, .raw = nullptr,
                   .raw_workers = 1, .windowed = false});
  s.run(0.5, {}, true);
  s.progress.step(Step::kPack, 10'388'608, 10'388'608, {8'388'608, 1'000'000, 600'000, 400'000});
  s.run(2.0, {{Work::kCode, 2, 1, 1e-6}});
  s.run(6.39, {{Work::kCode, 1, 1, 1e-6}});
  s.progress.step(Step::kProof);
  s.run(0.3, {}, true);
  s.progress.step(Step::kWrite);
  s.run(0.05, {}, true);
  s.progress.unit_done();
  s.check();
}

TEST(CompressProgress, AutosWinnerIsForeseenFromItsTrial) {
  // auto on NDJSON on two cores, the raw alternative beside everything
  // on one coder. The trials on a 4 MB slice: the line codec encodes
  // quickly and packs 3.3 MB; the document codec takes 0.6 s to encode
  // and packs 2.8 MB at 0.6 of the raw alternative's cost a byte, and
  // wins. Then its unit: an encode as slow a byte as its trial's, streams
  // of 0.7 of the input packed at its trial's cost, and a proof half as
  // long again as the encode. The raw trial runs after the candidates',
  // or beside them: then it holds the coder memory that the line codec's
  // coders wait for, after their first short stream, until it is done
  // (which is no idle thread: the raw trial runs meanwhile).
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "raw trial beside" : "raw trial after");
    Script s(24'000'000, "auto", 2);
    const auto raw = std::make_shared<base::WorkTally>();
    s.progress.raw_beside(raw, 24'000'000, 1);
    const Coding raw_alone{Work::kCode, 1, 1, 1e-6, raw.get()};
    const auto trial = s.progress.trials(4'000'000, {"json", "jsondoc"}, true, beside);
    const Coding raw_trial{Work::kCode, 1, 1, 1e-6, trial.get()};
    s.run(0.04, {raw_alone}, true);
    if (beside) {
      s.run(0.5, {raw_alone, {Work::kCode, 1, 1, 1e-6}});
      s.run(4.0, {raw_alone, raw_trial});
      s.run(2.8, {raw_alone, {Work::kCode, 1, 1, 1e-6}});
    } else {
      s.run(3.3, {raw_alone, {Work::kCode, 1, 1, 1e-6}});
    }
    s.progress.trial_done("json", 0.04, {3'300'000, 3'300'000'000, 3'300'000, 3'300'000'000}, 3'000'000);
    s.run(0.6, {raw_alone}, true);
    s.run(1.68, {raw_alone, {Work::kCode, 1, 1, 0.6e-6}});
    s.progress.trial_done("jsondoc", 0.6, {2'800'000, 1'680'000'000, 2'800'000, 1'680'000'000}, 1'000'000);
    if (!beside) s.run(4.0, {raw_alone, raw_trial});
    s.progress.unit({.domain = "jsondoc", .bytes = 24'000'000, .coders = 2, .raw_runs = Raw::kBeside, .raw = raw,
                     .raw_workers = 1, .windowed = false});
    s.run(3.6, {raw_alone}, true);
    s.progress.step(Step::kPack, 16'800'000);
    // The raw alternative ends during the pack, which then has both cores.
    const double pack_alone = (24.0 - static_cast<double>(raw->bytes.load()) / 1e6);
    s.run(pack_alone, {raw_alone, {Work::kCode, 1, 1, 0.6e-6}});
    s.run((16.8 - pack_alone / 0.6) * 0.6 / 2, {{Work::kCode, 2, 1, 0.6e-6}});
    s.progress.step(Step::kProof);
    s.run(5.4, {}, true);
    s.progress.step(Step::kRaw);
    s.progress.step(Step::kWrite);
    s.run(0.1, {}, true);
    s.progress.unit_done();
    s.check();
  }
}

TEST(CompressProgress, AStreamsLaterChunksAreForeseenFromTheFirst) {
  // Four chunks; in each the raw alternative runs beside the encode, then
  // shares the one coder slot with the pack until it ends.
  Script s(20'000'000, "log", 8);
  for (int chunk = 0; chunk < 4; ++chunk) {
    const auto raw = std::make_shared<base::WorkTally>();
    s.progress.unit({.domain = "log", .bytes = 5'000'000, .coders = 1, .raw_runs = Raw::kBeside, .raw = raw,
                     .raw_workers = 1, .windowed = false});
    s.run(0.3, {{Work::kCode, 1, 1, 1e-6, raw.get()}}, true);
    s.progress.step(Step::kPack, 5'000'000);
    s.run(9.4, {{Work::kCode, 0.5, 1, 1e-6}, {Work::kCode, 0.5, 1, 1e-6, raw.get()}});
    s.run(0.3, {{Work::kCode, 1, 1, 1e-6}});
    s.progress.step(Step::kProof);
    s.run(0.2, {}, true);
    s.progress.step(Step::kWrite);
    s.run(0.05, {}, true);
  }
  s.progress.unit_done();
  s.check();
}

TEST(CompressProgress, AStreamsLastChunkIsForeseenAsAChunkOfItsSize) {
  // A chunk of 20 MB whose pack shares its one coder slot with the raw
  // alternative, then a last chunk of 5 MB, small enough for four coders:
  // its pack runs on three beside the raw alternative, and the chunk
  // takes about a quarter of the time per byte of the first.
  Script s(25'000'000, "log", 8);
  auto chunk_unit = [](uint64_t bytes) {
    return CompressProgress::Unit{.domain = "log", .bytes = bytes, .coders = bytes > 10'000'000 ? 1u : 4u,
                                  .raw_runs = Raw::kBeside, .raw = nullptr, .raw_workers = 1, .windowed = false};
  };
  s.progress.later_units(chunk_unit);
  for (const double mb : {20.0, 5.0}) {
    const auto raw = std::make_shared<base::WorkTally>();
    CompressProgress::Unit unit = chunk_unit(static_cast<uint64_t>(mb * 1e6));
    unit.raw = raw;
    s.progress.unit(unit);
    const Coding raw_alone{Work::kCode, 1, 1, 1e-6, raw.get()};
    s.run(0.3, {raw_alone}, true);
    s.progress.step(Step::kPack, static_cast<uint64_t>(mb * 1e6));
    if (mb > 10) {
      s.run(2 * (mb - 0.3), {{Work::kCode, 0.5, 1, 1e-6}, {Work::kCode, 0.5, 1, 1e-6, raw.get()}});
      s.run(0.3, {{Work::kCode, 1, 1, 1e-6}});
      s.progress.step(Step::kProof);
      s.run(0.2, {}, true);
    } else {
      s.run(mb / 3, {{Work::kCode, 3, 1, 1e-6}, raw_alone});
      s.progress.step(Step::kProof);
      s.run(0.2, {raw_alone}, true);
      s.progress.step(Step::kRaw);
      s.run(mb - 0.5 - mb / 3, {raw_alone});
    }
    s.progress.step(Step::kWrite);
    s.run(0.05, {}, true);
  }
  s.progress.unit_done();
  s.check();
}

TEST(CompressProgress, TheRawAlternativeAfterTheBlocksIsForeseenFromThem) {
  // A table and NDJSON kept queryable: their blocks coded on four cores,
  // three of them busy on average, then the raw alternative on two
  // coders. A table's blocks cost about a third of the raw alternative's
  // cost a byte; the NDJSON's, with their longer values, three quarters.
  // The raw alternative's first bytes may cost much less than the rest
  // (the starts of its parts, where the cache holds all there is of
  // them): its first quarter second at 0.7 of a microsecond a byte is no
  // measure of the rest.
  struct Case {
    const char* domain;
    double block_cost, first_cost;
  };
  for (const Case& c : {Case{"qcolumnar", 0.4e-6, 1.2e-6}, Case{"qjson", 0.9e-6, 1.2e-6},
                        Case{"qcolumnar", 0.4e-6, 0.7e-6}}) {
    SCOPED_TRACE(std::string(c.domain) + ", first bytes at " + std::to_string(c.first_cost * 1e6) + " us");
    Script s(40'000'000, c.domain, 4);
    const auto raw = std::make_shared<base::WorkTally>();
    s.progress.unit({.domain = c.domain, .bytes = 40'000'000, .coders = 2, .raw_runs = Raw::kAfter, .raw = raw,
                     .raw_workers = 2, .windowed = false});
    s.run(40.0 * c.block_cost / 3e-6, {{Work::kBlockCode, 3, 1, c.block_cost}});
    s.progress.step(Step::kPack, 1000);
    s.run(0.05, {}, true);
    s.progress.step(Step::kProof);
    s.run(0.8, {}, true);
    s.progress.step(Step::kRaw);
    // Five parts on two coders: the last (6.5 MB) on one.
    s.run(0.25, {{Work::kCode, 2, 1, c.first_cost, raw.get()}});
    s.run(20.13 - 0.25 * 1.2e-6 / c.first_cost, {{Work::kCode, 2, 1, 1.2e-6, raw.get()}});
    s.run(7.74, {{Work::kCode, 1, 1, 1.2e-6, raw.get()}});
    s.progress.step(Step::kWrite);
    s.run(0.1, {}, true);
    s.progress.unit_done();
    s.check();
  }
}

TEST(CompressProgress, AutosTrialsRunBesideTheRawAlternative) {
  // auto on a table: the raw alternative starts first, on two coders,
  // and runs beside everything; the two candidates' trials on a 4 MB
  // slice (one codes its blocks, the other packs its streams), then the
  // raw trial; then the winner's unit, its pack sharing the two coder
  // slots with the raw alternative, which ends after the proof.
  Script s(30'000'000, "auto", 8);
  const auto raw = std::make_shared<base::WorkTally>();
  s.progress.raw_beside(raw, 30'000'000, 2);
  const auto trial = s.progress.trials(4'000'000, {"columnar", "qcolumnar"}, true, false);
  const Coding raw_alone{Work::kCode, 2, 1, 1e-6, raw.get()};
  s.run(0.8, {raw_alone, {Work::kBlockCode, 2, 1, 0.4e-6}, {Work::kCode, 1, 1, 0.6e-6}});
  s.run(4.0, {raw_alone, {Work::kCode, 1, 1, 1e-6, trial.get()}});
  s.progress.unit({.domain = "columnar", .bytes = 30'000'000, .coders = 2, .raw_runs = Raw::kBeside, .raw = raw,
                   .raw_workers = 2, .windowed = false});
  s.run(1.5, {raw_alone}, true);
  s.progress.step(Step::kPack, 10'500'000);
  s.run(6.3, {{Work::kCode, 1, 1, 0.6e-6}, {Work::kCode, 1, 1, 1e-6, raw.get()}});
  s.progress.step(Step::kProof);
  s.run(0.5, {raw_alone}, true);
  // Its four parts (8 MiB, and 4.8 MB last) on two coders: the last
  // 3.6 MB on one.
  s.run((26.44 - static_cast<double>(raw->bytes.load()) / 1e6) / 2, {raw_alone});
  s.run(3.56, {{Work::kCode, 1, 1, 1e-6, raw.get()}});
  s.progress.step(Step::kWrite);
  s.run(0.1, {}, true);
  s.progress.unit_done();
  s.check();
}

TEST(CompressProgress, TheRawAlternativesLastPartsAreForeseenFromWhereItsCodersAre) {
  // The raw alternative beside a log's steps, 40 MB in five parts on two
  // coders; the second coder waits for the first part's pack to give up
  // its coder slot and starts eight seconds late. Its coders stay out of
  // step to the end: the last part runs beside the fourth, not alone
  // after it, as coders that started together would take them.
  constexpr uint64_t kPart = 8'388'608, kLast = 40'000'000 - 4 * kPart;
  constexpr double kMB = 1e6;  // bytes a second a coder codes
  Script s(40'000'000, "log", 8);
  const auto raw = std::make_shared<base::WorkTally>();
  s.progress.raw_beside(raw, 40'000'000, 2);
  s.progress.unit({.domain = "log", .bytes = 40'000'000, .coders = 2, .raw_runs = Raw::kBeside, .raw = raw,
                   .raw_workers = 2, .windowed = false});
  const Coding one{Work::kCode, 1, 1, 1e-6, raw.get()}, two{Work::kCode, 2, 1, 1e-6, raw.get()};
  const size_t a0 = raw->take_part(kPart);
  s.run(1.0, {one}, true);
  s.progress.step(Step::kPack, 7'000'000);
  s.run(7.0, {one, {Work::kCode, 1, 1, 1e-6}});
  s.progress.step(Step::kProof);
  const size_t b1 = raw->take_part(kPart);
  raw->part_left(a0, kPart - static_cast<uint64_t>(8 * kMB));
  const double a0_left = static_cast<double>(kPart) / kMB - 8;
  s.run(a0_left, {two}, true);
  s.progress.step(Step::kRaw);
  raw->part_left(a0, 0);
  const size_t a2 = raw->take_part(kPart);
  // At 12 s: the first coder has 4.78 MB of the third part left, the
  // second 4.39 MB of the second; then they take the fourth and the
  // fifth, and are done 12.8 s later.
  const double to12 = 12 - 8 - a0_left;
  s.run(to12, {two});
  raw->part_left(a2, kPart - static_cast<uint64_t>(to12 * kMB));
  raw->part_left(b1, kPart - static_cast<uint64_t>(4 * kMB));
  const double b1_left = static_cast<double>(kPart) / kMB - 4, a2_left = static_cast<double>(kPart) / kMB - to12;
  std::optional<double> left = s.progress.estimate(12).seconds_left;
  ASSERT_TRUE(left);
  EXPECT_NEAR(*left, b1_left + static_cast<double>(kPart) / kMB + 0.1, 1.0) << "at 12 s";
  s.run(b1_left, {two});
  raw->part_left(b1, 0);
  const size_t b3 = raw->take_part(kPart);
  s.run(a2_left - b1_left, {two});
  raw->part_left(a2, 0);
  const size_t a4 = raw->take_part(kLast);
  // At 18 s: 5.2 MB of the last part left on one coder, 6.8 MB of the
  // fourth on the other.
  const double to18 = 18 - (12 + a2_left);
  s.run(to18, {two});
  raw->part_left(a4, kLast - static_cast<uint64_t>(to18 * kMB));
  const double b3_left = static_cast<double>(kPart) / kMB - (a2_left - b1_left) - to18;
  raw->part_left(b3, static_cast<uint64_t>(b3_left * kMB));
  left = s.progress.estimate(18).seconds_left;
  ASSERT_TRUE(left);
  EXPECT_NEAR(*left, b3_left + 0.1, 0.7) << "at 18 s";
  const double a4_left = static_cast<double>(kLast) / kMB - to18;
  s.run(a4_left, {two});
  raw->part_left(a4, 0);
  s.run(b3_left - a4_left, {one});
  raw->part_left(b3, 0);
  s.progress.step(Step::kWrite);
  s.run(0.1, {}, true);
  s.progress.unit_done();
}

}  // namespace
}  // namespace kz9
