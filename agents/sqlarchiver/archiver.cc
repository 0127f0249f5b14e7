#include "agents/sqlarchiver/archiver.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <set>

#include "agents/ledger/ledger.h"
#include "agents/sqlarchiver/cells.h"
#include "bridges/schema_sidecar.h"
#include "codecs/qcsv/queryable_columnar.h"
#include "container/compress_run.h"
#include "container/constants.h"
#include "container/decompress.h"
#include "container/registry.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/text.h"
#include "query/delimited_records.h"
#include "query/predicate.h"
#include "readers/kz9_reader.h"

namespace fs = std::filesystem;

namespace sqlarchiver {
namespace {

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string sha1_hex(std::string_view s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return base::hex(base::BytesView(reinterpret_cast<const char*>(md), sizeof md));
}

// Rows of the export: written through the export file's descriptor in
// chunks, hashed and counted on the way, and their values digested with
// their kinds for the check of the decoded archive. Without a file the
// rows are only hashed and digested.
class ExportWriter {
 public:
  ExportWriter(base::TempFile* file, bool per_value_types) : file_(file), typed_(per_value_types) {}

  void row(const std::vector<SqlValue>& cells) {
    for (size_t c = 0; c < cells.size(); ++c) {
      if (c) buf_ += ',';
      append_cell(buf_, cells[c]);
      typed_.value(cells[c]);
    }
    buf_ += '\n';
    typed_.end_row();
    if (buf_.size() >= kFlushBytes) flush();
  }

  void flush() {
    if (buf_.empty()) return;
    sha_.update(buf_);
    if (file_) file_->write(buf_);
    bytes_ += buf_.size();
    buf_.clear();
  }

  uint64_t bytes() const { return bytes_; }
  std::string hex_digest() { return base::hex(sha_.digest()); }
  std::string typed_digest() { return typed_.hex_digest(); }

 private:
  static constexpr size_t kFlushBytes = 1 << 20;

  base::TempFile* file_;
  std::string buf_;      // rows not yet written
  base::Sha256 sha_;     // of every byte written
  TypedDigest typed_;    // of every value written
  uint64_t bytes_ = 0;   // bytes written
};

// Ends the checks of a run that must not go on (the reason is worded by
// the run).
struct Refusal {};

// `text` with every path inside the run's folder shown as the archive
// directory.
std::string scrubbed(std::string text, const std::string& work, const std::string& shown_dir) {
  for (size_t at; (at = text.find(work)) != std::string::npos;) {
    size_t end = at + work.size();
    while (end < text.size() && text[end] != '\'' && text[end] != '"' && text[end] != ' ') ++end;
    text.replace(at, end - at, shown_dir);
  }
  return text;
}

// Names of a run's private folder and of the note it leaves there before
// it publishes an archive.
const std::string kRunPrefix(base::kSqlArchiverRunHead);
constexpr const char* kPublishNote = "publish.json";

bool is_run_folder_name(std::string_view name) {
  const std::string head = kRunPrefix + "-";
  return name.size() == head.size() + 6 && name.substr(0, head.size()) == head;
}

// The temporaries of archive runs by earlier versions, which made the
// export and check files beside the archives: ".kz9tmp-<12>.csv|.chk".
bool is_old_run_temporary(std::string_view name) {
  const std::string_view head = ".kz9tmp-";
  if (name.size() != head.size() + 12 + 4 || name.substr(0, head.size()) != head) return false;
  std::string_view tail = name.substr(name.size() - 4);
  if (tail != ".csv" && tail != ".chk") return false;
  for (char c : name.substr(head.size(), 12))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

base::Json file_identity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) base::raise_errno(errno, path);
  return base::Json::array({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
}

bool same_file(const std::string& path, const base::Json& identity) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return identity.is_array() && identity.size() == 2 && identity[0] == static_cast<uint64_t>(st.st_dev) &&
         identity[1] == static_cast<uint64_t>(st.st_ino);
}

// The action of a run that deletes, recorded before its COMMIT: the
// archive is published and checked, and its rows are being deleted. The
// run records "archived" once the COMMIT is made; until then the record
// does not move the cursor, and the next run into the directory finishes
// it (finish_interrupted).
constexpr const char* kDeleting = "deleting";

// The archives the ledger of `out_dir` records (by file name).
std::set<std::string> recorded_archives(const std::string& out_dir) {
  std::set<std::string> names;
  kz9_ledger::for_each_record(_ledger_path(out_dir), [&](const base::Json& rec) {
    auto action = rec.find("action"), kz9 = rec.find("kz9");
    if (action != rec.end() && (*action == "archived" || *action == kDeleting) && kz9 != rec.end() &&
        kz9->is_string())
      names.insert(kz9->get<std::string>());
  });
  return names;
}

// Whether the ledger of `out_dir` records the archive `kz9_name`.
bool ledger_names(const std::string& out_dir, const std::string& kz9_name) {
  return recorded_archives(out_dir).count(kz9_name) > 0;
}

// A run that published an archive and then ended without recording it:
// the archive and sidecar it published (the very files, by device and
// inode) are removed, since its rows were never deleted from the source
// and the next run archives them again. A recorded archive stays.
void settle_publication(const std::string& work, const std::string& dir, const std::string& out_dir) {
  const std::string note_path = work + "/" + kPublishNote;
  if (!base::path_exists(note_path)) return;
  base::Json note = base::parse_json(base::read_file(note_path));
  if (!note.is_object() || !note.contains("kz9") || !note["kz9"].is_string()) return;
  const std::string name = note["kz9"].get<std::string>();
  if (ledger_names(out_dir, name)) return;
  bool removed = false;
  for (const auto& [file, key] : {std::pair{name + ".schema.json", "sidecar"}, std::pair{name, "archive"}}) {
    const std::string path = join(dir, file);
    if (note.contains(key) && same_file(path, note[key])) removed |= ::unlink(path.c_str()) == 0;
  }
  if (removed) base::flush_to_disk(dir);
}

// Removes what killed runs left in the archive directory: run folders no
// live run holds (after taking back an archive such a run published but
// never recorded) and the export and check files of earlier versions.
void clean_leftovers(const std::string& out_dir) {
  const std::string dir = out_dir.empty() ? "." : out_dir;
  std::vector<std::string> folders, files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    std::error_code tec;
    if (is_run_folder_name(name) && e.is_directory(tec) && !e.is_symlink(tec))
      folders.push_back(name);
    else if (is_old_run_temporary(name) && e.is_regular_file(tec) && !e.is_symlink(tec))
      files.push_back(name);
  }
  for (const std::string& name : folders) {
    const std::string path = join(dir, name);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {  // its run has ended
      try {
        settle_publication(path, dir, out_dir);
        fs::remove_all(path, ec);
      } catch (...) {
        ::close(fd);
        throw;
      }
    }
    ::close(fd);
  }
  for (const std::string& name : files) ::unlink(join(dir, name).c_str());
}

// The private folder of one run (".sqlarchiver-run-XXXXXX" in the archive
// directory, mode 0700), locked while the run lives and removed when it
// ends; a killed run's lock goes with its process.
class RunFolder {
 public:
  explicit RunFolder(const std::string& dir) : folder_(dir, kRunPrefix) {
    fd_ = ::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) base::raise_errno(errno, dir);
  }
  ~RunFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const std::string& path() const { return folder_.path(); }

