// The watch ledger: one record per line,
//   {"op": .., "detail": .., "prev": .., "chain": .., "at": ..}
// in the spaced ASCII JSON form, chain = sha256(prev "|" op "|" detail "|"
// at) in lower-case hex, prev of the first record "genesis". Its one writer
// and its verifier; the Watcher calls them with its ledger path.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "core/errors.h"

namespace kz9_watch {

// A ledger line that is no record. Its message names the ledger and the
// line, says what is wrong in words and what to do.
class DamagedLedger : public base::ValueError {
 public:
  using base::ValueError::ValueError;
};

// Every function below reaches the ledger `lpath` as the file of its base
// name in the folder open at `dir` (the watched root, held open by the
// run), never by the path again: `lpath` is what messages name. A link at
// its name is followed only while it stays in that folder; what stands
// there is judged by its type before it is opened, so a FIFO, a socket or
// a device there is never opened (nor waited on) and stops the caller,
// named, as does a link that leads out of the folder. `dir` -1 (the folder
// cannot be opened) holds no ledger.

// The chain of the last record of the ledger ("genesis" when the file is
// missing or empty). Reads only the last line, from the end. Raises
// OSError for a file it cannot read and DamagedLedger for a last line
// that is no record.
std::string ledger_head(int dir, const std::string& lpath);

// Appends one record chained to the last line; creates the file.
void append_record(int dir, const std::string& lpath, const std::string& op, const std::string& detail);

// Flushes the ledger to the disk (nothing when there is none).
void sync_ledger(int dir, const std::string& lpath);

// True when the lines (ending at LF, CR or CR LF) chain from "genesis";
// false at the first broken record. Raises DamagedLedger for a line that
// is no record (blank, not JSON, not an object, a member missing when it
// is needed), naming `name` and the line's number.
bool verify_ledger_stream(std::istream& in, const std::string& name = "the watch ledger");

// verify_ledger_stream over the ledger; true when it is missing.
bool verify_ledger_file(int dir, const std::string& lpath);

// The named points of a fault-injection build (tier.cc): "ledger-open"
// just before each open of the ledger. Other builds call none.
#ifdef KZ9_WATCH_FAULT_POINTS
void fault_point(const char* name);
#else
inline void fault_point(const char*) {}
#endif

// One record as the watcher reads it back: its op and detail.
struct LedgerEntry {
  std::string op;
  std::string detail;
};

// The records of the ledger in file order (none when it is missing).
// Raises OSError for a file it cannot read and DamagedLedger for a line
// that is no record.
std::vector<LedgerEntry> read_entries(int dir, const std::string& lpath);

}  // namespace kz9_watch
