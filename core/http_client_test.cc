#include "core/http_client.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/test_http.h"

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

}  // namespace
}  // namespace base