  // Moves the verified archive and its sidecar from the folder into `dir`,
  // after a note that names them (and their device and inode) reaches the
  // disk; then flushes `dir`.
  void publish(const std::string& kz9_name, const std::string& sidecar_name, const std::string& dir) {
    const std::string kz9 = path() + "/" + kz9_name, side = path() + "/" + sidecar_name;
    base::Json note = base::Json::object();
    note["kz9"] = kz9_name;
    note["archive"] = file_identity(kz9);
    note["sidecar"] = file_identity(side);
    // The note is the run's own: a failure to write it is said of the
    // archive it is about.
    base::write_file_atomic(path() + "/" + kPublishNote, base::dump_json(note, base::kSpacedJson),
                            base::Durability::kDurable, join(dir, kz9_name));
    for (const auto& [from, name] : {std::pair{side, sidecar_name}, std::pair{kz9, kz9_name}})
      if (::rename(from.c_str(), join(dir, name).c_str()) != 0) base::raise_errno(errno, join(dir, name));
    base::flush_to_disk(dir);
  }

 private:
  base::TempDir folder_;
  int fd_ = -1;
};

// The run's private folder in `dir`; a failure to make it is said of `dir`.
RunFolder open_run_folder(const std::string& dir) {
  try {
    return RunFolder(dir);
  } catch (const base::OSError& e) {
    throw base::OSError("cannot write in the archive directory '" + dir + "': " + os_reason(e));
  }
}

std::string file_sha256(const std::string& path) { return base::sha256_file(path, O_NOFOLLOW); }

// The words of a failure (os_reason) without the name of a file in the
// run's folder `work`, which is nobody's to know: "cannot write
// '<work>/...': no space left on the device" gives "no space left on the
// device".
std::string private_reason(const base::Error& e, const std::string& work) {
  const std::string text = e.what();
  std::string head = base::quoted_name(work);
  head.back() = '/';
  const size_t at = text.find(head);
  const size_t end = at == std::string::npos ? at : text.find("': ", at);
  if (end != std::string::npos) return text.substr(end + 3);
  return os_reason(e);
}

// The process's file-creation mask, narrowed for one scope: the check
// file holds the same rows as the database and must not be readable by
// others while it exists.
class PrivateFiles {
 public:
  PrivateFiles() : old_(::umask(077)) {}
  ~PrivateFiles() { ::umask(old_); }

