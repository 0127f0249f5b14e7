#include "core/http_client.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.h"
#include "core/testing/test_http.h"

namespace base {
namespace {

using test_http::Reply;
using test_http::ScriptServer;

TEST(HttpClientUrls, RedactionAndOrigins) {
  struct Case {
    std::string url, shown;
  };
  const std::vector<Case> cases = {
      {"https://alice:s3cret@example.org:8443/p/q.csv?sig=abc#frag", "https://example.org:8443/p/q.csv"},
      {"http://127.0.0.1:9/t.kz9?X-Amz-Signature=abcdef", "http://127.0.0.1:9/t.kz9"},
      {"HTTP://Example.org/a;b", "http://Example.org/a;b"},
      {"ftp://bob@example.org/x", "ftp://example.org/x"},
      // Text that does not parse keeps nothing of a user part or query.
      {"http://al ice:pw@exa mple/x?tok=1", "http://exa mple/x"},
      {"not a url?secret", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;

  EXPECT_EQ(url_origin("HTTPS://Example.ORG/x"), (UrlOrigin{"https", "example.org", "443"}));
  EXPECT_EQ(url_origin("http://h:8080/"), (UrlOrigin{"http", "h", "8080"}));
  EXPECT_FALSE(url_origin("::::"));
  EXPECT_TRUE(is_http_url("http://h/x"));
  EXPECT_TRUE(is_http_url("HTTPS://h/x"));
  for (const char* u : {"ftp://h/x", "file:///etc/passwd", "gopher://h/", "h/x", ""}) EXPECT_FALSE(is_http_url(u)) << u;
}

// The lines of a header list.
std::vector<std::string> lines(const HttpHeaderList& l) {
  std::vector<std::string> out;
  for (curl_slist* p = l.get(); p; p = p->next) out.push_back(p->data);
  return out;
}

TEST(HttpClientHeaders, CredentialsStayWithTheOrigin) {
  const HttpHeaders h = {{"authorization", "Bearer t"}, {"Cookie", "c=1"}, {"range", "bytes=1-2"}, {"X-Trace", "7"}};
  HttpHeaderList same, other;
  same.add_all(h, true, {"Range"});
  other.add_all(h, false, {"Range"});
  EXPECT_EQ(lines(same), (std::vector<std::string>{"authorization: Bearer t", "Cookie: c=1", "X-Trace: 7"}));
  EXPECT_EQ(lines(other), (std::vector<std::string>{"X-Trace: 7"}));
}

struct Result {
  CURLcode rc;
  long status = 0;
  std::string error;
};

Result get(const std::string& url, const HttpHeaders& headers, const HttpClientOptions& options) {
  HttpHandle h(options);
  HttpHeaderList l;
  l.add_all(headers, true);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, l.get());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  Result r{curl_easy_perform(h.get()), 0, ""};
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
  if (r.rc != CURLE_OK) r.error = h.error_text(r.rc);
  return r;
}

TEST(HttpClientRequests, LibraryRedirectsKeepCredentialsOnlyWithinTheOrigin) {
  ScriptServer other([](const std::string&) { return Reply{ScriptServer::response("200 OK", {}, "away")}; });
  const std::string away = other.url("/t");
  ScriptServer server([&](const std::string& head) {
    if (head.rfind("GET /same", 0) == 0) return Reply{ScriptServer::response("302 Found", {"Location: /t"}, "")};
    if (head.rfind("GET /away", 0) == 0) return Reply{ScriptServer::response("302 Found", {"Location: " + away}, "")};
    if (head.rfind("GET /file", 0) == 0)
      return Reply{ScriptServer::response("302 Found", {"Location: file:///etc/passwd"}, "")};
    if (head.rfind("GET /loop", 0) == 0) return Reply{ScriptServer::response("302 Found", {"Location: /loop"}, "")};
    return Reply{ScriptServer::response("200 OK", {}, "here")};
  });
  const HttpHeaders auth = {{"Authorization", "Bearer t0ken"}, {"Cookie", "s=1"}, {"X-Trace", "7"}};
  HttpClientOptions follow;
  follow.follow_redirects = true;
  follow.max_redirects = 3;

  Result same = get(server.url("/same"), auth, follow);
  EXPECT_EQ(same.rc, CURLE_OK) << same.error;
  EXPECT_EQ(same.status, 200);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& h : reqs) EXPECT_NE(h.find("Authorization: Bearer t0ken"), std::string::npos) << h;

  Result moved = get(server.url("/away"), auth, follow);
  EXPECT_EQ(moved.rc, CURLE_OK) << moved.error;
  ASSERT_EQ(other.requests().size(), 1u);
  const std::string h = other.requests()[0];
  EXPECT_EQ(h.find("Authorization"), std::string::npos) << h;
  EXPECT_EQ(h.find("Cookie"), std::string::npos) << h;
  EXPECT_NE(h.find("X-Trace: 7"), std::string::npos) << h;

  EXPECT_NE(get(server.url("/file"), {}, follow).rc, CURLE_OK);
  EXPECT_EQ(get(server.url("/loop"), {}, follow).rc, CURLE_TOO_MANY_REDIRECTS);
  EXPECT_NE(get("file:///etc/passwd", {}, follow).rc, CURLE_OK);

  // Without following, the caller takes each hop and loses the credentials
  // once the chain leaves the origin.
  HttpHandle hop{HttpClientOptions{}};
  curl_easy_setopt(hop.get(), CURLOPT_URL, server.url("/away").c_str());
  curl_easy_setopt(hop.get(), CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  ASSERT_EQ(curl_easy_perform(hop.get()), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(hop.get(), CURLINFO_RESPONSE_CODE, &status);
  EXPECT_TRUE(is_redirect_status(status));
  bool same_origin = true;
  EXPECT_EQ(redirect_target(hop, server.url("/away"), "shown", 0, 3, same_origin), away);
  EXPECT_FALSE(same_origin);
  EXPECT_THROW(redirect_target(hop, server.url("/away"), "shown", 3, 3, same_origin), OSError);
}

TEST(HttpClientRequests, AStalledServerTimesOut) {
  ScriptServer server([](const std::string&) { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", true}; });
  HttpClientOptions quick;
  quick.read_timeout = 1;
  Result r = get(server.url("/x?token=zzz"), {}, quick);
  EXPECT_EQ(r.rc, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(r.error.find("zzz"), std::string::npos) << r.error;
}

// ---- the one request function ----------------------------------------------

TEST(HttpRequest, SendsBodiesAndReadsTheFinalAnswer) {
  ScriptServer server(ScriptServer::BodyHandler([](const std::string& head, const std::string&) {
    if (head.rfind("HEAD", 0) == 0) return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 42\r\nConnection: close\r\n\r\n"};
    return Reply{"HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n" +
                 ScriptServer::response("201 Made Here", {"ETag:  \"a\" ", "etag: \"b\""}, "done")};
  }));
  const std::string file_body = "from a reader, in pieces";
  struct Case {
    std::string method;
    bool from_reader;
    std::string sent;  // the body the server must see
  };
  const std::vector<Case> cases = {
      {"PUT", false, "memory body"}, {"POST", false, "posted"}, {"PUT", true, file_body},
      {"POST", true, file_body},      {"DELETE", false, ""},      {"GET", false, ""},
  };
  HttpHandle handle;  // one handle for all: nothing of a request stays for the next
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + (c.from_reader ? " (reader)" : ""));
    HttpRequest req;
    req.method = c.method;
    req.url = server.url("/obj");
    req.headers = {{"Expect", ""}, {"Content-Type", ""}, {"X-Trace", std::to_string(i)}};
    if (c.from_reader) {
      req.body_length = c.sent.size();
      req.read_body = [&](char* out, size_t n, uint64_t offset) {
        const size_t k = std::min<size_t>({n, 5, c.sent.size() - offset});
        std::memcpy(out, c.sent.data() + offset, k);
        return k;
      };
    } else {
      req.body = c.sent;
    }
    const HttpReply r = http_request(handle, req);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.reason, "Made Here");
    EXPECT_EQ(r.body, "done");
    EXPECT_FALSE(r.header("X-Early")) << "fields of the 100 answer are not the final answer's";
    EXPECT_EQ(r.header("ETAG"), "\"b\"");
    EXPECT_EQ(r.header("content-length"), "4");
    const std::string head = server.requests().back();
    EXPECT_EQ(head.rfind(c.method + " /obj HTTP/1.1", 0), 0u) << head;
    EXPECT_NE(head.find("X-Trace: " + std::to_string(i)), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
    EXPECT_EQ(server.bodies().back(), c.sent);
  }
  HttpRequest head;
  head.method = "HEAD";
  head.url = server.url("/obj");
  const HttpReply r = http_request(handle, head);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.header("Content-Length"), "42");
  EXPECT_EQ(r.body, "");
}

TEST(HttpRequest, BodyBoundsAndSinks) {
  const std::string body(100000, 'x');
  ScriptServer server([&](const std::string& head) {
    if (head.rfind("GET /missing", 0) == 0) return Reply{ScriptServer::response("404 Not Found", {}, "no such thing")};
    return Reply{ScriptServer::response("200 OK", {}, body)};
  });
  HttpRequest req;
  req.url = server.url("/big");

  // Kept in memory within the bound: exactly the bound passes, one byte
  // less stops the transfer with the bytes up to the bound kept.
  req.max_body = body.size();
  HttpReply r = http_request(req);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_FALSE(r.body_cut);
  EXPECT_EQ(r.body.size(), body.size());
  req.max_body = 1000;
  r = http_request(req);
  EXPECT_EQ(r.result, CURLE_WRITE_ERROR);
  EXPECT_TRUE(r.body_cut);
  EXPECT_EQ(r.body, body.substr(0, 1000));
  EXPECT_EQ(r.status, 200);

  // A sink sees every chunk with the status; one that refuses ends the transfer.
  size_t seen = 0;
  long seen_status = 0;
  req.on_body = [&](std::string_view chunk, long status) {
    seen += chunk.size();
    seen_status = status;
    return status == 200 && seen > 10 ? HttpTake::kStop : HttpTake::kTaken;
  };
  r = http_request(req);
  EXPECT_EQ(r.result, CURLE_WRITE_ERROR);
  EXPECT_TRUE(r.body_cut);
  EXPECT_EQ(seen_status, 200);
  EXPECT_TRUE(r.body.empty()) << "a sink's bytes are not kept again";
  req.url = server.url("/missing");
  seen = 0;
  r = http_request(req);
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(seen_status, 404);
  EXPECT_EQ(seen, 13u);
}

TEST(HttpRequest, RedirectsTakenHereOrReturned) {
  ScriptServer other([](const std::string&) { return Reply{ScriptServer::response("200 OK", {}, "away")}; });
  const std::string away = other.url("/t");
  ScriptServer server([&](const std::string& head) {
    if (head.rfind("GET /away", 0) == 0)
      return Reply{ScriptServer::response("302 Found", {"Location: " + away}, "redirect body")};
    if (head.rfind("GET /hop", 0) == 0) return Reply{ScriptServer::response("307 Temporary", {"Location: /t"}, "")};
    if (head.rfind("GET /loop", 0) == 0) return Reply{ScriptServer::response("302 Found", {"Location: /loop"}, "")};
    if (head.rfind("GET /file", 0) == 0)
      return Reply{ScriptServer::response("302 Found", {"Location: file:///etc/passwd"}, "")};
    if (head.rfind("GET /nowhere", 0) == 0) return Reply{ScriptServer::response("302 Found", {}, "")};
    return Reply{ScriptServer::response("200 OK", {}, "here")};
  });
  HttpRequest req;
  req.headers = {{"Authorization", "Bearer t0ken"}, {"Cookie", "s=1"}, {"X-Trace", "7"}};
  HttpClientOptions options;
  options.max_redirects = 3;

  // Not followed: the redirect is the answer.
  req.url = server.url("/away?sig=secret");
  HttpReply r = http_request(req, options);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), away);
  EXPECT_EQ(r.body, "redirect body");
  EXPECT_TRUE(other.requests().empty());

  // Followed here: the hop's own body is dropped, the credentials stay
  // with the first origin, the caller's other fields go on.
  req.follow_redirects = true;
  r = http_request(req, options);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "away");
  ASSERT_EQ(other.requests().size(), 1u);
  const std::string moved = other.requests()[0];
  EXPECT_EQ(moved.find("Authorization"), std::string::npos) << moved;
  EXPECT_EQ(moved.find("Cookie"), std::string::npos) << moved;
  EXPECT_NE(moved.find("X-Trace: 7"), std::string::npos) << moved;
  req.url = server.url("/hop");
  r = http_request(req, options);
  EXPECT_EQ(r.body, "here");
  EXPECT_NE(server.requests().back().find("Authorization: Bearer t0ken"), std::string::npos);

