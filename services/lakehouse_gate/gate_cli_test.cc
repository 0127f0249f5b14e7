// The lakehouse_gate program: HTTP answers checked with curl against a
// real `serve` on loopback, its interrupt and start-up failures, the
// command line's refusals and `tier`'s line, and the order of the flushes
// that make tiering crash-safe (strace).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "bridges/duckdb_session.h"
#include "bridges/parquet_bridge.h"
#include "container/compress.h"
#include "core/files.h"
#include "core/testing/kill_walk.h"
#include "core/testing/test_util.h"
#include "core/process.h"
#include "core/testing/test_http.h"
#include "services/http/test_client.h"

namespace fs = std::filesystem;

namespace {

const std::string kGate = std::string(KZ9_BIN_DIR) + "/lakehouse_gate";

// Options that give a program a temporary directory of its own (none:
// the caller's).
base::ProcessOptions own_tmp(const std::string& tmpdir) {
  base::ProcessOptions o;
  if (!tmpdir.empty()) {
    fs::create_directories(tmpdir);
    o.env.emplace_back("TMPDIR", tmpdir);
  }
  return o;
}

base::ProcessResult run(const std::string& program, const std::vector<std::string>& args, bool search = false,
                        const std::string& tmpdir = "") {
  base::ProcessOptions o = own_tmp(tmpdir);
  o.search_path = search;
  o.timeout = std::chrono::seconds(120);
  return base::run_process(program, args, o);
}

base::ProcessResult curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"-s", "-i", "--max-time", "60"});
  return run("curl", args, true);
}

// The response head of curl -i: status line and header lines, in order.
std::vector<std::string> head_lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = out.find("\r\n", pos);
    if (nl == std::string::npos || nl == pos) break;
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 2;
  }
  return lines;
}
std::string body_of(const std::string& out) {
  size_t end = out.find("\r\n\r\n");
  return end == std::string::npos ? "" : out.substr(end + 4);
}
// Header lines other than the facility's own (Server, Date, Connection).
std::vector<std::string> own_headers(const std::string& out) {
  std::vector<std::string> lines = head_lines(out), own;
  for (size_t i = 1; i < lines.size(); ++i)
    if (lines[i].rfind("Server:", 0) != 0 && lines[i].rfind("Date:", 0) != 0 &&
        lines[i].rfind("Connection:", 0) != 0)
      own.push_back(lines[i]);
  return own;
}

// A number field ("VmHWM:", "Threads:") of /proc/PID/status; 0 when the
// process or the field is not there. Sizes are in KiB.
uint64_t status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  return 0;
}

// The child of this process that runs `program` (0 when none does).
pid_t child_running(const std::string& program) {
  const fs::path wanted = fs::canonical(program);
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    std::error_code ec;
    if (ppid == ::getpid() && fs::read_symlink(e.path() / "exe", ec) == wanted) return std::stoi(name);
  }
  return 0;
}

class GateServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    for (int i = 0; i < 1000; ++i) object += static_cast<char>('a' + i % 26);
    base::write_file(root + "/obj.bin", object);
    kz9_bridges::DuckSession s;
    s.exec("COPY (SELECT range AS id, 'row ' || range AS s FROM range(2000)) TO $1 (FORMAT parquet)",
           {root + "/t.parquet"});
    ASSERT_EQ(run(kGate, {"tier", root}, false, programs_tmp).exit_code, 0);
  }

  // The gateway over the root, with a temporary directory of its own.
  std::unique_ptr<test_http::ServerProcess> serve() {
    return std::make_unique<test_http::ServerProcess>(kGate, std::vector<std::string>{"serve", root, "--cache", cache},
                                                      std::chrono::seconds(120), own_tmp(programs_tmp));
  }

  base::TempDir tmp{"lakegate_cli"};
  std::string root = tmp.path() + "/root";
  std::string cache = tmp.path() + "/cache";
  std::string programs_tmp = tmp.path() + "/tmp";
  std::string object;
};

