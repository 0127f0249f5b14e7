// Tiering of a table's active data files, and the table's ledger.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>

#include "agents/delta_kz9/delta_kz9.h"
#include "agents/delta_kz9/delta_log.h"
#include "agents/delta_kz9/schema_check.h"
#include "agents/ledger/ledger.h"
#include "agents/ledger/run_dir.h"
#include "bridges/parquet_bridge.h"
#include "bridges/schema_sidecar.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/input_watch.h"
#include "core/refusal.h"
#include "core/text.h"

namespace delta_kz9 {
namespace {

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes a file if it is there.
void remove_if_present(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) base::raise_errno(errno, path);
}

int64_t now_seconds() {
  return static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The name a staged file of an earlier version of this agent had beside
// its data file; a run removes it when it meets the data file.
std::string legacy_staging(const std::string& path) {
  return base::dir_name(path) + "/." + base::base_name(path) + KZ9_SUFFIX + ".tiering";
}

// The record of a data file whose archive was published by a run that
// ended before it could append it (see reconcile()).
const char* const PENDING_SUFFIX = ".pending.json";

// `text` with the paths of the run's working folders put in words: the
// lines name the user's files, never a temporary one.
std::string without_work_paths(std::string text, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    for (size_t at; (at = text.find(dir)) != std::string::npos;) {
      size_t end = at + dir.size();
      while (end < text.size() && text[end] != '\'' && text[end] != '"' && text[end] != ' ' && text[end] != '\n')
        ++end;
      text.replace(at, end - at, "(a temporary file)");
    }
  }
  return text;
}

// The first line of an error's text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Ledger records of archives a table run tiered: their kz9_path values.
std::set<std::string> recorded_archives(const std::string& ledger) {
  std::set<std::string> out;
  kz9_ledger::for_each_record(ledger, [&](const base::Json& r) {
    auto action = r.find("action");
    auto kz9 = r.find("kz9_path");
    if (action != r.end() && *action == "tiered" && kz9 != r.end() && kz9->is_string())
      out.insert(kz9->get<std::string>());
  });
  return out;
}

// Why the archive data at `kz9_file` cannot stand for the Parquet file at
// `path`, in words naming the column and what it would come back as; none
// when it gives back the same rows and the Parquet file rehydration would
// write has the same schema (types, storage, nullability, nesting,
// annotations: a UUID must not come back as text, a required column must
// not come back nullable). `shown` names the archive in messages;
// `restored` is a free name in the run's folder.
std::optional<std::string> shortfall(const std::string& path, const std::string& kz9_file, const std::string& shown,
                                     const std::string& restored) {
  kz9_bridges::Table table_a = kz9_bridges::from_kz9_table(kz9_file, std::nullopt, shown);
  kz9_bridges::Table table_p = kz9_bridges::read_parquet(path);
  const bool same_rows = table_a.num_rows() == table_p.num_rows() && kz9_bridges::tables_equal(table_a, table_p);
  // The schema is compared first, also for rows that differ: it tells the
  // column and its type in the Parquet file's own terms.
  std::optional<SchemaLoss> loss;
  try {
    kz9_bridges::write_parquet(table_a, restored);
    loss = schema_loss(path, restored);
  } catch (const base::Error&) {
    // Rows that already differ are told from the tables below.
    remove_if_present(restored);
    if (same_rows) throw;
  }
  remove_if_present(restored);
  if (loss) return "column " + base::quoted_name(loss->column) + " " + loss->what;
  if (same_rows) return std::nullopt;
  const std::optional<kz9_bridges::ColumnDifference> d = kz9_bridges::first_difference(table_p, table_a);
  if (!d || d->column.empty()) return "its rows would not come back as they are";
  if (d->type_a != d->type_b)
    return "column " + base::quoted_name(d->column) + " would come back as " +
           (d->type_b.empty() ? std::string("nothing") : d->type_b) + ", not " + d->type_a;
  return "column " + base::quoted_name(d->column) + " would not come back with its values";
}

// A record a killed run left in its work folder: the archive it had
// published (or was about to) and not yet appended to the ledger.
std::vector<base::Json> interrupted_records(const std::string& work_parent) {
  std::vector<base::Json> out;
  for (const std::string& dir : kz9_agents::ended_run_dirs(work_parent, std::string(base::kDeltaWorkHead))) {
    std::vector<std::string> pending;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.size() > std::string(PENDING_SUFFIX).size() &&
          name.compare(name.size() - std::string(PENDING_SUFFIX).size(), std::string::npos, PENDING_SUFFIX) == 0)
        pending.push_back(e.path().string());
    }
    std::sort(pending.begin(), pending.end());
    for (const std::string& p : pending) {
      base::Json rec;
      try {
        const base::Bytes bytes = base::read_file(p);
        rec = base::parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      } catch (const base::Error&) {
        continue;  // cut short by the kill: its archive was not published yet
      }
      if (!rec.is_object() || !rec.contains("kz9_path") || !rec["kz9_path"].is_string() || !rec.contains("path") ||
          !rec["path"].is_string())
        continue;
      out.push_back(std::move(rec));
    }
  }
  return out;
}

