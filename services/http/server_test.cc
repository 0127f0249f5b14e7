// The HTTP server facility against raw sockets and curl on loopback.
#include "services/http/server.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/testing/test_util.h"
#include "core/testing/time_limits.h"
#include "services/http/host.h"
#include "services/http/test_client.h"

namespace kz9_http {
namespace {

using namespace std::chrono_literals;

using testing::Client;
using testing::Family;

// How long a test waits for an answer or for the server to close.
constexpr testing::Wait kWait = 5s;

// A server with a few routes on GET, HEAD and POST, low limits and the
// error reports collected. GET /hold keeps its connection busy until
// release().
struct TestServer {
  std::mutex mu;
  std::vector<std::string> reports;
  std::atomic<int> bodies_read{0};
  std::atomic<int> holding{0};  // GET /hold handlers waiting
  std::condition_variable held;
  bool released = false;
  std::unique_ptr<Server> server;

  explicit TestServer(Settings s = {}) {
    s.limits.head_time = 400ms;
    s.limits.body_stall = 400ms;
    s.limits.idle_time = 3s;
    s.report = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      reports.push_back(line);
    };
    Handler get = [this](Exchange& ex) {
      const std::string& t = ex.target();
      if (t == "/hold") {
        ++holding;
        std::unique_lock<std::mutex> lock(mu);
        held.wait(lock, [&] { return released; });
        lock.unlock();
        return ex.respond(200, "", {}, "held");
      }
      if (t == "/throw") throw base::ValueError("broken handler");
      if (t == "/exit") throw base::ExitRequest{2};
      if (t == "/none") return;  // no response at all
      if (t == "/missing") return ex.send_error(404);
      if (t == "/reason") return ex.respond(400, "malformed Range", {}, "");
      std::string lines;
      for (const Header& h : ex.headers().lines()) lines += h.name + "=" + h.value + "\n";
      ex.respond(200, "", {{"Content-Type", "text/plain"}, {"X-Target", ex.target()}},
                 "target " + ex.target() + "\n" + lines);
    };
    Handler post = [this](Exchange& ex) {
      if (ex.target() == "/refuse") return ex.respond(413, "", {}, "too large");
      base::Bytes body = ex.read_body(1 << 20);
      ++bodies_read;
      ex.respond(200, "", {}, "got " + std::to_string(body.size()) + (ex.truncated() ? " truncated" : ""));
    };
    server = std::make_unique<Server>(s, std::map<std::string, Handler>{{"GET", get}, {"HEAD", get}, {"POST", post}});
    server->start();
  }
  ~TestServer() {
    release();
    server.reset();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    held.notify_all();
  }
  // Waits until no connection is open any more (bounded).
  void drained() {
    const auto until = std::chrono::steady_clock::now() + base::scaled(30s);
    while (server->connections() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  }
  uint16_t port() const { return server->port(); }
  // A fresh connection still gets its answer.
  bool up() {
    Client c(port(), kWait);
    c.send("GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto r = c.response();
    return r && r->status == 200;
  }
};

TEST(HttpServer, MalformedHeadsGetTheirStatusAndTheServerStaysUp) {
  TestServer ts;
  const std::string many_headers = [] {
    std::string h;
    for (int i = 0; i < 10000; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
    return h;
  }();
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: no answer, the connection is closed
    std::chrono::milliseconds pause_then_more{0};
  };
  const std::vector<Case> cases = {
      {"letters as length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", 400},
      {"negative length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      {"signed length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +12\r\n\r\nhello world!", 400},
      {"hex length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x10\r\n\r\n", 400},
      {"empty length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: \r\n\r\n", 400},
      {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"length list that disagrees", "POST / HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\nabcd", 400},
      {"length past 64 bits", "POST / HTTP/1.1\r\nContent-Length: 123456789012345678901234567890\r\n\r\n", 400},
      {"chunked not taken", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 411},
      {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"coding with length", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"obs-fold", "GET / HTTP/1.1\r\nHost: a\r\nX-Long: one\r\n two\r\n\r\n", 400},
      {"white space before the first header", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"huge head", "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"10,000 headers", "GET / HTTP/1.1\r\n" + many_headers + "\r\n", 431},
      {"method without handler", "DELETE / HTTP/1.1\r\nHost: a\r\n\r\n", 501},
      {"stalled head", "GET / HTTP/1.1\r\nHost: a\r\n", 408, 1500ms},
      {"dribbled body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nab", 408, 1500ms},
      {"handler error", "GET /throw HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"exit request in handler", "GET /exit HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"handler without a response", "GET /none HTTP/1.1\r\nHost: a\r\n\r\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ts.port(), kWait);
    client.send(c.bytes);
    if (c.pause_then_more.count()) std::this_thread::sleep_for(c.pause_then_more);
    auto r = client.response();
    if (c.status == 0) {
      EXPECT_FALSE(r.has_value());
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, c.status) << r->head;
      EXPECT_NE(r->body.find(std::to_string(c.status)), std::string::npos);  // the error page names it
    }
    EXPECT_TRUE(client.closed());
    EXPECT_TRUE(ts.up());
  }
  std::lock_guard<std::mutex> lock(ts.mu);
  ASSERT_EQ(ts.reports.size(), 3u);  // the three handler faults, nothing for client faults
  EXPECT_NE(ts.reports[0].find("error serving GET /throw from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(ts.reports[0].find(": broken handler"), std::string::npos);
  EXPECT_EQ(ts.reports[0].find("ValueError"), std::string::npos) << "the words, not the error's kind";
  EXPECT_NE(ts.reports[1].find("exit request (status 2)"), std::string::npos);
  EXPECT_NE(ts.reports[2].find("no response"), std::string::npos);
}

// A head is bounded by its bytes: as many header lines as fit are taken
// (a count of its own bounds them only where one is set), and a refusal
// names the limit that was passed, under the status line's own reason.
TEST(HttpServer, HeadLimitsTakeWhatFitsAndARefusalNamesTheLimit) {
  auto lines = [](int n) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
    return h;
  };
  struct Case {
    const char* name;
    size_t max_headers;
    std::string headers;
    int status;
    std::string said;  // in the answer's body
  };
  const std::vector<Case> cases = {
      {"1,000 lines within 16 KiB", 0, lines(1000), 200, "X-999=v\n"},
      {"a head of 17 KiB", 0, "X-Pad: " + std::string(17 * 1024, 'p') + "\r\n", 431,
       "the request head is larger than its limit of 16 KiB"},
      {"32 lines, a count of 32 set", 32, lines(31), 200, "X-30=v\n"},
      {"33 lines, a count of 32 set", 32, lines(32), 431, "the request has more header lines than its limit of 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.limits.max_head_bytes = 16 * 1024;
    s.limits.max_headers = c.max_headers;
    TestServer ts(s);
    Client client(ts.port(), kWait);
    client.send("GET /h HTTP/1.1\r\nHost: a\r\n" + c.headers + "\r\n");
    auto r = client.response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status) << r->head;
    EXPECT_NE(r->body.find(c.said), std::string::npos) << r->body;
    if (c.status == 431) {
      EXPECT_EQ(r->head.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << r->head;
    }
  }
}

TEST(HttpServer, FloodPastTheConnectionCapGets503AndTheServerRecovers) {
  Settings s;
  s.max_connections = 4;
  TestServer ts(s);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Client>(ts.port(), kWait));
    held.back()->send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n");  // busy until released
  }
  const auto until = std::chrono::steady_clock::now() + base::scaled(30s);
  while (ts.holding < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(ts.holding, 4);
  for (int i = 0; i < 20; ++i) {
    Client extra(ts.port(), kWait);
    extra.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = extra.response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 503);
    // The refusal says why.
    EXPECT_NE(r->body.find("the server is serving its limit of 4 connections at once"), std::string::npos) << r->body;
    EXPECT_TRUE(extra.closed());
  }
  ts.release();
  for (auto& c : held) {
    auto r = c->response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "held");
  }
  held.clear();
  ts.drained();
  EXPECT_TRUE(ts.up());
}

// A connection that owes a head holds its place only until the house is
// full: a newcomer then takes the place of the one that has waited
// longest, which is answered 408 (silent, or half a head) or closed (kept
// alive between requests); a newcomer is never kept out by them.
TEST(HttpServer, AFullHouseTakesBackThePlaceOfTheLongestWaiting) {
  Settings s;
  s.max_connections = 4;
  s.limits.head_time = 30s;  // no time-out meets them here: only the house
  TestServer ts(s);
  auto quiet = [&] { return std::make_unique<Client>(ts.port(), kWait); };
  std::vector<std::unique_ptr<Client>> waiting;
  waiting.push_back(quiet());                                      // sends nothing
  waiting.push_back(quiet());
  waiting.back()->send("GET /half HTTP/1.1\r\nHost: a\r\n");     // half a head
  waiting.push_back(quiet());
  waiting.push_back(quiet());
  waiting.back()->send("GET /kept HTTP/1.1\r\nHost: a\r\n\r\n");  // answered, then kept alive
  ASSERT_TRUE(waiting.back()->response());
  std::vector<std::unique_ptr<Client>> newcomers;
  for (int i = 0; i < 4; ++i) {
    newcomers.push_back(quiet());
    newcomers.back()->send("GET /new HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = newcomers.back()->response();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
  const std::vector<int> fates = {408, 408, 408, 0};  // 0: closed without a word
  for (size_t i = 0; i < waiting.size(); ++i) {
    const testing::Response r = waiting[i]->read_to_close(kWait);
    EXPECT_TRUE(r.closed) << i;
    EXPECT_EQ(r.status, fates[i]) << i << ": " << r.raw;
  }
}

// A new connection's head must be whole within the head time of its
// accept: one that sends nothing is answered 408 then, not kept for the
// idle time. A kept-alive connection may stay quiet past the head time.
TEST(HttpServer, ANewConnectionsClockStartsAtItsAccept) {
  TestServer ts;  // head time 400 ms, idle time 3 s
  Client silent(ts.port(), kWait);
  const auto opened = std::chrono::steady_clock::now();
  const testing::Response r = silent.read_to_close(kWait);
  EXPECT_EQ(r.status, 408);
  EXPECT_TRUE(r.closed);
  EXPECT_LT(std::chrono::steady_clock::now() - opened, base::scaled(2500ms)) << "held for the idle time";
  Client kept(ts.port(), kWait);
  kept.send("GET /one HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(kept.response());
  std::this_thread::sleep_for(1s);
  kept.send("GET /two HTTP/1.1\r\nHost: a\r\n\r\n");
  auto two = kept.response();
  ASSERT_TRUE(two);
  EXPECT_EQ(two->header("X-Target"), "/two");
}

// A client that hangs up before its answer or resets in the middle of it
// costs only its own connection, whatever was being sent: bytes, a file
// (sendfile), pieces, the error page. At most one line says it left.
TEST(HttpServer, AClientThatLeavesCostsOnlyItsConnection) {
  base::TempDir dir("httpleave");
  std::string bytes;
  bytes.reserve(8 << 20);
  while (bytes.size() < (8u << 20)) bytes += "0123456789abcdef";
  base::write_file(dir.path() + "/f", bytes);
  base::UniqueFd fd = base::open_fd(dir.path() + "/f", O_RDONLY);
  std::mutex mu;
  std::vector<std::string> reports;
  Settings st;
  st.report = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    reports.push_back(line);
  };
  Handler h = [&](Exchange& ex) {
    const std::string& t = ex.target();
    if (t == "/missing") return ex.send_error(404);
    if (t == "/bytes") return ex.respond(200, "", {}, bytes);
    ex.send_head(200, "", {{"Content-Length", std::to_string(bytes.size())}});
    if (t == "/file") return ex.write_file(fd.get(), 0, bytes.size());
    for (size_t at = 0; at < bytes.size(); at += 64 * 1024) ex.write(base::BytesView(bytes).substr(at, 64 * 1024));
  };
  Server server(st, {{"GET", h}});
  server.start();
  int clients = 0;
  for (const char* target : {"/file", "/bytes", "/pieces", "/missing"})
    for (testing::Leave how : {testing::Leave::kHangUp, testing::Leave::kReset})
      for (int i = 0; i < 5; ++i, ++clients)
        testing::ask_and_leave(server.port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n", how,
                               kWait);
  const testing::Response after = testing::exchange(server.port(), "GET /file HTTP/1.1\r\nHost: a\r\n\r\n", kWait);
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(after.body == bytes);
  const auto until = std::chrono::steady_clock::now() + base::scaled(30s);
  while (server.connections() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_LE(reports.size(), static_cast<size_t>(clients));
  for (const std::string& line : reports)
    EXPECT_NE(line.find(": the client closed the connection"), std::string::npos) << line;
}

TEST(HttpServer, KeepAliveServesManyRequestsOnOneConnection) {
  TestServer ts;
  Client c(ts.port(), kWait);
  for (int i = 0; i < 3; ++i) {
    c.send("GET /k" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("X-Target"), "/k" + std::to_string(i));
    EXPECT_EQ(r->header("Connection"), "");
  }
  // Pipelined: a POST with its body, a HEAD and a GET in one write.
  c.send("POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloHEAD /h HTTP/1.1\r\n\r\nGET /g HTTP/1.1\r\n\r\n");
  auto post = c.response();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "got 5");
  auto head = c.response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("X-Target"), "/h");
  EXPECT_NE(head->header("Content-Length"), "0");  // the length the GET would have
  auto get = c.response();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->header("X-Target"), "/g");
  EXPECT_EQ(c.pending(), "");  // HEAD carried no body bytes
  // A small unread body is skipped; the connection goes on.
  c.send("POST /refuse HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcdGET /after HTTP/1.1\r\n\r\n");
  auto refused = c.response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  auto after = c.response();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->header("X-Target"), "/after");

  // curl reuses one connection for three transfers.
  std::string url = "http://127.0.0.1:" + std::to_string(ts.port());
  auto [status, out] = base::run_output("curl -s -w '%{num_connects} ' -o /dev/null " + url + "/1 -o /dev/null " +
                                             url + "/2 -o /dev/null " + url + "/3");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "1 0 0 ");
}

TEST(HttpServer, Http10ClientsCloseUnlessTheyAskForKeepAlive) {
  TestServer ts;
  {
    Client c(ts.port(), kWait);
    c.send("GET /x HTTP/1.0\r\n\r\n");
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head.substr(0, 9), "HTTP/1.1 ");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closed());
  }
  Client c(ts.port(), kWait);
  c.send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r = c.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "keep-alive");
  c.send("GET /y HTTP/1.1\r\nConnection: close\r\n\r\n");
  r = c.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closed());
}

