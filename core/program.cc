/*
 * Runs a program's body and turns its result, or whatever it throws, into an exit status and at
 * most a short message. The run_* wrappers share one path: standard output is moved onto a stream
 * whose writer records the first failed write, the body runs, the handlers word a failure, and a
 * last flush decides whether the output arrived. That recorded errno and the flag saying its line
 * was printed are process-wide, so nested wrappers report a loss once. The other functions answer
 * help, usage and unknown options, for use before a wrapper starts.
 */
#include "core/program.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <ext/stdio_sync_filebuf.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <new>

#include "core/errors.h"
#include "core/progress.h"
#include "core/refusal.h"
#include "core/text.h"

namespace base {

namespace {

std::atomic<int> g_stdout_err{0};        // errno of the first failed write to standard output; 0 while none failed
std::atomic<bool> g_stdout_told{false};  // its line has been printed (by an inner wrapper)

// The one writer of standard output's buffer: writes it whole to the
// descriptor, keeping the reason of the first failure.
ssize_t write_stdout(void*, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so it is recorded as EIO; going round again could loop forever.
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      int none = 0;
      // The exchange succeeds only while the value is still 0, so if ENOSPC is followed by EBADF,
      // ENOSPC stays as the reason.
      g_stdout_err.compare_exchange_strong(none, err);
      errno = err;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

// Puts std::cout and stdout on one stream whose writer is write_stdout
// (line-buffered on a terminal, as stdout is); once per process. Anything
// already buffered in the old stdout is flushed first.
void take_stdout() {
  static std::once_flag once;
  std::call_once(once, [] {
    cookie_io_functions_t io{nullptr, write_stdout, nullptr, nullptr};
    std::FILE* out = ::fopencookie(nullptr, "w", io);
    if (!out) return;  // no memory: standard output stays as it was, checked only at its flush
    // Both old buffers are emptied before the switch, so earlier text comes out ahead of anything
    // written through the new stream.
    std::cout.flush();
    std::fflush(stdout);
    std::setvbuf(out, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
    stdout = out;
    // Static because std::cout keeps the pointer to this buffer after the lambda returns.
    static __gnu_cxx::stdio_sync_filebuf<char> buffer(out);
    std::cout.rdbuf(&buffer);
  });
}

// The reason standard output was lost, or 0 when all of it arrived
// (after a flush).
int stdout_failure() {
  // std::cout goes first, since its flush may still hand data to stdout. errno is cleared between
  // the two so that a value left from earlier work is not taken for the reason of this flush.
  std::cout.flush();
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int err = errno;
  if (flushed && !std::ferror(stdout) && !std::cout.fail() && g_stdout_err.load() == 0) return 0;
  // The first recorded failure wins over the errno of this flush, which may only be a consequence
  // of it; EIO stands in when neither gives a reason.
  if (const int first = g_stdout_err.load()) return first;
  return err ? err : EIO;
}

// The end of a run whose standard output was lost: silently by SIGPIPE when
// a pipe's reader went away, else one line (once per process).
void tell_stdout_lost(int err, const FailureLines& lines, const std::string& text = "") {
  if (err == EPIPE || stdout_reader_gone()) end_by_closed_pipe();
  if (g_stdout_told.exchange(true)) return;
  std::cerr << lines.lead << (text.empty() ? StdoutLost(err).display() : text) << "\n" << std::flush;
}

int run(const std::function<int()>& body, const FailureLines& lines, const std::string* archive) {
  take_stdout();
  int status = 1;
  auto fail = [&](const std::string& text) {
    std::cout.flush();
    std::cerr << lines.lead << text << "\n";
    status = 1;
  };
  // Returns false, leaving the error to fail(), when no archive was named or the error is not
  // damage. Only run_reading_program passes an archive.
  auto damaged = [&](const Error& e) {
    if (!archive || !is_damage(e)) return false;
    std::cout.flush();
    std::cerr << verdict_line(*archive, e) << "\n";
    status = 2;
    return true;
  };
  // Handlers are tried in order, so specific kinds must stand before general ones: std::bad_alloc
  // placed after std::exception would never reach its own wording.
  try {
    status = body();
  } catch (const ExitRequest& r) {
    status = r.status;
  } catch (const ProofRefused& r) {
    status = print_refusal(r);
  } catch (const StdoutLost& e) {
    tell_stdout_lost(e.err(), lines, e.display());
    // Returns at once, because the loss has been told and the check below would only find it
    // again.
    return 1;
  } catch (const ConnectionError& e) {
    // By now the unwinding has taken every temporary file.
    if (stdout_reader_gone()) end_by_closed_pipe();
    fail(e.display());
  } catch (const Error& e) {
    if (!damaged(e)) fail(e.display());
  } catch (const std::filesystem::filesystem_error& e) {
    fail(e.path1().empty() ? errno_words(e.code().value()) : errno_message(e.code().value(), e.path1().string()));
  } catch (const std::bad_alloc&) {
    fail("out of memory");
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown failure");
  }
  if (const int err = stdout_failure()) {
    tell_stdout_lost(err, lines);
    // Only success is overridden: a body that returned 2 still ends with 2, while 0 becomes 1.
    if (status == 0) status = 1;
  }
  return status;
}

}  // namespace

bool stdout_reader_gone() {
  // A zero timeout makes this a snapshot that never blocks. POLLERR is what poll reports on a
  // pipe's writing end once no reader is left.
  pollfd p{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

void end_by_closed_pipe() {
  std::cerr.flush();
  // The signal may be ignored or blocked at this point, and either would keep raise from ending
  // the process, so the default action is restored and the signal unblocked first.
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
  ::raise(SIGPIPE);
  // Reached only if raise returns; it gives the status a shell shows for that death, 128 + 13 =
  // 141.
  std::_Exit(128 + SIGPIPE);
}

bool is_damage(const Error& e) {
  if (e.no_container()) return false;
  return dynamic_cast<const KZ9Error*>(&e) || dynamic_cast<const LZMAError*>(&e) ||
         dynamic_cast<const ZstdError*>(&e);
}

std::string damage_words(const std::string& archive, const Error& e) {
  // Tested first, so words that already name their file do not get the archive's name put before
  // them a second time.
  if (dynamic_cast<const NamedDamage*>(&e)) return e.display();
  if (dynamic_cast<const NotKZ9File*>(&e)) return quoted_name(archive) + " is " + e.display();
  return quoted_name(archive) + (e.cut_short() ? " is cut short: " : " is damaged: ") + e.display();
}

std::string verdict_line(const std::string& archive, const Error& e) { return "error: " + damage_words(archive, e); }

int run_program(const std::function<int()>& body, const FailureLines& lines) { return run(body, lines, nullptr); }

int run_writing_program(const std::function<int()>& body, const FailureLines& lines) {
  // Set before the body runs, so that its first write to a closed pipe fails with EPIPE instead of
  // killing the process before it can unwind.
  std::signal(SIGPIPE, SIG_IGN);
  const int status = run(body, lines, nullptr);
  std::cerr.flush();
  return status;
}

StdoutLost::StdoutLost(int err, const std::string& done)
    : OSError((done.empty() ? "" : done + "; ") + "cannot write standard output: " + errno_words(err)), err_(err) {}

void flush_stdout() {
  if (const int err = stdout_failure()) throw StdoutLost(err);
}

int run_reading_program(const std::string& archive, const std::function<int()>& body, const FailureLines& lines) {
  return run(body, lines, &archive);
}

int print_refusal(const ProofRefused& refused) {
  // The progress line is stopped and erased first, or its thread could redraw over the refusal's
  // text.
  base::progress_end();
  std::cout.flush();
  std::ostream& out = refused.to_stderr() ? std::cerr : std::cout;
  out << refused.text();
  out.flush();
  return refused.status();
}

bool is_help_option(const std::string& word) { return word == "-h" || word == "--help"; }

int print_help(const std::string& help) {
  // Help may be printed before any wrapper has run, so the recording stream is installed here; a
  // second call does nothing.
  take_stdout();
  std::cout << help;
  const int err = stdout_failure();
  if (err == 0) return 0;
  tell_stdout_lost(err, {});
  return 1;
}

std::optional<int> answer_usage(int argc, char** argv, int least, const char* usage) {
  if (argc > 1 && is_help_option(argv[1])) return print_help(usage);
  if (argc - 1 < least) {
    std::cerr << usage << std::flush;
    return 2;
  }
  return std::nullopt;
}

bool is_option_word(const std::string& word) {
  if (word.size() < 2 || word[0] != '-') return false;
  // Skips digits, then at most one point with digits after it. For "-1.5" the point is at 2 and i
  // ends at 4, the word's size, so it is a number. For "-1." i ends at 3, which is not above point
  // + 1, so it counts as an option.
  size_t i = 1;
  while (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i]))) ++i;
  const size_t whole = i - 1;
  if (i == word.size()) return whole == 0;
  if (word[i] != '.') return true;
  const size_t point = i++;
  while (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i]))) ++i;
  return !(i == word.size() && i > point + 1);
}

int refuse_option(const std::string& usage, const std::string& word, std::ostream& err) {
  const std::string line = usage.substr(0, usage.find('\n'));
  // Takes the second word of the usage line: in "usage: prog FILE" the first space is at 6, so the
  // name starts at 7 and runs to the space at 11. With no further space it runs to the end of the
  // line.
  const size_t name_at = line.find(' ') + 1;
  const std::string program = line.substr(name_at, line.find(' ', name_at) - name_at);
  std::cout << std::flush;
  err << line << "\n" << program << ": error: unrecognized arguments: " << word << "\n" << std::flush;
  return 2;
}

std::optional<int> answer_usage_without_options(int argc, char** argv, int least, const char* usage) {
  // Checked before the argument count, so an unknown option is named even when too few arguments
  // follow; help is let through to answer_usage.
  if (argc > 1 && !is_help_option(argv[1]) && is_option_word(argv[1])) return refuse_option(usage, argv[1], std::cerr);
  return answer_usage(argc, argv, least, usage);
}

}  // namespace base
