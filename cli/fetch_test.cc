// URL ingestion against real servers on loopback: nginx started by the test
// with its own configuration, and a socket server of the test's own that
// closes the connection before the body is complete.
#include "cli/fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/testing/test_http.h"

namespace kz9_cli {
namespace {

TEST(FetchUrls, InferenceLabelsAndRedaction) {
  struct Case {
    std::string url, content_type;
    std::optional<std::string> domain;
  };
  const std::vector<Case> cases = {
      {"http://h/DATA.CSV", "", "columnar"},
      {"http://h/x/data.csv.gz", "", "columnar"},
      {"http://h/t.tsv?x=1", "", "columnar"},
      {"http://h/data.csv;v=2", "", "columnar"},
      {"https://h/a.ndjson", "", "json"},
      {"https://h/a.jsonl", "", "json"},
      {"https://h/calls.vcf", "", "vcf"},
      {"https://h/auth.log", "text/csv", "log"},
      {"http://h/export", "text/csv; charset=utf-8", "columnar"},
      {"http://h/export", "application/x-ndjson", "json"},
      {"http://h/blob", "application/octet-stream", std::nullopt},
      {"http://h/", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_infer_fetch_domain(c.url, c.content_type), c.domain) << c.url;

  EXPECT_EQ(fetch_label("http://h/dir/auth.log?sig=1"), "auth.log");
  EXPECT_EQ(fetch_label("http://h/data.csv;v=2"), "data.csv");
  EXPECT_EQ(fetch_label("http://u:pw@h/?token=1"), "http://h/");
  EXPECT_EQ(redact_url("https://alice:s3cret@example.org:8443/p/q.csv?sig=abc#frag"), "https://example.org:8443/p/q.csv");
}

// ---- servers -----------------------------------------------------------------

using test_http::Nginx;

// Answers every request with a head promising 1,000 body bytes, sends 100,
// and closes the connection.
test_http::Reply early_close(const std::string&) {
  std::string body(100, 'x');
  body[50] = '\n';
  return {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n" + body};
}

struct Outcome {
  int status;
  std::string out, err;
};

Outcome kz9(const std::string& dir, const std::string& args) {
  std::string cmd = "cd '" + dir + "' && '" + KZ9_BIN_DIR + "/kz9' " + args + " >stdout.txt 2>stderr.txt";
  int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, base::read_file(dir + "/stdout.txt"), base::read_file(dir + "/stderr.txt")};
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// Files in `dir` besides the captured output.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n != "stdout.txt" && n != "stderr.txt") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class Fetch : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root.path() + "/www/data");
    std::filesystem::create_directories(root.path() + "/work");
    sample = base::read_file(std::string(KZ9_SOURCE_DIR) + "/samples/sshd.log");
    base::write_file(root.path() + "/www/data/sshd.log", sample);
    base::write_file(root.path() + "/www/data/blob.bin", std::string(3000, 'q') + "\n" + sample.substr(0, 5000));
    nginx = std::make_unique<Nginx>(root.path(), root.path() + "/www",
                                    "    location = /go { return 302 /data/sshd.log; }\n"
                                    "    location = /loop { return 302 /loop; }\n");
    if (!nginx->up()) GTEST_SKIP() << "nginx did not start";
  }
  std::string work() const { return root.path() + "/work"; }
  base::Bytes restored(const std::string& kz) {
    Outcome d = kz9(work(), "decompress " + kz + " back.out");
    EXPECT_EQ(d.status, 0) << d.err;
    base::Bytes b = base::read_file(work() + "/back.out");
    std::filesystem::remove(work() + "/back.out");
    return b;
  }
  base::TempDir root;
  std::unique_ptr<Nginx> nginx;
  std::string sample;
};

TEST_F(Fetch, StreamsAnSshdLogWithAnExplicitDomain) {
  Outcome r = kz9(work(), "fetch '" + nginx->url("/data/sshd.log") + "' s.kz9 ssh --chunk-lines 100");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(first_line(r.out), "[fetch] streaming " + nginx->url("/data/sshd.log"));
  EXPECT_NE(r.out.find("[ssh/stream] sshd.log\n"), std::string::npos) << r.out;
  EXPECT_EQ(base::read_file(work() + "/s.kz9").substr(0, 5), std::string("KZ9\x05\x00", 5));
  EXPECT_EQ(restored("s.kz9"), sample);
  EXPECT_EQ(leftovers(work()), std::vector<std::string>{"s.kz9"});
}

TEST_F(Fetch, BuffersAPlainFileAndARedirect) {
  Outcome r = kz9(work(), "fetch '" + nginx->url("/data/blob.bin") + "' b.kz9");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(first_line(r.out).rfind("[fetch] codec 'auto' is not line-streamable; downloading", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("[fetch] downloaded 8,001 bytes; compressing\u2026\n[auto] selected codec: "), std::string::npos)
      << r.out;
  EXPECT_EQ(restored("b.kz9"), base::read_file(root.path() + "/www/data/blob.bin"));

  Outcome g = kz9(work(), "fetch '" + nginx->url("/go") + "' g.kz9 --buffer");
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(restored("g.kz9"), sample);
  EXPECT_EQ(leftovers(work()), (std::vector<std::string>{"b.kz9", "g.kz9"}));
}

// With the archive on standard output, standard output holds the archive
// alone, by either road: every line of the fetch goes to standard error,
// and the buffered download is not left in the working folder.
TEST_F(Fetch, AnArchiveOnStandardOutputIsTheArchiveAlone) {
  struct Case {
    std::string args;
    std::string first_line;
    base::Bytes original;
  } cases[] = {
      {"'" + nginx->url("/data/sshd.log") + "' - ssh", "[fetch] streaming " + nginx->url("/data/sshd.log"), sample},
      {"'" + nginx->url("/data/blob.bin") + "' -", "[fetch] codec 'auto' is not line-streamable; downloading",
       base::read_file(root.path() + "/www/data/blob.bin")},
      {"'" + nginx->url("/data/sshd.log") + "' - log --buffer", "[fetch] codec 'log' is not line-streamable;", sample},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome r = kz9(work(), "fetch " + c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(first_line(r.err).rfind(c.first_line, 0), 0u) << r.err;
    EXPECT_EQ(r.out.find("[fetch]"), std::string::npos);
    std::filesystem::rename(work() + "/stdout.txt", work() + "/o.kz9");
    EXPECT_EQ(restored("o.kz9"), c.original);
    std::filesystem::remove(work() + "/o.kz9");
    EXPECT_TRUE(leftovers(work()).empty());
  }
}

TEST_F(Fetch, FailuresExitOneAndLeaveNothing) {
  test_http::ScriptServer closer(early_close);
  struct Case {
    const char* name;
    std::string args;
    std::string err_first;  // prefix of the first standard-error line
  };
  const std::vector<Case> cases = {
      {"404", "'" + nginx->url("/nope.log") + "' o.kz9", "error: could not open " + nginx->url("/nope.log") + " (HTTPError: HTTP Error 404"},
      {"redirect loop", "'" + nginx->url("/loop") + "' o.kz9", "error: could not open " + nginx->url("/loop") + " (URLError: "},
      {"body cut short, streaming", "'" + closer.url("/x.log") + "' o.kz9", "error: "},
      {"refused connection", "http://127.0.0.1:1/x.log o.kz9", "error: could not open http://127.0.0.1:1/x.log (URLError: "},
  };
  for (const auto& c : cases) {
    Outcome r = kz9(work(), "fetch " + c.args);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_EQ(first_line(r.err).rfind(c.err_first, 0), 0u) << c.name << ": " << r.err;
    EXPECT_TRUE(leftovers(work()).empty()) << c.name;
  }
  // Credentials and query strings never reach the terminal.
  const std::string secret_url = "http://alice:hunter2@127.0.0.1:1/x.log?token=t0ps3cret";
  Outcome s = kz9(work(), "fetch '" + secret_url + "' o.kz9");
  EXPECT_EQ(s.status, 1);
  for (const char* hidden : {"hunter2", "alice", "t0ps3cret", "token"}) {
    EXPECT_EQ(s.err.find(hidden), std::string::npos) << s.err;
    EXPECT_EQ(s.out.find(hidden), std::string::npos) << s.out;
  }
}

TEST(FetchShortBody, BufferedDownloadCutShortIsAnError) {
  base::TempDir dir;
  test_http::ScriptServer closer(early_close);
  Outcome r = kz9(dir.path(), "fetch '" + closer.url("/x.bin") + "' o.kz9 --buffer");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

}  // namespace
}  // namespace kz9_cli