TEST(HttpServer, Http10ModeAnswersHttp10AndClosesAfterEachResponse) {
  Settings s;
  s.http10 = true;
  TestServer ts(s);
  Client c(ts.port(), kWait);
  c.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\nGET /y HTTP/1.1\r\n\r\n");
  auto r = c.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.substr(0, 13), "HTTP/1.0 200 ");
  EXPECT_TRUE(c.closed());
  EXPECT_EQ(c.pending(), "");  // the pipelined second request got nothing
}

TEST(HttpServer, HandlersSeeTheRawTargetAndHeaderLinesInArrivalOrder) {
  std::vector<Header> seen;
  std::string target;
  std::optional<std::string> joined;
  std::string first, peer;
  Settings s;
  Handler h = [&](Exchange& ex) {
    seen = ex.headers().lines();
    target = ex.target();
    joined = ex.headers().joined("x-dup");
    first = ex.headers().get("X-DUP");
    peer = ex.peer_host();
    ex.respond(200, "Fine Thanks", {{"X-A", "1"}, {"x-b", "2"}}, "ok");
  };
  Server server(s, {{"GET", h}});
  server.start();
  Client c(server.port(), kWait);
  c.send("GET //a/%2e%2e/b%20c?x=%41&y=+ HTTP/1.1\r\nHost: localhost\r\nX-Dup: one\r\nx-other:  spaced  \r\n"
         "X-DUP: two\r\n\r\n");
  auto r = c.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.substr(0, r->head.find("\r\n")), "HTTP/1.1 200 Fine Thanks");
  // Server and Date follow the status line, then the handler's headers in its order.
  std::vector<std::string> names;
  for (size_t at = r->head.find("\r\n"); at + 2 < r->head.size(); at = r->head.find("\r\n", at + 2))
    names.push_back(r->head.substr(at + 2, r->head.find(':', at) - at - 2));
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "X-A", "x-b", "Content-Length"}));
  EXPECT_EQ(target, "//a/%2e%2e/b%20c?x=%41&y=+");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].name, "X-Dup");
  EXPECT_EQ(seen[2].name, "x-other");
  EXPECT_EQ(seen[2].value, "spaced");
  EXPECT_EQ(seen[3].name, "X-DUP");
  EXPECT_EQ(joined, "one,two");
  EXPECT_EQ(first, "one");
  EXPECT_EQ(peer, "127.0.0.1");
}