 private:
  mode_t old_;
};

// Rolls the run's transaction back unless it was committed.
class Transaction {
 public:
  explicit Transaction(Connection& c) : conn_(c) { conn_.begin(); }
  ~Transaction() {
    if (open_) try {
        conn_.rollback();
      } catch (...) {
      }
  }
  void commit() {
    conn_.commit();
    open_ = false;
  }

 private:
  Connection& conn_;
  bool open_ = true;
};

void print_line(const std::string& line) { std::cout << line << "\n" << std::flush; }

// "wm > low AND wm < before" (or "wm < before"); its values in order.
void add_range(Statement& st, const std::string& watermark, bool has_low) {
  if (has_low) st.name(watermark).sql(" > ").value().sql(" AND ");
  st.name(watermark).sql(" < ").value();
}

bool is_archive_name(std::string_view name, std::string_view table) {
  if (name.size() != table.size() + 2 + 12 + 4) return false;
  if (name.substr(0, table.size()) != table || name.substr(table.size(), 2) != "__") return false;
  if (name.substr(name.size() - 4) != ".kz9") return false;
  for (char c : name.substr(table.size() + 2, 12))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

base::Json stat_or_null(const base::Stats& s, const std::string& key) {
  if (!s.contains(key)) return nullptr;
  const base::Value& v = s.at(key);
  if (v.is_int()) return v.as_int();
  if (v.is_double()) return v.as_double();
  return nullptr;
}


// The archive at `archive` (`shown` in messages) decoded again,
// independently, into a check file of `work`: whether it gives back the
// bytes of SHA-256 `sha` and, when `typed` is given and the bytes agree,
// every one of `rows` rows with its NULL-ness and kind (the source's typed
// digest `typed`).
struct ArchiveCheck {
  bool same_bytes = false;
  bool same_values = false;
};
ArchiveCheck check_archive(const Connection& conn, const RunFolder& work, const std::string& archive,
                           const std::string& shown, const std::string& sha, int64_t rows,
                           const std::optional<std::string>& typed) {
  ArchiveCheck r;
  base::TempFile check(work.path(), ".chk");
  check.close();
  {
    PrivateFiles private_files;
    kz9::decompress(archive, check.path(), "a check of " + shown);
  }
  r.same_bytes = file_sha256(check.path()) == sha;
  if (r.same_bytes && typed) {
    TypedDigest back(conn.per_value_types());
    digest_cells_of_file(check.path(), back);
    r.same_values = back.rows() == static_cast<uint64_t>(rows) && back.hex_digest() == *typed;
  }
  check.remove();
  return r;
}

}  // namespace

std::string _ledger_path(const std::string& out_dir) { return join(out_dir, LEDGER); }

std::string lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string os_reason(const base::Error& e) {
  std::string_view t = e.what();
  if (t.rfind("[Errno ", 0) == 0) {
    size_t close = t.find("] ");
    if (close != std::string_view::npos) {
      t.remove_prefix(close + 2);
      size_t colon = t.find(": ");
      return lower_first(std::string(colon == std::string_view::npos ? t : t.substr(0, colon)));
    }
  }
  return std::string(t);
}

std::string ledger_problem(const std::string& path, const base::Error& e, std::optional<size_t> line) {
  // Said of one line when the line is known, of the ledger otherwise.
  const bool one = line.has_value();
  std::string what;
  if (dynamic_cast<const base::KeyError*>(&e))
    what = (one ? "the record lacks " : "a record lacks ") + base::text_literal(e.what());
  else if (dynamic_cast<const base::UnicodeDecodeError*>(&e))
    what = one ? "not UTF-8 text" : "it is not UTF-8 text";
  else if (dynamic_cast<const base::JSONDecodeError*>(&e))
    what = one ? "not a JSON record" : "a line is not a JSON record";
  else
    what = e.what();
  if (one)
    return "ledger '" + path + "' line " + std::to_string(*line) + " cannot be read: " + what +
           "; repair or remove that line";
  return "ledger '" + path + "' cannot be read: " + what + "; repair or remove the damaged line";
}