TEST_F(GateServeTest, AnswersWithStatusesHeadersAndRangesAsCurlSeesThem) {
  test_http::ServerProcess gate(kGate, {"serve", root, "--cache", cache});
  ASSERT_NE(gate.port(), 0) << gate.stop().err;
  const std::string base = gate.url("");
  const std::string T = "1000";

  struct Case {
    std::vector<std::string> args;
    std::string status;
    std::vector<std::string> headers;  // own headers, in order (empty: not checked)
    std::string body;                  // "*" = the whole object, "-" = not checked
  };
  const std::string big = "1" + std::string(20, '0');
  std::vector<Case> cases = {
      {{base + "/obj.bin"}, "HTTP/1.0 200 OK", {"Content-Length: 1000", "Accept-Ranges: bytes"}, "*"},
      {{"-I", base + "/obj.bin"}, "HTTP/1.0 200 OK", {"Content-Length: 1000", "Accept-Ranges: bytes"}, ""},
      {{"-r", "0-99", base + "/obj.bin"}, "HTTP/1.0 206 Partial Content",
       {"Content-Range: bytes 0-99/1000", "Accept-Ranges: bytes", "Content-Length: 100"}, object.substr(0, 100)},
      {{"-H", "Range: bytes=-8", base + "/obj.bin"}, "HTTP/1.0 206 Partial Content",
       {"Content-Range: bytes 992-999/1000", "Accept-Ranges: bytes", "Content-Length: 8"}, object.substr(992)},
      {{"-I", "-H", "Range: bytes=10-19", base + "/obj.bin"}, "HTTP/1.0 206 Partial Content",
       {"Content-Range: bytes 10-19/1000", "Accept-Ranges: bytes", "Content-Length: 10"}, ""},
      {{"-H", "Range: bytes=1000-", base + "/obj.bin"}, "HTTP/1.0 416 Range Not Satisfiable",
       {"Content-Range: bytes */1000", "Content-Length: 0"}, ""},
      {{"-H", "Range: bytes=" + big + "-", base + "/obj.bin"}, "HTTP/1.0 416 Range Not Satisfiable", {}, ""},
      {{"-H", "Range: bytes=0-" + big, base + "/obj.bin"}, "HTTP/1.0 206 Partial Content",
       {"Content-Range: bytes 0-999/1000", "Accept-Ranges: bytes", "Content-Length: 1000"}, "*"},
      {{"-H", "Range: bytes=0-1,5-9", base + "/obj.bin"}, "HTTP/1.0 400 malformed Range", {}, "-"},
      {{"-H", "Range: bytes=abc", base + "/obj.bin"}, "HTTP/1.0 400 malformed Range", {}, "-"},
      {{"-H", "Range: items=0-5", base + "/obj.bin"}, "HTTP/1.0 200 OK", {}, "*"},
      {{base + "/obj.bin?path=a/b"}, "HTTP/1.0 200 OK", {}, "*"},
      {{"--path-as-is", base + "//obj.bin"}, "HTTP/1.0 200 OK", {}, "*"},
      {{"--path-as-is", base + "/%2e%2e%2fobj.bin"}, "HTTP/1.0 404 Not Found", {}, "-"},
      {{"--path-as-is", base + "/../obj.bin"}, "HTTP/1.0 403 Forbidden", {}, "-"},
      {{base + "/dir/obj.bin"}, "HTTP/1.0 404 Not Found", {}, "-"},
      {{base + "/a..b.parquet"}, "HTTP/1.0 403 Forbidden", {}, "-"},
      {{base + "/c:x.parquet"}, "HTTP/1.0 403 Forbidden", {}, "-"},
      {{base + "/a%5Cb", "-H", "X: y"}, "HTTP/1.0 404 Not Found", {}, "-"},
      {{"--path-as-is", base + "/a\\b"}, "HTTP/1.0 403 Forbidden", {}, "-"},
      {{base + "/missing.parquet"}, "HTTP/1.0 404 Not Found", {}, "-"},
      {{"-X", "POST", "-d", "x", base + "/obj.bin"}, "HTTP/1.0 501 Not Implemented", {}, "-"},
      {{"-X", "DELETE", base + "/obj.bin"}, "HTTP/1.0 501 Not Implemented", {}, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + c.args.front());
    base::ProcessResult r = curl(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines = head_lines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.status);
    if (!c.headers.empty()) {
      EXPECT_EQ(own_headers(r.out), c.headers);
    }
    if (c.body == "*") {
      EXPECT_EQ(body_of(r.out), object);
    } else if (c.body != "-") {
      EXPECT_EQ(body_of(r.out), c.body);
    }
  }

  // The archive is served as Parquet: magic at both ends, footer by range.
  base::ProcessResult whole = curl({base + "/t.parquet"});
  std::string parquet = body_of(whole.out);
  ASSERT_GT(parquet.size(), 8u);
  EXPECT_EQ(parquet.substr(0, 4), "PAR1");
  base::ProcessResult tail = curl({"-r", "-8", base + "/t.parquet"});
  EXPECT_EQ(body_of(tail.out), parquet.substr(parquet.size() - 8));

  // One response per connection, then the server closes it.
  kz9_http::testing::Client conn(static_cast<uint16_t>(gate.port()), std::chrono::seconds(60));
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.send("GET /obj.bin HTTP/1.1\r\nHost: localhost\r\n\r\nGET /obj.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  kz9_http::testing::Response one = conn.read_to_close(std::chrono::seconds(60));
  EXPECT_TRUE(one.closed);
  const std::string& got = one.raw;
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(got.find("HTTP/1.0", 1), std::string::npos);

  const base::ProcessResult& end = gate.stop();
  EXPECT_EQ(end.exit_code, 0) << end.err;
  std::string out = end.out;
  std::regex banner("KZ-9 cold-tier gateway serving " + root + " at http://127\\.0\\.0\\.1:" +
                    std::to_string(gate.port()) + "\n  e\\.g\\.  DuckDB:  SELECT \\* FROM 'http://127\\.0\\.0\\.1:" +
                    std::to_string(gate.port()) + "/<name>\\.parquet';   \\(cache: " + cache + "\\)\n");
  EXPECT_TRUE(std::regex_search(out, banner)) << out;
  EXPECT_TRUE(out.size() >= 9 && out.substr(out.size() - 9) == "\nstopped\n") << out;
  // Every conversion prints the decompression's report lines.
  EXPECT_NE(out.find("decompressed -> "), std::string::npos);
}

// An archive that cannot become Parquet is answered, not hung up on: 500
// with the reason in words (without the gateway's paths), for GET and
// HEAD, every time; one line on standard error names the key; the other
// objects are served on. A file named as an archive that is none (other
// bytes, or empty) and a cut one get the words every command gives them.
TEST_F(GateServeTest, DamagedArchiveIsAnsweredWithFiveHundredAndWhy) {
  const std::string archive = base::read_file(root + "/t.parquet.kz9");
  const std::string sidecar = base::read_file(root + "/t.parquet.kz9.schema.json");
  std::string flipped = archive;
  flipped[flipped.size() / 2] ^= 0x20;
  const std::map<std::string, std::string> damaged = {{"flipped", flipped},
                                                      {"cut", archive.substr(0, archive.size() / 2)},
                                                      {"noise", object},
                                                      {"empty", ""}};
  const std::map<std::string, std::string> verdicts = {
      {"cut", "'cut.parquet.kz9' is cut short: it ends inside its streams"},
      {"noise", "'noise.parquet.kz9' is not a KZ-9 file"},
      {"empty", "'empty.parquet.kz9' is cut short: it is empty"}};
  for (const auto& [name, bytes] : damaged) {
    base::write_file(root + "/" + name + ".parquet.kz9", bytes);
    if (name != "noise" && name != "empty") base::write_file(root + "/" + name + ".parquet.kz9.schema.json", sidecar);
  }
  std::unique_ptr<test_http::ServerProcess> gate = serve();
  ASSERT_NE(gate->port(), 0) << gate->stop().err;
  const std::string prefix = "the object cannot be read: ";
  for (const auto& [name, bytes] : damaged) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(name + " round " + std::to_string(round));
      base::ProcessResult get = curl({gate->url("/" + name + ".parquet")});
      ASSERT_EQ(get.exit_code, 0) << get.err;
      ASSERT_FALSE(head_lines(get.out).empty());
      EXPECT_EQ(head_lines(get.out)[0], "HTTP/1.0 500 Internal Server Error");
      const std::string body = body_of(get.out);
      EXPECT_EQ(body.rfind(prefix, 0), 0u) << body;
      EXPECT_GT(body.size(), prefix.size() + 5) << body;
      if (verdicts.contains(name)) {
        EXPECT_EQ(body, prefix + verdicts.at(name) + "\n");
      }
      EXPECT_EQ(body.find(root), std::string::npos) << body;
      EXPECT_EQ(body.find(programs_tmp), std::string::npos) << body;
      base::ProcessResult head = curl({"-I", gate->url("/" + name + ".parquet")});
      ASSERT_EQ(head.exit_code, 0) << head.err;
      ASSERT_FALSE(head_lines(head.out).empty());
      EXPECT_EQ(head_lines(head.out)[0], "HTTP/1.0 500 Internal Server Error");
      EXPECT_EQ(body_of(head.out), "");
    }
  }
  base::ProcessResult good = curl({gate->url("/t.parquet")});
  EXPECT_EQ(head_lines(good.out).at(0), "HTTP/1.0 200 OK");
  const base::ProcessResult& end = gate->stop();
  for (const auto& [name, bytes] : damaged)
    EXPECT_NE(end.err.find("lakehouse_gate: cannot serve '" + name + ".parquet': "), std::string::npos) << end.err;
}

