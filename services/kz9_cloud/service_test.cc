// The object service over a real listener on loopback: the object routes,
// ranges, listing, select, /sql and the statistics page, the routing
// order, and a table of refused requests sent over raw sockets, each
// leaving the store as it was.
#include "services/kz9_cloud/cloud_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "container/pipeline_test_codecs.h"
#include "core/files.h"
#include "core/json.h"
#include "core/sha256.h"
#include "services/http/test_client.h"
#include "services/kz9_cloud/store_test_support.h"
#include "services/s3/s3_request.h"
#include "services/s3/s3_wire.h"

namespace kz9_cloud {
namespace {

using kz9_s3::_xml_error;

[[maybe_unused]] ::testing::Environment* const kTmp = ::testing::AddGlobalTestEnvironment(new testing::PrivateTmp);

using kz9_http::testing::Response;

// One request on a fresh connection; our writing side is closed after it.
Response send_raw(uint16_t port, const std::string& request, const std::string& from = "") {
  return kz9_http::testing::exchange(port, request, std::chrono::milliseconds(10000), from);
}

Response call(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& extra = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
  if (method == "PUT" || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return send_raw(port, req + "\r\n" + body);
}

std::string xml_error(const std::string& code, const std::string& message) { return _xml_error(code, message); }

// An anonymous service with a 64 KiB upload cap over a fresh root.
class Service : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start(std::optional<std::string> access = std::nullopt, std::optional<std::string> secret = std::nullopt,
             std::optional<std::string> token = std::nullopt, ServiceOptions o = {}) {
    dir_ = std::make_unique<base::TempDir>("cloudsvc");
    CloudLimits l;
    l.max_put_body = 64 * 1024;
    l.max_sql_rows = 50;
    o.limits = l;
    kz9_http::Limits h = kz9_s3::s3_limits();
    h.head_time = std::chrono::milliseconds(2000);
    h.body_stall = std::chrono::milliseconds(2000);
    h.idle_time = std::chrono::milliseconds(2000);
    o.http = h;
    svc_ = std::make_unique<CloudService>(dir_->path() + "/store", "kz9", "127.0.0.1", 0, access, secret, token,
                                          "us-east-1", o);
    svc_->start();
  }
  uint16_t port() const { return svc_->port(); }
  Response put(const std::string& key, const std::string& body, const std::string& extra = "") {
    return call(port(), "PUT", "/kz9/" + key, body, extra);
  }
  Response get(const std::string& target, const std::string& extra = "") { return call(port(), "GET", target, "", extra); }

  std::unique_ptr<base::TempDir> dir_;
  std::unique_ptr<CloudService> svc_;
};

TEST_F(Service, PutAnswersTheRecordAndReadsReturnTheBytesWithTheirContentType) {
  Response p = put("notes/hello.txt", "hello", "Content-Type: text/plain\r\n");
  ASSERT_EQ(p.status, 200) << p.raw;
  EXPECT_EQ(p.headers["content-length"], "0");
  EXPECT_EQ(p.headers["content-type"], "application/xml");
  EXPECT_EQ(p.body, "");
  EXPECT_EQ(p.headers["etag"], "\"" + base::md5_hex("hello") + "\"");
  EXPECT_EQ(p.headers["x-kz9-original-bytes"], "5");
  std::optional<base::Json> rec = svc_->store().meta("notes/hello.txt");
  ASSERT_TRUE(rec);
  EXPECT_EQ(p.headers["x-kz9-codec"], (*rec)["codec"].get<std::string>());
  EXPECT_EQ(p.headers["x-kz9-compressed-bytes"], std::to_string((*rec)["compressed_bytes"].get<uint64_t>()));
  EXPECT_NE(p.headers["x-kz9-ratio"].find('.'), std::string::npos);
  // The five headers follow Content-Type and Content-Length in this order.
  std::vector<std::string> names;
  for (const auto& [n, v] : p.lines)
    if (n != "Server" && n != "Date") names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Content-Length", "ETag", "x-kz9-codec",
                                             "x-kz9-original-bytes", "x-kz9-compressed-bytes", "x-kz9-ratio"}));

  Response g = get("/kz9/notes/hello.txt");
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "hello");
  EXPECT_EQ(g.headers["content-type"], "text/plain");
  EXPECT_EQ(g.headers["etag"], p.headers["etag"]);
  EXPECT_EQ(g.headers["accept-ranges"], "bytes");
  EXPECT_NE(g.headers["last-modified"].find(" GMT"), std::string::npos);
  EXPECT_EQ(g.headers["x-kz9-compressed-bytes"], p.headers["x-kz9-compressed-bytes"]);

  Response h = call(port(), "HEAD", "/kz9/notes/hello.txt");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers["content-length"], "5");
  EXPECT_EQ(h.body, "");  // nothing after the head
  EXPECT_EQ(svc_->store().stats().gets, 2u);
  EXPECT_EQ(svc_->store().stats().bytes_served, 10u);

  EXPECT_EQ(put("raw", "x").status, 200);
  EXPECT_EQ(get("/kz9/raw").headers["content-type"], "application/octet-stream");

  Response d = call(port(), "DELETE", "/kz9/notes/hello.txt");
  EXPECT_EQ(d.status, 204);
  EXPECT_EQ(d.headers["content-length"], "0");
  EXPECT_EQ(call(port(), "DELETE", "/kz9/never").status, 204);
  Response gone = get("/kz9/notes/hello.txt");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, xml_error("NoSuchKey", "notes/hello.txt"));
  EXPECT_EQ(call(port(), "HEAD", "/kz9/a&b").body, "");  // headers only, also for a refusal
  EXPECT_EQ(get("/kz9/a&b").body, xml_error("NoSuchKey", "a&b"));
}

