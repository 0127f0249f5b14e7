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

// Runs kz9 in `dir`; with `tmp`, that folder is its TMPDIR.
Outcome kz9(const std::string& dir, const std::string& args, const std::string& tmp = "") {
  std::string cmd = "cd '" + dir + "' && " + (tmp.empty() ? std::string() : "TMPDIR='" + tmp + "' ") + "'" +
                    KZ9_BIN_DIR + "/kz9' " + args + " >stdout.txt 2>stderr.txt";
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

// Runs `command` (a shell pipeline reading `in`) and returns what it
// wrote; the codings come from independent tools.
std::string coded_by(const std::string& command, const std::string& in, const std::string& dir) {
  base::write_file(dir + "/coding.in", in);
  const std::string cmd = "TMPDIR='" + dir + "' " + command + " <'" + dir + "/coding.in' >'" + dir + "/coding.out'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return base::read_file(dir + "/coding.out");
}

const char* const kGzip = "gzip -n -c";
const char* const kZlib = "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), 9))'";
const char* const kRawDeflate =
    "python3 -c 'import sys,zlib; c=zlib.compressobj(9, zlib.DEFLATED, -15); "
    "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())'";
const char* const kBrotli = "brotli -c";
const char* const kZstd = "zstd -q -c";

// The file, not its transfer coding: the request asks for the file as it
// is; a body a server sends in a content coding anyway is decoded before
// it is archived, and must end exactly where its coding ends (several
// gzip members or zstd frames back to back are one body). One in a coding
// not decoded here is refused, and so is an answer that holds no body at
// all (204) or only a part of the file (206 to a request for no range).
TEST(FetchCodings, TheArchiveHoldsTheFileNotItsCoding) {
  base::TempDir root;
  const std::string work = root.path() + "/work", tmp = root.path() + "/tmp";
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(tmp);
  // Large enough to come in many pieces and decode in many reads.
  std::string plain;
  for (int i = 0; i < 8; ++i) plain += base::read_file(std::string(KZ9_SOURCE_DIR) + "/samples/sshd.log");
  const std::string half1 = plain.substr(0, plain.size() / 2), half2 = plain.substr(plain.size() / 2);
  auto code = [&](const char* tool, const std::string& in) { return coded_by(tool, in, root.path()); };
  const std::string gz = code(kGzip, plain), zl = code(kZlib, plain), raw = code(kRawDeflate, plain),
                    br = code(kBrotli, plain), zst = code(kZstd, plain);
  const std::string gz_a = code(kGzip, half1), gz_b = code(kGzip, half2);
  const std::string gz2 = gz_a + gz_b, zst2 = code(kZstd, half1) + code(kZstd, half2);
  const std::string gz_br = code(kBrotli, gz);
  ASSERT_NE(gz, plain);
  std::string damaged = gz;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
  auto cut = [](const std::string& s) { return s.substr(0, s.size() / 2); };

  auto answer = [](const std::vector<std::string>& fields, const std::string& body) {
    return [=](const std::string&) { return test_http::Reply{test_http::ScriptServer::response("200 OK", fields, body)}; };
  };
  auto coded = [&](const std::string& coding, const std::string& body) { return answer({"Content-Encoding: " + coding}, body); };
  auto part = [](const std::string& range, const std::string& body) {
    std::vector<std::string> fields;
    if (!range.empty()) fields.push_back("Content-Range: " + range);
    return [=](const std::string&) {
      return test_http::Reply{test_http::ScriptServer::response("206 Partial Content", fields, body)};
    };
  };
  const std::string n = std::to_string(plain.size()), h = std::to_string(half1.size());
  struct Case {
    std::string name;
    test_http::ScriptServer::Handler handler;
    std::string args;   // after the URL and the output name
    int status;
    std::string error;  // part of standard error when refused
  };
  const std::vector<Case> cases = {
      {"gzip unasked, buffered", coded("gzip", gz), "auto", 0, ""},
      {"gzip unasked, streamed", coded("gzip", gz), "log", 0, ""},
      {"gzip named in other letters, with identity", coded("identity, GZIP", gz), "auto", 0, ""},
      {"identity", coded("identity", plain), "auto", 0, ""},
      {"two gzip members", coded("gzip", gz2), "auto", 0, ""},
      {"two gzip members, streamed", coded("x-gzip", gz2), "log", 0, ""},
      {"deflate as zlib", coded("deflate", zl), "auto", 0, ""},
      {"deflate, raw", coded("deflate", raw), "auto", 0, ""},
      {"br", coded("br", br), "auto", 0, ""},
      {"zstd", coded("zstd", zst), "auto", 0, ""},
      {"two zstd frames", coded("zstd", zst2), "log", 0, ""},
      {"gzip, then br", coded("gzip, br", gz_br), "auto", 0, ""},

      {"gzip cut in half", coded("gzip", cut(gz)), "auto", 1, "the answer's gzip body ends early"},
      {"gzip cut in half, streamed", coded("gzip", cut(gz)), "log", 1, "the answer's gzip body ends early"},
      {"gzip without its length", coded("gzip", gz.substr(0, gz.size() - 4)), "auto", 1,
       "the answer's gzip body ends early"},
      {"second gzip member cut", coded("gzip", gz_a + cut(gz_b)), "auto", 1,
       "the answer's gzip body ends early"},
      {"zlib cut in half", coded("deflate", cut(zl)), "auto", 1, "the answer's deflate body ends early"},
      {"zlib without its checksum", coded("deflate", zl.substr(0, zl.size() - 2)), "auto", 1,
       "the answer's deflate body ends early"},
      {"raw deflate cut in half", coded("deflate", cut(raw)), "auto", 1, "the answer's deflate body ends early"},
      {"br cut in half", coded("br", cut(br)), "auto", 1, "the answer's br body ends early"},
      {"zstd cut in half", coded("zstd", cut(zst)), "log", 1, "the answer's zstd body ends early"},
      {"br of a cut gzip", coded("gzip, br", code(kBrotli, cut(gz))), "auto", 1, "the answer's gzip body ends early"},
      {"empty gzip body", coded("gzip", ""), "auto", 1, "the answer's gzip body ends early"},

      {"gzip, then text", coded("gzip", gz + "trailing words\n"), "auto", 1, "bytes after the end of the gzip body"},
      {"gzip, then text, streamed", coded("gzip", gz + "trailing words\n"), "log", 1,
       "bytes after the end of the gzip body"},
      {"gzip, then zeros", coded("gzip", gz + std::string(8, '\0')), "auto", 1, "bytes after the end of the gzip body"},
      {"two gzip members, then a byte", coded("gzip", gz2 + "x"), "auto", 1, "bytes after the end of the gzip body"},
      {"zlib, then a byte", coded("deflate", zl + "x"), "auto", 1, "bytes after the end of the deflate body"},
      {"raw deflate, then bytes", coded("deflate", raw + "xyz"), "auto", 1, "bytes after the end of the deflate body"},
      {"br, then a byte", coded("br", br + "x"), "auto", 1, "bytes after the end of the br body"},
      {"zstd, then bytes", coded("zstd", zst + "xyz"), "auto", 1, "bytes after the end of the zstd body"},
      {"damaged gzip", coded("gzip", damaged), "auto", 1, "the answer's gzip body is damaged"},

      {"206 with the whole file", part("bytes 0-" + std::to_string(plain.size() - 1) + "/" + n, plain), "auto", 0, ""},
      {"206 with the first half", part("bytes 0-" + std::to_string(half1.size() - 1) + "/" + n, half1), "auto", 1,
       "(HTTPError: the server answered with part of the file (bytes 0-" + std::to_string(half1.size() - 1) + "/" + n +
           "))"},
      {"206 with the second half", part("bytes " + h + "-" + std::to_string(plain.size() - 1) + "/" + n, half2), "log",
       1, "(HTTPError: the server answered with part of the file (bytes " + h + "-"},
      {"206 of an unknown size", part("bytes 0-" + std::to_string(plain.size() - 1) + "/*", plain), "auto", 1,
       "the server answered with part of the file (bytes 0-"},
      {"206 without a range", part("", plain), "auto", 1, "the server answered with part of the file (no Content-Range)"},

      {"a coding not decoded here", coded("x-squeeze", gz), "auto", 1,
       "(HTTPError: the server sent the file in the content coding 'x-squeeze', which is not decoded here"},
      {"a coding not decoded here, empty body", coded("x-squeeze", ""), "auto", 1, "content coding 'x-squeeze'"},
      {"204 No Content",
       [](const std::string&) { return test_http::Reply{"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"}; },
       "auto", 1, "(HTTPError: HTTP status 204 (No Content): the answer holds no file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_http::ScriptServer server(c.handler);
    // No extension: "auto" downloads and picks the codec from the bytes.
    const std::string url = server.url("/download");
    Outcome r = kz9(work, "fetch '" + url + "' o.kz9 " + c.args, tmp);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::vector<std::string> heads = server.requests();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_NE(heads[0].find("\r\nAccept-Encoding: identity\r\n"), std::string::npos) << heads[0];
    EXPECT_EQ(heads[0].find("gzip"), std::string::npos) << heads[0];
    EXPECT_EQ(heads[0].find("Range"), std::string::npos) << heads[0];
    if (c.status == 0) {
      Outcome d = kz9(work, "decompress o.kz9 back.out", tmp);
      ASSERT_EQ(d.status, 0) << d.err;
      EXPECT_EQ(base::read_file(work + "/back.out"), plain);
      std::filesystem::remove(work + "/o.kz9");
      std::filesystem::remove(work + "/back.out");
    } else {
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("LOSSLESS"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(leftovers(work).empty()) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << c.name;
  }
}

}  // namespace
}  // namespace kz9_cli
