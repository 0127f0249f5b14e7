// The kz9_desktop program on loopback, driven over raw sockets and curl:
// start-up and banner, the browser opener, the Host, cross-site, key and
// length checks and their order, bodies that stop short, keep-alive,
// clients that leave their answers or loiter without a head, and uploads,
// schema and queries end to end (remote archives served by nginx).
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>

#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/testing/test_http.h"
#include "core/testing/time_limits.h"
#include "services/http/test_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDesktop = std::string(KZ9_BIN_DIR) + "/kz9_desktop";
const std::string kKz9 = std::string(KZ9_BIN_DIR) + "/kz9";

using kz9_http::testing::Client;
using kz9_http::testing::Response;

// How long a test waits for an answer, and for the program to close a
// connection.
constexpr kz9_http::testing::Wait kAnswerWait = 60s;
constexpr kz9_http::testing::Wait kCloseWait = 30s;

std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers = {"Host: 127.0.0.1"}, const std::string& body = "",
                    bool length = true) {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  if (length && (!body.empty() || method == "POST")) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// One request on a fresh connection.
std::optional<Response> ask(int port, const std::string& bytes) {
  Client c(static_cast<uint16_t>(port), kAnswerWait);
  c.send(bytes);
  return c.response(bytes.rfind("HEAD ", 0) == 0);
}

// Files below `dir`, as paths relative to it.
std::vector<std::string> files_below(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// kz9_desktop with a private TMPDIR, HOME and output directory, and a stub
// xdg-open first on PATH that records its arguments.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& d : {tmpdir, home, bin}) fs::create_directories(d);
    base::write_file(bin + "/xdg-open", "#!/bin/sh\necho \"$@\" >> " + opened + "\n");
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  }
  std::unique_ptr<test_http::ServerProcess> start(std::vector<std::string> args,
                                                  std::vector<std::pair<std::string, std::string>> env = {}) {
    base::ProcessOptions o;
    o.env = {{"TMPDIR", tmpdir}, {"HOME", home}, {"PATH", bin + ":" + std::getenv("PATH")}};
    for (auto& kv : env) o.env.push_back(kv);
    auto s = std::make_unique<test_http::ServerProcess>(kDesktop, std::move(args), 60s, o);
    return s;
  }

  base::TempDir tmp{"kz9desksrv"};
  std::string tmpdir = tmp.path() + "/tmp";
  std::string home = tmp.path() + "/home";
  std::string bin = tmp.path() + "/bin";
  std::string out = tmp.path() + "/out";
  std::string opened = tmp.path() + "/opened.txt";
};