// Files tiered below the top of the lake are served by their path; a key
// with an empty, "." or ".." segment, a backslash or a colon is still
// refused, and a folder link that leads out of the root names nothing.
TEST_F(GateServeTest, SubfoldersOfATieredLakeAreServedByPath) {
  const std::string original = tmp.path() + "/original.parquet";
  kz9_bridges::DuckSession s;
  s.exec("COPY (SELECT range AS id, 'city ' || (range % 7) AS city, (range * 0.5)::DOUBLE AS v FROM range(3000)) TO $1 "
         "(FORMAT parquet)",
         {original});
  for (const char* dir : {"/y", "/y/z", "/../outside"}) fs::create_directories(root + dir);
  for (const char* file : {"/y/t.parquet", "/y/z/u.parquet", "/../outside/o.parquet"})
    fs::copy_file(original, root + file);
  ASSERT_EQ(run(kGate, {"tier", root}, false, programs_tmp).exit_code, 0);
  ASSERT_EQ(run(kGate, {"tier", root + "/../outside"}, false, programs_tmp).exit_code, 0);
  ASSERT_FALSE(fs::exists(root + "/y/t.parquet"));
  fs::create_directory_symlink(root + "/../outside", root + "/out");

  std::unique_ptr<test_http::ServerProcess> gate = serve();
  ASSERT_NE(gate->port(), 0) << gate->stop().err;
  const kz9_bridges::Table want = s.table("SELECT * FROM read_parquet($1)", {original});
  struct Case {
    std::string target;
    std::string status;
  };
  const Case cases[] = {
      {"/y/t.parquet", "HTTP/1.0 200 OK"},
      {"/y/z/u.parquet", "HTTP/1.0 200 OK"},
      {"//y/t.parquet?v=a/b", "HTTP/1.0 200 OK"},
      {"/y/missing.parquet", "HTTP/1.0 404 Not Found"},
      {"/y", "HTTP/1.0 404 Not Found"},
      {"/out/o.parquet", "HTTP/1.0 404 Not Found"},
      {"/y//t.parquet", "HTTP/1.0 403 Forbidden"},
      {"/y/./t.parquet", "HTTP/1.0 403 Forbidden"},
      {"/./y/t.parquet", "HTTP/1.0 403 Forbidden"},
      {"/y/z/../u.parquet", "HTTP/1.0 403 Forbidden"},
      {"/y/", "HTTP/1.0 403 Forbidden"},
      {"/y/a..b.parquet", "HTTP/1.0 403 Forbidden"},
      {"/y/c:t.parquet", "HTTP/1.0 403 Forbidden"},
      {"/y\\t.parquet", "HTTP/1.0 403 Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    base::ProcessResult r = curl({"--path-as-is", gate->url(c.target)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_FALSE(head_lines(r.out).empty());
    EXPECT_EQ(head_lines(r.out)[0], c.status);
    if (c.status != "HTTP/1.0 200 OK") continue;
    const std::string path = tmp.path() + "/served.parquet";
    base::write_file(path, body_of(r.out));
    EXPECT_TRUE(kz9_bridges::tables_equal(s.table("SELECT * FROM read_parquet($1)", {path}), want));
  }
}

// Bound to loopback the gateway answers only a Host naming the loopback
// host, or none (an HTTP/1.1 request as an HTTP/1.0 one): another is
// refused 403, two Host lines or a malformed one 400. Loopback is the
// address bound, however --host spells it. Bound to every address it answers every Host, as
// engines on other machines name it as they like.
TEST_F(GateServeTest, HostTable) {
  auto status_of = [](int port, const std::string& lines) {
    kz9_http::testing::Client c(static_cast<uint16_t>(port), std::chrono::seconds(60));
    c.send("GET /obj.bin HTTP/1.1\r\n" + lines + "\r\n");
    return c.read_to_close(std::chrono::seconds(60)).status;
  };
  {
    std::unique_ptr<test_http::ServerProcess> gate = serve();
    ASSERT_NE(gate->port(), 0) << gate->stop().err;
    for (const kz9_http::testing::HostCase& c : kz9_http::testing::host_cases(static_cast<uint16_t>(gate->port()))) {
      SCOPED_TRACE(c.what);
      const int want = c.check == kz9_http::HostCheck::kForeign     ? 403
                       : c.check == kz9_http::HostCheck::kMalformed ? 400
                                                                    : 200;
      EXPECT_EQ(status_of(gate->port(), c.lines), want);
    }
    base::ProcessResult foreign = curl({"-H", "Host: evil.example", gate->url("/obj.bin")});
    EXPECT_NE(foreign.out.find("Host is not a loopback name"), std::string::npos) << foreign.out;
  }
  // Spellings of 127.0.0.1 the resolver takes.
  for (const char* host : {"127.1", "0x7f000001", "2130706433", "0177.0.0.1", "127.000.000.001", "localhost"}) {
    SCOPED_TRACE(host);
    test_http::ServerProcess gate(kGate, {"serve", root, "--cache", cache, "--host", host}, std::chrono::seconds(120),
                                  own_tmp(programs_tmp));
    ASSERT_NE(gate.port(), 0) << gate.stop().err;
    const std::string port = std::to_string(gate.port());
    EXPECT_EQ(status_of(gate.port(), "Host: evil.example\r\n"), 403);
    EXPECT_EQ(status_of(gate.port(), "Host: 127.0.0.1:" + port + "\r\n"), 200);
    EXPECT_EQ(status_of(gate.port(), "Host: " + std::string(host) + ":" + port + "\r\n"), 200);
  }
  test_http::ServerProcess everywhere(kGate, {"serve", root, "--cache", cache, "--host", "0.0.0.0"}, std::chrono::seconds(120),
                                      own_tmp(programs_tmp));
  ASSERT_NE(everywhere.port(), 0) << everywhere.stop().err;
  for (const kz9_http::testing::HostCase& c : kz9_http::testing::host_cases(static_cast<uint16_t>(everywhere.port()))) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(status_of(everywhere.port(), c.lines), 200);
  }
}

