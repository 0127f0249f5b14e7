// The bulk migrator: a source tree encoded file by file into verified
// archives below a destination tree, by a pool of threads or of worker
// processes, with progress lines, a summary, a projection for a target
// volume and an optional JSON manifest.
//
// Archives appear only whole and proven: compress verifies each encode
// before it publishes, and the migrator renames the finished archive into
// place from a private directory beside it. A file reported failed (its
// time limit ran out) gets no archive, and a run leaves none of its
// private directories behind; the next run removes those of a run that was
// killed, and the folders it made that stayed empty. The migrator deletes
// nothing else. Every folder below the destination is reached from the
// destination held open, without following a link that leads out of it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/ledger/run_dir.h"
#include "container/proof_gate.h"
#include "core/files.h"
#include "core/folder_fd.h"
#include "core/json.h"

namespace kz9_migrate {

// The extension list of a run without --ext.
extern const std::vector<std::string> DEFAULT_EXTS;

// One job: four texts, taken by position.
struct Job {
  std::string src;       // source file, as the walk listed it
  std::string dst;       // archive path to write
  std::string codec;     // "auto" or a codec (domain) name
  std::string optimize;  // selection policy for "auto": "query" or "size"
};

// A result record: success form {src, dst, codec, orig, kz9, sec, ok} or
// failure form {src, ok, err, sec}, keys in that order.
using Record = base::Json;

// Sets KZ9_ENCODE_WORKERS to "1" unless it is set (an empty value counts
// as set). Call before any thread exists.
void default_encode_workers();

// The files below `src` to migrate, sorted by code point over whole paths:
// names ending ".kz9" never; with `exts` non-empty only names whose full
// Unicode lower-case form ends with one of them. Links to directories are
// not followed; unreadable directories and a missing root give fewer or
// no paths.
std::vector<std::string> walk(const std::string& src, const std::vector<std::string>& exts);

// The --ext text as an extension list: DEFAULT_EXTS when empty, else split
// at ",", each item kept as typed with "." put in front where missing.
std::vector<std::string> parse_exts(const std::string& ext);

// Asked right before an archive is renamed into place; false (the file
// was reported failed meanwhile, its time limit having run out) leaves no
// archive. An empty one always allows.
using MayPublish = std::function<bool()>;

// The task: encodes one file and returns its record; a failed encode comes
// back as the failure form, never as an error. The archive takes the
// source's mode (and owner and group when run as root).
Record encode_one(const Job& job, const kz9::CodecFactory& factory, const MayPublish& may_publish = {});
Record encode_one(const Job& job);

// The private directory (mode 0700, ".kz9_migrate-<pid>-XXXXXX") beside a
// job's archive, made together with the archive's folder, in which the
// archive is written before it is renamed into place. The archive's folder
// is opened below the run's destination (a link on the way followed only
// while it stays in it) and held open: the staging folder and the archive
// are reached by its descriptor, so a folder made a link out of the
// destination later moves nothing out of it. Removed with the object, also
// when the process is interrupted; a killed run leaves it behind, for the
// next run (RunFolders) to remove.
class Staging {
 public:
  // Raises the OSError kind naming the folder that cannot be made, or the
  // archive whose way leads out of the destination.
  explicit Staging(const std::string& dst);
  const std::string& file() const { return file_; }  // the archive's path inside it
  // Whether the archive's folder held is still the one `dst`'s folder
  // names below the destination.
  bool in_place(const std::string& dst) const;

 private:
  base::UniqueFd folder_;  // the archive's folder
  base::TempDir dir_;
  std::string file_;
};

// The record a run keeps of the folders it makes below the destination
// and the folders it stages archives in: a journal in a folder of its own,
// "<dst>/.kz9_migrate_run-<pid>-XXXXXX", written before each folder is
// made and removed when the run ends. Creating one first clears up after
// the runs that were killed: their staging folders, then each folder they
// made that is still empty, then their journals. Only one at a time.
class RunFolders {
 public:
  // Makes `dst` when it is missing and holds it open: every folder below
  // it is reached from it.
  explicit RunFolders(const std::string& dst);
  ~RunFolders();
  RunFolders(const RunFolders&) = delete;
  RunFolders& operator=(const RunFolders&) = delete;
  // Notes that archives are staged in `folder` and that the folders in
  // `missing` are about to be made (absolute paths).
  void note(const std::string& folder, const std::vector<std::string>& missing);
  // The destination, held open.
  const base::HeldRoot& root() const { return *root_; }

 private:
  std::optional<base::HeldRoot> root_;
  std::optional<kz9_agents::RunDir> dir_;
  std::string shown_;  // the destination, named by the journal's failures
  int fd_ = -1;
  std::mutex mutex_;
  std::set<std::string> noted_;
};

// The failure record of a job whose archive's folder was moved or replaced
// (a link leading out of the destination put in its place, say) after its
// staging began: nothing was published. `start` is when the job began.
Record moved(const Job& job, double start);

// Called at named steps of a job, for the tests that change the
// destination there: "staging" (the archive's folder held, its staging
// folder made), "encoded" (the archive staged, before its publication) and
// "published". An empty one: none.
using StepHook = std::function<void(std::string_view point)>;
void set_step_hook(StepHook hook);

// encode_one's two halves, for a run whose encodes happen in worker
// processes while the archives are published by the run itself. The first
// writes the archive of `job` at `staged` with the source's mode (and
// owner and group as root) and returns the record; the second renames it
// to job.dst when the record is the success form and `may_publish` allows,
// and returns the record (a failure form when refused). encode_staged
// never raises; publish raises the OSError kind of a failed rename,
// naming job.dst.
Record encode_staged(const Job& job, const std::string& staged, const kz9::CodecFactory& factory);
Record publish(const Job& job, const std::string& staged, Record record, const MayPublish& may_publish);

// A byte count with its unit ("1.5 KB"), and a duration ("42s", "1.5 min").
std::string human(double n);
std::string fmt_dur(double sec);
// At most six significant digits, as a printf %g ("600", "1.5e+06").
std::string general(double x);

// Seams for tests: the codecs of a thread-mode run, and the program a
// process-mode run starts for its workers.
struct Seams {
  kz9::CodecFactory factory;    // empty: the registry's codecs
  std::string worker_program;   // empty: kz9_migrate beside this program
};

// The command line and one whole run (argv[0] is the program name). Prints
// to standard output; throws base::ExitRequest{2} for a refused command
// line, {1} when no file is selected and {3} after a completed run in
// which any file failed.
void main(const std::vector<std::string>& argv, const Seams& seams = {});

// The hidden worker mode of the program: when `argv` asks for it, runs the
// one job it carries with `factory`, prints its record as one JSON line and
// returns true; otherwise returns false.
bool worker_main(const std::vector<std::string>& argv, const kz9::CodecFactory& factory = {});

// The program entry shared by kz9_migrate and the test worker: the exit
// status of a run.
int program_main(int argc, char** argv, const kz9::CodecFactory& factory = {});

}  // namespace kz9_migrate