TEST_F(Desktop, BannerOpenerAndStartUpFailures) {
  {
    auto s = start({"--outdir", out});
    ASSERT_NE(s->port(), 0) << s->stop().err;
    const std::string url = "http://127.0.0.1:" + std::to_string(s->port());
    EXPECT_EQ(s->banner(), "KZ-9 Desktop at " + url + "  (auth=dev/none)");
    // The opener runs once, with the URL (waited for, not timed).
    const auto until = std::chrono::steady_clock::now() + base::scaled(60s);
    auto written = [&] { return fs::exists(opened) && base::read_file(opened).ends_with("\n"); };
    while (!written() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(base::read_file(opened), url + "\n");
    // The port is taken now: a second server fails before its banner.
    base::ProcessOptions o;
    o.timeout = 60s;
    base::ProcessResult busy =
        base::run_process(kDesktop, {"--port", std::to_string(s->port()), "--no-browser", "--outdir", out}, o);
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_EQ(busy.out, "");
    EXPECT_NE(busy.err, "");
  }
  fs::remove(opened);
  {
    auto s = start({"--no-browser", "--key", ""});  // an empty key is dev mode
    ASSERT_NE(s->port(), 0);
    EXPECT_NE(s->banner().find("(auth=dev/none)"), std::string::npos);
    auto r = ask(s->port(), request("GET", "/api/mode"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"x({"mode": "dev (no auth, loopback only)"})x");
  }
  {
    auto s = start({"--no-browser"}, {{"KZ9_DESKTOP_KEY", "from-env"}});
    ASSERT_NE(s->port(), 0);
    EXPECT_NE(s->banner().find("(auth=key)"), std::string::npos);
    auto r = ask(s->port(), request("GET", "/api/schema?path=x", {"Host: 127.0.0.1", "X-KZ9-Key: from-env"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
  }
  EXPECT_FALSE(fs::exists(opened));  // never with --no-browser
  base::ProcessOptions o;
  o.timeout = 60s;
  for (const auto& args : std::vector<std::vector<std::string>>{{"--port", "x"}, {"--port", "70000"}, {"--bogus"}}) {
    base::ProcessResult r = base::run_process(kDesktop, args, o);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Desktop, HostCrossSiteKeyAndRouteChecksInOrder) {
  auto s = start({"--no-browser", "--outdir", out, "--key", "Sekret"});
  ASSERT_NE(s->port(), 0) << s->stop().err;
  const int port = s->port();
  const std::string K = "X-KZ9-Key: Sekret";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string body;  // "" = not checked
  };
  std::vector<Case> cases;
  for (const std::string host : {"127.0.0.1:8181", "LOCALHOST", "  localhost  ", "[::1]:8181", "::1", "[::1",
                                 "[::1]junk", "localhost:anything"})
    cases.push_back({"host " + host, request("GET", "/api/mode", {"Host: " + host}), 200, ""});
  for (const std::string host : {"127.0.0.1.example", "localhost.", "0.0.0.0"})
    cases.push_back({"host " + host, request("GET", "/", {"Host: " + host}), 403, R"({"error": "bad Host header"})"});
  cases.push_back({"no host", "GET / HTTP/1.0\r\n\r\n", 403, R"({"error": "bad Host header"})"});
  const std::vector<Case> more = {
      {"page", request("GET", "/?x=1"), 200, ""},
      {"mode needs no key", request("GET", "/api/mode"), 200, R"({"mode": "key"})"},
      {"schema without key", request("GET", "/api/schema"), 401, R"({"error": "missing or invalid KZ-9 key"})"},
      {"401 before 404", request("GET", "/nowhere"), 401, ""},
      {"post 401 before 404", request("POST", "/nowhere", {"Host: 127.0.0.1"}, "abc"), 401, ""},
      {"wrong case", request("GET", "/api/schema", {"Host: 127.0.0.1", "X-KZ9-Key: sekret"}), 401, ""},
      {"longer key", request("GET", "/api/schema", {"Host: 127.0.0.1", "X-KZ9-Key: Sekret1"}), 401, ""},
      {"shorter key", request("GET", "/api/schema", {"Host: 127.0.0.1", "X-KZ9-Key: Sekre"}), 401, ""},
      {"doubled, right first", request("GET", "/nowhere", {"Host: 127.0.0.1", K, "X-KZ9-Key: no"}), 404,
       R"({"error": "not found"})"},
      {"doubled, right second", request("GET", "/nowhere", {"Host: 127.0.0.1", "X-KZ9-Key: no", K}), 401, ""},
      {"lower-case name", request("GET", "/api/schema/", {"Host: 127.0.0.1", "x-kz9-key: Sekret"}), 404, ""},
      {"cross-site origin", request("POST", "/api/query", {"Host: 127.0.0.1", K, "Origin: https://evil.example"}, "{}"),
       403, R"({"error": "cross-site request refused"})"},
      {"cross-site fetch", request("GET", "/api/mode", {"Host: 127.0.0.1", "Sec-Fetch-Site: cross-site"}), 403, ""},
      {"own origin", request("GET", "/api/mode", {"Host: 127.0.0.1", "Origin: http://127.0.0.1:" + std::to_string(port)}),
       200, ""},
      {"missing path", request("POST", "/api/query", {"Host: 127.0.0.1", K}, ""), 400, ""},
      {"not found file", request("GET", "/api/schema?path=/no/such.kz9", {"Host: 127.0.0.1", K}), 404,
       R"({"error": "/no/such.kz9"})"},
      {"post unknown", request("POST", "/api/other", {"Host: 127.0.0.1", K}, "body"), 404, R"({"error": "not found"})"},
      {"head", request("HEAD", "/", {"Host: 127.0.0.1"}), 501, ""},
      {"preflight", request("OPTIONS", "/api/query", {"Host: 127.0.0.1", "Origin: https://evil.example"}), 501, ""},
      {"too large", request("POST", "/api/compress", {"Host: 127.0.0.1", K, "Content-Length: 2147483649"}, "", false),
       413, R"({"error": "too large"})"},
      {"far too large",
       request("POST", "/api/compress", {"Host: 127.0.0.1", K, "Content-Length: 99999999999999999999999"}, "", false),
       413, R"({"error": "too large"})"},
      {"negative length", request("POST", "/api/compress", {"Host: 127.0.0.1", K, "Content-Length: -5"}, "", false),
       400, ""},
      {"signed length", request("POST", "/api/compress", {"Host: 127.0.0.1", K, "Content-Length: +5"}, "", false), 400,
       ""},
      {"letters", request("POST", "/api/compress", {"Host: 127.0.0.1", K, "Content-Length: 5x"}, "", false), 400, ""},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ask(port, c.bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    const bool json = c.status != 501 && c.status != 400 && c.name != "page" && c.status != 200;
    if (json) {
      EXPECT_EQ(r->header("Content-Type"), "application/json");
    }
  }
  EXPECT_TRUE(files_below(tmpdir).empty());
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(Desktop, BodiesThatStopShortAndKeptAliveConnections) {
  auto s = start({"--no-browser", "--outdir", out});
  ASSERT_NE(s->port(), 0) << s->stop().err;
  const int port = s->port();
  // 2^31 passes the size check; the client sends a few bytes and closes:
  // no endpoint runs, nothing is written, no temporary file stays.
  for (const std::string path : {"/api/compress", "/api/page", "/api/query", "/api/other"}) {
    SCOPED_TRACE(path);
    {
      Client c(static_cast<uint16_t>(port), kAnswerWait);
      c.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filename: cut.csv\r\nContent-Length: 2147483648\r\n\r\nid,v\n1,");
      ::usleep(100000);
    }  // closed here
    // The same server still answers, and has let go of the upload.
    auto r = ask(port, request("GET", "/api/mode"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  const auto until = std::chrono::steady_clock::now() + base::scaled(30s);
  while (!files_below(tmpdir).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(files_below(tmpdir).empty());
  EXPECT_FALSE(fs::exists(out));

  // The 100 Continue comes before every answer to a request that
  // announces it: the desktop sends it before the route runs, whatever the
  // route answers. The answer after it, on the connection `c`.
  auto after_continue = [](Client& c, const std::string& head) {
    c.send(head + "Expect: 100-continue\r\n\r\n");
    auto cont = c.response();
    EXPECT_TRUE(cont && cont->status == 100);
    return c.response();
  };
  // 2^31 + 1: refused before a byte is read, the connection closed.
  {
    Client c(static_cast<uint16_t>(port), kAnswerWait);
    auto r = after_continue(c, "POST /api/compress HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2147483649\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(c.closed(kCloseWait));
  }
  // An empty upload: its answer, then the next request on the connection
  // its own.
  {
    Client c(static_cast<uint16_t>(port), kAnswerWait);
    auto r = after_continue(
        c, "POST /api/compress HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filename: empty.txt\r\nContent-Length: 0\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->json()["in_bytes"], 0);
    c.send(request("GET", "/api/mode"));
    auto next = c.response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->json()["mode"], "dev (no auth, loopback only)");
  }

  // Expect: 100-continue on an accepted upload, then two requests on one
  // connection.
  Client c(static_cast<uint16_t>(port), kAnswerWait);
  const std::string csv = "id,v\n1,a\n2,b\n";
  c.send("POST /api/compress HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filename: dir/keep.csv\r\nContent-Length: " +
         std::to_string(csv.size()) + "\r\nExpect: 100-continue\r\n\r\n");
  auto cont = c.response();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  c.send(csv);
  auto first = c.response();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  base::Json j = first->json();
  EXPECT_EQ(j["output"], out + "/keep.csv.kz9");
  EXPECT_EQ(j["codec"], "qcolumnar");
  c.send(request("GET", "/api/schema?path=" + out + "/keep.csv.kz9"));
  auto second = c.response();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->json()["columns"], base::Json::parse(R"(["id", "v"])"));
  EXPECT_TRUE(files_below(tmpdir).empty());
}

// Connections that owe a head do not shut the page out: while 600 send
// nothing and 600 half a head, the page is answered at once, and the
// connection that had waited longest gave its place with a 408 in the
// API's JSON form. Only connections busy with a request keep a newcomer
// out: past 512 of them it is answered 503 in that form, with the reason.
TEST_F(Desktop, LoiterersLeaveRoomForThePageAndOnlyBusyConnectionsFillIt) {
  kz9_http::testing::raise_descriptor_limit();  // the desktop inherits it
  auto s = start({"--no-browser", "--outdir", out});
  ASSERT_NE(s->port(), 0) << s->stop().err;
  const auto port = static_cast<uint16_t>(s->port());
  const kz9_http::testing::AmongLoiterers got =
      kz9_http::testing::ask_among_loiterers(port, request("GET", "/api/mode"), "GET /api/mode HTTP/1.1\r\nHost: 127", kAnswerWait);
  EXPECT_EQ(got.answer.status, 200);
  EXPECT_LT(got.took, base::scaled(3s));
  EXPECT_EQ(got.oldest.status, 408);
  EXPECT_EQ(got.oldest.header("Content-Type"), "application/json");
  EXPECT_EQ(got.oldest.body, R"({"error": "Request Timeout"})");
  // Queries whose bodies are on their way: each is busy once it is asked
  // to continue.
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 512; ++i) {
    busy.push_back(std::make_unique<Client>(port, kAnswerWait));
    busy.back()->send("POST /api/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n"
                      "Expect: 100-continue\r\n\r\n");
    auto go_on = busy.back()->response(true);
    ASSERT_TRUE(go_on) << i;
    ASSERT_EQ(go_on->status, 100) << i;
  }
  Client over(port, kAnswerWait);
  over.send(request("GET", "/api/mode"));
  const Response full = over.read_to_close(kAnswerWait);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.header("Content-Type"), "application/json");
  EXPECT_EQ(full.body, R"({"error": "the server is serving its limit of 512 connections at once; try again shortly"})");
}

// A client that hangs up before its answer or resets in the middle of it
// costs only its own connection: the page, an answer of the API, an
// error. The desktop then answers as before.
TEST_F(Desktop, ClientsThatLeaveCostOnlyTheirConnection) {
  auto s = start({"--no-browser", "--outdir", out});
  ASSERT_NE(s->port(), 0) << s->stop().err;
  const auto port = static_cast<uint16_t>(s->port());
  kz9_http::testing::leave_each(port,
                                {request("GET", "/"), request("GET", "/api/schema?path=" + out + "/none.kz9"),
                                 request("GET", "/nothing"), request("GET", "/", {"Host: evil.example"})},
                                6, kAnswerWait);
  auto page = ask(port, request("GET", "/"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
}

TEST_F(Desktop, UploadNamesAndQueriesThroughNginx) {
  auto s = start({"--no-browser"});  // the default output directory, ~/KZ9
  ASSERT_NE(s->port(), 0) << s->stop().err;
  const int port = s->port();
  const std::string kz9dir = home + "/KZ9";
  std::string csv = "id,city,price\n";
  for (int i = 1; i <= 3000; ++i) csv += std::to_string(i) + ",c" + std::to_string(i % 7) + "," + std::to_string(i % 100) + "\n";
  struct Case {
    std::optional<std::string> header;
    std::string file;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, "input.bin.kz9"},
                                         {"reports/2024/sales.csv", "sales.csv.kz9"},
                                         {"dir/", "input.bin.kz9"},
                                         {"..", "input.bin.kz9"},
                                         {"a\\b.csv", "a\\b.csv.kz9"},
                                         {std::string(196, 'n') + ".csv", std::string(196, 'n') + ".csv.kz9"}}) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    std::vector<std::string> h = {"Host: 127.0.0.1"};
    if (c.header) h.push_back("X-Filename: " + *c.header);
    auto r = ask(port, request("POST", "/api/compress", h, csv));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->json()["output"], kz9dir + "/" + c.file);
    EXPECT_TRUE(fs::is_regular_file(kz9dir + "/" + c.file));
  }
  // A name longer than any file made from it may be is refused as the
  // upload's, not blamed on the temporary folder.
  auto too_long = ask(port, request("POST", "/api/compress", {"Host: 127.0.0.1", "X-Filename: " + std::string(300, 'L')}, csv));
  ASSERT_TRUE(too_long);
  EXPECT_EQ(too_long->status, 400);
  EXPECT_EQ(too_long->body, R"x({"error": "ValueError: the upload's name is too long: 300 bytes (at most 200)"})x");
  EXPECT_TRUE(files_below(tmpdir).empty());

  // The same archive behind nginx: schema and a query, with the bytes the
  // remote reader fetched.
  fs::create_directories(tmp.path() + "/www");
  fs::copy_file(kz9dir + "/sales.csv.kz9", tmp.path() + "/www/sales.kz9");
  test_http::Nginx nginx(tmp.path(), tmp.path() + "/www");
  ASSERT_TRUE(nginx.up());
  const std::string url = nginx.url("/sales.kz9");
  auto schema = ask(port, request("GET", "/api/schema?path=ignored&url=" + url));
  ASSERT_TRUE(schema);
  ASSERT_EQ(schema->status, 200) << schema->body;
  base::Json sj = schema->json();
  EXPECT_EQ(sj["remote"], true);
  EXPECT_FALSE(sj.contains("columns"));
  EXPECT_GT(sj["header_bytes_fetched"].get<int64_t>(), 0);
  EXPECT_EQ(sj["schema"]["columns"], 3);

  const std::string q = base::Json({{"where", {{"city", {"=", "c3"}}}}, {"limit", 10}, {"url", url}}).dump();
  auto remote = ask(port, request("POST", "/api/query", {"Host: 127.0.0.1", "Content-Type: application/json"}, q));
  ASSERT_TRUE(remote);
  ASSERT_EQ(remote->status, 200) << remote->body;
  base::Json rj = remote->json();
  EXPECT_EQ(rj["row_count"], 10);
  EXPECT_EQ(rj["truncated"], true);
  EXPECT_EQ(rj["stats"]["matched"], 429);  // i % 7 == 3 for i in 1..3000
  // The request's whole traffic: the archive is small, so one download.
  EXPECT_EQ(rj["stats"]["http_bytes_fetched"], fs::file_size(tmp.path() + "/www/sales.kz9"));
  EXPECT_EQ(rj["stats"]["http_requests"], 1);
  EXPECT_EQ(rj["stats"]["file_bytes"], fs::file_size(tmp.path() + "/www/sales.kz9"));

  auto down = ask(port, request("POST", "/api/query", {"Host: 127.0.0.1"},
                                base::Json({{"url", "http://127.0.0.1:1/x.kz9"}}).dump()));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 400);
}

}  // namespace
