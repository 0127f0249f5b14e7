// The last line of every program: run its body, turn what escapes into an
// exit status and one line on standard error.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace base {

// How a program words a failure that reached its top. An error of ours
// prints `lead` + "Kind: message"; another exception `lead` + `other_lead`
// + its text.
struct FailureLines {
  std::string lead;
  std::string other_lead = "Exception: ";
  // Running out of memory as "MemoryError: out of memory", and anything
  // that is no exception at all as "unknown failure" (else it propagates).
  bool name_memory_and_unknown = false;
  // An error of ours worded like any other exception: its bare what()
  // text, with no kind.
  bool bare_errors = false;
};

// Runs `body` and returns its status. An `ExitRequest` gives its own status,
// a `ProofRefused` 2 after its lines, any other failure 1 after the line
// above (standard output flushed before them, so streams keep their order).
int run_program(const std::function<int()>& body, const FailureLines& lines = {});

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