TEST_F(Service, RangesFollowTheRangeTable) {
  ASSERT_EQ(put("ten", "0123456789").status, 200);
  struct Row {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=4-", 206, "bytes 4-9/10", "456789"},
      {"bytes=10-", 416, "bytes */10", xml_error("InvalidRange", "unsatisfiable")},
      {"bytes=3-2", 416, "bytes */10", xml_error("InvalidRange", "unsatisfiable")},
      {"bytes=-0", 400, "", xml_error("InvalidRange", "malformed Range")},
      {"bytes=", 400, "", xml_error("InvalidRange", "malformed Range")},
      {"bytes=x-5", 400, "", xml_error("InvalidRange", "malformed Range")},
      {"bytes=0-1,4-5", 400, "", xml_error("InvalidRange", "malformed Range")},
      {"items=0-5", 200, "", "0123456789"},
      {"Bytes=0-5", 200, "", "0123456789"},
  };
  for (const Row& row : rows) {
    const CloudStats before = svc_->store().stats();
    Response r = get("/kz9/ten", "Range: " + row.range + "\r\n");
    EXPECT_EQ(r.status, row.status) << row.range;
    EXPECT_EQ(r.body, row.body) << row.range;
    EXPECT_EQ(r.headers.count("content-range") ? r.headers["content-range"] : "", row.content_range) << row.range;
    const CloudStats after = svc_->store().stats();
    const bool served = row.status == 200 || row.status == 206;
    EXPECT_EQ(after.gets - before.gets, served ? 1u : 0u) << row.range;
    EXPECT_EQ(after.bytes_served - before.bytes_served, served ? row.body.size() : 0u) << row.range;
    if (row.status == 206) {
      EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
    }
  }
  // An empty object: every well-formed range is unsatisfiable.
  ASSERT_EQ(put("empty", "").status, 200);
  Response e = get("/kz9/empty");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.headers["etag"], "\"d41d8cd98f00b204e9800998ecf8427e\"");
  Response er = get("/kz9/empty", "Range: bytes=0-\r\n");
  EXPECT_EQ(er.status, 416);
  EXPECT_EQ(er.headers["content-range"], "bytes */0");
}