// Connections that owe a head do not keep a reader out: while 600 send
// nothing and 600 half a head, a reader is answered at once, and the
// connection that had waited longest gave its place with a 408.
TEST_F(GateServeTest, LoiterersLeaveRoomForAReader) {
  kz9_http::testing::raise_descriptor_limit();
  std::unique_ptr<test_http::ServerProcess> gate = serve();
  ASSERT_NE(gate->port(), 0) << gate->stop().err;
  const kz9_http::testing::AmongLoiterers got = kz9_http::testing::ask_among_loiterers(
      static_cast<uint16_t>(gate->port()), "GET /obj.bin HTTP/1.0\r\n\r\n", "GET /obj.bin HTTP/1.1\r\nHost: loc",
      std::chrono::seconds(60));
  EXPECT_EQ(got.answer.status, 200);
  EXPECT_EQ(got.answer.body, object);
  EXPECT_LT(got.took, base::scaled(std::chrono::seconds(3)));
  EXPECT_EQ(got.oldest.status, 408);
}

// A client that hangs up before its answer or resets in the middle of it
// costs only its own connection, whatever was being sent: a plain file, a
// range of it, a table's converted cache file, an error page. The
// gateway then answers as before and ends only by its interrupt, with at
// most one line per client that left.
TEST_F(GateServeTest, ClientsThatLeaveCostOnlyTheirConnection) {
  std::string big;
  big.reserve(16 << 20);
  while (big.size() < (16u << 20)) big += object;
  base::write_file(root + "/big.bin", big);
  std::unique_ptr<test_http::ServerProcess> gate = serve();
  ASSERT_NE(gate->port(), 0) << gate->stop().err;
  const auto port = static_cast<uint16_t>(gate->port());
  const std::vector<std::string> requests = {
      "GET /big.bin HTTP/1.0\r\n\r\n", "GET /big.bin HTTP/1.0\r\nRange: bytes=65536-131071\r\n\r\n",
      "GET /t.parquet HTTP/1.0\r\n\r\n", "GET /none.parquet HTTP/1.0\r\n\r\n", "GET /a/b HTTP/1.0\r\n\r\n"};
  kz9_http::testing::leave_each(port, requests, 6, std::chrono::seconds(60));
  const kz9_http::testing::Response after =
      kz9_http::testing::exchange(port, "GET /big.bin HTTP/1.0\r\n\r\n", std::chrono::seconds(60));
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(after.body == big);
  const base::ProcessResult& ended = gate->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  size_t lines = 0;
  for (size_t at = 0; (at = ended.err.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_LE(lines, requests.size() * 12);
  EXPECT_EQ(ended.err.find("Broken pipe"), std::string::npos) << ended.err;
}

// A table of many rows is converted in bounded memory: the archive of two
// million rows "1,aaaa" (a few KB, a few hundred MB as a table held whole)
// is served whole by a gateway whose data may not pass 192 MiB, and its
// Parquet holds every row.
TEST_F(GateServeTest, ATableOfManyRowsIsServedWithinAMemoryLimit) {
  base::write_file(tmp.path() + "/many.csv", [] {
    std::string csv;
    for (int i = 0; i < 2000000; ++i) csv += "1,aaaa\n";
    return csv;
  }());
  kz9::CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.preset = 1;
  kz9::compress("qcolumnar", tmp.path() + "/many.csv", root + "/many.parquet.kz9", o);
  base::ProcessOptions limited = own_tmp(programs_tmp);
  limited.search_path = true;
  test_http::ServerProcess gate("prlimit", {"--data=" + std::to_string(192 << 20), "--", kGate, "serve", root, "--cache", cache},
                                std::chrono::seconds(120), limited);
  ASSERT_NE(gate.port(), 0) << gate.stop().err;
  const std::string served = tmp.path() + "/served.parquet";
  base::ProcessResult r = run("curl", {"-s", "-o", served, "-w", "%{http_code}", gate.url("/many.parquet")}, true);
  ASSERT_EQ(r.out, "200") << gate.stop().err;
  kz9_bridges::DuckSession s;
  EXPECT_EQ(s.rows("SELECT count(*), count(*) FILTER (WHERE c0 = 1 AND c1 = 'aaaa') FROM read_parquet($1)", {served}).at(0),
            (std::vector<std::optional<std::string>>{"2000000", "2000000"}));
}

// 512 clients that ask for as many distinct tables not yet in the cache
// and leave at once cost the gateway no more than its budget for
// conversions in flight: with 128 MiB (one conversion of 128 MiB at a
// time, where two of these tables would pass it) its peak memory stays
// within what it held at the start plus the budget, a conversion begun
// for a client gone finishes into the cache while those still waiting
// give up their turn, its threads come back to their idle count, and the
// next request is answered whole.
TEST_F(GateServeTest, ClientsLeavingManyConversionsKeepItWithinItsMemoryBudget) {
  // A table of 200,000 rows whose conversion takes tens of MiB, under 512
  // names (links of one archive: each key is its own cache entry).
  {
    std::string csv = "id,name,price\n";
    const char* names[] = {"Ada", "\"Lovelace, Ada\"", "Grace Brewster Murray Hopper", "\"Knuth, Donald E.\"",
                           "Turing"};
    for (int i = 0; i < 200000; ++i)
      csv += std::to_string(i) + "," + names[i % 5] + " " + std::to_string(i * 7919 % 100003) + "," +
             std::to_string(i % 9973) + "." + std::to_string(10 + i % 90) + "\n";
    base::write_file(tmp.path() + "/wide.csv", csv);
  }
  kz9::CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.preset = 1;
  kz9::compress("qcolumnar", tmp.path() + "/wide.csv", tmp.path() + "/wide.kz9", o);
  constexpr int kClients = 512;
  for (int i = 0; i < kClients; ++i)
    fs::create_hard_link(tmp.path() + "/wide.kz9", root + "/w" + std::to_string(i) + ".parquet.kz9");

  kz9_http::testing::raise_descriptor_limit();
  base::ProcessOptions budget = own_tmp(programs_tmp);
  budget.env.emplace_back("KZ9_SERVICE_MEMORY_MB", "128");
  test_http::ServerProcess gate(kGate, {"serve", root, "--cache", cache}, std::chrono::seconds(120), budget);
  ASSERT_NE(gate.port(), 0) << gate.stop().err;
  const auto port = static_cast<uint16_t>(gate.port());
  const pid_t pid = child_running(kGate);
  ASSERT_NE(pid, 0);
  ASSERT_EQ(kz9_http::testing::exchange(port, "GET /obj.bin HTTP/1.0\r\n\r\n", std::chrono::seconds(60)).body, object);
  const uint64_t idle_threads = status_field(pid, "Threads:");
  const uint64_t start_kib = status_field(pid, "VmRSS:");
  ASSERT_GT(idle_threads, 0u);

  for (int i = 0; i < kClients; ++i) {
    kz9_http::testing::Client c(port, std::chrono::seconds(60));
    ASSERT_TRUE(c.connected()) << i;
    ASSERT_TRUE(c.send("GET /w" + std::to_string(i) + ".parquet HTTP/1.0\r\n\r\n"));
    c.reset();
  }
  // Back to idle: every conversion begun has ended, every wait has ended.
  const auto until = std::chrono::steady_clock::now() + base::scaled(std::chrono::seconds(120));
  while (status_field(pid, "Threads:") != idle_threads && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(status_field(pid, "Threads:"), idle_threads);
  const uint64_t peak_kib = status_field(pid, "VmHWM:");
  EXPECT_LE(peak_kib, start_kib + (128u << 10)) << "at the start " << start_kib << " KiB";
  size_t converted = 0;
  for (const auto& e : fs::directory_iterator(cache)) converted += e.path().extension() == ".parquet";
  EXPECT_GE(converted, 1u) << "no conversion of a client gone finished into the cache";

  const kz9_http::testing::Response after =
      kz9_http::testing::exchange(port, "GET /t.parquet HTTP/1.0\r\n\r\n", std::chrono::seconds(60));
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(after.header("Content-Length"), std::to_string(after.body.size()));
  base::write_file(tmp.path() + "/after.parquet", after.body);
  kz9_bridges::DuckSession s;
  EXPECT_EQ(s.rows("SELECT count(*) FROM read_parquet($1)", {tmp.path() + "/after.parquet"}).at(0).at(0), "2000");
  const base::ProcessResult& ended = gate.stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

TEST_F(GateServeTest, BusyPortEndsWithStatusOneBeforePrintingAnything) {
  test_http::ServerProcess first(kGate, {"serve", root, "--cache", cache});
  ASSERT_NE(first.port(), 0);
  base::ProcessResult r =
      run(kGate, {"serve", root, "--cache", cache, "--port", std::to_string(first.port())});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Address already in use"), std::string::npos) << r.err;
}

// The listener is IPv4: an IPv6 address, however written, is refused in
// the option's words before anything is printed.
TEST_F(GateServeTest, AnIPv6HostIsRefusedAsNoIPv4Address) {
  for (const std::string host : {"::1", "[::1]", "fe80::1%lo", "::ffff:127.0.0.1"}) {
    base::ProcessResult r = run(kGate, {"serve", root, "--cache", cache, "--host", host});
    EXPECT_EQ(r.exit_code, 1) << host;
    EXPECT_EQ(r.out, "") << host;
    EXPECT_EQ(r.err, "error: --host takes an IPv4 address, not '" + host + "' (the gateway listens on IPv4 only)\n");
  }
}

TEST(GateCommandLine, RefusedCommandLinesEndWithStatusTwo) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"serve"}, {"serve", "x", "--port", "abc"}, {"tier", "x", "--row-group", "1.5"}, {"bogus"},
           {"serve", "x", "--max-cache-mb", "z"}, {"tier", "x", "--nope"}}) {
    base::ProcessResult r = run(kGate, args);
    EXPECT_EQ(r.exit_code, 2) << args.size();
    EXPECT_NE(r.err.find("usage: lakehouse_gate"), std::string::npos) << r.err;
  }
  base::ProcessResult help = run(kGate, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("KZ-9 cold-tier gateway: store Parquet 2-7x smaller as KZ-9, serve it on read."),
            std::string::npos);
  EXPECT_NE(help.out.find("run the HTTP gateway over a directory of *.parquet.kz9 files"), std::string::npos);
}

