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
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "agents/ledger/run_dir.h"
#include "agents/watch/watch.h"
#include "container/auto_select.h"
#include "container/compress_run.h"
#include "container/decompress.h"
#include "container/registry.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/folder_fd.h"
#include "core/input_watch.h"
#include "core/refusal.h"
#include "core/sha256.h"
#include "core/text.h"

namespace kz9_watch {
namespace {

FaultHook& fault_hook() {
  static FaultHook hook;
  return hook;
}

}  // namespace

#ifdef KZ9_WATCH_FAULT_POINTS
void fault_point(const char* name) {
  if (fault_hook()) fault_hook()(name);
}
#endif

namespace {

// The identity the file `f` (its name followed below the root) has now,
// in the folder the path names now; none when it is gone from there.
std::optional<base::FileIdentity> identity_now(const base::HeldFile& f) {
  if (!f.in_place()) return std::nullopt;
  // Looked at without opening it (an open that fails for want of a
  // descriptor says nothing of the file); a link is followed below the
  // root.
  std::optional<struct stat> st = f.entry("");
  if (st && S_ISLNK(st->st_mode)) st = f.target("");
  if (!st) return std::nullopt;
  return base::identity_of(*st);
}

// Why a candidate can no longer be tiered, from the errno of a failed
// stat or open: "vanished" when nothing is there any more below the root
// (a link that leads out of it names nothing there), else "unreadable".
const char* lost_reason(int err) {
  return err == ENOENT || err == ENOTDIR || err == EXDEV || err == ELOOP ? "vanished" : "unreadable";
}

// Why the file `f` cannot be read at its path now, or none when it still
// opens there as a regular file. A folder gone from its place since the
// file's was opened took the file with it. What is no regular file is
// judged by its type, never opened (HeldFile::open_file).
std::optional<std::string> lost_now(const base::HeldFile& f) {
  if (!f.in_place()) return "vanished";
  base::UniqueFd fd(f.open_file(""));
  if (fd.get() < 0) return errno == EINVAL ? "unreadable" : lost_reason(errno);
  return std::nullopt;
}

// Whether `kind` is a special file (a FIFO, a socket, a device): no file
// of a user's to tier, passed over without a trace as the scan passes it.
bool special_file(mode_t kind) { return S_ISFIFO(kind) || S_ISSOCK(kind) || S_ISCHR(kind) || S_ISBLK(kind); }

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
  // Watches the file open at `file` (by the descriptor's path: the very
  // file, whatever its name holds later).
  explicit ChangeWatch(int file) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;  // no watch: the identity test alone decides
    if (::inotify_add_watch(fd_, base::descriptor_path(file).c_str(),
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
  return held_open_for_writing(fd.get());
}

bool held_open_for_writing(int fd) {
  switch (take_read_lease(fd)) {
    case Lease::kHeld:
      release_lease(fd);
      return false;
    case Lease::kWriter:
      return true;
    case Lease::kRefused:
      break;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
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

// The SHA-256 of what the archive open at `archive_fd` decodes to,
// through a temporary file in the run's folder `dir` that is removed
// whatever happens (a killed run's folder is removed by the next run).
// The archive is read through a name of the run's own for the file held
// open, and every line and error names it as `archive`.
std::string decoded_digest(int archive_fd, const std::string& archive, const std::string& dir) {
  base::TempDir held_dir(dir, "held");
  base::HeldNames held(held_dir.path());
  const std::string name = base::base_name(archive);
  const std::string at = held.hold({{archive_fd, name}}, base::dir_name(archive)) + "/" + name;
  base::TempFile tmp(dir, ".kz9verify", archive);
  tmp.close();
  struct Remove {
    base::TempFile& t;
    ~Remove() { t.remove(); }
  } remove{tmp};
  // The decode's lines name the archive, not the temporary file, and so
  // does a failure to write it (no room in the temporary folder).
  try {
    kz9::decompress(at, tmp.path(), "check of " + base::display_name(archive), archive);
  } catch (const base::Error& e) {
    base::raise_retold(e, held.shown(e.what()));
  }
  return base::sha256_file(tmp.path());
}

// Why an original was not deleted: the ledger's word ("changed",
// "vanished", "unreadable", "folder-removed"; empty when it was deleted),
// for a file that could not be opened again errno's words, where the file
// is kept when its folder moved during the removal and another file took
// its name, and where a file found at its name went when the name was
// taken again before it could go back.
struct KeptBecause {
  KeptBecause(std::string why = "", std::string in_words = "", std::string kept = "", std::string other = "")
      : reason(std::move(why)), words(std::move(in_words)), kept_at(std::move(kept)), other_at(std::move(other)) {}
  std::string reason;
  std::string words;
  std::string kept_at;
  std::string other_at;
};

// Removes the file `f` (its name in the folder held) only when that name
// still holds the file that was hashed (`id`, no writer, `unchanged`: in
// the folder its path names now), under a read lease where one can be
// taken; why not when it did not. The removal takes that very file, never
// one put at its name after these checks, and a folder moved during the
// removal gets the file back, which is then kept (HeldFile::remove). The
// watch is closed first: our own removal is no change.
KeptBecause unlink_if_unchanged(const base::HeldFile& f, const base::FileIdentity& id, ChangeWatch& watch,
                                const std::function<bool()>& unchanged) {
  Fd held(f.open_file(""));
  if (held.get() < 0) {
    // Not opened again (no descriptor left, a failing disk): nothing says
    // the file changed, and nothing says it did not. A name that leads
    // out of the root now, or holds no regular file, holds another file.
    const int err = errno;
    watch.close();
    if (err == EXDEV || err == ELOOP || err == EINVAL) return {"changed"};
    return {err == ENOENT ? "vanished" : "unreadable", base::errno_words(err)};
  }
  bool same = true;
  bool leased = false;
  if (same) {
    Lease lease = take_read_lease(held.get());
    leased = lease == Lease::kHeld;
    struct stat now;
    same = lease != Lease::kWriter && ::fstat(held.get(), &now) == 0 && base::identity_of(now) == id &&
           (leased || !proc_has_writer(now.st_dev, now.st_ino));
  }
  same = same && unchanged();
  watch.close();
  struct Release {
    int fd;
    ~Release() {
      if (fd >= 0) release_lease(fd);
    }
  } release{leased ? held.get() : -1};
  if (!same) return {"changed"};
  base::HeldFile::RemovalSteps steps;
  steps.taking = [] { fault_point("taking"); };
  steps.taken = [] { fault_point("taken"); };
  const base::HeldFile::Removal removal = f.remove(id, f.path(), steps);
  using Removal = base::HeldFile::Removal;
  switch (removal.outcome) {
    case Removal::kRemoved:
      return {};
    case Removal::kKeptAside:
      return {"changed", "", removal.kept_at};
    case Removal::kChanged:
      return {"changed", "", "", removal.kept_at};
    case Removal::kFolderGone:
      return {"folder-removed"};
    default:
      return {"changed"};
  }
}

// The line that says why an original stays (or went, not by us).
std::string kept_line(const KeptBecause& k, const std::string& shown) {
  if (k.reason == "vanished") return "  !! original gone before its delete: " + shown;
  if (k.reason == "folder-removed")
    return "  !! its folder was removed while the original was being deleted, and the original with it: " + shown;
  if (k.reason == "unreadable")
    return "  !! original cannot be opened again to be deleted (" + k.words + "), KEPT: " + shown;
  if (!k.kept_at.empty())
    return "  !! changed while tiering, original KEPT as " + base::display_name(k.kept_at) +
           " (another file took its name): " + shown;
  if (!k.other_at.empty())
    return "  !! changed while tiering, original KEPT: " + shown + " (the file put at its name meanwhile is now " +
           base::display_name(k.other_at) + ")";
  return "  !! changed while tiering, original KEPT: " + shown;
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

std::string Watcher::run_tag() const { return std::string(base::kWatchRunHead) + base::sha256_hex(root).substr(0, 12); }

// The note of one tiering, as the run's folder keeps it: the file (full
// and relative path), the codec, its size and digest, and whether its
// deletion was asked for.
struct PendingNote {
  std::string path;
  TierRecord record;  // out_bytes: the archive's size, read when it is used
  bool deleting = false;
};

namespace {

std::string note_text(const PendingNote& n) {
  base::Json j = base::Json::object();
  j["path"] = n.path;
  j["file"] = n.record.file;
  j["codec"] = n.record.codec;
  j["in_bytes"] = n.record.in_bytes;
  j["sha256"] = n.record.sha256;
  j["delete"] = n.deleting;
  return base::dump_json(j, base::kSpacedJson);
}

// The note at `path`; none for a text that is no such note.
std::optional<PendingNote> read_note(const std::string& path) {
  try {
    const base::Json j = base::parse_json(base::read_file(path));
    PendingNote n;
    n.path = j.at("path").get<std::string>();
    n.record.file = j.at("file").get<std::string>();
    n.record.codec = j.at("codec").get<std::string>();
    n.record.in_bytes = j.at("in_bytes").get<uint64_t>();
    n.record.sha256 = j.at("sha256").get<std::string>();
    n.deleting = j.at("delete").get<bool>();
    return n;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The ".pending" names in `dir`, in the order its run wrote them.
std::vector<std::string> notes_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > std::strlen(PENDING_SUFFIX) && name.ends_with(PENDING_SUFFIX)) names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::strtoull(a.c_str(), nullptr, 10) < std::strtoull(b.c_str(), nullptr, 10);
  });
  return names;
}

// Holds a note while its tiering runs: removes it when the tiering ends,
// or, when an error ends it (the disk full, say), keeps the run's folder
// with the note in it, so that the next run finishes what is left.
class NoteHold {
 public:
  NoteHold(kz9_agents::RunDir& dir, std::string note)
      : dir_(dir), note_(std::move(note)), unwinding_(std::uncaught_exceptions()) {}
  ~NoteHold() {
    if (std::uncaught_exceptions() > unwinding_)
      dir_.keep();
    else
      ::unlink(note_.c_str());
  }
  NoteHold(const NoteHold&) = delete;
  NoteHold& operator=(const NoteHold&) = delete;

 private:
  kz9_agents::RunDir& dir_;
  std::string note_;
  int unwinding_;
};

}  // namespace

void Watcher::finish_interrupted() {
  if (resumed_ || dry) return;
  resumed_ = true;
  // The notes of the ended runs of this tree move into this run's folder
  // before theirs are removed: a run that fails while finishing them
  // leaves them for the next.
  const std::vector<std::string> ended = kz9_agents::ended_run_dirs(base::temp_dir(), run_tag());
  run_dir_.emplace(base::temp_dir(), run_tag(), /*sweep=*/false);
  std::vector<std::string> notes;
  for (const std::string& dir : ended) {
    bool moved = true;
    for (const std::string& name : notes_in(dir)) {
      const std::string to = run_dir_->name(PENDING_SUFFIX);
      if (::rename((dir + "/" + name).c_str(), to.c_str()) == 0)
        notes.push_back(to);
      else
        moved = false;
    }
    std::error_code ec;
    if (moved) std::filesystem::remove_all(dir, ec);
  }
  if (!notes.empty()) base::fsync_path(run_dir_->path(), O_RDONLY | O_DIRECTORY);
  kz9_agents::TempRedirect redirect(work_dir());
  for (const std::string& path : notes) {
    NoteHold hold(*run_dir_, path);
    // A note cut short was written before its archive was published.
    if (const std::optional<PendingNote> n = read_note(path)) finish_one(*n);
  }
}

namespace {

}  // namespace

void Watcher::finish_one(const PendingNote& n) {
  const std::string& p = n.path;
  const std::string archive = p + ".kz9";
  const std::string shown = base::display_name(p);
  const std::string& rel = n.record.file;
  const std::string& sha = n.record.sha256;
  // The file and its archive are reached from the root, as the run did.
  const base::HeldRoot* root_held = tree();
  if (!root_held) return;
  const base::HeldFile f(*root_held, p);
  if (!f.ok()) return;
  // A file that run kept while it removed it stands at its name again
  // (or beside it) before what the run left is judged.
  base::remove_ended_temp_folders(base::descriptor_path(f.folder()));
  // The archive that run published, held open: every later step goes by
  // this very file.
  Fd arc;
  if (const Fd at(::openat(f.folder(), (f.name() + ".kz9").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)); at.get() >= 0)
    arc.reset(base::open_regular(at.get(), O_RDONLY));
  struct stat ast;
  const bool have_archive = arc.get() >= 0 && ::fstat(arc.get(), &ast) == 0 && S_ISREG(ast.st_mode);
  // Where the ledger left the file: its last "tier" record for these
  // bytes, and a record of the deletion after it.
  bool recorded = false, settled = false;
  for (const LedgerEntry& e : read_entries(ledger_dir(), lpath)) {
    if (e.op == "tier") {
      try {
        const base::Json j = base::parse_json(e.detail);
        if (j.at("file").get<std::string>() == rel && j.at("sha256").get<std::string>() == sha) {
          recorded = true;
          settled = false;
        }
      } catch (const std::exception&) {
      }
    } else if (recorded && (e.op == "delete-original" || e.op == "delete-refused") &&
               e.detail.rfind(rel + ":", 0) == 0 && e.detail.find(':', rel.size() + 1) == std::string::npos) {
      settled = true;
    }
  }
  if (settled) return;
  auto decodes_to_source = [&](bool say) {
    try {
      return decoded_digest(arc.get(), archive, work_dir()) == sha;
    } catch (const base::Error& e) {
      if (say) std::cout << "  !! " << e.what() << "\n" << std::flush;
      return false;
    }
  };
  if (!recorded) {
    // Stopped before its "tier" record: nothing was deleted. An archive
    // it published is recorded now, once it gives back the bytes hashed;
    // one that does not was made from a file changed under the run, and
    // goes as the run would have removed it (only while its name still
    // holds that very file).
    if (!have_archive) return;
    if (!decodes_to_source(false)) {
      if (const std::optional<struct stat> now = f.entry(".kz9");
          now && base::same_file(*now, base::identity_of(ast)) &&
          ::unlinkat(f.folder(), (f.name() + ".kz9").c_str(), 0) != 0)
        base::raise_errno(errno, archive);
      _log("refused", shown + ":changed");
      std::cout << "  !! changed while tiering, left untouched: " << shown << "\n" << std::flush;
      return;
    }
    // The mode (owner and group, as root) the run would have given it
    // before its record.
    if (const std::optional<struct stat> src = f.target(""); src && S_ISREG(src->st_mode))
      base::take_mode(arc.get(), *src, archive);
    TierRecord r = n.record;
    r.out_bytes = static_cast<uint64_t>(ast.st_size);
    _log("tier", tier_detail(r));
    std::cout << "  recorded after an interrupted run: " << rel << "\n" << std::flush;
  } else if (!have_archive) {
    std::cout << "  !! archive missing, original KEPT: " << shown << "\n" << std::flush;
    return;
  }
  if (!n.deleting) return;
  Fd in(f.open_file(""));
  if (in.get() < 0) {
    if (errno != ENOENT) {
      std::cout << "  !! original unreadable, KEPT: " << shown << "\n" << std::flush;
      return;
    }
    // Deleted by the run after its "tier" record, before its
    // "delete-original" one: recorded now, once the archive still gives
    // back what was deleted. (Before the "tier" record the run deleted
    // nothing: whoever did, it was not the watcher.)
    if (!recorded) return;
    if (!decodes_to_source(true)) {
      std::cout << "  !! re-verify failed for " << shown << " after an interrupted run (the original is gone)\n"
                << std::flush;
      return;
    }
    _log("delete-original", rel + ":" + sha);
    std::cout << "  recorded after an interrupted run: " << rel << " (original deleted)\n" << std::flush;
    return;
  }
  // This run keeps originals: the file stays beside its archive.
  if (!delete_) return;
  ChangeWatch watch(in.get());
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
  const base::FileIdentity id = base::identity_of(src);
  if (digest != sha) {
    _log("delete-refused", rel + ":changed");
    std::cout << "  !! changed since it was tiered, original KEPT: " << shown << "\n" << std::flush;
    return;
  }
  if (!decodes_to_source(true)) {
    _log("delete-refused", rel + ":verify-mismatch");
    std::cout << "  !! re-verify failed for " << shown << "; original KEPT\n" << std::flush;
    return;
  }
  if (::fsync(arc.get()) != 0) base::raise_errno(errno, archive);
  if (::fsync(f.folder()) != 0) base::raise_errno(errno, base::dir_name(archive));
  sync_ledger(ledger_dir(), lpath);
  auto unchanged = [&] {
    if (watch.changed()) return false;
    std::optional<base::FileIdentity> now = identity_now(f);
    return now && *now == id;
  };
  const KeptBecause kept = unlink_if_unchanged(f, id, watch, unchanged);
  if (kept.reason.empty()) {
    _log("delete-original", rel + ":" + sha);
    std::cout << "  original deleted after an interrupted run: " << rel << "\n" << std::flush;
  } else {
    _log("delete-refused", rel + ":" + kept.reason);
    std::cout << kept_line(kept, shown) << "\n" << std::flush;
  }
}

std::optional<TierRecord> Watcher::tier(const std::string& p) {
  const std::string archive = p + ".kz9";
  const std::string shown = base::display_name(p);
  const std::string rel = base::display_name(base::relpath(p, root));
  fault_point("before-tier");
  // Every step below reaches the file from the root, through the folder
  // its path names, opened now without leaving the root: a folder or a
  // file made a link out of the root later moves no step out of it, and
  // one made so before makes the file's step fail, by its name.
  const base::HeldRoot* root_held = tree();
  if (!root_held) {
    skip(p, lost_reason(errno));
    return std::nullopt;
  }
  const base::HeldFile f(*root_held, p);
  if (!f.ok()) {
    skip(p, lost_reason(f.error()));
    return std::nullopt;
  }
  if (dry) {
    const Fd at(f.open("", O_PATH));
    struct stat st;
    if (at.get() < 0 || ::fstat(at.get(), &st) != 0) {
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
  // A file rotated away or made unreadable since the scan is passed over,
  // and the scan goes on with the next one. What stands at its name is
  // judged by its type before it is opened: a FIFO, a socket or a device
  // put in the file's place is no file to tier, and is passed over as the
  // scan passes it, without a trace.
  mode_t kind = 0;
  Fd in(f.open_file("", O_RDONLY, &kind));
  if (in.get() < 0) {
    if (errno == EINVAL && special_file(kind)) return std::nullopt;
    skip(p, errno == EINVAL ? "unreadable" : lost_reason(errno));
    return std::nullopt;
  }
  ChangeWatch watch(in.get());
  // A file open for writing anywhere waits for a later scan; so does one
  // that got an archive since the scan.
  if (held_open_for_writing(in.get())) return std::nullopt;
  if (f.entry(".kz9")) return std::nullopt;
  // A ledger that cannot be appended to stops us before an archive it
  // could not record.
  (void)ledger_head();

  // A folder we may not write in keeps its files as they are, and the scan
  // goes on with the next file: the owner of the folder decides.
  if (::faccessat(f.folder(), ".", W_OK | X_OK, 0) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    std::cout << "  !! skipped " << shown << " (its folder is not writable: the archive cannot be written beside it)\n"
              << std::flush;
    return std::nullopt;
  }
  struct stat src;
  if (::fstat(in.get(), &src) != 0 || !S_ISREG(src.st_mode)) {
    skip(p, "unreadable");
    return std::nullopt;
  }
  const base::FileIdentity id = base::identity_of(src);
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
    std::optional<base::FileIdentity> now = identity_now(f);
    return now && *now == id;
  };

  // The codec choice and the compress read the file held open, through a
  // name of the run's own that keeps the file's name; their lines and
  // errors name the file.
  base::TempDir held_dir(work_dir(), "held");
  base::HeldNames held(held_dir.path());
  const std::string source = held.hold({{in.get(), f.name()}}, base::dir_name(p)) + "/" + f.name();
  auto [domain, options] = choose_codec(seams_.factory, source);
  // The compress reads the file again: it refuses a file changed since the
  // digest, before anything is published.
  options.input_identity = id;
  options.shown_output = archive;
  // A note in the run's folder says what this tiering is about to do,
  // before its archive is published, until its last record is written: a
  // run killed or stopped by an error in between leaves it for the next
  // run to finish. In delete mode it is on the disk before the original
  // can go.
  PendingNote pending{p, TierRecord{rel, domain, static_cast<uint64_t>(id.size), 0, digest}, delete_};
  const std::string note = run_dir_->name(PENDING_SUFFIX);
  // The note is the run's own: a failure to write it is said of the
  // archive it is about.
  base::write_file_atomic(note, note_text(pending), delete_ ? base::Durability::kDurable : base::Durability::kAtomic,
                          archive);
  NoteHold hold(*run_dir_, note);
  kz9::CodecFactory factory = seams_.factory;
#ifdef KZ9_WATCH_FAULT_POINTS
  factory = [inner = seams_.factory](const std::string& d, const kz9::MakeCodecOptions& o) {
    fault_point("inside-compress");
    return inner(d, o);
  };
#endif
  // A file changed under the run (gone or unreadable by now: skipped) is
  // refused and left as it is.
  auto refuse_changed = [&]() -> std::optional<TierRecord> {
    if (std::optional<std::string> why = lost_now(f)) {
      skip(p, *why);
      return std::nullopt;
    }
    _log("refused", shown + ":changed");
    std::cout << "  !! changed while tiering, left untouched: " << shown << "\n" << std::flush;
    return std::nullopt;
  };
  // The archive is written in a writer's folder of this run's own in the
  // file's folder (held open), given its source's mode there, and only
  // then renamed beside the file: nothing at the archive's name is ever
  // written or changed in place.
  std::optional<base::TempFile> stage;
  kz9::CompressResult written;
  try {
    stage.emplace(base::descriptor_path(f.folder()), ".kz9", archive);
    stage->close();
    kz9::CompressInput input;
    input.path = source;
    written = kz9::run_compress(factory, domain, std::move(input), stage->path(), options);
  } catch (const base::ProofRefused& refused) {
    base::print_refusal(refused);
    _log("refused", shown + ":gate");
    std::cout << "  !! gate refused " << shown << " (left untouched)\n" << std::flush;
    return std::nullopt;
  } catch (const base::InputChanged&) {
    return refuse_changed();
  } catch (const base::OSError& e) {
    // A file gone or unreadable by now (with its folder, say) is skipped;
    // any other failure (the archive's folder, the disk) is not the
    // file's and stops the watcher.
    std::optional<std::string> why = lost_now(f);
    if (!why) base::raise_retold(e, held.shown(e.what()));
    skip(p, *why);
    return std::nullopt;
  } catch (const base::Error& e) {
    base::raise_retold(e, held.shown(e.what()));
  }
  fault_point("compressed");
  // The archive gets its source's mode (and owner and group, as root)
  // before it is published; until then the umask keeps it private.
  const Fd staged(::open(stage->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (staged.get() < 0) {
    // Gone with the file's folder, the file is skipped as vanished; any
    // other failure is the archive's, and stops the watcher.
    const int err = errno;
    if (std::optional<std::string> why = lost_now(f)) {
      skip(p, *why);
      return std::nullopt;
    }
    base::raise_errno(err, archive, "write");
  }
  base::take_mode(staged.get(), src, archive);
  if (!unchanged()) return refuse_changed();
  fault_point("publishing");
  base::publish_at(AT_FDCWD, stage->path(), f.folder(), f.name() + ".kz9", archive);
  stage->remove();
  fault_point("published");

  // The identity test just passed: the size is the file's now.
  TierRecord record{rel, domain, static_cast<uint64_t>(id.size), written.written, digest};
  const std::string detail = tier_detail(record);
  _log("tier", detail);
  fault_point("after-tier-record");

  bool deleted = false;
  if (delete_) {
    if (decoded_digest(staged.get(), archive, work_dir()) == digest) {
      // The archive and its record must survive a crash before the
      // original may go.
      if (::fsync(staged.get()) != 0) base::raise_errno(errno, archive);
      if (::fsync(f.folder()) != 0) base::raise_errno(errno, base::dir_name(archive));
      sync_ledger(ledger_dir(), lpath);
      fault_point("after-fsync");
      const KeptBecause kept = unlink_if_unchanged(f, id, watch, unchanged);
      if (kept.reason.empty()) {
        fault_point("after-unlink");
        deleted = true;
        _log("delete-original", rel + ":" + digest);
      } else {
        _log("delete-refused", rel + ":" + kept.reason);
        std::cout << kept_line(kept, shown) << "\n" << std::flush;
      }
    } else {
      _log("delete-refused", rel + ":verify-mismatch");
      std::cout << "  !! re-verify failed for " << shown << "; original KEPT\n" << std::flush;
    }
  }
  std::cout << "  tiered " << rel << ": " << base::group_u(record.in_bytes) << " -> "
            << base::group_u(record.out_bytes) << " B ("
            << base::fixed(static_cast<double>(record.in_bytes) / static_cast<double>(record.out_bytes), 1) << "x, "
            << domain << (deleted ? ", original deleted" : "") << ")\n"
            << std::flush;
  return record;
}

}  // namespace kz9_watch
