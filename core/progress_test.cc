#include "core/progress.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace base {
namespace {

TEST(ProgressLine, RendersShareBytesRateAndTimeLeftFromTheMeasuredPace) {
  struct Case {
    uint64_t file, done, expected;
    double per_byte, seconds;
    std::optional<double> pace;  // units a second, as measured
    const char* text;
  };
  // The work done: the whole share, though it counted less than expected.
  EXPECT_EQ(ProgressLine::render("compress big.log", 200000000, 190000000, 200000000, 1, 20, 10e6, true),
            "compress big.log: 100% (200.0 MB of 200.0 MB), 10.0 MB/s, about 0 s left");
  for (const Case& c : {
           Case{200000000, 100000000, 200000000, 1, 10, 10e6,
                "compress big.log: 50% (100.0 MB of 200.0 MB), 10.0 MB/s, about 10 s left"},
           Case{200000000, 300000000, 400000000, 2, 5, 60e6,
                "compress big.log: 75% (150.0 MB of 200.0 MB), 30.0 MB/s, about 2 s left"},
           Case{200000000, 10000000, 200000000, 1, 10, 1e6,
                "compress big.log: 5% (10.0 MB of 200.0 MB), 1.0 MB/s, about 3 min 10 s left"},
           // Work past its estimate holds below the end.
           Case{1000000, 5000000, 1000000, 1, 3, 0.3e6, "compress big.log: 99% (1.0 MB of 1.0 MB), 0.3 MB/s, about 0 s left"},
           // Nothing measured yet: the share (none) and the time it has run.
           Case{200000000, 0, 200000000, 1, 31, std::nullopt,
                "compress big.log: 0% (0.0 MB of 200.0 MB), working (31 s)"},
           // Counted, but no pace yet: the share and the time it has run.
           Case{200000000, 50000000, 200000000, 1, 125, std::nullopt,
                "compress big.log: 25% (50.0 MB of 200.0 MB), working (2 min 05 s)"},
           // A stream of unknown size: the bytes done and the rate.
           Case{0, 40000000, 0, 2, 4, 10e6, "compress big.log: 20.0 MB, 5.0 MB/s"},
           Case{0, 40000000, 0, 2, 4, std::nullopt, "compress big.log: 20.0 MB, working (4 s)"},
       }) {
    EXPECT_EQ(ProgressLine::render("compress big.log", c.file, c.done, c.expected, c.per_byte, c.seconds, c.pace),
              c.text);
  }
  // A long label is cut, never inside a character, so the line fits.
  const std::string label = "compress " + std::string(27, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9.csv";
  EXPECT_EQ(ProgressLine::render(label, 0, 0, 0, 1, 0), "compress " + std::string(27, 'x') + "...: 0.0 MB, working (0 s)");
}

TEST(ProgressLine, PaceIsMeasuredOverTheRecentCountsOnly) {
  // Half a minute of work that counts nothing (a codec parsing its input),
  // then 8 MB parts every two seconds: the pace is that of the parts, not
  // an average over the silent start, which would make the time left
  // many times too long.
  ProgressLine::Pace pace;
  for (double t = 2; t <= 30; t += 0.25) pace.sample(t, 0);
  EXPECT_FALSE(pace.units_per_second());
  pace.sample(31, 8000000);
  pace.sample(32, 8000000);
  EXPECT_FALSE(pace.units_per_second()) << "one count is no pace";
  pace.sample(33, 16000000);
  EXPECT_FALSE(pace.units_per_second()) << "counts only two seconds apart";
  pace.sample(35, 24000000);
  ASSERT_TRUE(pace.units_per_second());
  EXPECT_DOUBLE_EQ(*pace.units_per_second(), 4e6);
  pace.sample(38, 24000000);  // the next part is not done yet: the pace holds
  EXPECT_DOUBLE_EQ(*pace.units_per_second(), 4e6);
  const std::string line =
      ProgressLine::render("compress big.log", 200000000, 24000000, 200000000, 1, 35, pace.units_per_second());
  EXPECT_EQ(line, "compress big.log: 12% (24.0 MB of 200.0 MB), 4.0 MB/s, about 44 s left");
  // Then a slower step (the raw alternative alone): the pace is that of
  // the last ten seconds, not of the whole run.
  for (int t = 39; t <= 60; ++t) pace.sample(t, 24000000 + static_cast<uint64_t>(t - 38) * 1000000);
  EXPECT_DOUBLE_EQ(*pace.units_per_second(), 1e6);
}

// What a child whose standard error is `fd` writes there while it shows a
// progress line for `seconds` (counting half its work first), then ends
// the work as done.
void child_shows_a_line(int fd, double seconds) {
  ::dup2(fd, STDERR_FILENO);
  {
    ProgressLine line("decompress a.kz9", 1000000);
    progress_count(500000);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    line.complete();
  }
  ::_exit(0);
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(ProgressLine, DrawnOnATerminalAfterASecondAndErasedNeverElsewhere) {
  // Under a terminal the line appears once the work passes a second, shows
  // 100% when the work is done and is erased at its end; into a pipe
  // nothing is written at all. Both children run at once.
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
  const size_t half = shown.find("\rdecompress a.kz9: 50% (0.5 MB of 1.0 MB), ");
  EXPECT_NE(half, std::string::npos) << shown;
  EXPECT_NE(shown.find("\rdecompress a.kz9: 100% (1.0 MB of 1.0 MB), ", half), std::string::npos) << shown;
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