TEST(HttpServer, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
  TestServer ts;
  {
    // Refused on the head: no 100, the final answer at once, the body never sent.
    Client c(ts.port(), kWait);
    c.send("POST /refuse HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\nExpect: 100-continue\r\n\r\n");
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(ts.bodies_read, 0);
  }
  {
    // Read: 100 Continue first, then the body, then the answer.
    Client c(ts.port(), kWait);
    c.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    auto cont = c.response();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->head, "HTTP/1.1 100 Continue\r\n");
    c.send("abc");
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got 3");
  }
  // curl waits for the 100 and sends its body; refused, it uploads nothing.
  std::string url = "http://127.0.0.1:" + std::to_string(ts.port());
  auto [status, out] = base::run_output("head -c 200000 /dev/zero | curl -s -H 'Expect: 100-continue' "
                                        "--data-binary @- " + url + "/echo");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "got 200000");
  auto [status2, out2] = base::run_output("head -c 3000000 /dev/zero | curl -s -o /dev/null -H 'Expect: 100-continue' "
                                          "-w '%{http_code} %{size_upload}' --data-binary @- " + url + "/refuse");
  EXPECT_EQ(status2, 0);
  EXPECT_EQ(out2, "413 0");
  EXPECT_EQ(ts.bodies_read, 2);
}