TEST_F(Service, RefusedUploadsAnswerTheirErrorAndLeaveTheStoreAsItWas) {
  ASSERT_EQ(put("keep", "kept bytes").status, 200);
  const std::string over = std::to_string(64 * 1024 + 1);
  struct Row {
    std::string name;
    std::string request;
    int status;
    std::string code;
  };
  const std::string h = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::vector<Row> rows = {
      {"over the cap, 100-continue", "PUT /kz9/big" + h + "Expect: 100-continue\r\nContent-Length: " + over + "\r\n\r\n",
       413, "EntityTooLarge"},
      {"minus one", "PUT /kz9/neg" + h + "Content-Length: -1\r\n\r\nx", 400, "InvalidArgument"},
      {"plus sign", "PUT /kz9/plus" + h + "Content-Length: +1\r\n\r\nx", 400, "InvalidArgument"},
      {"letters", "PUT /kz9/abc" + h + "Content-Length: abc\r\n\r\n", 400, "InvalidArgument"},
      {"twenty digits", "PUT /kz9/huge" + h + "Content-Length: 99999999999999999999\r\n\r\n", 413, "EntityTooLarge"},
      {"chunked", "PUT /kz9/chunked" + h + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", 411,
       "MissingContentLength"},
      {"short body", "PUT /kz9/short" + h + "Content-Length: 10\r\n\r\nabc", 400, "IncompleteBody"},
      {"aws-chunked", "PUT /kz9/awschunked" + h + "Content-Encoding: aws-chunked\r\nContent-Length: 3\r\n\r\nabc", 501,
       "NotImplemented"},
      {"streaming claim",
       "PUT /kz9/stream" + h + "x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD\r\nContent-Length: 3\r\n\r\nabc",
       501, "NotImplemented"},
      {"dot-dot", "PUT /kz9/a/../../x" + h + "Content-Length: 1\r\n\r\nx", 403, "AccessDenied"},
      {"encoded dot-dot", "PUT /kz9/%2e%2e%2fx" + h + "Content-Length: 1\r\n\r\nx", 403, "AccessDenied"},
      {"backslash", "PUT /kz9/a%5Cb" + h + "Content-Length: 1\r\n\r\nx", 403, "AccessDenied"},
      {"drive", "PUT /kz9/c:x" + h + "Content-Length: 1\r\n\r\nx", 403, "AccessDenied"},
      {"NUL", "PUT /kz9/a%00b" + h + "Content-Length: 1\r\n\r\nx", 403, "AccessDenied"},
      {"sql body over 1 MiB", "POST /sql" + h + "Content-Length: 1048577\r\n\r\n", 413, "EntityTooLarge"},
      {"select body over 1 MiB", "POST /kz9/keep?select" + h + "Content-Length: 1048577\r\n\r\n", 413,
       "EntityTooLarge"},
      {"64 KiB target", "PUT /kz9/" + std::string(64 * 1024, 'k') + h + "Content-Length: 1\r\n\r\nx", 431,
       "RequestHeaderSectionTooLarge"},
      {"obs-fold", "PUT /kz9/fold" + h + "X-A: 1\r\n 2\r\nContent-Length: 1\r\n\r\nx", 400, "BadRequest"},
      {"two lengths", "PUT /kz9/two" + h + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nxy", 400,
       "InvalidArgument"},
  };
  for (const Row& row : rows) {
    Response r = send_raw(port(), row.request);
    EXPECT_EQ(r.status, row.status) << row.name << "\n" << r.raw;
    EXPECT_NE(r.body.find("<Code>" + row.code + "</Code>"), std::string::npos) << row.name << "\n" << r.raw;
    EXPECT_EQ(r.raw.find("100 Continue"), std::string::npos) << row.name;
    EXPECT_EQ(svc_->store().list_keys(), std::vector<std::string>{"keep"}) << row.name;
  }
  EXPECT_EQ(send_raw(port(), rows[1].request).body, xml_error("InvalidArgument", "content-length"));
  EXPECT_EQ(send_raw(port(), rows[0].request).body, xml_error("EntityTooLarge", "body"));
  EXPECT_EQ(send_raw(port(), rows[9].request).body, xml_error("AccessDenied", "invalid key"));
  EXPECT_EQ(svc_->store().get("keep"), "kept bytes");
  // A body of exactly the cap is taken; the service still serves.
  EXPECT_EQ(put("at-cap", std::string(64 * 1024, 'a')).status, 200);
  // A PUT without Content-Length stores an empty object.
  Response none = send_raw(port(), "PUT /kz9/none" + h + "\r\n");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(svc_->store().get("none"), "");
}

TEST_F(Service, ARefusedEncodingAnswers422AndTheServiceGoesOn) {
  kz9::testing_codecs::Behaviour bad;
  bad.corrupt_decode = true;
  ServiceOptions o;
  o.store.factory = kz9::testing_codecs::factory(bad);
  start(std::nullopt, std::nullopt, std::nullopt, o);
  Response r = put("x", "some text\n");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, xml_error("VerifyFailed", "compressed object failed byte-exact verification"));
  EXPECT_TRUE(svc_->store().list_keys().empty());
  EXPECT_EQ(get("/kz9/").status, 200);
}

