// The migration run: the command line, the pool (threads or worker
// processes), collection in completion order with the per-file time limit,
// the summary, the projection and the manifest.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "agents/migrate/migrate.h"
#include "core/program.h"
#include "core/args/args.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"
#include "core/progress.h"
#include "core/resources.h"
#include "core/text.h"

namespace kz9_migrate {
namespace {

using Clock = std::chrono::steady_clock;
using kz9_args::ArgKind;
using kz9_args::ArgSpec;

constexpr const char* kWorkerFlag = "--kz9-worker";
// Time limits at or above this (or NaN) are no limit at all.
constexpr double kNoLimit = 1e9;

std::mutex g_print;  // standard output, shared by the collector and the process workers

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

kz9_args::Grammar grammar() {
  kz9_args::Grammar g;
  g.prog = "kz9_migrate";
  g.description = "Bulk parallel migration of a data estate to KZ-9.";
  unsigned cores = std::thread::hardware_concurrency();
  const kz9_args::ArgValue none{};
  g.args = {
      {"src", ArgKind::Positional, none, {}, ""},
      {"dst", ArgKind::Positional, none, {}, ""},
      {.name = "--workers", .kind = ArgKind::Int, .def = int64_t{cores ? cores : 2}, .min = 1},
      {"--mode", ArgKind::Choice, std::string("thread"), {"thread", "process"}, ""},
      {"--codec", ArgKind::Text, std::string("auto"), {}, "'auto' (default) or a codec name"},
      {"--optimize", ArgKind::Choice, std::string("query"), {"query", "size"},
       "auto policy: 'query' keeps files searchable (default), 'size' smallest"},
      {.name = "--project-tb", .kind = ArgKind::Real, .def = 600.0, .min = 0, .min_excluded = true},
      {"--ext", ArgKind::Text, std::string(""), {}, "comma list of extensions (default: common data types)"},
      {.name = "--timeout", .kind = ArgKind::Real, .def = 600.0, .help = "per-file timeout (s)", .min = 0, .min_excluded = true},
      {"--manifest", ArgKind::Text, std::string(""), {}, ""},
  };
  return g;
}

bool ok_of(const Record& r) { return r.contains("ok") && r["ok"].is_boolean() && r["ok"].get<bool>(); }

Record pool_failure(const std::string& src, const std::string& err) {
  Record r = Record::object();
  r["src"] = src;
  r["ok"] = false;
  r["err"] = err;
  return r;
}

// A job run in a worker process: the job and the staging path go as
// arguments, the worker writes the archive there and its record comes back
// as the last line of its standard output (lines before it, such as
// compress's refusal line, are passed on); the archive is published here.
// The runner stops the worker's group when the time limit runs out; the
// staging directory, made here, goes with whatever the worker left in it.
Record run_in_worker(const std::string& program, const Job& job, double timeout, const MayPublish& may_publish) {
  base::ProcessOptions o;
  o.stderr_to = base::OutputTo::kInherit;
  if (timeout < kNoLimit) o.timeout = std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000));
  base::ProcessResult r;
  std::optional<Staging> staging;
  try {
    staging.emplace(job.dst);
    r = base::run_process(
        program, {kWorkerFlag, std::to_string(getpid()), job.src, job.dst, job.codec, job.optimize, staging->file()},
        o);
  } catch (const base::Error& e) {
    return pool_failure(job.src, std::string(e.kind()) + ": " + e.what());
  }
  if (r.timed_out) return Record{{"__timeout", true}};
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  size_t nl = out.rfind('\n');
  std::string last = nl == std::string::npos ? out : out.substr(nl + 1);
  if (nl != std::string::npos) {
    std::lock_guard<std::mutex> lock(g_print);
    base::progress_print_above([&] { std::cout << out.substr(0, nl + 1) << std::flush; });
  }
  if (r.term_signal) return pool_failure(job.src, "WorkerDied: killed by signal " + std::to_string(r.term_signal));
  Record rec;
  try {
    rec = base::parse_json(last);
  } catch (const base::Error&) {
  }
  if (r.exit_code != 0 || !rec.is_object() || !rec.contains("ok"))
    return pool_failure(job.src, "WorkerDied: exit status " + std::to_string(r.exit_code));
  // Published only into the folder the archive's path names now.
  if (ok_of(rec) && !staging->in_place(job.dst)) {
    Record refused = moved(job, 0);
    refused["sec"] = rec["sec"];
    return refused;
  }
  return publish(job, staging->file(), std::move(rec), may_publish);
}