TEST(GateCommandLine, TierPrintsItsLine) {
  base::TempDir tmp("lakegate_tier");
  base::ProcessResult empty = run(kGate, {"tier", tmp.path()});
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_EQ(empty.out, "tiered 0 file(s): 0 -> 0 B = 0x smaller\n");

  kz9_bridges::DuckSession s;
  s.exec("COPY (SELECT range % 10 AS k, 'text' AS s FROM range(50000)) TO $1 (FORMAT parquet, COMPRESSION uncompressed)",
         {tmp.path() + "/big.parquet"});
  base::ProcessResult r = run(kGate, {"tier", tmp.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  std::string out = r.out;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("tiered 1 file\\(s\\): ([0-9,]+) -> ([0-9,]+) B = ([0-9.]+)x smaller\n$")))
      << out;
  auto num = [](std::string t) {
    t.erase(std::remove(t.begin(), t.end(), ','), t.end());
    return std::stod(t);
  };
  double expect = num(m[1]) / num(m[2]);
  EXPECT_NEAR(std::stod(m[3]), expect, 0.006);
}

TEST(GateCommandLine, TieringFlushesArchiveSidecarAndDirectoryBeforeRemovingTheFile) {
  if (!base::strace_can_trace()) GTEST_SKIP() << "strace is not installed or cannot trace here";
  base::TempDir tmp("lakegate_strace");
  kz9_bridges::DuckSession s;
  s.exec("COPY (SELECT range AS id FROM range(1000)) TO $1 (FORMAT parquet)", {tmp.path() + "/p.parquet"});
  const auto [r, lines] =
      base::trace_calls("fsync,fdatasync,unlink,unlinkat,rename,renameat,renameat2", kGate, {"tier", tmp.path()}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string p = tmp.path() + "/p.parquet";
  const std::optional<size_t> removed = base::removal_of(lines, p);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(base::flushed_with_folder_before(lines, *removed, p + ".kz9"));
  EXPECT_TRUE(base::flushed_with_folder_before(lines, *removed, p + ".kz9.schema.json"));
  EXPECT_TRUE(fs::exists(p + ".kz9"));
  EXPECT_FALSE(fs::exists(p));
}


// What stands at a name the gate meets that is no file (a FIFO, a socket,
// a device where the run may make one) is judged by its type and never
// opened: no run waits on it and nothing is written into it. Named
// *.parquet, it ends the run (status 1) naming it and its kind; at an
// archive's or a sidecar's name, it is replaced by the rename that
// publishes the archive or the sidecar.
TEST(GateCommandLine, WhatStandsAtANameThatIsNoFileIsJudgedByItsType) {
  for (const std::string kind : {"FIFO", "socket", "device"}) {
    SCOPED_TRACE(kind);
    base::TempDir tmp("lakegate_special");
    const std::string root = tmp.path() + "/root";
    fs::create_directories(root);
    if (!base::make_special(root + "/a.parquet", kind)) {
      ASSERT_EQ(kind, "device") << std::strerror(errno);
      continue;  // no devices made here
    }
    base::ProcessResult r = run(kGate, {"tier", root}, false, tmp.path() + "/tmp");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: cannot tier '" + root + "/a.parquet': it is a " + kind + ", not a Parquet file\n");
    fs::remove(root + "/a.parquet");

    kz9_bridges::DuckSession s;
    s.exec("COPY (SELECT range AS id FROM range(100)) TO $1 (FORMAT parquet)", {root + "/b.parquet"});
    const kz9_bridges::Table original = kz9_bridges::read_parquet(root + "/b.parquet");
    for (const char* name : {"/b.parquet.kz9", "/b.parquet.kz9.schema.json"})
      ASSERT_TRUE(base::make_special(root + name, kind)) << name;
    r = run(kGate, {"tier", root}, false, tmp.path() + "/tmp");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\ntiered 1 file(s): "), std::string::npos) << r.out;
    for (const char* name : {"/b.parquet.kz9", "/b.parquet.kz9.schema.json"})
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root + name))) << name;
    EXPECT_FALSE(fs::exists(root + "/b.parquet"));
    EXPECT_TRUE(kz9_bridges::tables_equal(kz9_bridges::from_kz9_table(root + "/b.parquet.kz9"), original));
  }
}

