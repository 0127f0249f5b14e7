// The bulk migrator: a source tree encoded file by file into verified
// archives below a destination tree, by a pool of threads or of worker
// processes, with progress lines, a summary, a projection for a target
// volume and an optional JSON manifest.
//
// Archives appear only whole and proven: compress verifies each encode
// before it publishes, and the migrator renames the finished archive into
// place from a private directory beside it. The migrator deletes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "container/proof_gate.h"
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

// The task: encodes one file and returns its record; a failed encode comes
// back as the failure form, never as an error. The archive takes the
// source's mode (and owner and group when run as root).
Record encode_one(const Job& job, const kz9::CodecFactory& factory);
Record encode_one(const Job& job);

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
