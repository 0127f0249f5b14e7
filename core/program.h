// The last line of every program: run its body, turn what escapes into an
// exit status and one line on standard error.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "core/errors.h"

namespace base {

// How a program words a failure that reached its top: `lead` ("error: ",
// "<program>: " or nothing) and the failure in the user's words (an
// error's display(), a file-system failure as errno_message words it,
// "out of memory"), never the name of an error kind. The verdict on an
// archive is the one exception: every program says it as verdict_line
// does, whatever its lead.
struct FailureLines {
  std::string lead = "error: ";
};

// Standard output whose lines were lost: a write or flush of it failed
// (a full disk, a closed descriptor). Its text is "cannot write standard
// output: <words>" (errno_words of the failure), after "<done>; " when the
// work was done and only its report was lost ("the batch was appended as
// segment 3"), so that nobody takes the failure for undone work.
class StdoutLost : public OSError {
 public:
  explicit StdoutLost(int err, const std::string& done = "");
  int err() const { return err_; }

 private:
  int err_;  // the errno of the first failed write
};

// Runs `body` and returns its status. An `ExitRequest` gives its own status,
// a `ProofRefused` 2 after its lines, any other failure 1 after the line
// above (standard output flushed before them, so streams keep their order).
// Nothing escapes: even a failure that is no exception of ours ends in a
// line and status 1. A closed pipe (ConnectionError) while standard
// output's reader is gone ends the program by SIGPIPE instead, without a
// line (end_by_closed_pipe).
//
// Standard output (std::cout and stdout alike) is the wrappers' own from
// here on: every write to it goes through one buffer that keeps the reason
// of the first failed write. Output that did not all reach standard output
// is a failure whatever `body` returned: "<lead>cannot write standard
// output: <words>" (a StdoutLost raised by `body` says the same), status 1
// (or the body's own failing status), nothing after it. A reader of a pipe
// that went away ends the program as above, by SIGPIPE and silently.
int run_program(const std::function<int()>& body, const FailureLines& lines = {});

// The same for a program that writes a file, a pipe or standard output.
// SIGPIPE is ignored from here on, so a write to a pipe or FIFO whose
// reader has gone is an error (ConnectionError) the program unwinds from,
// its temporary files going with the unwinding; when it was standard
// output's reader that went, the program then ends as the usual tools end,
// by SIGPIPE and with no message (end_by_closed_pipe).
int run_writing_program(const std::function<int()>& body, const FailureLines& lines = {});

// Flushes standard output and raises StdoutLost when anything written to
// it since the program started was lost. A program that runs until it is
// stopped (a watcher, a server after its banner) calls it after each line
// it prints, so that the first lost line ends it; the wrappers above call
// it after the body.
void flush_stdout();

// The same for a program that reads one archive (`archive`, its path as
// the user gave it): a failure that says the archive's bytes are damaged
// (KZ9Error, an error of the xz or zstd decoder; not one that says the
// file is no container at all) is told by verdict_line ("error: '<archive>'
// is damaged: <words>") with status 2.
int run_reading_program(const std::string& archive, const std::function<int()>& body, const FailureLines& lines = {});

// True when standard output is a pipe whose reading end is closed (the
// reader of `prog ... | head` has gone).
bool stdout_reader_gone();

// Ends the program as a closed pipe ends the usual tools: by SIGPIPE, with
// no message. A program that ignores SIGPIPE while it runs, so that a closed
// pipe is an error it can unwind from, takes the signal back only here, at
// its very end. run_program, run_reading_program and run_writing_program
// end this way when a closed pipe on standard output reached their top.
[[noreturn]] void end_by_closed_pipe();

// Whether `e` says an archive's bytes are damaged: the container's own error
// or the xz or zstd decoder's, not one that says the file is no container
// at all.
bool is_damage(const Error& e);

// The words every command gives a damaged archive: "'<archive>' is
// damaged: <what>", or "'<archive>' is cut short: <what>" for one that
// ends before its framing does, or "'<archive>' is not a KZ-9 file" for
// one that does not begin as an archive (NotKZ9File). Damage a reader of
// many archives has already said of its file (NamedDamage) keeps its words.
std::string damage_words(const std::string& archive, const Error& e);

// The line every program prints for that verdict, whatever its own lead:
// "error: " and damage_words ("error: 't.kz9' is cut short: <what>").
std::string verdict_line(const std::string& archive, const Error& e);

// Whether `word` asks for help ("-h" or "--help"). Programs that read their
// arguments by position test their first argument with it and answer with
// their usage on standard output and status 0.
bool is_help_option(const std::string& word);

// Whether `word` is an option as the argument parser reads one: a dash and
// more, and not a negative number ("-5", "-1.5").
bool is_option_word(const std::string& word);

// Prints `help` on standard output and returns 0, or 1 after "error:
// cannot write standard output: <words>" when it did not all arrive. For a
// program that answers help before its wrapper runs.
int print_help(const std::string& help);

// The start of a program that reads its arguments by position: prints
// `usage` (whose first line is "usage: <program> ...") on standard output
// and returns 0 when the first argument asks for help; prints it on
// standard error and returns 2 when fewer than `least` arguments follow
// the program name; returns none when the program goes on.
std::optional<int> answer_usage(int argc, char** argv, int least, const char* usage);

// Refuses `word` as the argument parser refuses an option it does not
// know: the first line of `usage` ("usage: <program> ...") and "<program>:
// error: unrecognized arguments: <word>" on `err`; returns 2, the status
// of a usage error.
int refuse_option(const std::string& usage, const std::string& word, std::ostream& err);

// The same for a program that takes no options: besides the above, a first
// argument that is one (a dash and more, not a negative number, not help)
// is refused as the argument parser refuses an unknown option: the usage
// line and "<program>: error: unrecognized arguments: <word>" on standard
// error, status 2. Words after the first are the program's own.
std::optional<int> answer_usage_without_options(int argc, char** argv, int least, const char* usage);

}  // namespace base