// The archive and its sidecar take the Parquet file's mode, and its owner
// and group where the run may set them (as root), on the files themselves
// before they take their names: none is ever readable by more users than
// the Parquet file was.
TEST(GateCommandLine, TheArchiveAndSidecarTakeTheParquetFilesModeAndOwner) {
  base::TempDir tmp("lakegate_mode");
  const std::string p = tmp.path() + "/p.parquet";
  kz9_bridges::DuckSession s;
  s.exec("COPY (SELECT range AS id FROM range(100)) TO $1 (FORMAT parquet)", {p});
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(p.c_str(), 1000, 1001), 0);
  }
  const bool traced = base::strace_can_trace();
  std::vector<std::string> lines;
  if (traced) {
    auto [r, trace] = base::trace_calls("fchmod,fchown,rename,renameat,renameat2", kGate, {"tier", tmp.path()}, {});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    lines = std::move(trace);
  } else {
    base::ProcessResult r = run(kGate, {"tier", tmp.path()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  for (const std::string& name : {p + ".kz9", p + ".kz9.schema.json"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
      EXPECT_EQ(st.st_uid, 1000u);
      EXPECT_EQ(st.st_gid, 1001u);
    }
    if (!traced) continue;
    // The mode is set before the rename that gives the file its name.
    std::optional<size_t> chmod_at, named_at;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string line = base::whole_names(lines[i]);
      if (!chmod_at && line.find("fchmod(") != std::string::npos && line.find(", 0640) = 0") != std::string::npos)
        chmod_at = i;
      if (!named_at && line.find("rename") != std::string::npos && line.find(") = 0") != std::string::npos &&
          line.find("\"" + name + "\")") != std::string::npos)
        named_at = i;
    }
    ASSERT_TRUE(chmod_at && named_at);
    EXPECT_LT(*chmod_at, *named_at);
  }
}

}  // namespace
