// The progress line of a compress on a terminal, recorded against time:
// the one test that holds the line's figures to the clock. A generated
// 50 MB web-server log is compressed under a pseudo-terminal; every line
// drawn is taken with the moment it arrived. Where the input's size is
// known the share shows from the first drawing (a second in), never goes
// back, and ends at 100%; once a tenth of the work is done, the time left
// it tells is within a factor of 1.5 of the time the run then still took.
// A loaded machine gets slack: a few seconds, times KZ9_TEST_TIME_FACTOR;
// the test runs while no other test of the suite runs.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/testing/time_limits.h"

namespace {

// About `bytes` of combined-format access log lines, made up the same way
// every run (documentation addresses, invented paths and agents).
void write_access_log(const std::string& path, uint64_t bytes) {
  static const char* paths[] = {"/", "/index.html", "/api/v1/items", "/api/v1/items/%u", "/static/app.%08x.js",
                                "/login", "/search?q=term%u", "/img/p%u.png", "/api/v2/users/%u/orders", "/health"};
  static const char* agents[] = {"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
                                 "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/126.0",
                                 "curl/8.5.0", "ExampleBot/2.1 (+https://bot.example.org/)"};
  static const int statuses[] = {200, 200, 200, 200, 200, 200, 304, 301, 404, 500};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::mt19937_64 rng(2026);
  std::string out;
  out.reserve(bytes + 512);
  char p[96], line[512];
  for (uint64_t t = 0; out.size() < bytes; t += rng() % 3) {
    const uint64_t r = rng();
    std::snprintf(p, sizeof p, paths[r % 10], static_cast<unsigned>((r >> 8) % 99999 + 1));
    const int n = std::snprintf(
        line, sizeof line, "%s.%u - %s [%02u/%s/2026:%02u:%02u:%02u +0000] \"%s %s HTTP/1.1\" %d %u \"-\" \"%s\"\n",
        (r >> 20) % 3 == 0 ? "192.0.2" : (r >> 20) % 3 == 1 ? "198.51.100" : "203.0.113",
        static_cast<unsigned>((r >> 24) % 254 + 1), (r >> 32) % 9 ? "-" : "user003",
        static_cast<unsigned>(1 + t / 86400 % 28), months[t / 2419200 % 12], static_cast<unsigned>(t / 3600 % 24),
        static_cast<unsigned>(t / 60 % 60), static_cast<unsigned>(t % 60), (r >> 36) % 10 < 8 ? "GET" : "POST", p,
        statuses[(r >> 40) % 10], static_cast<unsigned>((r >> 44) % 250000), agents[(r >> 60) % 4]);
    out.append(line, static_cast<size_t>(n));
  }
  base::write_file(path, out);
}

// One drawing of the progress line and when it arrived.
struct Drawing {
  double at;  // seconds after the start of the run
  std::string text;
};

// "31 s" or "2 min 05 s" in seconds.
double seconds_of(const std::string& text) {
  static const std::regex form(R"((?:(\d+) min )?(\d+) s)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return -1;
  return (m[1].matched ? 60.0 * std::stoi(m[1]) : 0.0) + std::stoi(m[2]);
}

TEST(CompressProgress, TheShareAndTheTimeLeftFollowTheWorkOnATerminal) {
  base::TempDir dir;
  const std::string log = dir.path() + "/big.log";
  write_access_log(log, 50'000'000);
  const std::string kz9 = std::string(KZ9_BIN_DIR) + "/kz9";
  const std::string tmp = dir.path() + "/tmp";
  std::filesystem::create_directories(tmp);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::execl(kz9.c_str(), kz9.c_str(), "compress", "log", log.c_str(), (dir.path() + "/big.kz9").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Everything the run writes to its terminal, cut at carriage returns and
  // line feeds, each piece stamped with the moment its bytes arrived.
  std::vector<Drawing> pieces;
  std::string pending;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {  // EIO once the child is gone
    const double at = std::chrono::duration<double>(Clock::now() - start).count();
    pending.append(buf, static_cast<size_t>(n));
    size_t cut;
    while ((cut = pending.find_first_of("\r\n")) != std::string::npos) {
      std::string piece = pending.substr(0, cut);
      pending.erase(0, cut + 1);
      for (size_t e; (e = piece.find("\x1b[K")) != std::string::npos;) piece.erase(e, 3);
      if (!piece.empty()) pieces.push_back({at, piece});
    }
  }
  ::close(master);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const double end = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  std::string report;
  std::vector<Drawing> lines;
  for (const Drawing& d : pieces) {
    if (d.text.rfind("compress big.log: ", 0) == 0) lines.push_back(d);
    else report += d.text + "\n";
  }
  ASSERT_NE(report.find("LOSSLESS (byte-for-byte): True"), std::string::npos) << report;
  ASSERT_FALSE(lines.empty()) << "no progress line in a run of " << end << " s";

  // The share from the first drawing, about a second in.
  EXPECT_LE(lines.front().at, 2.0 * base::time_factor()) << lines.front().text;
  // A machine whose load changes during the run changes its pace too.
  const double slack = 5.0 * base::time_factor();
  static const std::regex share(R"(^compress big\.log: (\d+)% \(([0-9.]+) MB of ([0-9.]+) MB\), )");
  static const std::regex left(R"(, about (.+) left$)");
  int last_share = -1, estimates = 0;
  for (const Drawing& d : lines) {
    SCOPED_TRACE(std::to_string(d.at) + " s: " + d.text);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(d.text, m, share)) << "no share shown";
    const int pct = std::stoi(m[1]);
    EXPECT_GE(pct, last_share) << "the share went back";
    last_share = pct;
    EXPECT_EQ(m[3].str(), "50.0");
    if (pct < 10 || !std::regex_search(d.text, m, left)) continue;
    const double told = seconds_of(m[1]), still = end - d.at;
    ASSERT_GE(told, 0) << "unreadable time left";
    ++estimates;
    EXPECT_LE(told, 1.5 * still + slack) << "the run took " << still << " s more";
    EXPECT_GE(told, still / 1.5 - slack) << "the run took " << still << " s more";
  }
  EXPECT_EQ(last_share, 100) << lines.back().text;
  EXPECT_GT(estimates, 0) << "no time left was ever told";
}

}  // namespace
