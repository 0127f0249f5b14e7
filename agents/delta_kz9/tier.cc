// Tiering of a table's active data files, and the table's ledger.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "agents/delta_kz9/delta_kz9.h"
#include "agents/delta_kz9/delta_log.h"
#include "agents/ledger/ledger.h"
#include "bridges/parquet_bridge.h"
#include "bridges/schema_sidecar.h"
#include "core/errors.h"
#include "core/files.h"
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

// The hidden name beside the data file that its archive is converted to.
std::string staging_archive(const std::string& path) {
  return base::dir_name(path) + "/." + base::base_name(path) + KZ9_SUFFIX + ".tiering";
}

// Removes the staged archive and sidecar unless released.
struct Staged {
  std::string archive;
  bool armed = true;
  void clear() {
    remove_if_present(archive);
    remove_if_present(kz9_bridges::sidecar_path(archive));
  }
  ~Staged() {
    if (!armed) return;
    try {
      clear();
    } catch (...) {
    }
  }
};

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
  try {
    for (const std::string& path : active_data_files(table_path)) {
      const std::string archive = path + KZ9_SUFFIX;
      const std::string base = base::base_name(path);
      if (!inside_table(abs_table, path)) {
        o.log("  !! outside the table: " + path);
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
      const uint64_t parquet_bytes = base::file_size(path);
      Staged staged{staging_archive(path)};
      staged.clear();  // left by a run that was stopped
      kz9_bridges::to_kz9(path, staged.archive, o.row_group);
      hook("converted");
      kz9_bridges::Table table_a = kz9_bridges::from_kz9_table(staged.archive, std::nullopt, archive);
      kz9_bridges::Table table_p = kz9_bridges::read_parquet(path);
      bool verified = table_a.num_rows() == table_p.num_rows() && kz9_bridges::tables_equal(table_a, table_p);
      if (!verified) {
        staged.clear();
        o.log("  !! VERIFY FAILED, not tiering: " + base);
        records.push_back(base::Json{{"path", path}, {"action", "verify_failed"}});
        continue;
      }
      // The sidecar first: an archive in place always has its sidecar.
      base::rename_durable(kz9_bridges::sidecar_path(staged.archive), kz9_bridges::sidecar_path(archive));
      hook("sidecar_renamed");
      base::rename_durable(staged.archive, archive);
      staged.armed = false;
      hook("archive_renamed");

      const uint64_t kz9_bytes = base::file_size(archive);
      base::Json rec = base::Json::object();
      rec["path"] = path;
      rec["kz9_path"] = archive;
      rec["action"] = "tiered";
      rec["parquet_bytes"] = parquet_bytes;
      rec["kz9_bytes"] = kz9_bytes;
      const double ratio = base::round_decimals(
          static_cast<double>(parquet_bytes) / static_cast<double>(std::max<uint64_t>(kz9_bytes, 1)), 3);
      rec["ratio"] = ratio;
      rec["sha256_parquet"] = _sha256_file(path);
      rec["ts"] = static_cast<int64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
      if (o.delete_original) {
        hook("before_parquet_removal");
        if (::unlink(path.c_str()) != 0) base::raise_errno(errno, path);
        rec["original_deleted"] = true;
      }
      o.log("  tiered " + base + ": " + base::group_u(parquet_bytes) + " -> " + base::group_u(kz9_bytes) + " (" +
            base::float_repr(ratio) + "x)" + (o.delete_original ? "  [original removed]" : ""));
      records.push_back(rec);
      tiered.push_back(rec);
    }
  } catch (...) {
    // What was tiered before the error is on disk: record it before the
    // error ends the run.
    if (!o.dry_run) {
      try {
        _append_ledger(table_path, tiered);
      } catch (...) {
      }
    }
    throw;
  }
  if (!o.dry_run) _append_ledger(table_path, tiered);
  int64_t reclaimed = 0;
  for (const auto& r : tiered)
    reclaimed += static_cast<int64_t>(r["parquet_bytes"].get<uint64_t>()) -
                 static_cast<int64_t>(r["kz9_bytes"].get<uint64_t>());
  o.log("== tiered " + std::to_string(tiered.size()) + " data file(s); reclaimed " + base::group(reclaimed) +
        " bytes ==");
  return records;
}

}  // namespace delta_kz9