  // A hop that cannot be taken raises, naming the first URL without its secrets.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/loop?sig=secret", "too many redirects"},
      {"/file?sig=secret", "redirect to a URL that is not http or https refused"},
      {"/nowhere?sig=secret", "redirect without a location"},
  };
  for (const auto& [path, why] : refused) {
    req.url = server.url(path);
    try {
      http_request(req, options);
      ADD_FAILURE() << path << " was taken";
    } catch (const OSError& e) {
      EXPECT_EQ(std::string(e.what()), redact_url(req.url) + ": " + why);
    }
  }
}

TEST(HttpRequest, TransportFailuresAreReportedNotRaised) {
  ScriptServer stalled([](const std::string&) { return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", true}; });
  HttpRequest req;
  req.url = stalled.url("/x?token=zzz");
  req.timeout_ms = 300;
  HttpReply r = http_request(req);
  EXPECT_EQ(r.result, CURLE_OPERATION_TIMEDOUT);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(r.error.find("zzz"), std::string::npos) << r.error;

  const int closed = test_http::free_port();
  req.url = "http://127.0.0.1:" + std::to_string(closed) + "/x";
  req.timeout_ms = 0;
  r = http_request(req);
  EXPECT_EQ(r.result, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(r.status, 0);
}

TEST(HttpBodyStream, PullsTheBodyThroughASmallBuffer) {
  std::string body;
  for (int i = 0; i < 200000; ++i) body += static_cast<char>('a' + i % 23);
  ScriptServer server([&](const std::string& head) {
    if (head.rfind("GET /gone", 0) == 0) return Reply{ScriptServer::response("410 Gone Away", {}, "")};
    if (head.rfind("GET /short", 0) == 0) return Reply{ScriptServer::response("200 OK", {}, "abc", 10)};
    if (head.rfind("GET /moved", 0) == 0) return Reply{ScriptServer::response("301 Moved", {"Location: /data"}, "")};
    return Reply{ScriptServer::response("200 OK", {"Content-Type: text/csv "}, body)};
  });
  HttpClientOptions follow;
  follow.follow_redirects = true;
  HttpRequest req;
  req.url = server.url("/moved");
  HttpBodyStream stream(req, follow, 1000);
  stream.wait_for_head();
  EXPECT_EQ(stream.reply().status, 200);
  EXPECT_EQ(stream.reply().header("Content-Type"), "text/csv");
  std::string got;
  char buf[777];
  while (size_t n = stream.read(buf, sizeof buf)) got.append(buf, n);
  EXPECT_TRUE(stream.reply().ok()) << stream.reply().error;
  EXPECT_EQ(got, body);

  req.url = server.url("/gone");
  HttpBodyStream gone(req, follow, 1000);
  gone.wait_for_head();
  EXPECT_EQ(gone.reply().status, 410);
  EXPECT_EQ(gone.reply().reason, "Gone Away");

  req.url = server.url("/short");
  HttpBodyStream cut(req, follow, 1000);
  cut.wait_for_head();
  got.clear();
  while (size_t n = cut.read(buf, sizeof buf)) got.append(buf, n);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(cut.reply().result, CURLE_PARTIAL_FILE);
}

}  // namespace
}  // namespace base