// A request that announced 100-continue and has no body to send: on a
// kept connection its 100 comes before its final answer, accepted or
// refused, so a client that waits for the 100 (as boto3 does) takes the
// final answer as this request's and reads the next one right. A server
// set to answer the announcement at once sends the 100 before the handler
// runs, whatever it answers.
TEST(HttpServer, AnEmptyBodyThatAnnouncedContinueGetsThe100BeforeItsAnswer) {
  TestServer ts;
  struct Case {
    const char* request;
    int status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n", 200, "got 0"},
      {"POST /refuse HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n", 413,
       "too large"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", 200, "got 0"},
      {"GET /ping HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", 200, nullptr},
  };
  Client c(ts.port(), kWait);  // one kept connection for all of them
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    c.send(k.request);
    auto cont = c.response();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->head, "HTTP/1.1 100 Continue\r\n");
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.body) {
      EXPECT_EQ(r->body, k.body);
    }
    EXPECT_EQ(r->header("Connection"), "");
    c.send("GET /ping HTTP/1.1\r\nHost: a\r\n\r\n");  // the next answer is the next request's
    auto next = c.response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_NE(next->body.find("target /ping"), std::string::npos);
  }
  // Refused before a body that is on its way: no 100, the connection closed.
  Client refused(ts.port(), kWait);
  refused.send("POST /refuse HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto r = refused.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->header("Connection"), "close");

  Settings s;
  s.continue_at_once = true;
  TestServer at_once(s);
  Client big(at_once.port(), kWait);
  big.send("POST /refuse HTTP/1.1\r\nHost: a\r\nContent-Length: 100000000\r\nExpect: 100-continue\r\n\r\n");
  auto cont = big.response();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  auto refusal = big.response();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 413);
  EXPECT_EQ(refusal->header("Connection"), "close");
  EXPECT_EQ(at_once.bodies_read, 0);
}

