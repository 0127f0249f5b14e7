// The bucket ledger, one scan, and the command line.
#include <sys/time.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <algorithm>
#include <set>
#include <string_view>
#include <thread>

#include "agents/ledger/ledger.h"
#include "agents/ledger/run_dir.h"
#include "agents/kz9_tier/tier.h"
#include "core/args/args.h"
#include "core/program.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/utf8.h"

namespace kz9_tier {

namespace {

// The record lines of a ledger object's text as stored (a CR before a
// line feed kept), blank lines dropped. `name` names the object in the
// error for text that is not UTF-8.
std::vector<std::string> record_lines(const std::string& body, const std::string& name) {
  const base::BytesView bytes(body.data(), body.size());
  if (!base::is_valid_utf8(bytes)) throw base::UnicodeDecodeError(name + " is not UTF-8 text");
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= body.size()) {
    size_t lf = body.find('\n', at);
    std::string_view piece(body.data() + at, (lf == std::string::npos ? body.size() : lf) - at);
    if (!kz9_ledger::is_blank(piece)) lines.emplace_back(piece);
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  return lines;
}

// The chain of a record line; a line that is no chained record raises
// ValueError naming the object: records cannot be chained after it.
std::string chain_of_line(const std::string& line, const std::string& name) {
  try {
    return kz9_ledger::chain_head(line);
  } catch (const base::Error& e) {
    throw base::ValueError(name + " cannot be appended to: its last line is not a chained record (" + e.display() +
                           "); repair or move the object, then run again");
  }
}

// The record of a ledger line without its chain; none for a line that is
// no JSON object.
std::optional<base::Json> record_of(std::string_view line) {
  try {
    base::Json rec = kz9_ledger::parse_record(line);
    rec.erase("chain");
    return rec;
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

// The part number of a key below LEDGER_PARTS_PREFIX; none for another name.
std::optional<uint64_t> part_number(const std::string& key) {
  const std::string_view prefix = LEDGER_PARTS_PREFIX;
  if (!key.starts_with(prefix) || key.size() == prefix.size() || key.size() > prefix.size() + 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : std::string_view(key).substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

bool is_tiered(const base::Json& rec) {
  auto it = rec.find("action");
  return it != rec.end() && it->is_string() && it->get<std::string>() == "tiered";
}

// Notes what a record says of its archive in `recorded`.
void note(RecordedArchives& recorded, const base::Json& rec) {
  if (!is_tiered(rec)) return;
  auto kz9_key = rec.find("kz9_key");
  if (kz9_key == rec.end() || !kz9_key->is_string()) return;
  auto sha = rec.find("sha256");
  recorded[kz9_key->get<std::string>()] = sha != rec.end() && sha->is_string() ? sha->get<std::string>() : "";
}

}  // namespace

std::string BucketLedger::name(const std::string& key) const { return "ledger object " + bucket_ + "/" + key; }

BucketLedger::BucketLedger(S3Client& s3, std::string bucket) : s3_(s3), bucket_(std::move(bucket)) {
  // Only a missing object is an empty ledger: rewriting the object from a
  // ledger that could not be read would drop its lines.
  std::set<std::string> folded;  // the chains the ledger object holds
  std::optional<std::string> body = s3_.get_object(bucket_, LEDGER_KEY);
  // A whole copy of a fold stands for the object, which that fold may not
  // have written (or written whole) before it was stopped.
  ObjectLister copies(s3_, bucket_, LEDGER_FOLD_PREFIX);
  while (auto entry = copies.next()) {
    fold_keys_.push_back(entry->key);
    std::optional<std::string> copy = s3_.get_object(bucket_, entry->key);
    if (!copy || base::md5_hex(*copy) != entry->key.substr(std::string_view(LEDGER_FOLD_PREFIX).size())) continue;
    if (!body || *body != *copy) object_stale_ = true;
    body = std::move(copy);
  }
  if (body) {
    lines_ = record_lines(*body, name(LEDGER_KEY));
    if (!lines_.empty()) head_ = chain_of_line(lines_.back(), name(LEDGER_KEY));
    for (const auto& line : lines_) {
      base::Json rec;
      try {
        rec = kz9_ledger::parse_record(line);
      } catch (const base::Error&) {
        continue;  // an old line that is no record names no archive
      }
      if (auto chain = rec.find("chain"); chain != rec.end() && chain->is_string())
        folded.insert(chain->get<std::string>());
      note(recorded_, rec);
    }
  }
  // The parts in number order; those whose lines the object holds already
  // (a fold killed before its deletions) add nothing.
  std::vector<std::pair<uint64_t, std::string>> parts;
  ObjectLister lister(s3_, bucket_, LEDGER_PARTS_PREFIX);
  while (auto entry = lister.next())
    if (std::optional<uint64_t> n = part_number(entry->key)) parts.emplace_back(*n, entry->key);
  std::sort(parts.begin(), parts.end());
  for (const auto& [n, key] : parts) {
    const std::optional<std::string> body = s3_.get_object(bucket_, key);
    if (!body) continue;  // folded and deleted since the listing
    part_keys_.push_back(key);
    next_part_ = n + 1;
    // A part is one line and its line feed; one cut short was never
    // acknowledged (nor is its record counted).
    if (body->empty() || body->back() != '\n') continue;
    for (const auto& line : record_lines(*body, name(key))) {
      const std::string chain = chain_of_line(line, name(key));
      if (folded.count(chain)) continue;
      if (std::optional<base::Json> rec = record_of(line)) note(recorded_, *rec);
      pending_.push_back(line);
      head_ = chain;
    }
  }
}

std::vector<base::Json> BucketLedger::records() const {
  std::vector<base::Json> out;
  for (const auto* lines : {&lines_, &pending_})
    for (const auto& line : *lines)
      if (std::optional<base::Json> rec = record_of(line)) out.push_back(std::move(*rec));
  return out;
}

void BucketLedger::append(const base::Json& rec) {
  const std::string chain = kz9_ledger::chain_of(head_, rec);
  const std::string line = kz9_ledger::ledger_line(rec, chain);
  const std::string key = LEDGER_PARTS_PREFIX + std::to_string(next_part_);
  const std::string text = line + "\n";
  s3_.put_object(bucket_, key, base::BytesView(text.data(), text.size()));
  ++next_part_;
  part_keys_.push_back(key);
  pending_.push_back(line);
  head_ = chain;
  note(recorded_, rec);
  // Folded when they are as many as the ledger's lines: each line is
  // moved a bounded number of times, however long the scan.
  if (part_keys_.size() >= std::max<size_t>(lines_.size(), 1000)) fold();
}

void BucketLedger::fold(const std::vector<base::Json>& more) {
  std::vector<std::string> added = pending_;
  std::string head = head_;
  for (const auto& rec : more) {
    const std::string chain = kz9_ledger::chain_of(head, rec);
    added.push_back(kz9_ledger::ledger_line(rec, chain));
    head = chain;
  }
  if (!added.empty() || object_stale_) {
    std::string text;
    for (const auto* lines : {&lines_, &added})
      for (const auto& line : *lines) text += line + "\n";
    const base::BytesView bytes(text.data(), text.size());
    // The copy first: a store that keeps a write cut short may then hold a
    // cut ledger object, never a ledger without a whole text.
    const std::string copy = LEDGER_FOLD_PREFIX + base::md5_hex(bytes);
    if (std::find(fold_keys_.begin(), fold_keys_.end(), copy) == fold_keys_.end()) {
      s3_.put_object(bucket_, copy, bytes);
      fold_keys_.push_back(copy);
    }
    s3_.put_object(bucket_, LEDGER_KEY, bytes);
    object_stale_ = false;
    lines_.insert(lines_.end(), added.begin(), added.end());
    pending_.clear();
    head_ = head;
    for (const auto& rec : more) note(recorded_, rec);
  }
  // Only now are the parts redundant: a kill before or among these
  // deletions leaves parts whose lines the object holds.
  while (!part_keys_.empty()) {
    s3_.delete_object(bucket_, part_keys_.back());
    part_keys_.pop_back();
  }
  next_part_ = 1;
  while (!fold_keys_.empty()) {
    s3_.delete_object(bucket_, fold_keys_.back());
    fold_keys_.pop_back();
  }
}

std::vector<base::Json> ledger_records(S3Client& s3, const std::string& bucket) {
  return BucketLedger(s3, bucket).records();
}

void append_ledger(S3Client& s3, const std::string& bucket, const std::vector<base::Json>& recs) {
  if (recs.empty()) return;
  BucketLedger(s3, bucket).fold(recs);
}

namespace {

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

std::vector<base::Json> run_once(S3Client& s3, const Options& args, const Log& log) {
  std::vector<base::Json> result;
  std::optional<BucketLedger> ledger;  // read before the first object is touched; none on a dry run
  const double threshold = static_cast<double>(dur(args.older_than));
  const double now = args.now ? *args.now : wall_clock();
  const std::vector<std::string> patterns = split_includes(args.include);
  ObjectLister lister(s3, args.bucket, args.prefix);
  // The work folders of killed scans go first, whether or not this scan
  // has an object to work on.
  if (!args.dry_run) kz9_agents::remove_ended_run_dirs(base::temp_dir(), "kz9tier");
  auto check_ledger = [&] {
    if (!args.dry_run && !ledger) ledger.emplace(s3, args.bucket);
  };
  try {
    while (auto entry = lister.next()) {
      std::optional<base::Json> rec;
      const std::string& key = entry->key;
      constexpr std::string_view kSuffix = ".kz9";
      if (key.size() > kSuffix.size() && key.ends_with(kSuffix)) {
        // An archive of a selected key that no record covers: its source may
        // have gone in a scan killed before the record.
        if (args.dry_run || !should_tier(key.substr(0, key.size() - kSuffix.size()), patterns)) continue;
        check_ledger();
        rec = recover_archive(s3, args.bucket, key, ledger->recorded(), log);
      } else {
        if (!should_tier(key, patterns)) continue;
        if (now - epoch(entry->last_modified) < threshold) continue;
        // The records of this scan must have a ledger to go to before the
        // first object is touched: an original deleted under a ledger that
        // cannot take its record would be gone unrecorded.
        check_ledger();
        rec = tier_object(s3, args.bucket, key, args.delete_original, args.dry_run, log,
                          ledger ? &ledger->recorded() : nullptr);
      }
      if (!rec || rec->empty()) continue;
      // Each object is recorded as soon as it is done: a scan killed later
      // loses no record of what it already tiered or deleted.
      if (ledger && is_tiered(*rec)) ledger->append(*rec);
      result.push_back(std::move(*rec));
    }
  } catch (...) {
    // A scan that fails part-way folds what it recorded before its error
    // passes on; should the fold fail too, the parts wait for the next scan.
    if (ledger) {
      try {
        ledger->fold();
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  if (ledger) ledger->fold();
  const std::vector<base::Json> tiered = tiered_of(result);
  int64_t reclaimed = 0;
  for (const auto& r : tiered) reclaimed += r.at("orig_bytes").get<int64_t>() - r.at("compressed_bytes").get<int64_t>();
  log("== tiered " + std::to_string(tiered.size()) + " object(s); reclaimed " + base::group(reclaimed) + " bytes ==");
  return result;
}

namespace {

// The seconds an --older-than text spells; none for a text that is no age.
std::optional<double> age_seconds(const std::string& text) {
  try {
    return static_cast<double>(dur(text));
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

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
      {.name = "--older-than",
       .kind = ArgKind::Text,
       .def = std::string("7d"),
       .help = "age threshold, e.g. 7d / 12h / 30m / 0",
       .min = 0,
       .reads = age_seconds,
       .form = "an age",
       .form_hint = "a number of seconds, or one with a unit s, m, h, d or w: 30m, 12h, 7d"},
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
  // The parser has checked the whole command line, the age included,
  // before the client is made.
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
  return base::run_program([&] { return main(std::vector<std::string>(argv + 1, argv + argc)); });
}

}  // namespace kz9_tier
