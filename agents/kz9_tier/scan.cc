// The bucket ledger, one scan, and the command line.
#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <string_view>
#include <set>
#include <thread>

#include "agents/ledger/ledger.h"
#include "agents/ledger/run_dir.h"
#include "agents/kz9_tier/tier.h"
#include "core/args/args.h"
#include "core/program.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "core/utf8.h"

namespace kz9_tier {

namespace {

// The bucket ledger as read: its record lines as stored (a CR before a
// line feed kept) and the chain of the last one ("" when none).
struct LedgerState {
  std::vector<std::string> lines;
  std::string head;
};

// Reads the ledger object and checks that records can be chained after
// it. Only a missing object is an empty ledger: rewriting the object from
// a ledger that could not be read would drop its lines. Every failure
// names the object.
LedgerState read_ledger(S3Client& s3, const std::string& bucket) {
  LedgerState state;
  const std::optional<std::string> body = s3.get_object(bucket, LEDGER_KEY);  // S3Error names the object
  if (!body) return state;
  const std::string name = "ledger object " + bucket + "/" + LEDGER_KEY;
  const base::BytesView bytes(body->data(), body->size());
  if (!base::is_valid_utf8(bytes)) throw base::UnicodeDecodeError(name + " is not UTF-8 text");
  size_t at = 0;
  while (at <= body->size()) {
    size_t lf = body->find('\n', at);
    std::string_view piece(body->data() + at, (lf == std::string::npos ? body->size() : lf) - at);
    if (!kz9_ledger::is_blank(piece)) state.lines.emplace_back(piece);
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  if (!state.lines.empty()) {
    try {
      state.head = kz9_ledger::chain_head(state.lines.back());
    } catch (const base::Error& e) {
      throw base::ValueError(name + " cannot be appended to: its last line is not a chained record (" +
                             e.display() + "); repair or move the object, then run again");
    }
  }
  return state;
}

}  // namespace

void append_ledger(S3Client& s3, const std::string& bucket, const std::vector<base::Json>& recs) {
  if (recs.empty()) return;
  // Read again: the object is rewritten from what it holds now.
  const LedgerState state = read_ledger(s3, bucket);
  std::string text;
  for (const auto& line : state.lines) text += line + "\n";
  std::string prev = state.head;
  for (const auto& rec : recs) {
    const std::string chain = kz9_ledger::chain_of(prev, rec);
    text += kz9_ledger::ledger_line(rec, chain) + "\n";
    prev = chain;
  }
  s3.put_object(bucket, LEDGER_KEY, base::BytesView(text.data(), text.size()));
}

namespace {

bool is_tiered(const base::Json& rec) {
  auto it = rec.find("action");
  return it != rec.end() && it->is_string() && it->get<std::string>() == "tiered";
}

std::vector<base::Json> tiered_of(const std::vector<base::Json>& recs) {
  std::vector<base::Json> out;
  for (const auto& r : recs)
    if (is_tiered(r)) out.push_back(r);
  return out;
}

double wall_clock() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

}  // namespace

namespace {

// The archive keys the ledger's "tiered" records name.
std::set<std::string> recorded_archives(const LedgerState& state) {
  std::set<std::string> out;
  for (const auto& line : state.lines) {
    try {
      const base::Json rec = kz9_ledger::parse_record(line);
      auto action = rec.find("action");
      auto kz9_key = rec.find("kz9_key");
      if (action != rec.end() && action->is_string() && action->get<std::string>() == "tiered" &&
          kz9_key != rec.end() && kz9_key->is_string())
        out.insert(kz9_key->get<std::string>());
    } catch (const base::Error&) {
      // A line that is no record names no archive.
    }
  }
  return out;
}

}  // namespace

std::vector<base::Json> run_once(S3Client& s3, const Options& args, const Log& log) {
  std::vector<base::Json> result;
  bool ledger_checked = args.dry_run;  // a dry run records nothing
  std::set<std::string> recorded;
  const double threshold = static_cast<double>(dur(args.older_than));
  const double now = args.now ? *args.now : wall_clock();
  const std::vector<std::string> patterns = split_includes(args.include);
  ObjectLister lister(s3, args.bucket, args.prefix);
  // The work folders of killed scans go first, whether or not this scan
  // has an object to work on.
  if (!args.dry_run) kz9_agents::remove_ended_run_dirs(base::temp_dir(), "kz9tier");
  auto check_ledger = [&] {
    if (ledger_checked) return;
    recorded = recorded_archives(read_ledger(s3, args.bucket));
    ledger_checked = true;
  };
  while (auto entry = lister.next()) {
    std::optional<base::Json> rec;
    const std::string& key = entry->key;
    constexpr std::string_view kSuffix = ".kz9";
    if (key.size() > kSuffix.size() && key.ends_with(kSuffix)) {
      // An archive of a selected key that no record names: its source may
      // have gone in a scan killed before the record.
      if (args.dry_run || !should_tier(key.substr(0, key.size() - kSuffix.size()), patterns)) continue;
      check_ledger();
      if (recorded.count(key)) continue;
      rec = recover_archive(s3, args.bucket, key, log);
    } else {
      if (!should_tier(key, patterns)) continue;
      if (now - epoch(entry->last_modified) < threshold) continue;
      // The records of this scan must have a ledger to go to before the
      // first object is touched: an original deleted under a ledger that
      // cannot take its record would be gone unrecorded.
      if (!args.dry_run) check_ledger();
      rec = tier_object(s3, args.bucket, key, args.delete_original, args.dry_run, log,
                        args.dry_run ? nullptr : &recorded);
    }
    if (!rec || rec->empty()) continue;
    // Each object is recorded as soon as it is done: a scan killed later
    // loses no record of what it already tiered or deleted.
    if (!args.dry_run && is_tiered(*rec)) {
      append_ledger(s3, args.bucket, {*rec});
      recorded.insert(rec->at("kz9_key").get<std::string>());
    }
    result.push_back(std::move(*rec));
  }
  const std::vector<base::Json> tiered = tiered_of(result);
  int64_t reclaimed = 0;
  for (const auto& r : tiered) reclaimed += r.at("orig_bytes").get<int64_t>() - r.at("compressed_bytes").get<int64_t>();
  log("== tiered " + std::to_string(tiered.size()) + " object(s); reclaimed " + base::group(reclaimed) + " bytes ==");
  return result;
}

namespace {

kz9_args::Grammar grammar() {
  using kz9_args::ArgKind;
  const kz9_args::ArgValue none{};
  kz9_args::Grammar g;
  g.prog = "kz9_tier";
  g.description = "Transparent S3 cold-tiering to KZ-9";
  kz9_args::ArgSpec bucket{"--bucket", ArgKind::Text, none};
  bucket.required = true;
  kz9_args::ArgSpec now{"--now", ArgKind::Real, none};
  now.hidden = true;
  g.args = {
      bucket,
      {"--endpoint", ArgKind::Text, none},
      {"--region", ArgKind::Text, none},
      {"--access-key", ArgKind::Text, none},
      {"--secret-key", ArgKind::Text, none},
      {"--prefix", ArgKind::Text, std::string()},
      {"--older-than", ArgKind::Text, std::string("7d"), {}, "age threshold, e.g. 7d / 12h / 30m / 0"},
      {"--include", ArgKind::Text, std::string("*.csv,*.tsv,*.log,*.json,*.ndjson,*.jsonl")},
      {"--delete-original", ArgKind::Flag, false},
      {.name = "--interval", .kind = ArgKind::Int, .def = int64_t{300}, .help = "seconds between scans (loop mode)", .min = 1},
      {"--once", ArgKind::Flag, false},
      {"--dry-run", ArgKind::Flag, false},
      now,
  };
  return g;
}

bool met_verify_failure(const std::vector<base::Json>& recs) {
  for (const auto& r : recs) {
    auto it = r.find("action");
    if (it != r.end() && it->is_string() && it->get<std::string>() == "verify_failed") return true;
  }
  return false;
}

}  // namespace

int main(const std::vector<std::string>& argv, ClientTuning tuning) {
  const kz9_args::Args a = kz9_args::parse_args(grammar(), argv);
  Options o;
  o.bucket = a.text("bucket");
  o.endpoint = a.opt_text("endpoint");
  o.region = a.opt_text("region");
  o.access_key = a.opt_text("access_key");
  o.secret_key = a.opt_text("secret_key");
  o.prefix = a.text("prefix");
  o.older_than = a.text("older_than", "7d");
  o.include = a.text("include");
  o.delete_original = a.flag("delete_original");
  o.interval = a.integer("interval").value_or(300);
  o.once = a.flag("once");
  o.dry_run = a.flag("dry_run");
  o.now = a.real("now");
  // The whole command line is checked before the client is made.
  try {
    (void)dur(o.older_than);
  } catch (const base::Error&) {
    kz9_args::usage_error(grammar(), nullptr,
                          "argument --older-than: not an age: '" + o.older_than +
                              "' (a number of seconds, or one with a unit s, m, h, d or w: 30m, 12h, 7d)");
  }
  std::unique_ptr<S3Client> s3 = make_client(o, tuning);
  if (o.once) {
    // A failed verification is reported as a failure of the run.
    return met_verify_failure(run_once(*s3, o)) ? 3 : 0;
  }
  while (true) {
    try {
      run_once(*s3, o);
      base::flush_stdout();  // a line that did not reach standard output ends the loop
    } catch (const base::StdoutLost&) {
      throw;
    } catch (const base::Error& e) {
      std::cout.flush();
      std::cerr << "scan error: " << e.what() << "\n" << std::flush;
    } catch (const std::exception& e) {
      std::cout.flush();
      std::cerr << "scan error: " << e.what() << "\n" << std::flush;
    }
    std::this_thread::sleep_for(std::chrono::seconds(o.interval));
  }
}

int program_main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Failures read as the message alone, after the program's name.
  base::FailureLines lines;
  lines.lead = "kz9_tier: ";
  return base::run_program([&] { return main(std::vector<std::string>(argv + 1, argv + argc)); }, lines);
}

}  // namespace kz9_tier