std::optional<base::Json> last_watermark(const std::string& out_dir, const std::string& table,
                                         const std::string& watermark) {
  std::optional<base::Json> best;
  auto equals = [](const base::Json& rec, const char* key, const std::string& want) {
    auto it = rec.find(key);
    return it != rec.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  kz9_ledger::for_each_record(_ledger_path(out_dir), [&](const base::Json& rec) {
    if (!equals(rec, "table", table) || !equals(rec, "watermark", watermark) ||
        !equals(rec, "action", std::string("archived")))
      return;
    auto it = rec.find("wm_high");
    if (it == rec.end()) throw base::KeyError("wm_high");
    best = *it;
  });
  return best;
}

void _append_ledger(const std::string& out_dir, const base::Json& rec) {
  kz9_ledger::append_records(_ledger_path(out_dir), {rec}, /*durable=*/true);
}

void check_table_name(const std::string& table) {
  if (table.find('/') != std::string::npos || table.find('\0') != std::string::npos || table == "." ||
      table == "..")
    throw base::ValueError("table name cannot name an archive file: " + base::text_literal(table));
}

namespace {

// The last record of `table` and `watermark` when it is a "deleting" one:
// a run that deletes was ended after recording its archive and before it
// recorded its COMMIT.
std::optional<base::Json> unfinished_record(const std::string& out_dir, const std::string& table,
                                            const std::string& watermark) {
  std::optional<base::Json> last;
  auto equals = [](const base::Json& rec, const char* key, std::string_view want) {
    auto it = rec.find(key);
    return it != rec.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  kz9_ledger::for_each_record(_ledger_path(out_dir), [&](const base::Json& rec) {
    if (equals(rec, "table", table) && equals(rec, "watermark", watermark) &&
        (equals(rec, "action", "archived") || equals(rec, "action", kDeleting)))
      last = rec;
  });
  if (last && equals(*last, "action", kDeleting)) return last;
  return std::nullopt;
}

// Finishes the run that recorded `rec` ("deleting") and ended before it
// recorded its COMMIT, so that each of its rows is in one place: in the
// table or in its archive. When the rows are gone from the table, the
// COMMIT was made: the archive is checked to give them back and the run is
// recorded as "archived". When they are all still there, exactly as the
// archive holds them (bytes, NULL-ness and kinds), they are deleted and
// committed, then recorded. Anything else is refused and nothing changes.
void finish_interrupted(Connection& conn, const base::Json& rec, const std::string& table,
                        const std::string& watermark, const std::string& out_dir,
                        const std::function<void(const std::string&)>& log) {
  const std::string dir = out_dir.empty() ? "." : out_dir;
  auto member = [&](const char* key) {
    auto it = rec.find(key);
    if (it == rec.end()) throw base::ValueError(ledger_problem(_ledger_path(out_dir), base::KeyError(key)));
    return *it;
  };
  const base::Json kz9 = member("kz9"), rows = member("rows"), sha = member("sha256");
  const base::Json wm_low = member("wm_low"), wm_high = member("wm_high");
  if (!kz9.is_string() || !is_archive_name(kz9.get<std::string>(), table) || !rows.is_number_integer() ||
      !sha.is_string())
    throw base::ValueError(ledger_problem(_ledger_path(out_dir), base::ValueError("a record is not the archiver's")));
  const std::string name = kz9.get<std::string>(), kz9_path = join(out_dir, name);
  const std::string range = "[" + text_form(from_json(wm_low)) + ".." + text_form(from_json(wm_high)) + "]";
  const std::string said = "rows " + range + " of table " + base::text_literal(table);

  // The recorded rows, by the range of their watermarks.
  Transaction tx(conn);
  auto range_of = [&](Statement& st) {
    st.name(watermark).sql(" >= ").value().sql(" AND ").name(watermark).sql(" <= ").value();
  };
  const std::vector<SqlValue> params = {from_json(wm_low), from_json(wm_high)};
  Statement select;
  select.sql("SELECT * FROM ").name(table).sql(" WHERE ");
  range_of(select);
  select.sql(" ORDER BY ").name(watermark);
  if (conn.lock_rows_for_delete()) select.sql(" FOR UPDATE");
  ExportWriter source(nullptr, conn.per_value_types());
  int64_t n = 0;
  try {
    conn.execute(select, params);
    std::vector<SqlValue> row;
    while (conn.fetch(row)) {
      source.row(row);
      ++n;
    }
    source.flush();
  } catch (const base::RuntimeError& e) {
    throw base::RuntimeError("cannot read table " + base::text_literal(table) + ": " + e.what());
  }

  // The archive decoded again into a check file of a private folder.
  bool gives_back = false;
  {
    RunFolder work = open_run_folder(dir);
    try {
      const ArchiveCheck c =
          check_archive(conn, work, kz9_path, kz9_path, sha.get<std::string>(), n,
                        n > 0 ? std::optional<std::string>(source.typed_digest()) : std::nullopt);
      gives_back = c.same_bytes && (n == 0 || c.same_values);
    } catch (const base::Error& e) {
      throw base::RuntimeError("the archive '" + kz9_path + "' recorded for " + said + " cannot be read (" +
                               scrubbed(e.what(), work.path(), dir) + "); " +
                               (n > 0 ? "nothing deleted, source left intact" : "restore it from a copy"));
    }
  }
  if (n == 0 && !gives_back)
    throw base::RuntimeError(said + " are no longer in the table and their archive '" + kz9_path +
                             "' does not give them back; restore it from a copy");
  if (n > 0 && (n != rows.get<int64_t>() || source.hex_digest() != sha.get<std::string>() || !gives_back))
    throw base::RuntimeError(said + " are still in the table but differ from their archive '" + kz9_path +
                             "'; nothing deleted, source left intact");

  if (n > 0) {
    Statement del;
    del.sql("DELETE FROM ").name(table).sql(" WHERE ");
    range_of(del);
    try {
      conn.execute(del, params);
    } catch (const base::RuntimeError& e) {
      throw base::RuntimeError("cannot delete the archived rows of table " + base::text_literal(table) + ": " +
                               e.what() + "; rolled back, source left intact");
    }
    const int64_t deleted = conn.row_count();
    if (deleted != n)
      throw base::RuntimeError("DELETE matched " + std::to_string(deleted) + " rows where " + std::to_string(n) +
                               " were archived; rolled back, source left intact");
    tx.commit();
  }
  base::Json done = rec;
  done["action"] = "archived";
  done["ts"] = static_cast<int64_t>(std::time(nullptr));
  _append_ledger(out_dir, done);
  if (n > 0)
    log("  finished after an interrupted run: " + name + " [deleted " + std::to_string(n) + " from source]");
  else
    log("  recorded after an interrupted run: " + name);
}

}  // namespace

base::Json archive(Connection& conn, const std::string& table, const std::string& watermark,
                   const SqlValue& before, const std::string& out_dir, const ArchiveOptions& options) {
  auto log = options.log ? options.log : print_line;
  auto at = [&](std::string_view point) {
    if (options.at_point) options.at_point(point);
  };
  check_table_name(table);
  const std::string dir = out_dir.empty() ? "." : out_dir;
  if (!out_dir.empty()) {
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec)
      throw base::OSError("cannot create the archive directory '" + out_dir + "': " + lower_first(ec.message()));
  }
  const Dialect& dialect = conn.dialect();
  dialect.ident(table);
  dialect.ident(watermark);
  std::optional<base::Json> low, unfinished;
  auto read_ledger = [&](const std::function<void()>& step) {
    try {
      step();
    } catch (const base::OSError& e) {
      throw base::OSError("cannot read the archive directory '" + (out_dir.empty() ? "." : out_dir) +
                          "': " + os_reason(e));
    } catch (const base::Error& e) {
      throw base::ValueError(ledger_problem(_ledger_path(out_dir), e));
    }
  };
  read_ledger([&] {
    low = last_watermark(out_dir, table, watermark);
    clean_leftovers(out_dir);
    unfinished = unfinished_record(out_dir, table, watermark);
  });
  // A run that deletes and was ended between recording its archive and
  // recording its COMMIT is finished first; its record then moves the
  // cursor.
  if (unfinished) {
    finish_interrupted(conn, *unfinished, table, watermark, out_dir, log);
    read_ledger([&] { low = last_watermark(out_dir, table, watermark); });
  }
  std::vector<SqlValue> params;
  if (low) params.push_back(from_json(*low));
  params.push_back(before);

  Transaction tx(conn);
  Statement select;
  select.sql("SELECT * FROM ").name(table).sql(" WHERE ");
  add_range(select, watermark, low.has_value());
  select.sql(" ORDER BY ").name(watermark);
  if (options.delete_rows && conn.lock_rows_for_delete()) select.sql(" FOR UPDATE");
  try {
    conn.execute(select, params);
  } catch (const base::RuntimeError& e) {
    throw base::RuntimeError("cannot read table " + base::text_literal(table) + ": " + e.what());
  }
  std::vector<std::string> cols = conn.column_names();
  size_t wcol = 0;
  while (wcol < cols.size() && cols[wcol] != watermark) ++wcol;
  if (wcol == cols.size())
    throw base::ValueError("table " + base::text_literal(table) + " has no column " + base::text_literal(watermark) +
                           "; name the watermark column exactly as the table does");

  // Every file of the run lives in a private folder beside the archives
  // until the archive is verified and published; a killed run's folder is
  // removed by the next run.
  const std::string shown_dir = out_dir.empty() ? "." : out_dir;
  RunFolder work = open_run_folder(shown_dir);
  auto in_words = [&](const base::Error& e) { return scrubbed(e.what(), work.path(), shown_dir); };

  SqlValue wm_lo, wm_hi;
  int64_t n = 0;
  std::optional<base::TempFile> export_file;
  std::optional<ExportWriter> writer;
  try {
    export_file.emplace(work.path(), ".csv");
    writer.emplace(&*export_file, conn.per_value_types());
    std::vector<SqlValue> row;
    int64_t batch = std::max<int64_t>(options.batch, 1);
    while (conn.fetch(row)) {
      writer->row(row);
      if (n == 0) wm_lo = row[wcol];
      wm_hi = row[wcol];
      ++n;
      if (n % batch == 0) writer->flush();
    }
    writer->flush();
    export_file->close();
  } catch (const base::OSError& e) {
    throw base::OSError("cannot write the rows of table " + base::text_literal(table) + " in '" + shown_dir +
                        "': " + private_reason(e, work.path()));
  } catch (const base::RuntimeError& e) {
    throw base::RuntimeError("cannot read table " + base::text_literal(table) + ": " + e.what());
  }
  if (n == 0) {
    log("  nothing cold to archive for " + table + " (< " + text_form(before) + ")");
    base::Json r = base::Json::object();
    r["table"] = table;
    r["action"] = "noop";
    r["rows"] = 0;
    return r;
  }
  const uint64_t csv_bytes = writer->bytes();
  const std::string csv_sha = writer->hex_digest();
  const std::string typed_sha = writer->typed_digest();

  const std::string stamp = sha1_hex(table + ":" + text_form(wm_lo) + ":" + text_form(wm_hi)).substr(0, 12);
  const std::string kz9_name = table + "__" + stamp + ".kz9";
  const std::string kz9_path = join(out_dir, kz9_name);
  const std::string sidecar_name = kz9_name + ".schema.json";
  const std::string work_kz9 = work.path() + "/" + kz9_name;
  const std::string work_sidecar = work.path() + "/" + sidecar_name;

  uint64_t kz9_bytes = 0;
  bool same_bytes = false, same_values = false;
  try {
    // The export has no header row: its first row is always data.
    kz9::CodecFactory factory = [&](const std::string& domain, const kz9::MakeCodecOptions& mo) {
      at("compress");
      kz9::MakeCodecOptions o = mo;
      o.quote_aware = true;
      kz9::CodecPtr codec = kz9::make_codec(domain, o);
      if (auto* t = dynamic_cast<qcsv_codec::QueryableColumnar*>(codec.get())) t->guess_header = false;
      return codec;
    };
    kz9::CompressOptions co;
    co.stream = true;  // the table codec's bounded-memory pipeline
    co.preset = 9;
    co.delimiter = ",";
    co.backend = kz9::B_XZ;
    co.row_group = options.row_group;
    co.quiet = true;
    kz9::CompressInput in;
    in.path = export_file->path();
    kz9_bytes = kz9::run_compress(factory, "qcolumnar", std::move(in), work_kz9, co).written;

    // The archive decoded again, independently: the same bytes, and every
    // value read back with its NULL-ness and kind.
    const ArchiveCheck c = check_archive(conn, work, work_kz9, kz9_path, csv_sha, n, typed_sha);
    same_bytes = c.same_bytes;
    same_values = c.same_values;
    export_file->remove();
    if (!same_bytes || !same_values) throw Refusal{};

    base::Json side = base::Json::object();
    side["columns"] = base::Json::array();
    for (const auto& c : cols) side["columns"].push_back(base::Json{{"name", c}});
    side["rows"] = n;
    side["header"] = false;
    base::write_file_atomic(work_sidecar, base::dump_json(side, base::kSpacedJson), base::Durability::kDurable);
    // The archive and its folder are on the disk before any row is
    // deleted; publishing flushes the archive directory before the COMMIT.
    base::flush_to_disk(work_kz9);
    base::flush_to_disk(work.path());
  } catch (const Refusal&) {
    // The run's folder, and the archive in it, go with the error.
    if (!same_bytes) throw base::RuntimeError("archive failed byte-exact verification; source left intact");
    throw base::RuntimeError("the archive of table " + base::text_literal(table) +
                             " would not give back every value with its NULL-ness and type; nothing deleted, "
                             "source left intact");
  } catch (const base::OSError& e) {
    throw base::OSError("cannot write the archive of table " + base::text_literal(table) + " in '" + shown_dir +
                        "': " + private_reason(e, work.path()));
  } catch (const base::Error& e) {
    throw base::RuntimeError("the archive of table " + base::text_literal(table) + " failed its check (" +
                             in_words(e) + "); source left intact");
  }
  at("verified");

  int64_t deleted = 0;
  if (options.delete_rows) {
    Statement del;
    del.sql("DELETE FROM ").name(table).sql(" WHERE ");
    add_range(del, watermark, low.has_value());
    try {
      conn.execute(del, params);
    } catch (const base::RuntimeError& e) {
      throw base::RuntimeError("cannot delete the archived rows of table " + base::text_literal(table) + ": " +
                               e.what() + "; rolled back, source left intact");
    }
    deleted = conn.row_count();
    if (deleted != n)
      throw base::RuntimeError("DELETE matched " + std::to_string(deleted) + " rows where " + std::to_string(n) +
                               " were archived; rolled back, source left intact");
    at("deleted");
  }

  base::Json rec = base::Json::object();
  rec["table"] = table;
  rec["watermark"] = watermark;
  rec["action"] = "archived";
  rec["rows"] = n;
  rec["wm_low"] = to_json(wm_lo);
  rec["wm_high"] = to_json(wm_hi);
  rec["before"] = to_json(before);
  rec["csv_bytes"] = csv_bytes;
  rec["kz9_bytes"] = kz9_bytes;
  rec["ratio"] = base::round_decimals(static_cast<double>(csv_bytes) / static_cast<double>(std::max<uint64_t>(kz9_bytes, 1)), 3);
  rec["kz9"] = kz9_name;
  rec["deleted_from_source"] = deleted;
  rec["sha256"] = csv_sha;
  rec["ts"] = static_cast<int64_t>(std::time(nullptr));

  // Published, then recorded, then committed. A crash before the record
  // leaves a published archive that the next run takes back (its rows are
  // still in the table). A run that deletes records its archive as
  // "deleting" before the COMMIT and as "archived" after it, so that a
  // crash in between leaves a record the next run finishes: it deletes the
  // rows when they are still in the table, and records the COMMIT.
  base::Json first = rec;
  if (options.delete_rows) first["action"] = kDeleting;
  try {
    work.publish(kz9_name, sidecar_name, dir);
    at("published");
    _append_ledger(out_dir, first);
  } catch (...) {
    try {
      settle_publication(work.path(), dir, out_dir);
    } catch (...) {
    }
    throw;
  }
  at("ledger");
  tx.commit();
  if (options.delete_rows) {
    at("committed");
    rec["ts"] = static_cast<int64_t>(std::time(nullptr));
    _append_ledger(out_dir, rec);
  }

  std::string line = "  archived " + base::group(n) + " rows of " + table + " [" + text_form(wm_lo) + ".." +
                     text_form(wm_hi) + "] -> " + kz9_name + " (" + base::float_repr(rec["ratio"].get<double>()) +
                     "x)";
  if (options.delete_rows) line += "  [deleted " + std::to_string(deleted) + " from source]";
  log(line);
  return rec;
}

std::vector<std::string> list_archives(const std::string& out_dir, const std::string& table) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(out_dir.empty() ? "." : out_dir, ec);
  if (ec) return {};
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    if (is_archive_name(name, table)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order
  std::vector<std::string> paths;
  for (const auto& n : names) paths.push_back(join(out_dir, n));
  return paths;
}

std::string UnknownColumn::sentence() const {
  std::string cols;
  for (const auto& c : columns_) cols += (cols.empty() ? "" : ", ") + c;
  return "no column " + base::text_literal(what()) + " in archive '" + archive_ + "' (its columns: " + cols + ")";
}

namespace {

// The column names of one archive: its sidecar's, when the sidecar says
// the archive has no header row, else the reader's.
std::vector<std::string> archive_columns(const std::string& path, kz9_readers::KZ9Reader& reader) {
  std::optional<base::Json> side;
  try {
    side = kz9_bridges::load_schema(path);
  } catch (const base::Error& e) {
    throw base::ValueError("cannot read the schema sidecar '" + kz9_bridges::sidecar_path(path) +
                           "': " + e.what());
  }
  std::vector<std::string> names;
  if (side && side->is_object() && !side->empty() && side->contains("header") && (*side)["header"].is_boolean() &&
      !(*side)["header"].get<bool>()) {
    auto cols = side->find("columns");
    bool ok = cols != side->end() && cols->is_array();
    if (ok)
      for (const auto& c : *cols) {
        auto name = c.is_object() ? c.find("name") : c.end();
        if (!c.is_object() || name == c.end()) {
          ok = false;
          break;
        }
        names.push_back(name->is_string() ? name->get<std::string>() : base::dump_json(*name, base::kSpacedJson));
      }
    if (!ok)
      throw base::ValueError("the schema sidecar '" + kz9_bridges::sidecar_path(path) +
                             "' does not list the column names; restore it from a copy");
  } else {
    names = reader.column_names().value_or(std::vector<std::string>{});
  }
  return names;
}

// The rows of an archive whose every record spans lines (a cell with a
// line break in each row): the table codec keeps such records verbatim and
// stores no column, so the reader has none to scan. The decoded archive is
// cut into records and cells by the table's rules, and each record is
// tested as the scan tests a verbatim record: every cell as a text
// column's cell (a number range keeps the cells that spell a number in
// it). Rows come back with their cells as stored, `ncols` of them unless
// projected.
kz9::QueryResult scan_spanning_records(const std::string& path, const kz9::Predicates& preds,
                                       const kz9::Projection& proj, size_t ncols) {
  const base::Bytes file = base::read_file(path);
  const base::Bytes text = kz9::decompress_bytes(file);
  const kz9_query::NormPredicates tests = kz9_query::norm_predicates(preds, {});
  const std::string label = base::base_name(path);
  kz9::QueryResult r;
  uint64_t matched = 0;
  std::vector<base::BytesView> cells;
  auto test = [&](base::BytesView record) {
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
    if (record.empty()) return;
    kz9_query::split_fields(record, ",", true, cells);
    for (const auto& [c, p] : tests)
      if (c >= cells.size() || !kz9_query::cell_matches(p, cells[c], label)) return;
    ++matched;
    std::vector<std::string> row;
    auto cell = [&](uint64_t c) { return c < cells.size() ? std::string(cells[c]) : std::string(); };
    if (proj)
      for (int64_t c : *proj) row.push_back(cell(static_cast<uint64_t>(c)));
    else
      for (size_t c = 0; c < (ncols ? ncols : cells.size()); ++c) row.push_back(cell(c));
    r.rows.push_back(std::move(row));
  };
  const base::BytesView all(text);
  kz9_query::RecordTracker records(true, kz9_query::RecordRule::csv, ",");
  size_t start = 0;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    if (end == base::BytesView::npos) end = all.size();
    records.single(all.substr(at, end - at));
    at = end + 1;
    if (!records.open()) {
      test(all.substr(start, end - start));
      start = at;
    }
  }
  if (start < all.size()) test(all.substr(start));  // a quoted field open at the end runs to it
  r.stats.set("matched", static_cast<int64_t>(matched));
  r.stats.set("bytes_read", static_cast<int64_t>(file.size()));
  r.stats.set("total_block_bytes", static_cast<int64_t>(file.size()));
  return r;
}

}  // namespace

