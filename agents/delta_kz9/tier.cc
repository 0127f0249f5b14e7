// Tiering of a table's active data files, and the table's ledger.
#include <dirent.h>
#include <fcntl.h>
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
#include "core/folder_fd.h"
#include "core/input_watch.h"
#include "core/refusal.h"
#include "core/text.h"
#include "core/utf8.h"

namespace delta_kz9 {
namespace {

// Removes the entry `name` of the folder `dir` if it is there.
void remove_if_present(int dir, const std::string& name, const std::string& shown) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) base::raise_errno(errno, shown, "remove");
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
std::string legacy_staging(const std::string& name) { return "." + name + KZ9_SUFFIX + ".tiering"; }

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

// The whole of what the descriptor `fd` reads from its start.
std::string read_all(int fd, const std::string& shown) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::raise_errno(errno, shown, "read");
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// The table's ledger, reached from the table's folder: the file
// LEDGER_NAME in it, or a link there that stays in the table. One that
// leads out of the table (a dangling link too), or is no file, stops a
// run before anything is converted, and so does a line that is no record.
class TableLedger {
 public:
  explicit TableLedger(const base::HeldRoot& table)
      : table_(table), path_(table.path() == "/" ? std::string("/") + LEDGER_NAME : table.path() + "/" + LEDGER_NAME) {}

  // Reads the ledger, when there is one, and returns the archives its
  // "tiered" records name.
  std::set<std::string> recorded() {
    std::set<std::string> out;
    open(false);
    if (fd_.get() < 0) return out;
    kz9_ledger::for_each_numbered_line(fd_.get(), path_, [&](std::string_view line, size_t number) {
      if (!base::is_valid_utf8(base::BytesView(line.data(), line.size()))) damaged(number, "it is not UTF-8 text");
      if (kz9_ledger::is_blank(line)) return;
      base::Json rec;
      try {
        rec = base::parse_json(line);
      } catch (const base::JSONDecodeError& e) {
        damaged(number, std::string("it is not JSON text: ") + e.what());
      }
      if (!rec.is_object()) damaged(number, "it is not a JSON record");
      // Every record carries its chain value, and the next record chains
      // from the last one: the first record without one is named.
      auto chain = rec.find("chain");
      if (chain == rec.end() || !chain->is_string()) damaged(number, "it has no chain value");
      auto action = rec.find("action");
      auto kz9 = rec.find("kz9_path");
      if (action != rec.end() && *action == "tiered" && kz9 != rec.end() && kz9->is_string())
        out.insert(kz9->get<std::string>());
    });
    return out;
  }

  // Appends the records, chained, creating the ledger when there is none
  // (never through a link). Raises when a link or another file has been
  // put at the ledger's name since the run opened it.
  void append(const std::vector<base::Json>& recs) {
    if (recs.empty()) return;
    if (fd_.get() < 0) open(true);
    check();
    kz9_ledger::append_records_fd(fd_.get(), path_, recs, true);
    if (created_) {
      if (::fsync(table_.fd()) != 0) base::raise_errno(errno, table_.path(), "write");
      created_ = false;
    }
  }

 // Raises when a link or another file has been put at the ledger's name
  // since the run opened it (nothing to check before it is opened).
  void check() const {
    if (fd_.get() < 0) return;
    base::UniqueFd now(table_.open(path_, O_PATH));
    struct stat st {};
    if (now.get() < 0 || ::fstat(now.get(), &st) != 0 || !base::same_file(st, base::identity_of_fd(fd_.get())))
      throw base::ValueError("the table's ledger " + base::quoted_name(path_) +
                             " was replaced while the run worked (another file or a link was put in its place): "
                             "put the ledger back, then run again");
  }

