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

TEST(ProgressLine, RendersAModelsShareAndTimeLeft) {
  struct Case {
    double share, seconds;
    std::optional<double> left;
    bool finished;
    const char* text;
  };
  for (const Case& c : {
           // The mean rate so far: the share of the file over the time run.
           Case{0.41, 10, 14.6, false, "compress big.log: 41% (82.0 MB of 200.0 MB), 8.2 MB/s, about 15 s left"},
           Case{0.5, 100, 100, false, "compress big.log: 50% (100.0 MB of 200.0 MB), 1.0 MB/s, about 1 min 40 s left"},
           // Not measured enough yet: the time run.
           Case{0.03, 2, std::nullopt, false, "compress big.log: 3% (6.0 MB of 200.0 MB), working (2 s)"},
           // Held below the end until the work is done, then the end.
           Case{1.0, 20, 0.2, false, "compress big.log: 99% (198.0 MB of 200.0 MB), 9.9 MB/s, about 0 s left"},
           Case{0.97, 20, 0.6, true, "compress big.log: 100% (200.0 MB of 200.0 MB), 10.0 MB/s, about 0 s left"},
       }) {
    EXPECT_EQ(ProgressLine::render_estimate("compress big.log", 200000000, c.share, c.seconds, c.left, c.finished),
              c.text);
  }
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

// A model that tells half the work done, then less (a step found dearer
// than foreseen), with the time left once it is known.
class StepModel : public ProgressModel {
 public:
  ProgressEstimate estimate(double seconds) override {
    if (seconds < 1.6) return {0.5, std::nullopt};
    return {0.3, 7.0};
  }
};

TEST(ProgressLine, AModelTellsTheShareAndTheTimeLeftAndTheShareNeverGoesBack) {
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    StepModel model;
    {
      ProgressLine line("compress a.log", 1000000);
      line.use_model(&model);
      progress_count(900000);  // the counts say otherwise: the model tells
      std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string shown = read_all(master);
  ::close(master);
  const size_t half = shown.find("\rcompress a.log: 50% (0.5 MB of 1.0 MB), working (1 s)");
  ASSERT_NE(half, std::string::npos) << shown;
  const size_t told = shown.find("\rcompress a.log: 50% (0.5 MB of 1.0 MB), 0.", half);
  ASSERT_NE(told, std::string::npos) << shown;
  EXPECT_EQ(shown.substr(shown.find("MB/s", told), 20), "MB/s, about 7 s left") << shown;
  EXPECT_EQ(shown.find("30%"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("90%"), std::string::npos) << shown;
}

// What a meter counted, as the child that measured it saw it: 0 when all
// was as expected, else the number of the first check that failed.
int check_meter(bool line_shown) {
  std::optional<ProgressLine> line;
  if (line_shown) line.emplace("compress a.log", 1000000);
  WorkTally tally;
  WorkMeter meter(Work::kCode, &tally);
  // Some 50 ms of CPU time, however busy the machine.
  volatile uint64_t spin = 0;
  for (const uint64_t from = thread_cpu_ns(); thread_cpu_ns() < from + 50000000;) spin = spin + 1;
  meter.count(1000, 1500);
  WorkMeter(Work::kDecode).count(200);
  const WorkAmount code = progress_work(Work::kCode), decode = progress_work(Work::kDecode), own = tally.amount();
  if (own.bytes != 1000 || own.weighted != 1500) return 1;
  if (!line_shown) return code.bytes == 0 && decode.bytes == 0 && own.cpu_ns == 0 ? 0 : 2;
  if (code.bytes != 1000 || code.weighted != 1500 || decode.bytes != 200 || decode.weighted != 200) return 3;
  // The time it took: its CPU time, and at least as long in time.
  if (code.cpu_ns < 50000000 || code.cpu_ns > 1000000000 || code.wall_ns < code.cpu_ns) return 4;
  if (own.cpu_ns != code.cpu_ns || own.wall_ns != code.wall_ns) return 5;
  return progress_counted() == std::optional<uint64_t>(1200) ? 0 : 6;
}

TEST(ProgressLine, CountsByKindCarryTheirTimeWhileALineIsShown) {
  // Under a terminal a line is shown and the counts take their time; into
  // a pipe none is, and a tally keeps only the bytes.
  int master = -1;
  const pid_t on_tty = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(on_tty, 0);
  if (on_tty == 0) ::_exit(check_meter(true));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t on_pipe = ::fork();
  ASSERT_GE(on_pipe, 0);
  if (on_pipe == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::_exit(check_meter(false));
  }
  ::close(pipe_fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(on_tty, &status, 0), on_tty);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "check " << WEXITSTATUS(status);
  ASSERT_EQ(::waitpid(on_pipe, &status, 0), on_pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "check " << WEXITSTATUS(status);
  ::close(pipe_fds[0]);
  read_all(master);
  ::close(master);
}

}  // namespace
}  // namespace base