TEST_F(Service, RequestsPassTheGatesInTheirOrder) {
  ASSERT_EQ(put("a", "A").status, 200);
  struct Row {
    std::string method;
    std::string target;
    int status;
    std::string body;  // "" : not compared
  };
  const std::vector<Row> rows = {
      {"GET", "/", 404, xml_error("NoSuchBucket", "")},
      {"GET", "/other/a", 404, xml_error("NoSuchBucket", "other")},
      {"GET", "/sql", 405, "{\"error\": \"POST /sql\"}"},
      {"DELETE", "/sql?x=1", 405, "{\"error\": \"POST /sql\"}"},
      {"GET", "/sql/", 404, xml_error("NoSuchBucket", "sql")},
      {"GET", "/_kz9", 404, xml_error("NoSuchBucket", "_kz9")},
      {"GET", "/_kz9/", 404, xml_error("NoSuchKey", "/_kz9/")},
      {"GET", "/_kz9/stats/", 404, xml_error("NoSuchKey", "/_kz9/stats/")},
      {"DELETE", "/_kz9/stats?x=1", 200, ""},
      {"GET", "/kz9%2Fa", 200, "A"},
      {"GET", "//kz9/a", 200, "A"},
      {"GET", "//kz9/", 200, ""},
      {"PUT", "/kz9", 200, ""},
      {"POST", "/kz9/", 200, ""},
      {"POST", "/kz9/a", 405, xml_error("MethodNotAllowed", "POST")},
      {"POST", "/kz9/../a", 403, xml_error("AccessDenied", "invalid key")},
      {"GET", "/kz9/a?select", 200, "A"},
      {"PATCH", "/kz9/a", 501, ""},
  };
  for (const Row& row : rows) {
    Response r = call(port(), row.method, row.target);
    EXPECT_EQ(r.status, row.status) << row.method << " " << row.target << "\n" << r.raw;
    if (!row.body.empty()) {
      EXPECT_EQ(r.body, row.body) << row.method << " " << row.target;
    }
  }
  EXPECT_EQ(svc_->store().list_keys(), std::vector<std::string>{"a"});  // PUT /kz9 listed, stored nothing
  // Anonymous: a page that rebinds its own name to loopback is refused.
  Response rebound = send_raw(port(), "GET /kz9/a HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, xml_error("AccessDenied", "Host is not a loopback name"));
  // The statistics page is for loopback peers only (127.0.0.2 is not one).
  Response far = send_raw(port(), "GET /_kz9/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "127.0.0.2");
  EXPECT_EQ(far.status, 403);
  EXPECT_EQ(far.body, xml_error("AccessDenied", "ticker is loopback-only"));
}

TEST_F(Service, WithKeysTheSignatureComesBeforeBucketAndKeyAndTheTokenGuardsSql) {
  start("AKTEST", "secret-" + std::to_string(::getpid()), "tok-en");
  struct Row {
    std::string method;
    std::string target;
    std::string extra;
    int status;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"GET", "/other/x", "", 403, xml_error("AccessDenied", "missing SigV4 Authorization header")},
      {"GET", "/kz9/../x", "", 403, xml_error("AccessDenied", "missing SigV4 Authorization header")},
      {"GET", "/_kz9/stats", "", 200, ""},
      {"POST", "/sql", "", 401, "{\"error\": \"missing or invalid bearer token\"}"},
      {"POST", "/sql", "Authorization: bearer tok-en\r\n", 401, ""},
      {"POST", "/sql", "Authorization: Bearer  tok-en\r\n", 401, ""},
      {"POST", "/sql", "Authorization: Bearer tok-en \r\n", 200, ""},  // the server trims the value
      {"POST", "/sql", "Authorization: Bearer tok-e\r\n", 401, ""},
      {"POST", "/sql", "Authorization: Bearer tok-en\r\n", 400, "{\"error\": \"body must be {\\\"sql\\\": \\\"...\\\"}\"}"},
  };
  for (const Row& row : rows) {
    Response r = call(port(), row.method, row.target, row.method == "POST" && row.status == 200 ? "{\"sql\": 1}" : "",
                      row.extra);
    const int want = row.status == 200 && row.method == "POST" ? 400 : row.status;
    EXPECT_EQ(r.status, want) << row.target << " " << row.extra << "\n" << r.raw;
    if (!row.body.empty()) {
      EXPECT_EQ(r.body, row.body) << row.target << " " << row.extra;
    }
  }
  // With keys the Host test is not applied: a signed client may use any name.
  Response any = send_raw(port(), "GET /kz9/x HTTP/1.1\r\nHost: cloud.example\r\n\r\n");
  EXPECT_EQ(any.body, xml_error("AccessDenied", "missing SigV4 Authorization header"));
}

TEST_F(Service, KeysWithoutTokenPutSqlBehindTheSignature) {
  start("AKTEST", "secret", std::nullopt);
  Response r = call(port(), "POST", "/sql", "{\"sql\": \"SELECT * FROM t\"}");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, xml_error("AccessDenied", "missing SigV4 Authorization header"));
}

