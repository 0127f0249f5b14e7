// The media command line: `kz9 media ...` and the kz9_media program.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace kz9_media {

// Runs one media operation named by argv[0] and prints its one-line
// result. Returns 0, or 2 for a usage error, an unknown operation or query
// kind, or a failed verification. Errors raised by the operations and by
// unparsable arguments are not caught. -h or --help in place of the
// operation, or as an operation's first word, prints the help on `out`
// and returns 0. With "-" as an operation's output the file goes to
// standard output and the line to `err`; a terminal there is refused
// (status 2) before anything is read. `prog` is the command the usage lines name: "kz9 media",
// or the kz9_media program.
int cli(const std::vector<std::string>& argv);
int cli(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err,
        const std::string& prog = "kz9 media");

}  // namespace kz9_media
