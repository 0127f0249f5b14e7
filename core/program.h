// The last line of every program: run its body, turn what escapes into an
// exit status and one line on standard error.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/errors.h"

namespace base {

// How a program words a failure that reached its top: `lead` ("error: ",
// "<program>: " or nothing) and the failure in the user's words (an
// error's display(), a file-system failure as errno_message words it,
// "out of memory"), never the name of an error kind.
struct FailureLines {
  std::string lead = "error: ";
};

// Runs `body` and returns its status. An `ExitRequest` gives its own status,
// a `ProofRefused` 2 after its lines, any other failure 1 after the line
// above (standard output flushed before them, so streams keep their order).
// Nothing escapes: even a failure that is no exception of ours ends in a
// line and status 1.
int run_program(const std::function<int()>& body, const FailureLines& lines = {});

// The same for a program that reads one archive (`archive`, its path as
// the user gave it): a failure that says the archive's bytes are damaged
// (KZ9Error, an error of the xz or zstd decoder; not one that says the
// file is no container at all) is told as "<lead>'<archive>' is damaged:
// <words>" with status 2.
int run_reading_program(const std::string& archive, const std::function<int()>& body, const FailureLines& lines = {});

// Whether `e` says an archive's bytes are damaged: the container's own error
// or the xz or zstd decoder's, not one that says the file is no container
// at all.
bool is_damage(const Error& e);

// The words every command gives a damaged archive: "'<archive>' is
// damaged: <what>", or "'<archive>' is cut short: <what>" for one that
// ends before its framing does.
std::string damage_words(const std::string& archive, const Error& e);

// Whether `word` asks for help ("-h" or "--help"). Programs that read their
// arguments by position test their first argument with it and answer with
// their usage on standard output and status 0.
bool is_help_option(const std::string& word);

// The start of a program that reads its arguments by position: prints
// `usage` (whose first line is "usage: <program> ...") on standard output
// and returns 0 when the first argument asks for help; prints it on
// standard error and returns 2 when fewer than `least` arguments follow
// the program name; returns none when the program goes on.
std::optional<int> answer_usage(int argc, char** argv, int least, const char* usage);

}  // namespace base
