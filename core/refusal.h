// The refusal of a proof, beside the error kinds of core/errors.h.
#pragma once

#include <string>
#include <utility>

namespace base {

// A proof that refused its output: what was encoded did not decode again
// to the bytes it was made of, so nothing was written (a streaming run
// that stored such a chunk raw keeps its exact output and still refuses).
// Like ExitRequest it is no Error and no std::exception: no ordinary
// handler takes it for a failed attempt and goes on (auto's trials must
// not drop a candidate over it). Programs print text() on the stream it
// names and end with status() (print_refusal in core/program.h); callers
// that go on after a refusal (a watcher, a service) catch it by name.
class ProofRefused {
 public:
  // `text`: the lines shown, each ending in "\n"; `to_stderr`: shown on
  // standard error (the archive itself went to standard output) rather
  // than on standard output, where the run's report goes.
  ProofRefused(std::string text, bool to_stderr) : text_(std::move(text)), to_stderr_(to_stderr) {}

  const std::string& text() const { return text_; }
  bool to_stderr() const { return to_stderr_; }
  // The status a program ends with.
  int status() const { return 2; }

 private:
  std::string text_;
  bool to_stderr_;
};

// What a program says when a proof refused its output: erases the
// progress line, prints the refusal's lines on the stream it names (after
// flushing standard output) and returns the status to end with (2).
// Defined beside run_program (core/program.cc), which answers with it.
int print_refusal(const ProofRefused& refused);

}  // namespace base