// wait_idle returns once every connection has been let go and its thread
// has ended: the process has no thread of a connection left.
TEST(HttpServer, WaitIdleReturnsOnceEveryConnectionsThreadHasEnded) {
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  TestServer ts;
  ASSERT_TRUE(ts.up());
  ts.server->wait_idle();
  const size_t idle = threads();
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 40; ++i) {
      clients.push_back(std::make_unique<Client>(ts.port(), kWait));
      clients.back()->send("GET /ping HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    for (auto& c : clients) ASSERT_TRUE(c->response());
    clients.clear();  // all closed
    ts.server->wait_idle();
    EXPECT_EQ(ts.server->connections(), 0u);
    EXPECT_EQ(threads(), idle) << "round " << round;
  }
}

TEST(HttpServer, BodyEdgesChunkedTakenTruncatedAndOverTheCap) {
  Settings s;
  s.limits.chunked_bodies = true;
  TestServer ts(s);
  {
    Client c(ts.port(), kWait);
    c.send("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n");
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got 5");
    EXPECT_EQ(r->header("Connection"), "");
  }
  {
    Client c(ts.port(), kWait);
    c.send("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
  {
    Client c(ts.port(), kWait);
    c.send("POST /big HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n");
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {
    // The peer closes its side early: the handler gets the bytes that came.
    Client c(ts.port(), kWait);
    c.send("POST /t HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    c.shutdown_write();
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got 3 truncated");
  }
  // The standard error page: for HEAD without its body.
  Client c(ts.port(), kWait);
  c.send("HEAD /missing HTTP/1.1\r\n\r\nGET /missing HTTP/1.1\r\n\r\nGET /reason HTTP/1.1\r\n\r\n");
  auto head = c.response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  auto get = c.response();
  ASSERT_TRUE(get);
  EXPECT_NE(get->body.find("404 Not Found"), std::string::npos);
  EXPECT_EQ(get->header("Content-Type"), "text/html; charset=utf-8");
  auto reason = c.response();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->head.substr(0, reason->head.find("\r\n")), "HTTP/1.1 400 malformed Range");
}

// An answer given before the request's body was read reaches the client,
// whatever the body's size: a small body is skipped and the connection
// kept; past that the answer says "Connection: close", the server closes
// its sending side and drops what the client still sends until it closes,
// so the answer is never lost to a reset. Again and again, and for many
// clients at once.
TEST(HttpServer, AnAnswerGivenBeforeTheBodyReachesTheClient) {
  TestServer ts;
  for (size_t size : {size_t{10} << 10, size_t{2} << 20, size_t{8} << 20}) {
    const std::string request = "POST /refuse HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                std::to_string(size) + "\r\n\r\n" + std::string(size, 'b');
    for (int i = 0; i < 5; ++i) {
      Client c(ts.port(), kWait);
      ASSERT_TRUE(c.send(request)) << size;  // the whole body is taken, none of it refused by a reset
      auto r = c.response();
      ASSERT_TRUE(r) << size;
      EXPECT_EQ(r->status, 413);
      EXPECT_EQ(r->body, "too large");
      if (size <= 64 * 1024) {
        c.send("GET /after HTTP/1.1\r\nHost: localhost\r\n\r\n");
        auto next = c.response();
        ASSERT_TRUE(next) << size;
        EXPECT_EQ(next->status, 200);
      } else {
        EXPECT_EQ(r->headers["connection"], "close");
        EXPECT_TRUE(c.closed());
      }
    }
  }
  EXPECT_EQ(ts.bodies_read, 0);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 50; ++i)
    clients.emplace_back([&] {
      Client c(ts.port(), kWait);
      const size_t size = 300 * 1024;
      c.send("POST /refuse HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
             std::string(size, 'p'));
      auto r = c.response();
      if (r && r->status == 413) ++answered;
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered, 50);
  EXPECT_TRUE(ts.up());
}

TEST(HttpServer, ListenerLifecycle) {
  std::string banner_url;
  uint16_t banner_port = 0;
  Settings s;
  s.banner = [&](const std::string& url, uint16_t port) {
    banner_url = url;
    banner_port = port;
  };
  Server a(s, {});
  a.stop();  // before start: nothing to do
  a.start();
  ASSERT_NE(a.port(), 0);
  EXPECT_EQ(banner_port, a.port());
  EXPECT_EQ(banner_url, "http://127.0.0.1:" + std::to_string(a.port()));
  {
    Client c(a.port(), kWait);
    c.send("GET / HTTP/1.1\r\n\r\n");
    auto r = c.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 501);
  }
  // The same port while it is held: the system's error, the first one unharmed.
  Settings same;
  same.port = a.port();
  Server b(same, {});
  EXPECT_THROW(b.start(), base::OSError);
  EXPECT_TRUE(Client(a.port(), kWait).connected());
  a.stop();
  a.stop();
  EXPECT_FALSE(Client(a.port(), kWait).connected());
  // Address reuse: the port is free again at once.
  Server c(same, {});
  EXPECT_NO_THROW(c.start());

  Settings v4only;
  v4only.host = "::1";
  v4only.ipv4_only = true;
  EXPECT_THROW(Server(v4only, {}).start(), base::OSError);

  Settings v6;
  v6.host = "::1";
  Server d(v6, {{"GET", [](Exchange& ex) { ex.respond(200, "", {}, ex.peer_host()); }}});
  try {
    d.start();
  } catch (const base::OSError&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  EXPECT_EQ(d.url(), "http://[::1]:" + std::to_string(d.port()));
  Client c6(d.port(), kWait, Family::v6);
  c6.send("GET / HTTP/1.1\r\n\r\n");
  auto r = c6.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "::1");
}

TEST(HttpServer, StopUnderLoadEndsAcceptingAndLeavesNoTornResponse) {
  const std::string payload(256 * 1024, 'x');
  Settings s;
  auto server = std::make_unique<Server>(
      s, std::map<std::string, Handler>{{"GET", [&](Exchange& ex) { ex.respond(200, "", {}, payload); }}});
  server->start();
  const uint16_t port = server->port();
  std::atomic<bool> go{true};
  std::atomic<int> complete{0}, torn{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      while (go) {
        Client c(port, kWait);
        if (!c.connected()) continue;
        for (int i = 0; i < 5 && go; ++i) {
          c.send("GET / HTTP/1.1\r\n\r\n");
          auto r = c.response(false, 3s);
          if (!r) break;  // closed between responses: fine
          if (r->status == 200 && r->body == payload)
            ++complete;
          else
            ++torn;
        }
      }
    });
  }
  // The server is stopped while it serves: once a response came.
  const auto until = std::chrono::steady_clock::now() + base::scaled(60s);
  while (complete == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  auto t0 = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, base::scaled(2s));
  EXPECT_FALSE(Client(port, kWait).connected());
  server.reset();  // waits for every connection thread
  go = false;
  for (auto& t : clients) t.join();
  EXPECT_GT(complete, 0);
  EXPECT_EQ(torn, 0);
}

