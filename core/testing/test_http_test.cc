// The shared test fixtures themselves: the scripted server's request
// bodies (sent by curl) and the server-program helper (driven with a small
// stand-in server written in Python).
#include "core/testing/test_http.h"

#include <gtest/gtest.h>

#include <string>

#include "core/process.h"

namespace {

using test_http::Reply;
using test_http::ScriptServer;
using test_http::ServerProcess;

// An absolute path, because the tests look for the interpreter with path_exists() and skip when it
// is absent, and ServerProcess is started here without setting search_path as curl() does.
const char* kPython = "/usr/bin/python3";

// curl with the given arguments; its standard output.
base::ProcessResult curl(std::vector<std::string> args) {
  base::ProcessOptions opts;
  opts.search_path = true;
  opts.timeout = std::chrono::seconds(30);
  // Goes ahead of the caller's arguments. The "*" keeps proxy settings in the environment from
  // diverting loopback requests; -sS hides the progress meter but still reports errors.
  args.insert(args.begin(), {"-sS", "--noproxy", "*"});
  return base::run_process("curl", args, opts);
}

TEST(ScriptServerFixture, ReadsRequestBodiesByLengthChunkedAndAfterContinue) {
  // Taking two parameters selects the BodyHandler constructor. The reply carries the size of the
  // body as decoded, so curl's output shows what the server had read before it answered.
  ScriptServer server([](const std::string&, const std::string& body) {
    return Reply{ScriptServer::response("200 OK", {}, "got " + std::to_string(body.size()))};
  });
  base::TempDir dir;
  // 3145728 + 3 bytes: far beyond the server's 4096-byte receive buffer, so the body needs many
  // reads, yet below kMaxBody. The distinct tail exposes a lost ending.
  const std::string big = std::string(3 << 20, 'z') + "end";
  base::write_file(dir.path() + "/big", big);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string body;
  };
  const Case cases[] = {
      {"content_length", {"--data-binary", "a=1&b=2"}, "a=1&b=2"},
      {"chunked", {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + dir.path() + "/big"}, big},
      {"expect_continue", {"-H", "Expect: 100-continue", "--data-binary", "@" + dir.path() + "/big"}, big},
      {"no_body", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.push_back(server.url("/upload"));
    base::ProcessResult r = curl(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "got " + std::to_string(c.body.size()));
    // The server records head and body before it calls the handler, so once curl has its reply the
    // entry is there, and back() belongs to this case.
    ASSERT_FALSE(server.bodies().empty());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of body.
    EXPECT_TRUE(server.bodies().back() == c.body);
    EXPECT_EQ(server.requests().back().substr(server.requests().back().size() - 4), "\r\n\r\n");
  }
}

// A stand-in for one of our servers: takes "--port N", prints a line
// before the banner, serves "hello" and prints "stopped" on an interrupt.
const char* kStandIn = R"(import http.server, sys, signal
port = int(sys.argv[sys.argv.index('--port') + 1])
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header('Content-Length', '5'); self.end_headers()
        self.wfile.write(b'hello')
    def log_message(self, *a): pass
srv = http.server.HTTPServer(('127.0.0.1', port), H)
print('loading settings', flush=True)
print('demo server at http://127.0.0.1:%d/ (auth=OFF)' % srv.server_address[1], flush=True)
try:
    srv.serve_forever()
except KeyboardInterrupt:
    print('stopped', flush=True)
)";

TEST(ServerProcessFixture, StartsOnAPortOfItsOwnAndStopsOnInterrupt) {
  if (!base::path_exists(kPython)) GTEST_SKIP() << "python3 is not installed";
  base::TempDir dir;
  base::write_file(dir.path() + "/server.py", kStandIn);
  ServerProcess server(kPython, {dir.path() + "/server.py"});
  // The streamed stop() is evaluated only when the assertion fails; on success the server keeps
  // running for the request below.
  ASSERT_GT(server.port(), 0) << server.stop().err;
  EXPECT_EQ(server.banner(), "demo server at " + server.url("/") + " (auth=OFF)");
  base::ProcessResult r = curl({server.url("/")});
  EXPECT_EQ(r.out, "hello");
  // A reference into `server`, valid only while that object lives.
  const base::ProcessResult& end = server.stop();
  EXPECT_TRUE(end.cancelled);
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_EQ(end.out.substr(end.out.size() - 8), "stopped\n");
  EXPECT_FALSE(test_http::port_open(server.port()));
}

TEST(ServerProcessFixture, AServerThatFailsToStartReportsHowItEnded) {
  if (!base::path_exists(kPython)) GTEST_SKIP() << "python3 is not installed";
  // Python leaves the appended "--port 0" in sys.argv, where the script ignores it. The
  // constructor returns once the process has ended, without using up its limit.
  ServerProcess server(kPython, {"-c", "import sys; print('bad key', file=sys.stderr); sys.exit(1)"});
  EXPECT_EQ(server.port(), 0);
  const base::ProcessResult& end = server.stop();
  EXPECT_EQ(end.exit_code, 1);
  EXPECT_EQ(end.err, "bad key\n");
  // stop() does cancel the token, but by then the program had already exited by itself.
  EXPECT_FALSE(end.cancelled);
}

TEST(ServerProcessFixture, BannerPortForms) {
  struct Case {
    const char* line;
    int port;
  };
  const Case cases[] = {
      {"KZ-9 S3 gateway: bucket 'b' over /d at http://127.0.0.1:9000 (auth=SigV4)", 9000},
      {"serving on http://localhost:41234/", 41234},
      {"listening on [::1]:8080", 8080},
      {"bound 0.0.0.0:65535", 65535},
      {"serving lake at http://127.1:8088", 8088},
      {"at http://0x7f000001:8088/", 8088},
      {"no port here", 0},
      {"http://127.0.0.1:99999/", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(test_http::banner_port(c.line), c.port) << c.line;
}

}  // namespace
