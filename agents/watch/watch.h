// The directory tiering watcher: files of a tree that have gone cold (old
// enough and unchanged between two scans) become verified `.kz9` archives
// beside them; originals are deleted only on request, and only after an
// independent decode of the durable archive reproduced the bytes hashed
// before compression. Every action is appended to a hash-chained ledger at
// the root of the tree.
//
// A file still being written is never tiered: stability compares size,
// mtime (ns), device and inode; a file open for writing is skipped; and
// from the digest on an inotify watch plus the digest's identity notice a
// change, which refuses the tier or the delete.
//
// Every file is reached from the root, held open, without following a link
// that leads out of it at the moment of use (core/folder_fd.h): the scan
// opens each folder from its parent, a tiering holds the file's folder
// open below the root for all its steps, stages the archive in a writer's
// folder there and sets its mode on the file itself, and a removal takes
// only the file hashed, while its path below the root still names it:
// the name is moved by one rename into a folder of the run's own and what
// it took is judged there, so a file or link put at the name meanwhile
// goes back under it, and a folder moved during the removal gets the file
// back (HeldFile::remove). The ledger is read and appended through the
// root held for the scan, never by the root's path again; what stands at
// a name is judged by its type before it is opened.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/ledger/run_dir.h"
#include "agents/watch/ledger.h"
#include "container/proof_gate.h"
#include "core/files.h"
#include "core/folder_fd.h"
#include "core/json.h"

namespace kz9_watch {

// Base name of the ledger; a file of this name is never a candidate.
inline constexpr const char* LEDGER = ".kz9_watch_ledger.jsonl";
// Extensions (lower case, dot included) that are never tiered.
extern const std::set<std::string> SKIP_EXT;
// Names of the pipelines' temporaries; never candidates.
inline constexpr const char* TEMP_PREFIX = ".kz9tmp-";

// An age text ("30m", "12h", "7d", "2w", "90") in seconds. Raises
// IndexError for the empty text and ValueError for any other text that is
// no number.
double parse_age(const std::string& s);

// A tier record: file (relative), codec, in_bytes, out_bytes, sha256.
struct TierRecord {
  std::string file;
  std::string codec;
  uint64_t in_bytes = 0;
  uint64_t out_bytes = 0;
  std::string sha256;
};

// The detail text of a "tier" record: the record as spaced, sorted,
// ASCII-only JSON.
std::string tier_detail(const TierRecord& r);

// Include-pattern match of a base name: "*", "?", [set], [!set], code
// point by code point; everything else (the backslash too) matches itself.
bool glob_match(const std::string& pattern, const std::string& name);

// True when a process holds `path` open for writing. Tries a read lease
// first; where leases are refused, looks through /proc.
bool open_for_writing(const std::string& path);
// The same for the file open at `fd`.
bool held_open_for_writing(int fd);
// The /proc search alone: a descriptor open for writing on (dev, ino).
bool proc_has_writer(dev_t dev, ino_t ino);

class Watcher;
struct PendingNote;

// One scan of the tree, produced as it is advanced.
class Scan {
 public:
  explicit Scan(Watcher& w);
  ~Scan();
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;
  // The next candidate path, or none when the walk is exhausted.
  std::optional<std::string> next();

 private:
  struct Frame;
  bool examine(Frame& f, const std::string& name, bool is_link);
  Watcher& w_;
  bool started_ = false;
  double now_ = 0;
  int root_fd_ = -1;  // the root the watcher holds for this scan
  std::vector<std::unique_ptr<Frame>> stack_;
};

// Test seams.
struct Seams {
  kz9::CodecFactory factory;  // empty: the registry's codecs
};

class Watcher {
 public:
  Watcher(const std::string& root, double older_than, const std::optional<std::string>& include = std::nullopt,
          bool delete_original = false, bool dry_run = false, Seams seams = {});

  // Appends one record to the ledger.
  void _log(const std::string& op, const std::string& detail) { append_record(ledger_dir(), lpath, op, detail); }
  // True when the ledger is missing, empty or chains correctly; false at
  // the first broken record. Raises for a ledger it cannot read or parse.
  bool verify_ledger() const { return verify_ledger_file(ledger_dir(), lpath); }
  // The chain of the ledger's last record ("genesis" without one). Raises
  // for a last line that is not a record.
  std::string ledger_head() const { return kz9_watch::ledger_head(ledger_dir(), lpath); }