TEST_F(Service, ListingFollowsTheListingTable) {
  Response empty = get("/kz9");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
            "<Name>kz9</Name>\n<Prefix></Prefix>\n<KeyCount>0</KeyCount><MaxKeys>1000</MaxKeys>\n"
            "<IsTruncated>false</IsTruncated>\n</ListBucketResult>");
  for (const char* k : {"b", "a/x", "a", "a+b", "q&<"}) ASSERT_EQ(put(k, std::string(1000, 'z')).status, 200) << k;
  auto keys_of = [](const std::string& xml) {
    std::vector<std::string> keys;
    for (size_t at = xml.find("<Key>"); at != std::string::npos; at = xml.find("<Key>", at + 1))
      keys.push_back(xml.substr(at + 5, xml.find("</Key>", at) - at - 5));
    return keys;
  };
  struct Row {
    std::string query;
    std::vector<std::string> keys;
    std::string fragment;
  };
  const std::vector<Row> rows = {
      {"", {"a", "a+b", "a/x", "b", "q&amp;&lt;"}, "<KeyCount>5</KeyCount><MaxKeys>1000</MaxKeys>"},
      {"?max-keys=2", {"a", "a+b"}, "<KeyCount>2</KeyCount><MaxKeys>2</MaxKeys>\n<IsTruncated>true</IsTruncated>"},
      {"?prefix=a%2F", {"a/x"}, "<Prefix>a/</Prefix>"},
      {"?prefix=a+b", {"a+b"}, "<Prefix>a+b</Prefix>"},
      {"?max-keys=0", {}, "<KeyCount>0</KeyCount><MaxKeys>0</MaxKeys>\n<IsTruncated>true</IsTruncated>"},
      {"?max-keys=5000", {"a", "a+b", "a/x", "b", "q&amp;&lt;"}, "<MaxKeys>1000</MaxKeys>"},
      {"?max-keys=-3", {}, "<MaxKeys>0</MaxKeys>"},
      {"?list-type=2&start-after=a%2Bb", {"a/x", "b", "q&amp;&lt;"}, "<IsTruncated>false</IsTruncated>"},
  };
  for (const Row& row : rows) {
    Response r = get("/kz9/" + row.query);
    ASSERT_EQ(r.status, 200) << row.query;
    EXPECT_EQ(keys_of(r.body), row.keys) << row.query;
    EXPECT_NE(r.body.find(row.fragment), std::string::npos) << row.query << "\n" << r.body;
  }
  // Entries: the time between Key and ETag, the GET's entity tag, the original size.
  Response g = get("/kz9/b");
  const std::string entry = "<Contents><Key>b</Key><LastModified>";
  Response all = get("/kz9");
  size_t at = all.body.find(entry);
  ASSERT_NE(at, std::string::npos);
  const std::string tail = ".000Z</LastModified><ETag>&quot;" + g.headers["etag"].substr(1, 32) + "&quot;</ETag>";
  EXPECT_EQ(all.body.substr(at + entry.size() + 19, tail.size()), tail);
  EXPECT_NE(all.body.find("&quot;</ETag><Size>1000</Size><StorageClass>STANDARD</StorageClass></Contents>"),
            std::string::npos);
  // Continuation past a page.
  Response page = get("/kz9?list-type=2&max-keys=2");
  size_t t = page.body.find("<NextContinuationToken>");
  ASSERT_NE(t, std::string::npos);
  std::string token = page.body.substr(t + 23, page.body.find("</Next") - t - 23);
  EXPECT_EQ(keys_of(get("/kz9?list-type=2&max-keys=2&continuation-token=" + token).body),
            (std::vector<std::string>{"a/x", "b"}));
  for (const char* bad : {"?max-keys=abc", "?max-keys=1.5", "?max-keys=", "?max-keys=%35"}) {
    Response r = get(std::string("/kz9") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, xml_error("InvalidArgument", "max-keys")) << bad;
  }
  for (const char* loc : {"?location", "?location=", "?prefix=a&location"}) {
    Response r = get(std::string("/kz9") + loc);
    EXPECT_EQ(r.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint "
              "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">us-east-1</LocationConstraint>")
        << loc;
  }
  Response head = call(port(), "HEAD", "/kz9");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-length"], std::to_string(all.body.size()));
}

