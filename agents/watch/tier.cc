// Verified tiering of one file: digest, codec choice, compress through the
// proof gate, the "tier" record, and in delete mode an independent decode,
// a durable archive and ledger, and the unlink under a read lease.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>

#include "agents/watch/watch.h"
#include "container/auto_select.h"
#include "container/compress_run.h"
#include "container/decompress.h"
#include "container/registry.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/refusal.h"
#include "core/sha256.h"
#include "core/text.h"

namespace kz9_watch {
namespace {

FaultHook& fault_hook() {
  static FaultHook hook;
  return hook;
}

#ifdef KZ9_WATCH_FAULT_POINTS
void fault_point(const char* name) {
  if (fault_hook()) fault_hook()(name);
}
#else
void fault_point(const char*) {}
#endif

Identity identity_of(const struct stat& st) {
  return Identity{static_cast<uint64_t>(st.st_size),
                  int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, st.st_dev, st.st_ino};
}

// The identity `path` has now; none when it cannot be read.
std::optional<Identity> identity_now(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

// Why a candidate can no longer be tiered, from the errno of a failed
// stat or open: "vanished" when nothing is there any more, else
// "unreadable".
const char* lost_reason(int err) { return err == ENOENT || err == ENOTDIR ? "vanished" : "unreadable"; }

// Why `path` cannot be read now, or none when it still opens as a regular
// file.
std::optional<std::string> lost_now(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return lost_reason(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "unreadable";
  return std::nullopt;
}

void ignore_lease_breaks() {
  // A lease break is announced by SIGIO, which would end the process.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGIO, SIG_IGN); });
}

// A read lease on an open read-only descriptor: kHeld, kWriter (the file is
// open for writing somewhere) or kRefused (not the owner, or unsupported).
enum class Lease { kHeld, kWriter, kRefused };
Lease take_read_lease(int fd) {
  ignore_lease_breaks();
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return Lease::kHeld;
  return errno == EAGAIN ? Lease::kWriter : Lease::kRefused;
}
void release_lease(int fd) { ::fcntl(fd, F_SETLEASE, F_UNLCK); }

// An inotify watch on one file from the digest on: any modify, attribute
// change, close after writing, move or delete marks it changed.
class ChangeWatch {
 public:
  explicit ChangeWatch(const std::string& path) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;  // no watch: the identity test alone decides
    if (::inotify_add_watch(fd_, path.c_str(),
                            IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF) < 0) {
      close();
    }
  }
  ~ChangeWatch() { close(); }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // True once any event has arrived (events are all of the kinds above,
  // or an overflow).
  bool changed() {
    if (fd_ < 0) return changed_;
    alignas(inotify_event) char buf[4096];
    while (true) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        changed_ = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    return changed_;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool changed_ = false;
};

using Fd = base::UniqueFd;

// The name ending of a run's notes of deletions still to come.
constexpr const char* PENDING_SUFFIX = ".pending";

}  // namespace

void set_fault_hook(FaultHook hook) { fault_hook() = std::move(hook); }

bool proc_has_writer(dev_t dev, ino_t ino) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (const dirent* pe = ::readdir(proc)) {
    const char* pid = pe->d_name;
    if (*pid < '0' || *pid > '9') continue;
    const std::string fd_dir = std::string("/proc/") + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;  // gone, or not ours to look at
    while (const dirent* fe = ::readdir(fds)) {
      if (fe->d_name[0] < '0' || fe->d_name[0] > '9') continue;
      struct stat st;
      if (::stat((fd_dir + "/" + fe->d_name).c_str(), &st) != 0) continue;
      if (st.st_dev != dev || st.st_ino != ino) continue;
      std::ifstream info(std::string("/proc/") + pid + "/fdinfo/" + fe->d_name);
      std::string key;
      while (info >> key) {
        if (key != "flags:") continue;
        std::string octal;
        info >> octal;
        long flags = std::strtol(octal.c_str(), nullptr, 8);
        if ((flags & O_ACCMODE) != O_RDONLY) found = true;
        break;
      }
      if (found) break;
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

bool open_for_writing(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return false;  // the digest's own open reports it
  switch (take_read_lease(fd.get())) {
    case Lease::kHeld:
      release_lease(fd.get());
      return false;
    case Lease::kWriter:
      return true;
    case Lease::kRefused:
      break;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  return proc_has_writer(st.st_dev, st.st_ino);
}

std::string tier_detail(const TierRecord& r) {
  base::Json j = base::Json::object();
  j["codec"] = r.codec;
  j["file"] = r.file;
  j["in_bytes"] = r.in_bytes;
  j["out_bytes"] = r.out_bytes;
  j["sha256"] = r.sha256;
  base::JsonForm form = base::kSpacedJson;
  form.sort_keys = true;
  return base::dump_json(j, form);
}

namespace {

// The codec an archive gets, with its options: the automatic choice for a
// queryable archive, else the log codec.
struct CodecChoice {
  std::string domain;
  kz9::CompressOptions options;
};

CodecChoice choose_codec(const kz9::CodecFactory& factory, const std::string& p) {
  std::string domain = "log";
  std::optional<std::string> delimiter;
  try {
    kz9::Selection sel = kz9::auto_select_with(factory, p, "query");
    domain = sel.domain;
    delimiter = sel.delimiter;
  } catch (const std::exception&) {
    domain = "log";
    delimiter = ",";
  }
  kz9::CompressOptions options;
  options.delimiter = delimiter && !delimiter->empty() ? *delimiter : ",";
  options.quiet = true;
  options.keep_queryable = kz9::keeps_queryable(domain);
  return {domain, options};
}

// The SHA-256 of what `archive` decodes to, through a temporary file in
// the run's folder `dir` that is removed whatever happens (a killed run's
// folder is removed by the next run).
std::string decoded_digest(const std::string& archive, const std::string& dir) {
  base::TempFile tmp(dir, ".kz9verify");
  tmp.close();
  struct Remove {
    base::TempFile& t;
    ~Remove() { t.remove(); }
  } remove{tmp};
  // The decode's lines name the archive, not the temporary file.
  kz9::decompress(archive, tmp.path(), "check of " + base::display_name(archive));
  return base::sha256_file(tmp.path());
}

// Unlinks `p` only when it is still the file that was hashed (`id`, no
// writer, `unchanged`), under a read lease where one can be taken; whether
// it did. The watch is closed first: our own unlink is no change.
bool unlink_if_unchanged(const std::string& p, const Identity& id, ChangeWatch& watch,
                         const std::function<bool()>& unchanged) {
  Fd held(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  bool same = held.get() >= 0;
  bool leased = false;
  if (same) {
    Lease lease = take_read_lease(held.get());
    leased = lease == Lease::kHeld;
    struct stat now;
    same = lease != Lease::kWriter && ::fstat(held.get(), &now) == 0 && identity_of(now) == id &&
           (leased || !proc_has_writer(now.st_dev, now.st_ino));
  }
  same = same && unchanged();
  watch.close();
  if (same && ::unlink(p.c_str()) != 0) {
    int e = errno;
    if (leased) release_lease(held.get());
    base::raise_errno(e, p);
  }
  if (leased) release_lease(held.get());
  return same;
}

}  // namespace

void Watcher::skip(const std::string& p, const std::string& why) {
  if (!dry) _log("skipped", base::display_name(base::relpath(p, root)) + ":" + why);
  std::cout << "  !! skipped " << base::display_name(p) << " (" << why << " since the scan)\n" << std::flush;
}

const std::string& Watcher::work_dir() {
  if (!run_dir_) run_dir_.emplace(base::temp_dir(), run_tag());
  return run_dir_->path();
}

std::string Watcher::run_tag() const { return "kz9watch." + base::sha256_hex(root).substr(0, 12); }

void Watcher::finish_interrupted() {
  if (resumed_ || dry || !delete_) return;
  resumed_ = true;
  // The notes of the killed runs of this tree, read before this run's
  // folder is made (which removes theirs).
  struct Note {
    std::string detail;
    std::string path;
  };
  std::vector<Note> notes;
  for (const std::string& dir : kz9_agents::ended_run_dirs(base::temp_dir(), run_tag())) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > std::strlen(PENDING_SUFFIX) && name.ends_with(PENDING_SUFFIX)) names.push_back(name);
      }
      ::closedir(d);
    }
    // In the order the run wrote them.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return std::strtoull(a.c_str(), nullptr, 10) < std::strtoull(b.c_str(), nullptr, 10);
    });
    for (const std::string& name : names) {
      std::string text;
      try {
        text = base::read_file(dir + "/" + name);
      } catch (const base::Error&) {
        continue;
      }
      const size_t nl = text.find('\n');
      if (nl == std::string::npos || nl + 1 >= text.size()) continue;  // cut short by the kill
      notes.push_back({text.substr(0, nl), text.substr(nl + 1)});
    }
  }
  kz9_agents::TempRedirect redirect(work_dir());
  if (notes.empty()) return;
  const std::vector<LedgerEntry> entries = read_entries(lpath);
  for (const Note& n : notes) {
    TierRecord r;
    try {
      const base::Json j = base::parse_json(n.detail);
      r = TierRecord{j.at("file").get<std::string>(), j.at("codec").get<std::string>(),
                     j.at("in_bytes").get<uint64_t>(), j.at("out_bytes").get<uint64_t>(),
                     j.at("sha256").get<std::string>()};
    } catch (const std::exception&) {
      continue;  // cut short by the kill before its "tier" record
    }
    finish_one(n.path, r, n.detail, entries);
  }
}

void Watcher::finish_one(const std::string& p, const TierRecord& r, const std::string& detail,
                         const std::vector<LedgerEntry>& entries) {
  const std::string archive = p + ".kz9";
  const std::string shown = base::display_name(p);
  // Where the killed run got to: its "tier" record, and a delete record
  // after it.
  bool recorded = false, settled = false;
  for (const LedgerEntry& e : entries) {
    if (e.op == "tier" && e.detail == detail) {
      recorded = true;
      settled = false;
    } else if (recorded && (e.op == "delete-original" || e.op == "delete-refused") &&
               e.detail.rfind(r.file + ":", 0) == 0 && e.detail.find(':', r.file.size() + 1) == std::string::npos) {
      settled = true;
    }
  }
  // Killed before its "tier" record: the file was never said to be
  // tiered, and a kept original with its archive is no loss.
  if (!recorded || settled) return;
  struct stat ast;
  if (::lstat(archive.c_str(), &ast) != 0 || !S_ISREG(ast.st_mode)) {
    std::cout << "  !! archive missing, original KEPT: " << shown << "\n" << std::flush;
    return;
  }
  auto decodes_to_source = [&] {
    try {
      return decoded_digest(archive, work_dir()) == r.sha256;
    } catch (const base::Error& e) {
      std::cout << "  !! " << e.what() << "\n" << std::flush;
      return false;
    }
  };
  ChangeWatch watch(p);
  Fd in(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) {
    if (errno != ENOENT) {
      std::cout << "  !! original unreadable, KEPT: " << shown << "\n" << std::flush;
      return;
    }
    // Deleted before its record was written: recorded now, once the
    // archive still gives back what was deleted.
    if (!decodes_to_source()) {
      std::cout << "  !! re-verify failed for " << shown << " after an interrupted run (the original is gone)\n"
                << std::flush;
      return;
    }
    _log("delete-original", r.file + ":" + r.sha256);
    std::cout << "  recorded after an interrupted run: " << r.file << " (original deleted)\n" << std::flush;
    return;
  }
  struct stat src;
  std::string digest;
  try {
    if (::fstat(in.get(), &src) != 0 || !S_ISREG(src.st_mode)) throw base::OSError("not a regular file");
    digest = base::sha256_fd(in.get(), p);
  } catch (const base::Error&) {
    std::cout << "  !! original unreadable, KEPT: " << shown << "\n" << std::flush;
    return;
  }
  in.reset();
  const Identity id = identity_of(src);
  if (digest != r.sha256) {
    _log("delete-refused", r.file + ":changed");
    std::cout << "  !! changed since it was tiered, original KEPT: " << shown << "\n" << std::flush;
    return;
  }
  if (!decodes_to_source()) {
    _log("delete-refused", r.file + ":verify-mismatch");
    std::cout << "  !! re-verify failed for " << shown << "; original KEPT\n" << std::flush;
    return;
  }
  base::fsync_path(archive, O_RDONLY);
  base::fsync_path(base::dir_name(archive), O_RDONLY | O_DIRECTORY);
  base::fsync_path(lpath, O_RDONLY);
  auto unchanged = [&] {
    if (watch.changed()) return false;
    std::optional<Identity> now = identity_now(p);
    return now && *now == id;
  };
  if (unlink_if_unchanged(p, id, watch, unchanged)) {
    _log("delete-original", r.file + ":" + r.sha256);
    std::cout << "  original deleted after an interrupted run: " << r.file << "\n" << std::flush;
  } else {
    _log("delete-refused", r.file + ":changed");
    std::cout << "  !! changed while tiering, original KEPT: " << shown << "\n" << std::flush;
  }
}

std::optional<TierRecord> Watcher::tier(const std::string& p) {
  const std::string archive = p + ".kz9";
  const std::string shown = base::display_name(p);
  const std::string rel = base::display_name(base::relpath(p, root));
  if (dry) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
      skip(p, lost_reason(errno));
      return std::nullopt;
    }
    std::cout << "  would tier " << shown << " (" << base::group_u(static_cast<uint64_t>(st.st_size)) << " B)\n"
              << std::flush;
    return std::nullopt;
  }
  // Every temporary of this tiering, the check decode's included, lives in
  // the run's own folder.
  kz9_agents::TempRedirect redirect(work_dir());
  // A file open for writing anywhere waits for a later scan; so does one
  // that got an archive since the scan.
  if (open_for_writing(p)) return std::nullopt;
  struct stat ast;
  if (::lstat(archive.c_str(), &ast) == 0) return std::nullopt;
  // A ledger that cannot be appended to stops us before an archive it
  // could not record.
  (void)ledger_head();

  // A folder we may not write in keeps its files as they are, and the scan
  // goes on with the next file: the owner of the folder decides.
  try {
    base::check_output_folder(archive);
  } catch (const base::PermissionError&) {
    std::cout << "  !! skipped " << shown << " (its folder is not writable: the archive cannot be written beside it)\n"
              << std::flush;
    return std::nullopt;
  }

  // A file rotated away or made unreadable since the scan is passed over,
  // and the scan goes on with the next one. Opening never waits: a pipe
  // put in the file's place is no file to tier.
  ChangeWatch watch(p);
  Fd in(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) {
    skip(p, lost_reason(errno));
    return std::nullopt;
  }
  struct stat src;
  if (::fstat(in.get(), &src) != 0 || !S_ISREG(src.st_mode)) {
    skip(p, "unreadable");
    return std::nullopt;
  }
  const Identity id = identity_of(src);
  // Rotation can put a new file under the scanned name, and a writer can
  // come back to the old one: neither has shown itself cold and stable.
  if (auto seen = sizes.find(p); seen != sizes.end() && !(seen->second.id == id)) {
    const bool same_file = seen->second.id.dev == id.dev && seen->second.id.ino == id.ino;
    skip(p, same_file ? "changed" : "replaced");
    return std::nullopt;
  }
  std::string digest;
  try {
    digest = base::sha256_fd(in.get(), p);
  } catch (const base::OSError&) {
    skip(p, "unreadable");
    return std::nullopt;
  }
  fault_point("after-digest");
  auto unchanged = [&] {
    if (watch.changed()) return false;
    std::optional<Identity> now = identity_now(p);
    return now && *now == id;
  };

  const auto [domain, options] = choose_codec(seams_.factory, p);
  kz9::CodecFactory factory = seams_.factory;