// Makes the ledger account for every archive in place before this run
// adds to it. A run that was killed leaves its working folder behind with
// the records of the archives it had published but not yet recorded
// (`interrupted`, read before this run's folders replaced the ended
// runs'); each of those is appended once, marking the Parquet file removed
// when it is gone. With `delete_original`, a Parquet file such a run left
// beside its archive is removed first, once the archive is checked to give
// back its rows and schema and the file is still the one it was made from;
// otherwise it is kept with a line saying why. An active data file whose
// archive is in place with no record at all (left by an agent version that
// recorded at the end of a run) gets one from what can still be known.
void reconcile(const std::string& table_path, const std::vector<std::string>& active,
               const std::vector<base::Json>& interrupted, const TierOptions& o, kz9_agents::RunDir& work,
               const std::vector<std::string>& work_dirs) {
  const Log& log = o.log;
  const std::string ledger = _ledger_path(table_path);
  std::set<std::string> recorded = recorded_archives(ledger);
  auto append = [&](base::Json rec) {
    const std::string archive = rec["kz9_path"].get<std::string>();
    rec["recovered"] = true;
    kz9_ledger::append_records(ledger, {rec}, true);
    recorded.insert(archive);
    log("  recorded after an interrupted run: " + base::base_name(rec["path"].get<std::string>()));
  };
  const std::string abs_table = base::abspath(table_path);
  // A file the run would not tier (outside the table, or no file name)
  // gets no record and loses no Parquet file here either.
  auto ours = [&](const std::string& path) { return !holds_nul(path) && inside_table(abs_table, path); };
  for (base::Json rec : interrupted) {
    const std::string archive = rec["kz9_path"].get<std::string>();
    const std::string path = rec["path"].get<std::string>();
    if (!ours(path) || !is_regular(archive) || recorded.count(archive)) continue;
    if (!is_regular(path)) {
      rec["original_deleted"] = true;
    } else if (o.delete_original) {
      const std::string base = base::base_name(path);
      std::optional<std::string> kept;
      try {
        if (!rec.contains("sha256_parquet") || !rec["sha256_parquet"].is_string() ||
            _sha256_file(path) != rec["sha256_parquet"].get<std::string>())
          kept = "it changed since its archive was made";
        else
          kept = shortfall(path, archive, archive, work.name(".parquet"));
      } catch (const base::Error& e) {
        kept = without_work_paths(first_line(e.what()), work_dirs);
      }
      if (kept) {
        log("  !! " + base + ": " + *kept + "; the Parquet file is kept");
      } else {
        // The killed run may have ended before its archive reached the
        // disk: it does now, with its folder, before the file it stands
        // for goes.
        base::flush_to_disk(archive);
        base::flush_to_disk(base::dir_name(archive));
        if (::unlink(path.c_str()) != 0) base::raise_errno(errno, path);
        rec["original_deleted"] = true;
        log("  removed after an interrupted run: " + base);
      }
    }
    append(rec);
  }
  for (const std::string& path : active) {
    const std::string archive = path + KZ9_SUFFIX;
    if (!ours(path) || !is_regular(archive) || recorded.count(archive)) continue;
    base::Json rec = base::Json::object();
    rec["path"] = path;
    rec["kz9_path"] = archive;
    rec["action"] = "tiered";
    const uint64_t kz9_bytes = base::file_size(archive);
    if (is_regular(path)) {
      const uint64_t parquet_bytes = base::file_size(path);
      rec["parquet_bytes"] = parquet_bytes;
      rec["kz9_bytes"] = kz9_bytes;
      rec["ratio"] = base::round_decimals(
          static_cast<double>(parquet_bytes) / static_cast<double>(std::max<uint64_t>(kz9_bytes, 1)), 3);
      rec["sha256_parquet"] = _sha256_file(path);
      rec["ts"] = now_seconds();
    } else {
      // The Parquet file's size and digest went with it.
      rec["parquet_bytes"] = nullptr;
      rec["kz9_bytes"] = kz9_bytes;
      rec["ratio"] = nullptr;
      rec["sha256_parquet"] = nullptr;
      rec["ts"] = now_seconds();
      rec["original_deleted"] = true;
    }
    append(rec);
  }
}

}  // namespace

