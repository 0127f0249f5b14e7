#include "core/progress.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace base {
namespace {

TEST(ProgressLine, RendersShareBytesRateAndTimeLeft) {
  struct Case {
    uint64_t file, done, expected;
    double per_byte, seconds;
    const char* text;
  };
  for (const Case& c : {
           Case{200000000, 100000000, 200000000, 1, 10, "compress big.log: 50% (100.0 MB of 200.0 MB), 10.0 MB/s, about 10 s left"},
           Case{200000000, 300000000, 400000000, 2, 5, "compress big.log: 75% (150.0 MB of 200.0 MB), 30.0 MB/s, about 2 s left"},
           Case{200000000, 10000000, 200000000, 1, 10, "compress big.log: 5% (10.0 MB of 200.0 MB), 1.0 MB/s, about 3 min 10 s left"},
           // Work past its estimate holds below the end.
           Case{1000000, 5000000, 1000000, 1, 3, "compress big.log: 99% (1.0 MB of 1.0 MB), 0.3 MB/s, about 0 s left"},
           Case{200000000, 0, 200000000, 1, 3, "compress big.log: 0% (0.0 MB of 200.0 MB)"},
           // A stream of unknown size: the bytes done and the rate.
           Case{0, 40000000, 0, 2, 4, "compress big.log: 20.0 MB, 5.0 MB/s"},
       }) {
    EXPECT_EQ(ProgressLine::render("compress big.log", c.file, c.done, c.expected, c.per_byte, c.seconds), c.text);
  }
  // A long label is cut, never inside a character, so the line fits.
  const std::string label = "compress " + std::string(27, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9.csv";
  EXPECT_EQ(ProgressLine::render(label, 0, 0, 0, 1, 0), "compress " + std::string(27, 'x') + "...: 0.0 MB");
}

// What a child whose standard error is `fd` writes there while it shows a
// progress line for `seconds` (counting half its work first).
void child_shows_a_line(int fd, double seconds) {
  ::dup2(fd, STDERR_FILENO);
  {
    ProgressLine line("decompress a.kz9", 1000000);
    progress_count(500000);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
  ::_exit(0);
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(ProgressLine, DrawnOnATerminalAfterTwoSecondsAndErasedNeverElsewhere) {
  // Under a terminal the line appears once the work passes two seconds and
  // is erased at its end; into a pipe nothing is written at all. Both
  // children run at once.
  int master = -1;
  const pid_t on_tty = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(on_tty, 0);
  if (on_tty == 0) child_shows_a_line(STDOUT_FILENO, 2.8);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t on_pipe = ::fork();
  ASSERT_GE(on_pipe, 0);
  if (on_pipe == 0) {
    ::close(pipe_fds[0]);
    child_shows_a_line(pipe_fds[1], 2.8);
  }
  ::close(pipe_fds[1]);
  const std::string piped = read_all(pipe_fds[0]);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(on_pipe, &status, 0);
  ::waitpid(on_tty, &status, 0);
  const std::string shown = read_all(master);  // EIO once the child is gone ends it
  ::close(master);
  EXPECT_EQ(piped, "");
  EXPECT_NE(shown.find("\rdecompress a.kz9: 50% (0.5 MB of 1.0 MB), "), std::string::npos) << shown;
  ASSERT_GE(shown.size(), 4u);
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1b[K") << "erased at the end";

  // A short run draws nothing, even on a terminal.
  const pid_t quick = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(quick, 0);
  if (quick == 0) child_shows_a_line(STDOUT_FILENO, 0.1);
  ::waitpid(quick, &status, 0);
  EXPECT_EQ(read_all(master), "");
  ::close(master);
}

TEST(ProgressLine, ALineOverManyFilesTakesItsOwnCountsAndPrintsAboveItself) {
  // A run over many files counts whole files itself (its files' own
  // compress counts are not added), learns its total late, and prints its
  // per-file lines above the line through the free functions.
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    {
      ProgressLine line("migrate src", 1000000);
      line.own_counts_only();
      progress_count(900000);  // the work beneath: not this line's
      line.count(250000);
      progress_expect(500000);
      std::this_thread::sleep_for(std::chrono::milliseconds(2400));
      progress_print_above([] {
        ::write(STDOUT_FILENO, "file a ok\n", 10);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    progress_print_above([] { ::write(STDOUT_FILENO, "summary\n", 8); });
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string shown = read_all(master);
  ::close(master);
  // A terminal turns "\n" into "\r\n".
  const size_t line = shown.find("\rmigrate src: 50% (0.5 MB of 1.0 MB), ");
  ASSERT_NE(line, std::string::npos) << shown;
  const size_t printed = shown.find("\r\x1b[Kfile a ok\r\n", line);
  ASSERT_NE(printed, std::string::npos) << "erased before the file's line: " << shown;
  EXPECT_NE(shown.find("\rmigrate src: 50%", printed), std::string::npos) << "drawn again below it: " << shown;
  EXPECT_EQ(shown.substr(shown.size() - 13), "\r\x1b[Ksummary\r\n") << shown;
}

}  // namespace
}  // namespace base