QueryOutput query(const std::string& out_dir, const std::string& table, const NamedPredicates& where,
                  const std::optional<std::vector<std::string>>& select, int64_t limit) {
  QueryOutput out;
  const bool project = select && !select->empty();
  // An archive the ledger does not record is one a killed run published
  // and never recorded: its rows are still in the table, and the next run
  // takes it back. Where there is a ledger, only the archives it records
  // answer; without one (archives copied elsewhere), every archive does.
  std::optional<std::set<std::string>> recorded;
  if (base::path_exists(_ledger_path(out_dir))) {
    try {
      recorded = recorded_archives(out_dir);
    } catch (const base::Error& e) {
      throw base::ValueError(ledger_problem(_ledger_path(out_dir), e));
    }
  }
  for (const std::string& path : list_archives(out_dir, table)) {
    if (recorded && !recorded->count(base::base_name(path))) continue;
    std::optional<kz9_readers::KZ9Reader> reader;
    try {
      reader.emplace(path);
    } catch (const base::NotQueryable&) {
      throw;  // names the file and what to do
    } catch (const base::Error& e) {
      throw base::ValueError("cannot read the archive '" + path + "': " + e.what());
    }
    std::vector<std::string> names = archive_columns(path, *reader);
    if (out.columns.empty()) out.columns = names;
    std::map<std::string, int64_t> pos;
    for (size_t i = 0; i < names.size(); ++i) pos[names[i]] = static_cast<int64_t>(i);
    auto position = [&](const std::string& name) {
      auto it = pos.find(name);
      if (it == pos.end()) throw UnknownColumn(name, base::base_name(path), names);
      return it->second;
    };
    kz9::Predicates preds;
    for (const auto& [name, p] : where) preds.emplace_back(position(name), p);
    kz9::Projection proj;
    if (project) {
      proj.emplace();
      for (const auto& name : *select) proj->push_back(position(name));
    }
    kz9::QueryResult r;
    if (reader->kind() == "qcolumnar" && reader->meta().ncols == 0) {
      try {
        r = scan_spanning_records(path, preds, proj, names.size());
      } catch (const base::Error& e) {
        throw base::ValueError("cannot read the archive '" + path + "': " + e.what());
      }
    } else {
      try {
        r = reader->scan(preds, proj);
      } catch (const base::Error& e) {
        throw base::ValueError("cannot read the archive '" + path + "': " + e.what());
      }
    }
    base::Json stats = base::Json::object();
    stats["file"] = base::base_name(path);
    stats["matched"] = stat_or_null(r.stats, "matched");
    stats["bytes_read"] = stat_or_null(r.stats, "bytes_read");
    stats["total_block_bytes"] = stat_or_null(r.stats, "total_block_bytes");
    out.files.push_back(stats);
    for (auto& row : r.rows) {
      out.rows.push_back(std::move(row));
      if (static_cast<int64_t>(out.rows.size()) >= limit) {
        if (project) {
          std::vector<std::string> cols;
          for (int64_t p : *proj) {
            if (p >= static_cast<int64_t>(out.columns.size()))
              throw base::IndexError("the archives of table " + base::text_literal(table) +
                                     " differ in their columns; select columns that the first archive has");
            cols.push_back(out.columns[static_cast<size_t>(p)]);
          }
          out.columns = cols;
        }
        return out;
      }
    }
  }
  if (project) out.columns = *select;
  return out;
}

}  // namespace sqlarchiver
