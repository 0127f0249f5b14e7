// The chained tiering ledger shared by the tiering agents (database
// archiver, Delta table agent, S3 bucket agent).
//
// A ledger is UTF-8 text, one JSON object per line. Lines end at LF,
// CR LF or a lone CR; a line holding only white space is blank and carries
// no record. Every record line ends with a `chain` member:
//
//   chain = hex SHA-256( prev_chain + sorted_text(record) )
//
// where prev_chain is the `chain` of the last non-blank line before it
// ("" for the first record) and sorted_text is the record in the ledger
// text form (", " and ": ", everything outside printable ASCII escaped,
// shortest round-trip reals) with the members of every object sorted by
// key. The stored line is the same form in the record's own member order,
// with `chain` after the record's members. Nothing here verifies a chain;
// the chain lets an auditor detect edits in the middle of a ledger.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace kz9_ledger {

// The ledger text form of `value` (keys in their own order, or sorted).
std::string ledger_text(const base::Json& value, bool sort_keys);

// The chain value of `record` appended after a line whose chain is `prev`.
std::string chain_of(std::string_view prev, const base::Json& record);

// The stored line (without line end) of `record` with its `chain` set to
// `chain`; a record that already holds `chain` keeps the key in its place.
std::string ledger_line(const base::Json& record, const std::string& chain);

// Calls `fn` with each non-blank line of `text` (each line, with
// `skip_blank` false), in order, without its line end. Lines end at LF,
// CR LF or a lone CR; a line end at the very end starts no further line.
void for_each_line(std::string_view text, const std::function<void(std::string_view)>& fn,
                   bool skip_blank = true);

// True when `line` holds nothing but Unicode white space.
bool is_blank(std::string_view line);

// The record of one ledger line: a JSON object. Raises JSONDecodeError for
// text that is not JSON and TypeError for a value that is not an object.
base::Json parse_record(std::string_view line);

// The chain head of ledger text: the `chain` text of its last non-blank
// line, "" when there is none. Raises the errors of parse_record, KeyError
// "chain" when the member is missing and TypeError when it is not text.
std::string chain_head(std::string_view text);

// Reads the ledger file at `path` one line at a time and calls `fn` with
// each parsed record, in file order; a missing file calls nothing. With
// `skip_blank` false a blank line is a record that does not parse. Raises
// UnicodeDecodeError for bytes that are not UTF-8, the errors of
// parse_record, and OSError for a file that cannot be read. Memory is
// bounded by the longest line.
void for_each_record(const std::string& path, const std::function<void(const base::Json&)>& fn,
                     bool skip_blank = true);

// The chain head of the ledger file at `path` ("" when it is missing or has
// no record line). Reads the file backwards from its end, so the cost
// does not grow with the ledger.
std::string file_chain_head(const std::string& path);
// The same for a ledger already open at `fd` (read with pread, from its
// end); errors name the ledger `name`.
std::string fd_chain_head(int fd, const std::string& name);

// Reads the ledger open at `fd` from its start, one line at a time, and
// calls `fn` with each line (blank ones too), without its line end, and
// its number counted from 1 (lines end as for_each_line has them). Memory
// is bounded by the longest line. Raises OSError naming `name` for a read
// that fails.
void for_each_numbered_line(int fd, const std::string& name,
                            const std::function<void(std::string_view, size_t)>& fn);

// Appends one line per record to the ledger file at `path` (created when
// missing; an existing file is only appended to), each chained to the one
// before, and returns the chain values. With `durable` the file (and, when
// it was created, its directory) is flushed to the disk before returning.
// Every record is serialized before anything is written, so a record that
// cannot be written as JSON leaves the file unchanged. An empty list does
// nothing.
std::vector<std::string> append_records(const std::string& path, const std::vector<base::Json>& records,
                                        bool durable);
// The same for a ledger already open at `fd` for reading and appending
// (O_RDWR | O_APPEND): errors name it `name`, and with `durable` only the
// file is flushed (a caller that created it flushes its folder).
std::vector<std::string> append_records_fd(int fd, const std::string& name, const std::vector<base::Json>& records,
                                           bool durable);

}  // namespace kz9_ledger