TEST_F(Service, SelectAnswersTheSelectTable) {
  std::string csv = "id,name,qty\n";
  for (int i = 0; i < 120; ++i) csv += std::to_string(i) + ",\"n \"\"" + std::to_string(i % 3) + "\"\"\"," + std::to_string(i % 7) + "\n";
  ASSERT_EQ(put("t.csv", csv, "Content-Type: text/csv\r\n").status, 200);
  ASSERT_EQ(put("blob", testing::noise(300)).status, 200);
  struct Row {
    std::string key;
    std::string body;
    int status;
    std::string check;  // a fragment of the answer
  };
  const std::vector<Row> rows = {
      {"t.csv", "", 200, "\"columns\": [\"id\", \"name\", \"qty\"]"},
      {"t.csv", "{\"select\": [], \"limit\": 2}", 200, "\"row_count\": 2, \"truncated\": true"},
      {"t.csv", "{\"where\": {\"id\": [\"=\", 5]}, \"select\": [\"name\", 0]}", 200,
       "\"columns\": [\"name\", \"id\"], \"rows\": [[\"n \\\"2\\\"\", \"5\"]]"},
      {"t.csv", "{\"where\": {\"id\": [117, null]}, \"select\": [\"qty\"]}", 200, "\"row_count\": 3, \"truncated\": false"},
      {"t.csv", "{\"where\": {\"id\": [\"=\", 4]}, \"select\": [\"name\"]}", 200, "[\"n \\\"1\\\"\"]"},
      {"t.csv", "{\"limit\": 0}", 200, "\"rows\": [], \"row_count\": 0, \"truncated\": true"},
      {"t.csv", "{\"limit\": -5}", 200, "\"rows\": [], \"row_count\": 0"},
      {"t.csv", "{\"limit\": 100000}", 200, "\"row_count\": 50, \"truncated\": true"},
      {"t.csv", "{\"limit\": \" 3 \"}", 200, "\"row_count\": 3"},
      {"t.csv", "{\"where\": null, \"select\": null}", 200, "\"columns\": [\"id\", \"name\", \"qty\"]"},
      {"t.csv", "{\"select\": [\"nope\"]}", 400,
       "{\"error\": \"bad request: \\\"unknown column/field 'nope'; available: ['id', 'name', 'qty']\\\"\"}"},
      {"t.csv", "{\"select\": [1.0]}", 400, "bad request: "},
      {"t.csv", "[1, 2]", 400, "bad request: "},
      {"t.csv", "{\"where\": [1]}", 400, "bad request: "},
      {"t.csv", "{\"where\": {\"id\": 3}}", 400, "bad request: "},
      {"t.csv", "{\"where\": {\"id\": []}}", 400, "bad request: "},
      {"t.csv", "{\"where\": {\"id\": [\"=\"]}}", 400, "bad request: "},
      {"t.csv", "{\"limit\": null}", 400, "bad request: "},
      {"t.csv", "{\"limit\": \"ten\"}", 400, "bad request: "},
      {"t.csv", "{not json", 400, xml_error("MalformedJSON", "select body")},
      {"blob", "{not json", 409, "{\"error\": \"object is not a queryable KZ-9\"}"},
      {"missing", "", 409, "{\"error\": \"object is not a queryable KZ-9\"}"},
  };
  for (const Row& row : rows) {
    Response r = call(port(), "POST", "/kz9/" + row.key + "?select", row.body);
    EXPECT_EQ(r.status, row.status) << row.body << "\n" << r.body;
    EXPECT_NE(r.body.find(row.check), std::string::npos) << row.body << "\n" << r.body;
  }
  // A select changes no counter; a PUT with "select" in its query is a PUT.
  const CloudStats before = svc_->store().stats();
  call(port(), "POST", "/kz9/t.csv?select", "{}");
  EXPECT_EQ(svc_->store().stats().sql, before.sql);
  EXPECT_EQ(call(port(), "PUT", "/kz9/p?select", "p").status, 200);
  EXPECT_EQ(svc_->store().get("p"), "p");
}