TEST(HttpServer, ReasonPhrasesAndErrorPageEscaping) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(416), "Range Not Satisfiable");
  EXPECT_EQ(reason_phrase(501), "Not Implemented");
  std::string page = error_page(400, "<script>");
  EXPECT_NE(page.find("400 &lt;script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST(HostCheck, OnlyLoopbackNamesPass) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:8181", true},  {"LOCALHOST", true},          {"  localhost\t", true},
      {"[::1]:8181", true},      {"::1", true},                {"[::1", true},
      {"[::1]anything", true},   {"localhost:anything", true}, {"127.0.0.1", true},
      {"127.0.0.1.example", false}, {"localhost.", false},     {"0.0.0.0", false},
      {"", false},               {"127.0.0.2", false},         {"[::2]", false},
      {"localhost:1:2", false},  {"evil.com:80", false},       {"[127.0.0.1]", true},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(_host_ok(host), ok) << "'" << host << "'";
  Headers none;
  EXPECT_FALSE(_host_ok(none));
  Headers two;
  two.add("host", "localhost");
  two.add("Host", "evil.com");
  EXPECT_TRUE(_host_ok(two));  // the first line decides
}

// Every Host form a request can carry, judged as the server parsed it;
// and the hosts a service binds to on loopback alone.
TEST(HostCheck, HostLinesAreOneWellFormedHost) {
  Settings st;
  Server server(st, {{"GET", [](Exchange& ex) {
                        ex.respond(200, "", {}, std::to_string(static_cast<int>(check_host(ex.headers(), "127.0.0.9"))));
                      }}});
  server.start();
  std::vector<testing::HostCase> cases = testing::host_cases(server.port());
  cases.push_back({"the bound loopback address", "Host: 127.0.0.9:80\r\n", HostCheck::kLoopback});
  cases.push_back({"another loopback address", "Host: 127.0.0.8\r\n", HostCheck::kForeign});
  for (const testing::HostCase& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(server.port(), kWait);
    client.send("GET / HTTP/1.1\r\n" + c.lines + "\r\n");
    auto r = client.response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, std::to_string(static_cast<int>(c.check)));
  }
}