  // A new scan over the same size memory.
  std::unique_ptr<Scan> candidates() { return std::make_unique<Scan>(*this); }
  // Tiers one candidate; none after a dry run, a refusal, a change, a
  // file still open for writing, one that vanished or became unreadable
  // since the scan (a "skipped" record, outside a dry run), or one whose
  // folder the watcher may not write its archive in (a line, no record:
  // nothing was done, and every scan would add one).
  std::optional<TierRecord> tier(const std::string& p);
  // One scan: candidates collected first, then tiered in order. The first
  // scan of a watcher (outside a dry run) first finishes what an ended run
  // of the same tree left between publishing an archive and its last
  // record (see finish_interrupted).
  std::vector<TierRecord> scan_once();
  // Finishes what an ended run of this tree (killed, or stopped by an
  // error such as a full disk) left open between publishing an archive and
  // its last record: an archive published with no "tier" record is
  // recorded once it decodes to the bytes hashed (one that does not is
  // removed, as a change under the run); in delete mode each original
  // that run tiered for deletion is deleted once its archive is checked to
  // decode to it, or kept with a line saying why; an original deleted
  // before its "delete-original" record is recorded (an original that run
  // kept while removing it is first put back where it was). Removes the
  // ended runs' folders with the check files in them.
  void finish_interrupted();
  // The endless loop: banner, then scan, summary, sleep.
  [[noreturn]] void run(int64_t interval);

  const std::string root;
  const double older;
  const std::vector<std::string> include;
  const bool delete_;
  const bool dry;
  // Path -> identity at its last stability step, and the scan that saw it
  // there; a complete scan drops the paths it did not reach (such a file
  // then waits longer, never less).
  struct Seen {
    base::FileIdentity id;  // what the stability test compares between two scans
    uint64_t scan = 0;
  };
  std::unordered_map<std::string, Seen> sizes;
  const std::string lpath;

 private:
  friend class Scan;
  // The watched root held open for this scan (opened at its start, or at
  // first need outside one): the walk, every tiering and every read and
  // append of the ledger reach the tree from it, never from the root's path
  // again, so a root renamed or swapped for a link meanwhile moves none of
  // them. Null (errno set) when the root cannot be opened.
  const base::HeldRoot* tree() const;
  // Its descriptor, -1 when the root cannot be opened (no ledger there).
  int ledger_dir() const;
  // Records (outside a dry run) and reports a candidate passed over
  // because it `why` ("vanished", "unreadable") since the scan.
  void skip(const std::string& p, const std::string& why);
  // Says, once per run, that the scan passes over the folder `dir` ("" for
  // "/") whole: a work folder of the program `owner`, or (without one) a
  // table's folder. No ledger record: nothing was done.
  void pass_over(const std::string& dir, std::optional<std::string_view> owner);
  // This run's private folder in the system temporary folder (created on
  // first use); the check decodes and the pipelines' temporaries go there.
  const std::string& work_dir();
  // The run-folder tag of this tree: one per root, so that a run only
  // takes up the leftovers of runs over the same tree.
  std::string run_tag() const;
  // Finishes one tiering a run's note left open (finish_interrupted).
  void finish_one(const PendingNote& n);
  Seams seams_;
  mutable std::optional<base::HeldRoot> tree_;
  std::optional<kz9_agents::RunDir> run_dir_;
  bool resumed_ = false;
  uint64_t scans_ = 0;  // scans started
  std::set<std::string> passed_over_;  // folders said to be passed over
};

// Named points at which a fault-injection build calls the hook (tests
// stop the process there). Production builds never call it.
using FaultHook = std::function<void(const char* point)>;
void set_fault_hook(FaultHook hook);

// The command line (argv[0] is the program name); the exit status. Throws
// base::ExitRequest for help (0) and usage errors (2).
int main(const std::vector<std::string>& argv, Seams seams = {});

// The program entry: errors become status 1 with their text on standard
// error.
int program_main(int argc, char** argv, Seams seams = {});

}  // namespace kz9_watch
