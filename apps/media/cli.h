// The media command line: `kz9 media ...` and the kz9_media program.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kz9_media {

// Runs one media operation named by argv[0] and prints its one-line
// result. Returns 0, or 2 for a usage error, an unknown operation or query
// kind, or a failed verification. A number word the operation cannot take
// (no number, a negative frame number, a step below 1, a time that is not
// finite) is a usage error: the operation's usage line and "<prog> <op>:
// error: argument I: must not be negative, got -1" on `err`, before any
// file is opened. Errors raised by the operations and a missing argument
// are not caught. -h or --help in place of the
// operation, or as an operation's first word, prints the help on `out`
// and returns 0. With "-" as an operation's output the file goes to
// standard output and the line to `err`; a terminal there is refused
// (status 2) before anything is read. `prog` is the command the usage lines name: "kz9 media",
// or the kz9_media program.
int cli(const std::vector<std::string>& argv);
int cli(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
        const std::string& prog = "kz9 media");

}  // namespace kz9_media