// Whether a server is bound to loopback is read from the address it
// bound, however the host was written.
TEST(HostCheck, LoopbackIsTheAddressBoundNotItsSpelling) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true}, {"127.1", true},   {"0x7f000001", true}, {"2130706433", true}, {"0177.0.0.1", true},
      {"127.000.000.001", true}, {"localhost", true}, {"::1", true}, {"0.0.0.0", false}, {"::", false},
  };
  for (const auto& [host, loopback] : cases) {
    SCOPED_TRACE(host);
    Settings st;
    st.host = host;
    std::optional<bool> seen;
    Server server(st, {{"GET", [&](Exchange& ex) {
                          seen = ex.on_loopback();
                          ex.respond(200, "", {}, "");
                        }}});
    server.start();
    EXPECT_EQ(server.loopback(), loopback);
    const testing::Response r =
        testing::exchange(server.port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n", kWait, "");
    if (host != "::1" && host != "::") {  // the client speaks IPv4
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(seen, loopback);
    }
  }
}

// A body sent from a file: the span asked for, nothing for HEAD, and a
// file that ends early closes the connection short of the length.
TEST(HttpServer, BodiesFromAFile) {
  base::TempDir dir("httpfile");
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>('a' + i % 26);
  base::write_file(dir.path() + "/f", bytes);
  base::UniqueFd fd = base::open_fd(dir.path() + "/f", O_RDONLY);
  Settings st;
  Handler h = [&](Exchange& ex) {
    const uint64_t off = ex.target() == "/span" ? 5 : 299990;
    const uint64_t n = ex.target() == "/past" ? 20 : ex.target() == "/tail" ? 10 : 250000;
    ex.send_head(200, "", {{"Content-Length", std::to_string(n)}});
    ex.write_file(fd.get(), off, n);
  };
  Server server(st, {{"GET", h}, {"HEAD", h}});
  server.start();
  Client c(server.port(), kWait);
  c.send("GET /span HTTP/1.1\r\nHost: a\r\n\r\nHEAD /span HTTP/1.1\r\nHost: a\r\n\r\nGET /tail HTTP/1.1\r\nHost: a\r\n\r\n");
  auto span = c.response();
  ASSERT_TRUE(span);
  EXPECT_EQ(span->body, bytes.substr(5, 250000));
  auto head = c.response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "250000");
  auto tail = c.response();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->body, bytes.substr(299990));
  Client past(server.port(), kWait);
  past.send("GET /past HTTP/1.1\r\nHost: a\r\n\r\n");
  const testing::Response cut = past.read_to_close(kWait);
  EXPECT_TRUE(cut.closed);
  EXPECT_EQ(cut.body, bytes.substr(299990));
}

}  // namespace
}  // namespace kz9_http