TEST_F(Service, SqlEndpointRunsStatementsAndCountsThem) {
  std::string csv = "id,name,qty\n";
  for (int i = 0; i < 100; ++i) csv += std::to_string(i) + ",n" + std::to_string(i % 3) + "," + std::to_string(i % 7) + "\n";
  ASSERT_EQ(put("t.csv", csv).status, 200);
  Response ok = call(port(), "POST", "/sql", "{\"sql\": \"SELECT id, qty FROM t.csv WHERE id >= 97\", \"x\": 1}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.headers["content-type"], "application/json");
  base::Json j = base::parse_json(ok.body);
  EXPECT_EQ(j["rows"], base::parse_json("[[\"97\", \"6\"], [\"98\", \"0\"], [\"99\", \"1\"]]"));
  EXPECT_EQ(j["row_count"], 3);
  struct Row {
    std::string body;
    int status;
    std::string answer;
  };
  const std::string body_msg = "{\"error\": \"body must be {\\\"sql\\\": \\\"...\\\"}\"}";
  const std::vector<Row> rows = {
      {"", 400, body_msg},
      {"[1]", 400, body_msg},
      {"{}", 400, body_msg},
      {"{\"sql\": 5}", 400, body_msg},
      {"\xff", 400, body_msg},
      {"{\"sql\": \"\"}", 400, ""},
      {"{\"sql\": \"SELECT * FROM nothing\"}", 400, "{\"error\": \"object 'nothing' not found or not queryable\"}"},
      {"{\"sql\": \"SELECT * FROM ../x\"}", 400, ""},
  };
  for (const Row& row : rows) {
    Response r = call(port(), "POST", "/sql", row.body);
    EXPECT_EQ(r.status, row.status) << row.body << "\n" << r.body;
    if (!row.answer.empty()) {
      EXPECT_EQ(r.body, row.answer) << row.body;
    }
  }
  Response st = get("/_kz9/stats");
  ASSERT_EQ(st.status, 200);
  base::Json s = base::parse_json(st.body);
  std::vector<std::string> names;
  for (auto it = s.begin(); it != s.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"puts", "gets", "deletes", "sql", "orig_bytes_in", "stored_bytes",
                                             "bytes_served", "sql_bytes_read", "sql_block_bytes", "sql_rows",
                                             "objects", "uptime_s", "pushdown_bytes_saved"}));
  EXPECT_EQ(s["puts"], 1);
  EXPECT_EQ(s["sql"], 1);
  EXPECT_EQ(s["sql_rows"], 3);
  EXPECT_EQ(s["objects"], 1);
  EXPECT_GE(s["pushdown_bytes_saved"].get<int64_t>(), 0);
}

TEST(ServiceLifecycle, KeysComeInPairsAndAnonymousServiceBindsLoopbackOnly) {
  base::TempDir dir("cloudlife");
  try {
    CloudService s(dir.path() + "/one", "kz9", "127.0.0.1", 0, std::string("ak"), std::nullopt);
    FAIL();
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(), "access_key and secret_key must be set together");
  }
  EXPECT_THROW(CloudService(dir.path() + "/two", "kz9", "127.0.0.1", 0, std::string(""), std::string("s")),
               base::ValueError);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/one"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/two"));
  for (const char* host : {"0.0.0.0", "127.0.0.2", "LOCALHOST"}) {
    CloudService s(dir.path() + "/r", "kz9", host, 0, std::string(""), std::string(""), std::string("tok"));
    try {
      s.start();
      FAIL() << host;
    } catch (const base::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "refusing to bind non-loopback host without credentials");
    }
  }
  CloudService s(dir.path() + "/r", "kz9", "localhost", 0);
  s.stop();  // never started
  const std::string url = s.start();
  EXPECT_EQ(url, "http://localhost:" + std::to_string(s.port()));
  EXPECT_NE(s.port(), 0);
  s.stop();
  s.stop();
}

}  // namespace
}  // namespace kz9_cloud