#ifdef KZ9_WATCH_FAULT_POINTS
  factory = [inner = seams_.factory](const std::string& d, const kz9::MakeCodecOptions& o) {
    fault_point("inside-compress");
    return inner(d, o);
  };
#endif
  kz9::CompressResult written;
  try {
    kz9::CompressInput in;
    in.path = p;
    written = kz9::run_compress(factory, domain, std::move(in), archive, options);
  } catch (const base::ProofRefused& refused) {
    base::print_refusal(refused);
    _log("refused", shown + ":gate");
    std::cout << "  !! gate refused " << shown << " (left untouched)\n" << std::flush;
    return std::nullopt;
  } catch (const base::OSError&) {
    // Compress reads the file again by its name: a file gone or unreadable
    // by then is skipped; any other failure (the archive's folder, the
    // disk) is not the file's and stops the watcher.
    std::optional<std::string> why = lost_now(p);
    if (!why) throw;
    skip(p, *why);
    return std::nullopt;
  }
  // The archive gets its source's mode (and owner and group, as root)
  // before it is recorded; until then the umask keeps it private.
  if (::geteuid() == 0 && ::chown(archive.c_str(), src.st_uid, src.st_gid) != 0) base::raise_errno(errno, archive);
  if (::chmod(archive.c_str(), src.st_mode & 07777) != 0) base::raise_errno(errno, archive);
  if (!unchanged()) {
    ::unlink(archive.c_str());
    if (std::optional<std::string> why = lost_now(p)) {
      skip(p, *why);
      return std::nullopt;
    }
    _log("refused", shown + ":changed");
    std::cout << "  !! changed while tiering, left untouched: " << shown << "\n" << std::flush;
    return std::nullopt;
  }

  // The identity test just passed: the size is the file's now.
  TierRecord record{rel, domain, id.size, written.written, digest};
  const std::string detail = tier_detail(record);
  // In delete mode a note in the run's folder says the deletion is still
  // to come, until its record is written: the next run finishes it after
  // a kill.
  std::optional<std::string> note;
  if (delete_) {
    note = run_dir_->name(PENDING_SUFFIX);
    base::write_file(*note, detail + "\n" + p);
  }
  _log("tier", detail);
  fault_point("after-tier-record");

  bool deleted = false;
  if (delete_) {
    if (decoded_digest(archive, work_dir()) == digest) {
      // The archive and its record must survive a crash before the
      // original may go.
      base::fsync_path(archive, O_RDONLY);
      base::fsync_path(base::dir_name(archive), O_RDONLY | O_DIRECTORY);
      base::fsync_path(lpath, O_RDONLY);
      fault_point("after-fsync");
      if (unlink_if_unchanged(p, id, watch, unchanged)) {
        fault_point("after-unlink");
        deleted = true;
        _log("delete-original", rel + ":" + digest);
      } else {
        _log("delete-refused", rel + ":changed");
        std::cout << "  !! changed while tiering, original KEPT: " << shown << "\n" << std::flush;
      }
    } else {
      _log("delete-refused", rel + ":verify-mismatch");
      std::cout << "  !! re-verify failed for " << shown << "; original KEPT\n" << std::flush;
    }
    ::unlink(note->c_str());
  }
  std::cout << "  tiered " << rel << ": " << base::group_u(record.in_bytes) << " -> "
            << base::group_u(record.out_bytes) << " B ("
            << base::fixed(static_cast<double>(record.in_bytes) / static_cast<double>(record.out_bytes), 1) << "x, "
            << domain << (deleted ? ", original deleted" : "") << ")\n"
            << std::flush;
  return record;
}

}  // namespace kz9_watch