// One job's task: runs it and publishes its archive only when
// `may_publish` allows.
using Task = std::function<Record(const Job&, const MayPublish& may_publish)>;

// A fixed pool of `workers` threads taking jobs in order. A job starts only
// when its memory estimate fits beside the running ones (a job too big for
// any share runs alone). Results are handed to the collector in completion
// order; a job that overruns its time limit (from its start) is collected as
// a timeout, and its late result is dropped, its archive never published:
// publication and the time-out exclude each other under the pool's lock.
class Pool {
 public:
  Pool(const std::vector<Job>& jobs, unsigned workers, double timeout, Task task)
      : jobs_(jobs), timeout_(timeout), task_(std::move(task)), state_(jobs.size()) {
    budget_ = base::available_memory();
    for (const auto& j : jobs_) {
      struct stat st;
      uint64_t size = stat(j.src.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
      // One encode holds the file several times over beside its encoder.
      estimate_.push_back(size * 4 + base::kMigrationEncoderMemory);
    }
    const size_t threads = std::min<size_t>(workers, jobs_.size());
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pool() { shutdown(); }

  // The next record in completion order. REQUIRES: fewer calls than jobs.
  std::pair<size_t, Record> next() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      while (!done_.empty()) {
        auto [i, rec] = std::move(done_.front());
        done_.pop_front();
        if (state_[i].collected) continue;
        state_[i].collected = true;
        if (rec.contains("__timeout")) return {i, timeout_record(i)};
        return {i, std::move(rec)};
      }
      std::optional<Clock::time_point> soonest;
      const auto now = Clock::now();
      for (size_t i = 0; i < state_.size(); ++i) {
        const auto& s = state_[i];
        // A job publishing its archive is past its limit's reach.
        if (!s.started || s.finished || s.collected || s.publishing || !(timeout_ < kNoLimit)) continue;
        auto deadline = s.start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_));
        if (deadline <= now) {
          state_[i].collected = true;
          return {i, timeout_record(i)};
        }
        if (!soonest || deadline < *soonest) soonest = deadline;
      }
      if (soonest)
        cv_.wait_until(lock, *soonest);
      else
        cv_.wait(lock);
    }
  }

  // Waits until every task has ended, an overrunning one included.
  void shutdown() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  struct JobState {
    bool started = false, finished = false, collected = false, publishing = false;
    Clock::time_point start;
  };

  // True, and the job no longer times out, unless it was already
  // collected as a timeout.
  bool begin_publish(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_[i].collected) return false;
    state_[i].publishing = true;
    return true;
  }

  Record timeout_record(size_t i) const {
    return pool_failure(jobs_[i].src, "timeout >" + general(timeout_) + "s");
  }

  void work() {
    while (true) {
      size_t i;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return next_ >= jobs_.size() || fits(estimate_[next_]); });
        if (next_ >= jobs_.size()) return;
        i = next_++;
        ++running_;
        in_use_ += estimate_[i];
        state_[i].started = true;
        state_[i].start = Clock::now();
      }
      cv_.notify_all();  // the collector learns a new deadline
      Record rec;
      try {
        rec = task_(jobs_[i], [this, i] { return begin_publish(i); });
      } catch (const base::Error& e) {
        rec = pool_failure(jobs_[i].src, std::string(e.kind()) + ": " + e.what());
      } catch (const std::exception& e) {
        rec = pool_failure(jobs_[i].src, std::string("Exception: ") + e.what());
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        --running_;
        in_use_ -= estimate_[i];
        state_[i].finished = true;
        done_.emplace_back(i, std::move(rec));
      }
      cv_.notify_all();
    }
  }

  bool fits(uint64_t estimate) const { return running_ == 0 || !budget_ || in_use_ + estimate <= *budget_; }

  const std::vector<Job>& jobs_;
  const double timeout_;                      // seconds per file, from its start
  Task task_;                                 // runs one job
  std::optional<uint64_t> budget_;            // memory free at the start
  std::vector<uint64_t> estimate_;            // memory per job
  std::mutex mu_;
  std::condition_variable cv_;
  size_t next_ = 0;                           // next job to start
  unsigned running_ = 0;                      // jobs running now
  uint64_t in_use_ = 0;                       // their estimates together
  std::vector<JobState> state_;
  std::deque<std::pair<size_t, Record>> done_;  // finished, not yet collected
  std::vector<std::thread> threads_;
};