 private:
  [[noreturn]] void damaged(size_t line, const std::string& why) const {
    throw base::ValueError("the table's ledger " + base::quoted_name(path_) + " is damaged at line " +
                           std::to_string(line) + " (" + why +
                           "): repair that line, or move the ledger aside so that a new one starts, then run again");
  }
  [[noreturn]] void refuse(const std::string& what) const {
    throw base::ValueError("the table's ledger " + base::quoted_name(path_) + " " + what +
                           ": the ledger is the table's own file; put it in the table in place of the link, then "
                           "run again");
  }

  // Opens the ledger for reading and appending; when there is none, creates
  // it with `create`, else holds no descriptor.
  void open(bool create) {
    for (int tries = 0; tries < 2; ++tries) {
      // Judged by its type before it is opened: what is no file there (a
      // FIFO, a device) is never opened for reading or writing.
      const base::UniqueFd at(table_.open(path_, O_PATH));
      const int err = errno;
      if (at.get() >= 0) {
        fd_.reset(base::open_regular(at.get(), O_RDWR | O_APPEND));
        if (fd_.get() < 0 && errno == EINVAL)
          throw base::ValueError("the table's ledger " + base::quoted_name(path_) + " is not a file");
        if (fd_.get() < 0) base::raise_errno(errno, path_);
        return;
      }
      if (err == EXDEV) refuse("leads out of the table (a link to " + base::quoted_name(real_location(path_)) + ")");
      if (err != ENOENT) base::raise_errno(err, path_);
      struct stat st {};
      if (::fstatat(table_.fd(), LEDGER_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        refuse("is a link that leads to no file");
      if (!create) return;
      fd_.reset(::openat(table_.fd(), LEDGER_NAME, O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (fd_.get() >= 0) {
        created_ = true;
        return;
      }
      if (errno != EEXIST) base::raise_errno(errno, path_);
      // Something was put at the name just now: look at it again.
    }
    base::raise_errno(EEXIST, path_);
  }

  const base::HeldRoot& table_;
  std::string path_;
  base::UniqueFd fd_;
  bool created_ = false;  // made by this run, its folder not yet flushed
};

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
// published (or was about to) and not yet appended to the ledger. The
// folders and records are reached from the table's folder without
// following a link.
std::vector<base::Json> interrupted_records(const base::HeldRoot& table) {
  std::vector<base::Json> out;
  for (const std::string& dir :
       kz9_agents::ended_run_dirs(base::descriptor_path(table.fd()), std::string(base::kDeltaWorkHead))) {
    const base::UniqueFd folder(
        ::openat(table.fd(), base::base_name(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) continue;
    std::vector<std::string> pending;
    const int listing = ::dup(folder.get());
    DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!d) {
      if (listing >= 0) ::close(listing);
      continue;
    }
    const std::string suffix = PENDING_SUFFIX;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), std::string::npos, suffix) == 0)
        pending.push_back(name);
    }
    ::closedir(d);
    std::sort(pending.begin(), pending.end());
    for (const std::string& name : pending) {
      base::Json rec;
      try {
        const base::UniqueFd f(
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (f.get() < 0) continue;
        rec = base::parse_json(read_all(f.get(), dir + "/" + name));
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

// What one tiering run works with: the table's folder and ledger, and its
// own folders (the one in the table held open by its descriptor).
struct Run {
  Run(const TierOptions& options, const base::HeldRoot& t, TableLedger& l, kz9_agents::RunDir& w,
      const kz9_agents::RunDir& scratch)
      : o(options), table(t), ledger(l), work(w), held(scratch.path()) {
    work_fd.reset(::openat(table.fd(), base::base_name(work.path()).c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (work_fd.get() < 0) base::raise_errno(errno, work.path());
    work_at = base::descriptor_path(work_fd.get());
    work_dirs = {work.path(), scratch.path(), work_at};
  }
  // A new name in the run's folder in the table, and the path a library
  // reaches it by.
  std::string stage(const std::string& suffix) { return base::base_name(work.name(suffix)); }
  std::string at(const std::string& name) const { return work_at + "/" + name; }
  // An error's text as a line shows it: held names as the files they
  // stand for, the run's folders in words.
  std::string shown(const std::string& text) const { return without_work_paths(held.shown(text), work_dirs); }
  void hook(std::string_view point) const {
    if (o.at_point) o.at_point(point);
  }

  const TierOptions& o;
  const base::HeldRoot& table;
  TableLedger& ledger;
  kz9_agents::RunDir& work;
  base::UniqueFd work_fd;
  std::string work_at;
  base::HeldNames held;
  std::vector<std::string> work_dirs;
};

// Why the archive (with its sidecar, -1: none) cannot stand for the data
// file, all three held open: shortfall() over their held names, or the
// failure that kept them from being compared.
std::optional<std::string> held_shortfall(Run& r, const base::HeldFile& f, int data, int archive, int sidecar) {
  std::vector<std::pair<int, std::string>> files = {{data, f.name()}, {archive, f.name() + KZ9_SUFFIX}};
  if (sidecar >= 0) files.emplace_back(sidecar, kz9_bridges::sidecar_path(f.name() + KZ9_SUFFIX));
  try {
    const std::string held = r.held.hold(files, base::dir_name(f.path()));
    return shortfall(held + "/" + f.name(), held + "/" + f.name() + KZ9_SUFFIX, f.path() + KZ9_SUFFIX,
                     r.at(r.stage(".parquet")));
  } catch (const base::Error& e) {
    return r.shown(first_line(e.what()));
  }
}

// Why the Parquet file open at `data`, verified as `taken`, must not be
// removed now: its name in its folder no longer holds that very file (a
// link or another file was put there), or the file changed since.
std::optional<std::string> why_kept(const base::HeldFile& f, int data, const base::FileIdentity& taken) {
  const std::optional<struct stat> st = f.entry("");
  if (st && S_ISLNK(st->st_mode)) return "its name is a link, not the file its archive was made from";
  if (!st || !base::same_file(*st, taken)) return "its name no longer holds the file its archive was made from";
  if (base::identity_of_fd(data) != taken) return "it changed since its archive was made";
  return std::nullopt;
}

// Removes the Parquet file of `f` by its folder and name, once why_kept()
// has nothing against it: that very file, never one put at its name after
// the check, and only while its folder is the one its path names in the
// table (a folder moved during the removal gets the file back); the line
// says why it stays otherwise. True when it was removed.
bool remove_original(const Run& r, const base::HeldFile& f, int data, const base::FileIdentity& taken) {
  std::optional<std::string> kept = why_kept(f, data, taken);
  if (!kept) {
    base::HeldFile::RemovalSteps steps;
    steps.taking = [&] { r.hook("parquet_taking"); };
    steps.taken = [&] { r.hook("parquet_taken"); };
    const base::HeldFile::Removal removal = f.remove(taken, f.path(), steps);
    switch (removal.outcome) {
      case base::HeldFile::Removal::kRemoved:
        return true;
      case base::HeldFile::Removal::kChanged:
        kept = "its name no longer holds the file its archive was made from";
        if (!removal.kept_at.empty())
          *kept += " (the file put at its name meanwhile is now " + base::quoted_name(removal.kept_at) + ")";
        break;
      case base::HeldFile::Removal::kFolderGone:
        r.o.log("  !! " + f.name() + ": its folder was removed while it was being removed, and the Parquet file "
                "with it");
        return false;
      case base::HeldFile::Removal::kMoved:
      case base::HeldFile::Removal::kPutBack:
        kept = "its folder is no longer where its path leads in the table (it was moved or replaced)";
        break;
      case base::HeldFile::Removal::kKeptAside:
        r.o.log("  !! " + f.name() +
                ": its folder was moved or replaced while it was removed, and another file took its name; the "
                "Parquet file is kept as " + base::quoted_name(removal.kept_at));
        return false;
    }
  }
  r.o.log("  !! " + f.name() + ": " + *kept + "; the Parquet file is kept");
  return false;
}

// Makes the ledger account for every archive in place before this run
// adds to it, and returns the archives it found that it may not record. A
// run that was killed leaves its working folder behind with the records
// of the archives it had published but not yet recorded (`interrupted`,
// read before this run's folders replaced the ended runs'); each of those
// is appended once, marking the Parquet file removed when it is gone.
// With `delete_original`, a Parquet file such a run left beside its
// archive is removed first, once the archive is checked to give back its
// rows and schema and the file is still the one it was made from;
// otherwise it is kept with a line saying why. An archive at an active
// data file's name that the ledger does not name at all (left by an agent
// version that recorded at the end of a run, or put there by hand) is
// recorded from what can still be known only when it lies in the table
// and reads back as its data file (rows and schema; with the data file
// gone, as a table with the columns its sidecar lists); otherwise a line
// names it and it is returned, not recorded.
std::set<std::string> reconcile(Run& r, const std::vector<std::string>& active,
                                const std::vector<base::Json>& interrupted, std::set<std::string>& recorded) {
  const Log& log = r.o.log;
  auto append = [&](base::Json rec) {
    const std::string archive = rec["kz9_path"].get<std::string>();
    rec["recovered"] = true;
    r.ledger.append({rec});
    recorded.insert(archive);
    log("  recorded after an interrupted run: " + base::base_name(rec["path"].get<std::string>()));
  };
  const std::string& abs_table = r.table.path();
  // A file the run would not tier (outside the table, or no file name)
  // gets no record and loses no Parquet file here either.
  auto ours = [&](const std::string& path) { return !holds_nul(path) && inside_table(abs_table, path); };
  auto open_regular = [](const base::HeldFile& f, const std::string& suffix) { return base::UniqueFd(f.open_file(suffix)); };
  for (base::Json rec : interrupted) {
    const std::string archive = rec["kz9_path"].get<std::string>();
    const std::string path = rec["path"].get<std::string>();
    if (!ours(path) || recorded.count(archive) || archive != path + KZ9_SUFFIX) continue;
    const base::HeldFile f(r.table, path);
    if (!f.ok()) continue;
    // A Parquet file the killed run kept while it removed it stands at its
    // name again (or beside it) before it is judged.
    base::remove_ended_temp_folders(base::descriptor_path(f.folder()));
    const base::UniqueFd kz9 = open_regular(f, KZ9_SUFFIX);
    if (kz9.get() < 0) continue;
    const base::UniqueFd data = open_regular(f, "");
    if (data.get() < 0) {
      // Removed by the killed run: nothing stands at its name any more.
      if (f.entry("")) continue;
      rec["original_deleted"] = true;
    } else if (r.o.delete_original) {
      const std::string base = f.name();
      const base::FileIdentity taken = base::identity_of_fd(data.get());
      std::optional<std::string> kept;
      try {
        if (!rec.contains("sha256_parquet") || !rec["sha256_parquet"].is_string() ||
            base::sha256_fd(data.get(), path) != rec["sha256_parquet"].get<std::string>())
          kept = "it changed since its archive was made";
      } catch (const base::Error& e) {
        kept = r.shown(first_line(e.what()));
      }
      if (!kept) {
        const base::UniqueFd sidecar = open_regular(f, kz9_bridges::sidecar_path(KZ9_SUFFIX));
        kept = held_shortfall(r, f, data.get(), kz9.get(), sidecar.get());
      }
      if (kept) {
        log("  !! " + base + ": " + *kept + "; the Parquet file is kept");
      } else {
        // The killed run may have ended before its archive reached the
        // disk: it does now, with its folder, before the file it stands
        // for goes.
        if (::fsync(kz9.get()) != 0) base::raise_errno(errno, archive, "write");
        if (::fsync(f.folder()) != 0) base::raise_errno(errno, base::dir_name(archive), "write");
        if (remove_original(r, f, data.get(), taken)) {
          rec["original_deleted"] = true;
          log("  removed after an interrupted run: " + base);
        }
      }
    }
    append(rec);
  }
  std::set<std::string> foreign;
  for (const std::string& path : active) {
    const std::string archive = path + KZ9_SUFFIX;
    if (!ours(path) || recorded.count(archive)) continue;
    const base::HeldFile f(r.table, path);
    if (!f.ok() || !f.entry(KZ9_SUFFIX)) continue;
    const std::string base = f.name();
    auto refuse = [&](const std::string& why) {
      log("  !! " + archive + " is not in the ledger and " + why + "; it is not recorded, and " + base +
          " is left as it is");
      foreign.insert(archive);
    };
    // What stands there is judged by its type before it is opened for
    // reading: opening a FIFO would be a reader's act on it.
    const std::optional<struct stat> kind = f.target(KZ9_SUFFIX);
    if (!kind && errno == EXDEV) {
      refuse("leads out of the table (a link to " + base::quoted_name(real_location(archive)) + ")");
      continue;
    }
    if (kind && !S_ISREG(kind->st_mode)) {
      refuse("does not read back as " + base + " (it is " + base::kind_words(kind->st_mode) + ", not a file)");
      continue;
    }
    const base::UniqueFd kz9 = open_regular(f, KZ9_SUFFIX);
    if (kz9.get() < 0 && errno == EXDEV) {
      refuse("leads out of the table (a link to " + base::quoted_name(real_location(archive)) + ")");
      continue;
    }
    if (kz9.get() < 0) continue;
    const uint64_t kz9_bytes = static_cast<uint64_t>(base::identity_of_fd(kz9.get()).size);
    const base::UniqueFd sidecar = open_regular(f, kz9_bridges::sidecar_path(KZ9_SUFFIX));
    if (sidecar.get() < 0 && errno == EXDEV) {
      refuse("its schema sidecar leads out of the table (a link to " +
             base::quoted_name(real_location(kz9_bridges::sidecar_path(archive))) + ")");
      continue;
    }
    const base::UniqueFd data = open_regular(f, "");
    std::optional<std::string> why;
    if (data.get() >= 0) {
      why = held_shortfall(r, f, data.get(), kz9.get(), sidecar.get());
    } else {
      // The data file is gone: the archive is all there is of it, and must
      // at least read back as a table with the columns its sidecar lists.
      std::vector<std::pair<int, std::string>> files = {{kz9.get(), base + KZ9_SUFFIX}};
      if (sidecar.get() >= 0) files.emplace_back(sidecar.get(), kz9_bridges::sidecar_path(base + KZ9_SUFFIX));
      try {
        const std::string held = r.held.hold(files, base::dir_name(path)) + "/" + base + KZ9_SUFFIX;
        check_sidecar(path, held, kz9_bridges::sidecar_path(archive));
        kz9_bridges::from_kz9_table(held, std::nullopt, archive);
      } catch (const base::Error& e) {
        why = r.shown(first_line(e.what()));
      }
    }
    if (why) {
      refuse("does not read back as " + base + " (" + *why + ")");
      continue;
    }
    base::Json rec = base::Json::object();
    rec["path"] = path;
    rec["kz9_path"] = archive;
    rec["action"] = "tiered";
    if (data.get() >= 0) {
      const uint64_t parquet_bytes = static_cast<uint64_t>(base::identity_of_fd(data.get()).size);
      rec["parquet_bytes"] = parquet_bytes;
      rec["kz9_bytes"] = kz9_bytes;
      rec["ratio"] = base::round_decimals(
          static_cast<double>(parquet_bytes) / static_cast<double>(std::max<uint64_t>(kz9_bytes, 1)), 3);
      rec["sha256_parquet"] = base::sha256_fd(data.get(), path);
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
  return foreign;
}

}  // namespace

void print_line(const std::string& line) { std::cout << line << "\n"; }

std::string _ledger_path(const std::string& table_path) {
  std::string abs = base::abspath(table_path);
  return abs == "/" ? std::string("/") + LEDGER_NAME : abs + "/" + LEDGER_NAME;
}

void _append_ledger(const std::string& table_path, const std::vector<base::Json>& recs) {
  if (recs.empty()) return;
  const base::HeldRoot table(base::abspath(table_path));
  TableLedger(table).append(recs);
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
  hook("listed");
  // Every file of the table is reached from its folder, held open.
  const base::HeldRoot table(abs_table);
  TableLedger ledger(table);

  // A run works in two folders of its own: one in the table, where archives
  // are staged and then renamed beside their data files, and one in the
  // system temporary folder for the CSV renderings and the held names. A
  // killed run's folders are found by their names and removed by the next
  // run.
  std::optional<kz9_agents::RunDir> work, scratch;
  std::optional<kz9_agents::TempRedirect> redirect;
  std::optional<Run> run;
  std::set<std::string> foreign;
  if (!o.dry_run) {
    // The ledger is read first: one that leads out of the table or is
    // damaged stops the run before anything is made.
    std::set<std::string> recorded = ledger.recorded();
    // What the killed runs left to record is read before this run's
    // folders are made: making them removes the ended runs' folders.
    const std::vector<base::Json> interrupted = interrupted_records(table);
    // Made, and removed when the run ends, through the table's folder held
    // open: a table renamed or swapped meanwhile keeps nothing of the run.
    work.emplace(base::descriptor_path(table.fd()), std::string(base::kDeltaWorkHead));
    scratch.emplace(base::temp_dir(), std::string(base::kDeltaScratchHead));
    redirect.emplace(scratch->path());
    run.emplace(o, table, ledger, *work, *scratch);
    foreign = reconcile(*run, active, interrupted, recorded);
  }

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
    if (foreign.count(archive)) {
      records.push_back(base::Json{{"path", path}, {"action", "not_recorded"}});
      continue;
    }
    // Its folder is opened now, and every step below goes by it: a link
    // changed from here on cannot lead a step out of the table.
    const base::HeldFile f(table, path);
    base::UniqueFd data;
    if (f.ok()) data.reset(f.open_file(""));
    if ((!f.ok() && (f.error() == EXDEV || f.error() == ELOOP)) || (f.ok() && data.get() < 0 && errno == EXDEV)) {
      o.log(outside_line(abs_table, path));
      continue;
    }
    struct stat st {};
    const bool present = data.get() >= 0 && ::fstat(data.get(), &st) == 0;
    const bool archived = f.ok() && f.is_regular(KZ9_SUFFIX);
    if (!present) {
      if (archived)
        o.log("  skip (already tiered): " + base);
      else
        o.log("  !! active file missing entirely: " + path);
      continue;
    }
    if (archived) {
      o.log("  skip (already tiered): " + base);
      continue;
    }
    if (o.dry_run) {
      o.log("  would tier: " + base);
      records.push_back(base::Json{{"path", path}, {"action", "would_tier"}});
      continue;
    }
    Run& r = *run;
    remove_if_present(f.folder(), legacy_staging(f.name()), path);
    remove_if_present(f.folder(), kz9_bridges::sidecar_path(legacy_staging(f.name())), path);
    hook("data_opened");

    // Convert and prove, reading the file held open through a name of the
    // run's own. A file that cannot be converted or read back is left as
    // it is, reported and recorded, and the run goes on; so is one that
    // changed from the conversion's first read to the digest's end, or
    // whose name came to hold another file.
    const base::FileIdentity taken = base::identity_of(st);
    auto unchanged = [&] {
      if (base::identity_of_fd(data.get()) != taken) return false;
      const base::UniqueFd now(f.open("", O_PATH));
      struct stat at {};
      return now.get() >= 0 && ::fstat(now.get(), &at) == 0 && base::same_file(at, taken);
    };
    const uint64_t parquet_bytes = static_cast<uint64_t>(taken.size);
    const std::string stage = r.stage(KZ9_SUFFIX);
    const std::string staged = r.at(stage);
    std::optional<std::string> not_verified;  // why, in words
    std::optional<std::string> failure;
    std::string parquet_sha;
    try {
      const std::string src = r.held.hold({{data.get(), f.name()}}, base::dir_name(path)) + "/" + f.name();
      kz9_bridges::to_kz9(src, staged, o.row_group);
      hook("converted");
      not_verified = shortfall(src, staged, archive, r.at(r.stage(".parquet")));
      hook("verified");
      parquet_sha = base::sha256_fd(data.get(), path);
      if (!unchanged()) throw base::InputChanged(path);
    } catch (const base::ProofRefused&) {
      failure = "the archive did not reproduce its rendering of the table";
    } catch (const base::Error& e) {
      // A failure met in a file that changed under the run is that change.
      failure = r.shown(first_line(unchanged() ? e.what() : base::InputChanged(path).what()));
    }
    if (failure || not_verified) {
      remove_if_present(r.work_fd.get(), stage, staged);
      remove_if_present(r.work_fd.get(), kz9_bridges::sidecar_path(stage), staged);
    }
    if (failure) {
      o.log("  !! cannot convert " + base + ", left as it is: " + *failure);
      base::Json rec{{"path", path}, {"action", "convert_failed"}, {"reason", *failure}, {"ts", now_seconds()}};
      ledger.append({rec});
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
    struct stat kz9_st {};
    if (::fstatat(r.work_fd.get(), stage.c_str(), &kz9_st, AT_SYMLINK_NOFOLLOW) != 0)
      base::raise_errno(errno, archive, "look at");
    const uint64_t kz9_bytes = static_cast<uint64_t>(kz9_st.st_size);
    rec["kz9_bytes"] = kz9_bytes;
    const double ratio = base::round_decimals(
        static_cast<double>(parquet_bytes) / static_cast<double>(std::max<uint64_t>(kz9_bytes, 1)), 3);
    rec["ratio"] = ratio;
    rec["sha256_parquet"] = parquet_sha;
    rec["ts"] = now_seconds();
    // The record waits in the working folder until the ledger holds it: a
    // run killed in between leaves it for the next run to append.
    const std::string pending = stage + PENDING_SUFFIX;
    const std::string pending_text = base::dump_json(rec, base::kSpacedJson);
    base::write_file_atomic(r.at(pending), base::BytesView(pending_text.data(), pending_text.size()),
                            base::Durability::kDurable, archive);

    bool removed = false;
    try {
      // A ledger that could not take the record stops the run before the
      // archive is published, and again before the Parquet file goes.
      ledger.check();
      // The sidecar first: an archive in place always has its sidecar.
      base::publish_at(r.work_fd.get(), kz9_bridges::sidecar_path(stage), f.folder(),
                 kz9_bridges::sidecar_path(f.name() + KZ9_SUFFIX), kz9_bridges::sidecar_path(archive));
      hook("sidecar_renamed");
      base::publish_at(r.work_fd.get(), stage, f.folder(), f.name() + KZ9_SUFFIX, archive);
      hook("archive_renamed");
      if (o.delete_original) {
        hook("before_parquet_removal");
        ledger.check();
        removed = remove_original(r, f, data.get(), taken);
        if (removed) hook("parquet_removed");
      }
      if (removed) rec["original_deleted"] = true;
      ledger.append({rec});
    } catch (...) {
      // The record waits for the next run, with the folder that holds it.
      r.work.keep();
      throw;
    }
    remove_if_present(r.work_fd.get(), pending, archive);
    o.log("  tiered " + base + ": " + base::group_u(parquet_bytes) + " -> " + base::group_u(kz9_bytes) + " (" +
          base::float_repr(ratio) + "x)" + (removed ? "  [original removed]" : ""));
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