void print_line(const std::string& line) { std::cout << line << "\n"; }

std::string _ledger_path(const std::string& table_path) {
  std::string abs = base::abspath(table_path);
  return abs == "/" ? std::string("/") + LEDGER_NAME : abs + "/" + LEDGER_NAME;
}

void _append_ledger(const std::string& table_path, const std::vector<base::Json>& recs) {
  if (recs.empty()) return;
  kz9_ledger::append_records(_ledger_path(table_path), recs, true);
}

std::string _sha256_file(const std::string& path) { return base::sha256_file(path); }

std::vector<base::Json> tier_table(const std::string& table_path, const TierOptions& o) {
  auto hook = [&](std::string_view point) {
    if (o.at_point) o.at_point(point);
  };
  std::vector<base::Json> records;
  std::vector<base::Json> tiered;
  const std::string abs_table = base::abspath(table_path);
  const std::vector<std::string> active = active_data_files(table_path);

  // A run works in two folders of its own: one in the table, where archives
  // are staged and then renamed beside their data files, and one in the
  // system temporary folder for the CSV renderings. A killed run's folders
  // are found by their names and removed by the next run.
  std::optional<kz9_agents::RunDir> work, scratch;
  std::optional<kz9_agents::TempRedirect> redirect;
  std::vector<base::Json> interrupted;
  if (!o.dry_run) {
    // What the killed runs left to record is read before this run's
    // folders are made: making them removes the ended runs' folders.
    interrupted = interrupted_records(abs_table);
    work.emplace(abs_table, std::string(base::kDeltaWorkHead));
    scratch.emplace(base::temp_dir(), std::string(base::kDeltaScratchHead));
    redirect.emplace(scratch->path());
  }
  const std::vector<std::string> work_dirs =
      work ? std::vector<std::string>{work->path(), scratch->path()} : std::vector<std::string>{};
  if (!o.dry_run) reconcile(table_path, active, interrupted, o, *work, work_dirs);

  for (const std::string& path : active) {
    const std::string archive = path + KZ9_SUFFIX;
    const std::string base = base::base_name(path);
    if (holds_nul(path)) {
      o.log(nul_line(path));
      continue;
    }
    if (!inside_table(abs_table, path)) {
      o.log(outside_line(abs_table, path));
      continue;
    }
    if (!is_regular(path)) {
      if (is_regular(archive))
        o.log("  skip (already tiered): " + base);
      else
        o.log("  !! active file missing entirely: " + path);
      continue;
    }
    if (is_regular(archive)) {
      o.log("  skip (already tiered): " + base);
      continue;
    }
    if (o.dry_run) {
      o.log("  would tier: " + base);
      records.push_back(base::Json{{"path", path}, {"action", "would_tier"}});
      continue;
    }
    remove_if_present(legacy_staging(path));
    remove_if_present(kz9_bridges::sidecar_path(legacy_staging(path)));

    // Convert and prove. A file that cannot be converted or read back is
    // left as it is, reported and recorded, and the run goes on; so is one
    // that changed from the conversion's first read to the digest's end.
    const base::InputWatch watch(path);
    const uint64_t parquet_bytes = base::file_size(path);
    const std::string staged = work->name(KZ9_SUFFIX);
    std::optional<std::string> not_verified;  // why, in words
    std::optional<std::string> failure;
    std::string parquet_sha;
    try {
      kz9_bridges::to_kz9(path, staged, o.row_group);
      hook("converted");
      not_verified = shortfall(path, staged, archive, work->name(".parquet"));
      parquet_sha = _sha256_file(path);
      watch.check();
    } catch (const base::ProofRefused&) {
      failure = "the archive did not reproduce its rendering of the table";
    } catch (const base::Error& e) {
      // A failure met in a file that changed under the run is that change.
      failure = without_work_paths(first_line(watch.unchanged() ? e.what() : watch.changed().what()), work_dirs);
    }
    if (failure || not_verified) {
      remove_if_present(staged);
      remove_if_present(kz9_bridges::sidecar_path(staged));
    }
    if (failure) {
      o.log("  !! cannot convert " + base + ", left as it is: " + *failure);
      base::Json rec{{"path", path}, {"action", "convert_failed"}, {"reason", *failure}, {"ts", now_seconds()}};
      _append_ledger(table_path, {rec});
      records.push_back(rec);
      continue;
    }
    if (not_verified) {
      o.log("  !! VERIFY FAILED, not tiering: " + base);
      o.log("  !! " + base + ": " + *not_verified + "; the Parquet file is kept");
      records.push_back(base::Json{{"path", path}, {"action", "verify_failed"}});
      continue;
    }

    base::Json rec = base::Json::object();
    rec["path"] = path;
    rec["kz9_path"] = archive;
    rec["action"] = "tiered";
    rec["parquet_bytes"] = parquet_bytes;
    const uint64_t kz9_bytes = base::file_size(staged);
    rec["kz9_bytes"] = kz9_bytes;
    const double ratio = base::round_decimals(
        static_cast<double>(parquet_bytes) / static_cast<double>(std::max<uint64_t>(kz9_bytes, 1)), 3);
    rec["ratio"] = ratio;
    rec["sha256_parquet"] = parquet_sha;
    rec["ts"] = now_seconds();
    // The record waits in the working folder until the ledger holds it: a
    // run killed in between leaves it for the next run to append.
    const std::string pending = staged + PENDING_SUFFIX;
    const std::string pending_text = base::dump_json(rec, base::kSpacedJson);
    base::write_file_atomic(pending, base::BytesView(pending_text.data(), pending_text.size()),
                            base::Durability::kDurable);

    // The sidecar first: an archive in place always has its sidecar.
    base::rename_durable(kz9_bridges::sidecar_path(staged), kz9_bridges::sidecar_path(archive));
    hook("sidecar_renamed");
    base::rename_durable(staged, archive);
    hook("archive_renamed");

    if (o.delete_original) {
      hook("before_parquet_removal");
      if (::unlink(path.c_str()) != 0) base::raise_errno(errno, path);
      hook("parquet_removed");
      rec["original_deleted"] = true;
    }
    _append_ledger(table_path, {rec});
    remove_if_present(pending);
    o.log("  tiered " + base + ": " + base::group_u(parquet_bytes) + " -> " + base::group_u(kz9_bytes) + " (" +
          base::float_repr(ratio) + "x)" + (o.delete_original ? "  [original removed]" : ""));
    records.push_back(rec);
    tiered.push_back(rec);
  }
  int64_t reclaimed = 0;
  for (const auto& r : tiered)
    reclaimed += static_cast<int64_t>(r["parquet_bytes"].get<uint64_t>()) -
                 static_cast<int64_t>(r["kz9_bytes"].get<uint64_t>());
  o.log("== tiered " + std::to_string(tiered.size()) + " data file(s); reclaimed " + base::group(reclaimed) +
        " bytes ==");
  return records;
}

}  // namespace delta_kz9