// The base name cut to 40 characters and padded to exactly 40.
std::string name_field(const std::string& src) {
  std::string name = base::display_name(base::base_name(src));
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < name.size() && chars < 40;) {
    size_t len = 1;
    unsigned char c = name[i];
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    out.append(name, i, len);
    i += len;
    ++chars;
  }
  out.append(40 - chars, ' ');
  return out;
}

int64_t int_of(const Record& r, const char* key) {
  return r.contains(key) && r[key].is_number() ? r[key].get<int64_t>() : 0;
}

}  // namespace

void main(const std::vector<std::string>& argv, const Seams& seams) {
  default_encode_workers();
  const kz9_args::Args a =
      kz9_args::parse_args(grammar(), std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()));
  const std::string src = a.text("src"), dst = a.text("dst"), mode = a.text("mode"), codec = a.text("codec"),
                    optimize = a.text("optimize"), manifest = a.text("manifest");
  const int64_t workers = a.integer("workers").value_or(1);
  const double project_tb = a.real("project_tb").value_or(600.0);
  const double timeout = a.real("timeout").value_or(600.0);

  const std::vector<std::string> exts = parse_exts(a.text("ext"));
  const std::vector<std::string> files = walk(src, exts);
  if (files.empty()) {
    std::string joined;
    for (size_t i = 0; i < exts.size(); ++i) joined += (i ? ", " : "") + exts[i];
    std::cout << "no matching files under " << base::display_name(src) << " (extensions: " << joined << ")\n"
              << std::flush;
    throw base::ExitRequest{1};
  }
  std::vector<Job> jobs;
  jobs.reserve(files.size());
  for (const auto& f : files) {
    std::string rel = base::relpath(f, src);
    std::string d = (dst.empty() || dst.back() == '/') ? dst + rel : dst + "/" + rel;
    jobs.push_back({f, d + ".kz9", codec, optimize});
  }
  const size_t total = jobs.size();
  // Cleared up after killed runs, and this run's folders journaled.
  RunFolders folders(dst.empty() ? "." : dst);
  {
    std::lock_guard<std::mutex> lock(g_print);
    std::cout << "migrating " << total << " files  src=" << src << " -> dst=" << dst << "  mode=" << mode
              << " workers=" << workers << " codec=" << codec << " optimize=" << optimize << "\n"
              << std::flush;
  }

  Task task;
  if (mode == "thread") {
    kz9::CodecFactory factory = seams.factory ? seams.factory : kz9::registry_codec_factory();
    task = [factory](const Job& j, const MayPublish& may_publish) { return encode_one(j, factory, may_publish); };
  } else {
    std::string program = seams.worker_program.empty() ? base::sibling_program("kz9_migrate") : seams.worker_program;
    task = [program, timeout](const Job& j, const MayPublish& may_publish) {
      return run_in_worker(program, j, timeout, may_publish);
    };
  }

  const auto t0 = Clock::now();
  std::vector<Record> results;
  results.reserve(total);
  double running_bytes = 0;
  {
    // A progress line on a terminal for runs past a few seconds, in source
    // bytes of the files finished (ok or failed), whichever mode encodes.
    std::vector<uint64_t> sizes;
    uint64_t all_bytes = 0;
    for (const Job& j : jobs) {
      struct stat st;
      sizes.push_back(::stat(j.src.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0);
      all_bytes += sizes.back();
    }
    base::ProgressLine progress("migrate " + base::display_name(src), all_bytes);
    progress.own_counts_only();
    Pool pool(jobs, static_cast<unsigned>(workers), timeout, task);
    for (size_t n = 1; n <= total; ++n) {
      auto [i, record] = pool.next();
      Record& rec = record;  // a plain name, which the lambda below can capture
      progress.count(sizes[i]);
      const bool ok = ok_of(rec);
      if (ok) running_bytes += static_cast<double>(int_of(rec, "orig"));
      const double el = seconds_since(t0);
      const double rate = el > 0 ? running_bytes / 1e6 / el : 0.0;
      std::string status =
          ok ? "ok" : "FAIL: " + (rec.contains("err") ? base::display_name(rec["err"].get<std::string>()) : "");
      {
        std::lock_guard<std::mutex> lock(g_print);
        progress.print_above([&] {
          std::cout << "  [" << n << "/" << total << "] " << name_field(rec["src"].get<std::string>()) << " "
                    << status << "  | " << base::fixed(rate, 1) << " MB/s agg\n"
                    << std::flush;
        });
      }
      results.push_back(std::move(rec));
    }
    pool.shutdown();
  }
  const double wall = seconds_since(t0);

  int64_t ok_count = 0, src_bytes = 0, kz9_bytes = 0;
  std::vector<const Record*> failed;
  for (const auto& r : results) {
    if (ok_of(r)) {
      ++ok_count;
      src_bytes += int_of(r, "orig");
      kz9_bytes += int_of(r, "kz9");
    } else {
      failed.push_back(&r);
    }
  }
  const double agg = wall > 0 ? static_cast<double>(src_bytes) / 1e6 / wall : 0.0;
  const double ratio = kz9_bytes ? static_cast<double>(src_bytes) / static_cast<double>(kz9_bytes) : 0.0;

  std::lock_guard<std::mutex> lock(g_print);
  std::ostream& out = std::cout;
  out << "\n=== migration summary ===\n";
  out << "  files ok           : " << ok_count << " / " << total;
  if (!failed.empty()) out << "   FAILED: " << failed.size();
  out << "\n";
  out << "  original           : " << human(static_cast<double>(src_bytes)) << "\n";
  out << "  KZ-9               : " << human(static_cast<double>(kz9_bytes)) << "   (" << base::fixed(ratio, 1)
      << "x smaller)\n";
  out << "  wall-clock         : " << fmt_dur(wall) << "\n";
  out << "  aggregate encode   : " << base::fixed(agg, 1) << " MB/s  ("
      << base::fixed(agg / static_cast<double>(workers < 1 ? 1 : workers), 1) << " MB/s/core x " << workers << ", "
      << mode << ")\n";
  if (agg != 0) {
    const double s = project_tb * 1e6 / agg;
    out << "  >> project " << general(project_tb) << " TB on THIS machine : " << fmt_dur(s) << "\n";
    for (int m : {5, 10, 20})
      out << "     ...across " << (m < 10 ? " " : "") << m << " machines like this   : " << fmt_dur(s / m) << "\n";
    if (src_bytes != 0) {
      const double frac = static_cast<double>(kz9_bytes) / static_cast<double>(src_bytes);
      out << "  >> at " << base::fixed(ratio, 1) << "x, " << general(project_tb) << " TB -> "
          << base::fixed(project_tb * frac, 0) << " TB stored (" << base::fixed(project_tb * (1 - frac), 0)
          << " TB saved), and still searchable\n";
    }
  }
  for (const Record* r : failed)
    out << "  !! FAILED " << base::display_name((*r)["src"].get<std::string>()) << ": "
        << base::display_name(r->contains("err") ? (*r)["err"].get<std::string>() : "") << "\n";
  out << std::flush;
  if (!manifest.empty()) {
    Record m = Record::object();
    m["wall"] = wall;
    m["agg_mbps"] = agg;
    m["ratio"] = ratio;
    m["ok"] = ok_count;
    m["failed"] = static_cast<int64_t>(failed.size());
    m["mode"] = mode;
    m["workers"] = workers;
    m["results"] = Record::array();
    for (const auto& r : results) m["results"].push_back(r);
    const std::string text = base::dump_json(m, base::indented_json(1));
    base::write_file_atomic(manifest, base::BytesView(text));
    out << "  manifest -> " << manifest << "\n" << std::flush;
  }
  // A run in which any file failed ends with status 3, so that scripts see it.
  if (!failed.empty()) throw base::ExitRequest{3};
}

bool worker_main(const std::vector<std::string>& argv, const kz9::CodecFactory& factory) {
  if (argv.size() < 2 || argv[1] != kWorkerFlag) return false;
  // Workers die with their parent, and leave at once when it is already gone.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (argv.size() != 8) throw base::ValueError("a worker job holds four texts and its staging path");
  if (std::to_string(getppid()) != argv[2]) throw base::ExitRequest{1};
  default_encode_workers();
  Job job{argv[3], argv[4], argv[5], argv[6]};
  // The run that started us publishes the archive once it has its record.
  Record r = encode_staged(job, argv[7], factory ? factory : kz9::registry_codec_factory());
  std::cout << base::compact_json(r) << "\n" << std::flush;
  return true;
}

int program_main(int argc, char** argv, const kz9::CodecFactory& factory) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return base::run_program([&] {
    // Worker processes run this very program, with the same codecs.
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (!worker_main(args, factory)) main(args, Seams{factory, ec ? "" : self});
    return 0;
  });
}

}  // namespace kz9_migrate
