// The object service over a real listener on loopback: the object routes,
// ranges, listing, select, /sql and the statistics page, the routing
// order, and a table of refused requests sent over raw sockets, each
// leaving the store as it was.
#include "services/kz9_cloud/cloud_service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "container/pipeline_test_codecs.h"
#include "core/files.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/testing/held_steps.h"
#include "core/testing/time_limits.h"
#include "services/http/test_client.h"
#include "services/kz9_cloud/store_test_support.h"
#include "core/text.h"
#include "readers/range_reader.h"
#include "readers/reader_fixtures.h"
#include "services/s3/s3_checksums.h"
#include "services/s3/s3_reply.h"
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
    if (!o.limits) {
      CloudLimits l;
      l.max_put_body = 64 * 1024;
      l.max_sql_rows = 50;
      o.limits = l;
    }
    kz9_http::Limits h = kz9_s3::s3_limits();
    h.head_time = base::scaled(std::chrono::milliseconds(2000));
    h.body_stall = base::scaled(std::chrono::milliseconds(2000));
    h.idle_time = base::scaled(std::chrono::milliseconds(2000));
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
  // The status line names the limit the body is over.
  EXPECT_EQ(send_raw(port(), rows[0].request).raw.rfind("HTTP/1.1 413 Request body over the limit of 64 KiB\r\n", 0), 0u)
      << send_raw(port(), rows[0].request).raw;
  EXPECT_EQ(send_raw(port(), rows[14].request).raw.rfind("HTTP/1.1 413 Request body over the limit of 1 MiB\r\n", 0), 0u);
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
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Response r = put("x", "some text\n");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "kz9_cloud: PUT 'x' not stored: !! REFUSING TO TRUST THIS OUTPUT -- reconstruction mismatch\n");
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
      {"GET", "/", 200, ""},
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
      {"PUT", "/kz9", 501, xml_error("NotImplemented", "PUT of a bucket is not implemented")},
      {"POST", "/kz9/", 501, xml_error("NotImplemented", "POST of a bucket is not implemented")},
      {"POST", "/kz9/a", 405, xml_error("MethodNotAllowed", "POST")},
      {"POST", "/kz9/../a", 403, xml_error("AccessDenied", "invalid key")},
      {"GET", "/kz9/a?select", 405, xml_error("MethodNotAllowed", "select requires POST")},
      {"PATCH", "/kz9/a", 501, ""},
  };
  for (const Row& row : rows) {
    Response r = call(port(), row.method, row.target);
    EXPECT_EQ(r.status, row.status) << row.method << " " << row.target << "\n" << r.raw;
    if (!row.body.empty()) {
      EXPECT_EQ(r.body, row.body) << row.method << " " << row.target;
    }
  }
  EXPECT_EQ(svc_->store().list_keys(), std::vector<std::string>{"a"});  // PUT /kz9 stored nothing
  // Anonymous: a page that rebinds its own name to loopback is refused.
  Response rebound = send_raw(port(), "GET /kz9/a HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, xml_error("AccessDenied", "Host is not a loopback name"));
  // The Host table: Host lines that are not one host are no request (400).
  for (const kz9_http::testing::HostCase& c : kz9_http::testing::host_cases(port())) {
    const int want = c.check == kz9_http::HostCheck::kLoopback ? 200 : c.check == kz9_http::HostCheck::kMalformed ? 400 : 403;
    EXPECT_EQ(send_raw(port(), "GET /kz9/a HTTP/1.1\r\n" + c.lines + "\r\n").status, want) << c.what;
  }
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
  Response empty = get("/kz9?list-type=2");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n"
            "<Name>kz9</Name>\n<Prefix></Prefix>\n<KeyCount>0</KeyCount>\n<MaxKeys>1000</MaxKeys>\n"
            "<IsTruncated>false</IsTruncated>\n</ListBucketResult>");
  for (const char* k : {"b", "a/x", "a", "a+b", "q&<", "a/y/1", "a/y/2"})
    ASSERT_EQ(put(k, std::string(1000, 'z')).status, 200) << k;
  // Entries as written: keys as themselves, common prefixes as "P:" and the prefix.
  auto entries_of = [](const std::string& xml) {
    std::vector<std::string> out;
    for (size_t at = xml.find("<Key>"); at != std::string::npos; at = xml.find("<Key>", at + 1))
      out.push_back(xml.substr(at + 5, xml.find("</Key>", at) - at - 5));
    for (size_t at = xml.find("<CommonPrefixes><Prefix>"); at != std::string::npos;
         at = xml.find("<CommonPrefixes><Prefix>", at + 1))
      out.push_back("P:" + xml.substr(at + 24, xml.find("</Prefix>", at) - at - 24));
    return out;
  };
  struct Row {
    std::string query;
    std::vector<std::string> entries;
    std::string fragment;
  };
  using V = std::vector<std::string>;
  const std::vector<Row> rows = {
      {"?list-type=2", V{"a", "a+b", "a/x", "a/y/1", "a/y/2", "b", "q&amp;&lt;"},
       "<KeyCount>7</KeyCount>\n<MaxKeys>1000</MaxKeys>"},
      {"?list-type=2&max-keys=2", V{"a", "a+b"}, "<KeyCount>2</KeyCount>\n<MaxKeys>2</MaxKeys>\n<IsTruncated>true"},
      {"?prefix=a%2F", V{"a/x", "a/y/1", "a/y/2"}, "<Prefix>a/</Prefix>\n<Marker></Marker>"},
      {"?prefix=a+b", V{"a+b"}, "<Prefix>a+b</Prefix>"},
      {"?list-type=2&max-keys=0", V{}, "<KeyCount>0</KeyCount>\n<MaxKeys>0</MaxKeys>\n<IsTruncated>false"},
      {"?max-keys=5000", V{"a", "a+b", "a/x", "a/y/1", "a/y/2", "b", "q&amp;&lt;"}, "<MaxKeys>1000</MaxKeys>"},
      {"?max-keys=-3", V{}, "<MaxKeys>0</MaxKeys>"},
      {"?list-type=2&start-after=a%2Bb", V{"a/x", "a/y/1", "a/y/2", "b", "q&amp;&lt;"}, "<IsTruncated>false"},
      // A delimiter groups keys into common prefixes, counted as entries.
      {"?list-type=2&delimiter=%2F", V{"a", "a+b", "b", "q&amp;&lt;", "P:a/"},
       "<KeyCount>5</KeyCount>\n<MaxKeys>1000</MaxKeys>\n<Delimiter>/</Delimiter>"},
      {"?list-type=2&delimiter=/&prefix=a/", V{"a/x", "P:a/y/"}, "<KeyCount>2</KeyCount>"},
      {"?list-type=2&delimiter=/&prefix=a/y/", V{"a/y/1", "a/y/2"}, "<KeyCount>2</KeyCount>"},
      {"?delimiter=/&max-keys=3", V{"a", "a+b", "P:a/"}, "<IsTruncated>true</IsTruncated>\n<NextMarker>a/</NextMarker>"},
      {"?delimiter=/&marker=a/", V{"b", "q&amp;&lt;"}, "<Marker>a/</Marker>"},
      {"?list-type=2&delimiter=y", V{"a", "a+b", "a/x", "b", "q&amp;&lt;", "P:a/y"}, "<Delimiter>y</Delimiter>"},
      {"?list-type=2&encoding-type=url&prefix=q", V{"q%26%3C"}, "<EncodingType>url</EncodingType>"},
  };
  for (const Row& row : rows) {
    Response r = get("/kz9/" + row.query);
    ASSERT_EQ(r.status, 200) << row.query;
    EXPECT_EQ(entries_of(r.body), row.entries) << row.query;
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
  // Continuation past a page that ends with a common prefix skips its keys.
  Response page = get("/kz9?list-type=2&max-keys=3&delimiter=/");
  EXPECT_EQ(entries_of(page.body), (V{"a", "a+b", "P:a/"}));
  size_t t = page.body.find("<NextContinuationToken>");
  ASSERT_NE(t, std::string::npos);
  std::string token = page.body.substr(t + 23, page.body.find("</Next") - t - 23);
  EXPECT_EQ(entries_of(get("/kz9?list-type=2&max-keys=3&delimiter=/&continuation-token=" + token).body),
            (V{"b", "q&amp;&lt;"}));
  for (const char* bad : {"?max-keys=abc", "?max-keys=1.5", "?max-keys=", "?max-keys=%35"}) {
    Response r = get(std::string("/kz9") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, xml_error("InvalidArgument", "max-keys")) << bad;
  }
  for (const char* loc : {"?location", "?location="}) {
    Response r = get(std::string("/kz9") + loc);
    EXPECT_EQ(r.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint "
              "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">us-east-1</LocationConstraint>")
        << loc;
  }
  EXPECT_EQ(get("/kz9?prefix=a&location").status, 501);
  Response head = call(port(), "HEAD", "/kz9");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-length"], std::to_string(all.body.size()));
  // ListBuckets: the one bucket.
  Response buckets = get("/");
  EXPECT_EQ(buckets.status, 200);
  EXPECT_NE(buckets.body.find("<Buckets><Bucket><Name>kz9</Name><CreationDate>"), std::string::npos) << buckets.body;
}

// Requests for what no route implements: each answered 501 (405 for a
// select by another method) before the store is touched, every object as
// it was.
TEST_F(Service, RequestsNoRouteImplementsChangeNothing) {
  ASSERT_EQ(put("keep", "kept bytes").status, 200);
  ASSERT_EQ(put("t.csv", "id,x\n1,2\n").status, 200);
  const std::string h = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  auto with_body = [&](const std::string& line, const std::string& body, const std::string& extra = "") {
    return line + h + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Row {
    std::string name;
    std::string request;
    int status;
    std::string message;
  };
  const std::string tagging = "<Tagging><TagSet><Tag><Key>k</Key><Value>v</Value></Tag></TagSet></Tagging>";
  const std::vector<Row> rows = {
      {"copy", with_body("PUT /kz9/keep", "", "x-amz-copy-source: kz9/t.csv\r\n"), 501,
       "copying an object (x-amz-copy-source) is not implemented"},
      {"copy to a new key", with_body("PUT /kz9/new", "", "x-amz-copy-source: /kz9/keep\r\n"), 501, ""},
      {"put-object-acl", with_body("PUT /kz9/keep?acl", "", "x-amz-acl: public-read\r\n"), 501,
       "'acl' is not implemented"},
      {"put-object-tagging", with_body("PUT /kz9/keep?tagging", tagging), 501, "'tagging' is not implemented"},
      {"delete-object-tagging", "DELETE /kz9/keep?tagging" + h + "\r\n", 501, ""},
      {"delete a version", "DELETE /kz9/keep?versionId=3" + h + "\r\n", 501, "'versionId' is not implemented"},
      {"delete_objects", with_body("POST /kz9?delete", "<Delete><Object><Key>keep</Key></Object></Delete>"), 501,
       "'delete' is not implemented"},
      {"multipart start", with_body("POST /kz9/big?uploads", ""), 501,
       "multipart uploads are not implemented: raise the client's multipart threshold"},
      {"multipart part", with_body("PUT /kz9/keep?partNumber=1&uploadId=u", "part"), 501, ""},
      {"multipart abort", "DELETE /kz9/keep?uploadId=u" + h + "\r\n", 501, ""},
      {"get-object-acl", "GET /kz9/keep?acl" + h + "\r\n", 501, ""},
      {"response override", "GET /kz9/keep?response-content-type=text/html" + h + "\r\n", 501, ""},
      {"torrent", "GET /kz9/keep?torrent" + h + "\r\n", 501, ""},
      {"bucket policy", "GET /kz9?policy" + h + "\r\n", 501, "'policy' is not implemented"},
      {"bucket versions", "GET /kz9?versions" + h + "\r\n", 501, ""},
      {"delete bucket", "DELETE /kz9" + h + "\r\n", 501, "DELETE of a bucket is not implemented"},
      {"create bucket", "PUT /other" + h + "Content-Length: 0\r\n\r\n", 404, ""},
      {"put with select", with_body("PUT /kz9/keep?select", "other bytes"), 405, "select requires POST"},
      {"select by GET", "GET /kz9/t.csv?select" + h + "\r\n", 405, "select requires POST"},
  };
  for (const Row& row : rows) {
    Response r = send_raw(port(), row.request);
    EXPECT_EQ(r.status, row.status) << row.name << "\n" << r.raw;
    if (!row.message.empty()) {
      EXPECT_EQ(r.body, xml_error(row.status == 501 ? "NotImplemented" : "MethodNotAllowed", row.message))
          << row.name;
    }
    EXPECT_EQ(svc_->store().list_keys(), (std::vector<std::string>{"keep", "t.csv"})) << row.name;
    EXPECT_EQ(svc_->store().get("keep"), "kept bytes") << row.name;
  }
  // SDKs may name the operation in x-id: no sub-resource.
  EXPECT_EQ(get("/kz9/keep?x-id=GetObject").body, "kept bytes");
}

// Containers damaged on disk, in their body (the record still matches
// the trailer) and in their trailer (it no longer does): GET and HEAD
// answer 500 InternalError with a line naming the key, the objects stay
// listed with the sizes their records hold, and the service goes on.
TEST_F(Service, DamagedObjectsAnswer500AndStayListed) {
  ASSERT_EQ(put("ok", "fine").status, 200);
  for (const char* key : {"body", "trailer"}) ASSERT_EQ(put(key, testing::noise(5000)).status, 200);
  auto damage = [&](const std::string& key, size_t at) {
    const std::string path = svc_->store()._path(key);
    std::string bytes = base::read_file(path);
    at = at < bytes.size() ? at : bytes.size() - at;
    for (size_t i = at; i < at + 8; ++i) bytes[i] ^= 0x33;
    base::write_file(path, bytes);
  };
  damage("body", 40);
  damage("trailer", base::read_file(svc_->store()._path("trailer")).size() - 20);  // inside the digest
  for (const char* key : {"body", "trailer"}) {
    ::testing::internal::CaptureStderr();
    Response g = get(std::string("/kz9/") + key);
    Response h = call(port(), "HEAD", std::string("/kz9/") + key);
    Response again = get(std::string("/kz9/") + key);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g.status, 500) << key;
    EXPECT_EQ(g.body, xml_error("InternalError", "the object cannot be read")) << key;
    EXPECT_EQ(h.status, 500) << key;
    EXPECT_EQ(again.status, 500) << key;
    // One whole line for the damaged version, however often it is read.
    EXPECT_EQ(err.find("kz9_cloud: cannot read '" + std::string(key) + "': "), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.back(), '\n') << err;
    EXPECT_EQ(err.find("KZ9Error"), std::string::npos) << "the words, not the error's kind: " << err;
  }
  Response all = get("/kz9?list-type=2");
  EXPECT_NE(all.body.find("<KeyCount>3</KeyCount>"), std::string::npos) << all.body;
  for (const char* key : {"body", "trailer"}) {
    const size_t at = all.body.find("<Contents><Key>" + std::string(key) + "</Key>");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_NE(all.body.substr(at, all.body.find("</Contents>", at) - at).find("<Size>5000</Size>"), std::string::npos)
        << all.body;
  }
  EXPECT_EQ(get("/kz9/ok").body, "fine");
  EXPECT_EQ(call(port(), "DELETE", "/kz9/body").status, 204);
  EXPECT_EQ(svc_->store().list_keys(), (std::vector<std::string>{"ok", "trailer"}));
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
      // A scan that fails answers its words, without the error's kind.
      {"t.csv", "{\"select\": [9]}", 400,
       "{\"error\": \"query error: qcolumnar: column index 9 out of range (table has 3 columns)\"}"},
      {"t.csv", "{\"select\": [[1]]}", 400, "{\"error\": \"bad request: a column reference must be a name or an index\"}"},
      {"t.csv", "[1, 2]", 400, "bad request: "},
      {"t.csv", "{\"where\": [1]}", 400, "bad request: "},
      {"t.csv", "{\"where\": {\"id\": 3}}", 400, "bad request: "},
      {"t.csv", "{\"where\": {\"id\": []}}", 400, "bad request: "},
      {"t.csv", "{\"where\": {\"id\": [\"=\"]}}", 400, "bad request: "},
      // Ends no brute-force filter can compare a cell with are refused, not
      // read as open ends.
      {"t.csv", "{\"where\": {\"qty\": [true, 5]}}", 400,
       "bad request: range end true is neither a number nor a text"},
      {"t.csv", "{\"where\": {\"qty\": [[1], null]}}", 400,
       "bad request: range end [1] is neither a number nor a text"},
      {"t.csv", "{\"where\": {\"name\": [\"a\", 5]}}", 400,
       "bad request: range ends 'a' and 5 mix a number and a text"},
      {"t.csv", "{\"where\": {\"name\": [\"=\", null]}}", 400,
       "bad request: equality value null is neither a text, a number nor true/false"},
      // A text range compares the unquoted cells' bytes: 'n "0"' .. 'n "1"'
      // holds the names of ids i % 3 < 2, 80 of 120.
      {"t.csv", "{\"where\": {\"name\": [\"n \\\"0\\\"\", \"n \\\"1\\\"\"]}, \"select\": []}", 200,
       "\"matched\": 80}"},
      {"t.csv", "{\"limit\": null}", 400, "bad request: "},
      {"t.csv", "{\"limit\": \"ten\"}", 400, "bad request: "},
      {"t.csv", "{not json", 400, xml_error("MalformedJSON", "select body")},
      {"blob", "{not json", 409, "{\"error\": \"object is not a queryable KZ-9\"}"},
      // No object at all is S3's NoSuchKey; an S3 Select request (XML with
      // an SQL expression) is not implemented, whatever the object.
      {"missing", "", 404, xml_error("NoSuchKey", "missing")},
      {"missing", "{not json", 404, xml_error("NoSuchKey", "missing")},
      {"t.csv", "<SelectObjectContentRequest><Expression>SELECT * FROM S3Object</Expression>", 501,
       "<Code>NotImplemented</Code><Message>S3 Select with an SQL expression is not implemented"},
      {"missing", " \n<?xml version=\"1.0\"?><SelectObjectContentRequest/>", 501, "<Code>NotImplemented</Code>"},
  };
  for (const Row& row : rows) {
    Response r = call(port(), "POST", "/kz9/" + row.key + "?select", row.body);
    EXPECT_EQ(r.status, row.status) << row.body << "\n" << r.body;
    EXPECT_NE(r.body.find(row.check), std::string::npos) << row.body << "\n" << r.body;
  }
  // A header written with CSV quotes names its columns by their values,
  // in the answer and in a request.
  ASSERT_EQ(put("q.csv", "\"cut\",\"a \"\"b\"\"\",n\nx,1,2\ny,3,4\n").status, 200);
  Response quoted = call(port(), "POST", "/kz9/q.csv?select", "{\"where\": {\"cut\": [\"=\", \"y\"]}}");
  ASSERT_EQ(quoted.status, 200) << quoted.body;
  EXPECT_EQ(quoted.json()["columns"], base::parse_json(R"(["cut", "a \"b\"", "n"])"));
  EXPECT_EQ(quoted.json()["rows"], base::parse_json(R"([["y", "3", "4"]])"));

  // A select changes no counter.
  const CloudStats before = svc_->store().stats();
  call(port(), "POST", "/kz9/t.csv?select", "{}");
  EXPECT_EQ(svc_->store().stats().sql, before.sql);
}

// One naming rule at select and /sql: a name of one column is that column,
// digits included; a name several columns share (a repeated header, the
// last key of two nested fields) is refused, naming the c<index> forms;
// anything else is an index (2 or c2).
TEST_F(Service, NamesResolveByOneRuleAtSelectAndSql) {
  std::string csv = "\"12\",r,x,r\n";
  for (int i = 0; i < 30; ++i)
    csv += std::to_string(i) + "," + std::to_string(100 + i) + ",x" + std::to_string(i) + "," + std::to_string(200 + i) + "\n";
  ASSERT_EQ(put("n.csv", csv).status, 200);
  struct Row {
    std::string path, body;
    int status;
    std::string check;  // a fragment of the answer
  };
  const std::vector<Row> rows = {
      {"/kz9/n.csv?select", R"({"where": {"12": ["=", 5]}, "select": ["x"]})", 200, R"("rows": [["x5"]])"},
      {"/kz9/n.csv?select", R"({"where": {"2": ["=", "x7"]}, "select": ["12"]})", 200, R"("rows": [["7"]])"},
      {"/kz9/n.csv?select", R"({"where": {"c3": [228, null]}, "select": ["c3", 1]})", 200,
       R"("columns": ["r_1", "r"], "rows": [["228", "128"], ["229", "129"]])"},
      {"/kz9/n.csv?select", R"({"where": {"r": [128, 128]}, "select": ["R_1"]})", 200, R"("rows": [["228"]])"},
      {"/sql", R"({"sql": "SELECT x FROM n.csv WHERE \"12\" = 5"})", 200, R"("rows": [["x5"]])"},
      {"/sql", R"({"sql": "SELECT c3 FROM n.csv WHERE c1 >= 128.5"})", 200, R"("rows": [["229"]])"},
      {"/sql", R"({"sql": "SELECT r, r_1 FROM n.csv WHERE x = 'x3'"})", 200,
       R"("columns": ["r", "r_1"], "rows": [["103", "203"]])"},
      // Numbers past 64 bits compare exactly; a limit past them is the cap.
      {"/kz9/n.csv?select", R"({"where": {"x": [18446744073709551617, null]}, "limit": 99999999999999999999})", 200,
       R"("row_count": 0, "truncated": false)"},
      {"/kz9/n.csv?select", R"({"where": {"12": [2.5, 4.5]}, "select": ["12"]})", 200, R"("rows": [["3"], ["4"]])"},
  };
  for (const Row& row : rows) {
    Response r = call(port(), "POST", row.path, row.body);
    EXPECT_EQ(r.status, row.status) << row.body << "\n" << r.body;
    EXPECT_NE(r.body.find(row.check), std::string::npos) << row.body << "\n" << r.body;
  }
}

// A capped select and /sql keep only the rows they answer, while every
// match is counted; a damaged block of a stored object is an error naming
// the object, the row group and the column, never rows. So is a meta
// record whose data-row count was raised (its group count unchanged),
// capped or not: a count is what the blocks hold.
TEST_F(Service, SelectAndSqlCountEveryMatchAndRefuseADamagedBlock) {
  std::string csv = "id,name\n";
  for (int i = 0; i < 400; ++i) csv += std::to_string(i) + ",n" + std::to_string(i % 5) + "\n";
  ASSERT_EQ(put("c.csv", csv).status, 200);
  ASSERT_EQ(put("d.csv", csv).status, 200);
  ASSERT_EQ(put("m.csv", csv).status, 200);
  Response capped = call(port(), "POST", "/kz9/c.csv?select", R"({"where": {"name": ["=", "n2"]}, "limit": 3})");
  ASSERT_EQ(capped.status, 200) << capped.body;
  base::Json j = base::parse_json(capped.body);
  EXPECT_EQ(j["rows"], base::parse_json(R"([["2", "n2"], ["7", "n2"], ["12", "n2"]])"));
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["stats"]["matched"], 80);
  Response sql = call(port(), "POST", "/sql", R"({"sql": "SELECT id FROM c.csv WHERE name = 'n4' LIMIT 2"})");
  ASSERT_EQ(sql.status, 200) << sql.body;
  j = base::parse_json(sql.body);
  EXPECT_EQ(j["rows"], base::parse_json(R"([["4"], ["9"]])"));
  EXPECT_EQ(j["stats"]["matched"], 80);

  // The method byte of the names' block (row group 0, column 1) set to
  // the older unchecked stored method, as a page of zeros leaves it.
  const std::string path = svc_->store()._path("d.csv");
  uint64_t at = 0;
  {
    const kz9_readers::RangeReader reader(path);
    ASSERT_EQ(reader.meta().nrg, 1u);
    at = *reader.blocks_off() + reader.entries().at(1).off;
  }
  std::string bytes = base::read_file(path);
  bytes[at] = '\0';
  base::write_file(path, bytes);
  const std::string words = "'d.csv' is damaged: corrupt block (row group 0, column 1): an unchecked block (method 0) "
                            "in an archive of checked blocks";
  for (const auto& [target, body] : {std::pair<std::string, std::string>{"/kz9/d.csv?select", "{}"},
                                     {"/sql", R"({"sql": "SELECT * FROM d.csv LIMIT 1"})"}}) {
    Response r = call(port(), "POST", target, body);
    EXPECT_EQ(r.status, 500) << target << "\n" << r.body;
    EXPECT_EQ(r.body.find("n0"), std::string::npos) << target << ": rows answered\n" << r.body;
    EXPECT_NE(r.body.find(words), std::string::npos) << target << "\n" << r.body;
  }

  // The one row group of 401 stored rows said to hold 450.
  const std::string m_path = svc_->store()._path("m.csv");
  ASSERT_EQ(kz9_readers::RangeReader(m_path).meta().nrg, 1u);
  kz9_readers::testing_support::write_with_meta_head(m_path, m_path + ".x", kz9::B_XZ,
                                                     [](kz9::MetaRecord& m) { m.n_struct = 449; });
  std::filesystem::rename(m_path + ".x", m_path);
  for (const auto& [target, body] :
       {std::pair<std::string, std::string>{"/kz9/m.csv?select", "{}"},
        {"/kz9/m.csv?select", R"({"limit": 3})"},
        {"/sql", R"({"sql": "SELECT * FROM m.csv LIMIT 1"})"}}) {
    Response r = call(port(), "POST", target, body);
    EXPECT_EQ(r.status, 500) << target << " " << body << "\n" << r.body;
    EXPECT_EQ(r.body.find("n0"), std::string::npos) << target << ": rows answered\n" << r.body;
    EXPECT_NE(r.body.find("'m.csv' is damaged: corrupt block (row group 0, column "), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("row group holds the wrong number of rows (401 cells; the meta says 450)"), std::string::npos)
        << target << " " << body << "\n" << r.body;
  }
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

// A delimited table is stored queryably at any size: two lines (the first
// naming the columns) answer /sql by name like a large table.
TEST_F(Service, SmallTablesStayQueryable) {
  struct Row {
    std::string key, body, sql, rows;
  };
  const std::vector<Row> rows = {
      {"two.csv", ",a,b\n0,x,1\n", "SELECT a, b FROM two.csv WHERE a = 'x'", R"([["x", "1"]])"},
      {"pair.tsv", "k\tv\nx\t1\n", "SELECT v FROM pair.tsv WHERE k = 'x'", R"([["1"]])"},
      {"pair.psv", "k|v|w\nx|1|2\n", "SELECT w, k FROM pair.psv WHERE v = 1", R"([["2", "x"]])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    Response p = put(row.key, row.body);
    ASSERT_EQ(p.status, 200) << p.body;
    EXPECT_EQ(p.headers["x-kz9-codec"], "qcolumnar");
    Response r = call(port(), "POST", "/sql", "{\"sql\": \"" + row.sql + "\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(base::parse_json(r.body)["rows"], base::parse_json(row.rows)) << r.body;
    EXPECT_EQ(get("/kz9/" + row.key).body, row.body);
  }
}

// A write names an object only by its normal (listed) key, in valid UTF-8,
// of at most 1,024 bytes and with characters XML can carry; anything else
// is refused before the store is touched, so one key never writes or
// deletes another's object. Reads still reach an object by any spelling.
TEST_F(Service, WritesNameAnObjectOnlyByItsNormalKey) {
  ASSERT_EQ(put("alias/report", "report bytes").status, 200);
  ASSERT_EQ(put("alias/keep", "keep bytes").status, 200);
  const std::string h = " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  const std::string long_key = "k/" + std::string(1023, 'k');
  struct Row {
    std::string request;
    int status;
    std::string code, message;  // message "": not compared
  };
  const std::vector<Row> rows = {
      {"PUT /kz9/alias/report/" + h, 400, "InvalidArgument",
       "key 'alias/report/' is not in its normal form: write it as 'alias/report'"},
      {"DELETE /kz9/alias/keep/" + h, 400, "InvalidArgument",
       "key 'alias/keep/' is not in its normal form: write it as 'alias/keep'"},
      {"PUT /kz9/alias//report" + h, 400, "InvalidArgument", ""},
      {"PUT /kz9/alias/./report" + h, 400, "InvalidArgument", ""},
      // A "." segment names a folder: last, alone, or percent-encoded.
      {"PUT /kz9/alias/." + h, 400, "InvalidArgument",
       "key 'alias/.' has a \".\" segment, which names a folder, not an object"},
      {"PUT /kz9/." + h, 400, "InvalidArgument", "key '.' has a \".\" segment, which names a folder, not an object"},
      {"PUT /kz9/alias/%2E" + h, 400, "InvalidArgument", ""},
      {"PUT /kz9/./" + h, 400, "InvalidArgument", "key './' has a \".\" segment, which names a folder, not an object"},
      {"DELETE /kz9//alias/keep" + h, 400, "InvalidArgument", ""},
      {"PUT /kz9/x%FF" + h, 400, "InvalidArgument", "the key is not valid UTF-8"},
      {"PUT /kz9/x%FE" + h, 400, "InvalidArgument", "the key is not valid UTF-8"},
      {"DELETE /kz9/x%C3" + h, 400, "InvalidArgument", "the key is not valid UTF-8"},
      {"PUT /kz9/a%01b" + h, 400, "InvalidArgument", "key 'a\\x01b' holds a character XML cannot carry"},
      {"PUT /kz9/a%EF%BF%BEb" + h, 400, "InvalidArgument", ""},
      {"PUT /kz9/" + long_key + h, 400, "KeyTooLongError",
       "the key is 1025 bytes long; a key holds at most 1024 bytes"},
  };
  for (const Row& row : rows) {
    Response r = send_raw(port(), row.request);
    EXPECT_EQ(r.status, row.status) << row.request.substr(0, 60) << "\n" << r.raw;
    EXPECT_NE(r.body.find("<Code>" + row.code + "</Code>"), std::string::npos) << r.body;
    if (!row.message.empty()) {
      EXPECT_EQ(r.body, xml_error(row.code, row.message));
    }
    EXPECT_EQ(svc_->store().list_keys(), (std::vector<std::string>{"alias/keep", "alias/report"}));
    EXPECT_EQ(svc_->store().get("alias/report"), "report bytes");
    EXPECT_EQ(svc_->store().get("alias/keep"), "keep bytes");
  }
  // Reads take every spelling that names the object.
  for (const char* target : {"/kz9/alias/report", "/kz9/alias//report", "/kz9/alias/./report/", "//kz9/alias/report"})
    EXPECT_EQ(get(target).body, "report bytes") << target;
  // The largest key there is, with a segment no file name holds, and the
  // replacement character sent as itself, are ordinary keys.
  const std::string largest = "k/" + std::string(1022, 'k');
  EXPECT_EQ(put(largest, "largest").status, 200);
  EXPECT_EQ(put("r%EF%BF%BD", "replacement").status, 200);
  EXPECT_EQ(get("/kz9/" + largest).body, "largest");
  EXPECT_EQ(svc_->store().list_keys(),
            (std::vector<std::string>{"alias/keep", "alias/report", largest, "r\xef\xbf\xbd"}));
  EXPECT_EQ(call(port(), "DELETE", "/kz9/" + largest).status, 204);
  EXPECT_FALSE(svc_->store().get(largest));
}

std::string base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                  static_cast<int>(raw.size()));
  return out;
}

// A PUT's conditions on the object in place and its integrity headers are
// checked before anything is published, and what the service would not
// keep is refused: every refused put leaves the object as it was.
// What s3cmd and awscli send on an ordinary put passes.
TEST_F(Service, PutHonoursItsConditionsAndChecksumsAndRefusesWhatItCannotKeep) {
  const std::string original = "original bytes\n", fresh = "fresh bytes\n";
  ASSERT_EQ(put("obj", original).status, 200);
  const std::string etag = "\"" + base::md5_hex(original) + "\"";
  std::string md5_raw(16, '\0');
  EVP_Digest(fresh.data(), fresh.size(), reinterpret_cast<unsigned char*>(md5_raw.data()), nullptr, EVP_md5(),
             nullptr);
  std::string sha256_raw = base::sha256(fresh);
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  const uint32_t crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(fresh.data()), fresh.size()));
  struct Row {
    std::string headers;
    int status;
    std::string code;  // "": stored
  };
  const std::vector<Row> rows = {
      {"If-None-Match: *\r\n", 412, "PreconditionFailed"},
      {"If-Match: \"0123\"\r\n", 412, "PreconditionFailed"},
      {"If-Match: " + etag + "\r\n", 200, ""},
      {"If-Match: \"0123\", " + etag + "\r\n", 200, ""},
      {"If-Match: *\r\n", 200, ""},
      {"If-None-Match: " + etag + "\r\n", 501, "NotImplemented"},
      {"Content-MD5: " + base64(md5_raw) + "\r\n", 200, ""},
      {"Content-MD5: " + base64(std::string(16, 'x')) + "\r\n", 400, "BadDigest"},
      {"Content-MD5: nope\r\n", 400, "InvalidDigest"},
      {"x-amz-checksum-crc32: " + base64(be32(crc)) + "\r\nx-amz-sdk-checksum-algorithm: CRC32\r\n", 200, ""},
      {"x-amz-checksum-crc32: " + base64(be32(crc + 1)) + "\r\n", 400, "BadDigest"},
      {"x-amz-checksum-crc32c: " + base64(be32(kz9_s3::crc32c(fresh))) + "\r\n", 200, ""},
      {"x-amz-checksum-sha256: " + base64(sha256_raw) + "\r\n", 200, ""},
      {"x-amz-checksum-sha256: " + base64(base::sha256("other")) + "\r\n", 400, "BadDigest"},
      {"x-amz-checksum-md5: " + base64(md5_raw) + "\r\n", 400, "InvalidRequest"},
      {"x-amz-meta-color: red\r\n", 200, ""},
      {"x-amz-tagging: k=v\r\n", 501, "NotImplemented"},
      {"x-amz-acl: public-read\r\n", 501, "NotImplemented"},
      {"x-amz-grant-read: id=1\r\n", 501, "NotImplemented"},
      {"x-amz-server-side-encryption: AES256\r\n", 501, "NotImplemented"},
      {"x-amz-storage-class: GLACIER\r\n", 501, "NotImplemented"},
      {"x-amz-object-lock-mode: GOVERNANCE\r\n", 501, "NotImplemented"},
      {"Cache-Control: no-cache\r\n", 501, "NotImplemented"},
      {"Content-Disposition: attachment\r\n", 501, "NotImplemented"},
      // s3cmd's ordinary put.
      {"x-amz-meta-s3cmd-attrs: uid:0/gname:root/mode:33188\r\nx-amz-storage-class: STANDARD\r\n", 200, ""},
      {"x-amz-acl: private\r\n", 200, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.headers);
    Response r = put("obj", fresh, row.headers);
    EXPECT_EQ(r.status, row.status) << r.raw;
    if (row.code.empty()) {
      EXPECT_EQ(svc_->store().get("obj"), fresh);
      ASSERT_EQ(put("obj", original).status, 200);
    } else {
      EXPECT_NE(r.body.find("<Code>" + row.code + "</Code>"), std::string::npos) << r.body;
      EXPECT_EQ(svc_->store().get("obj"), original);
      EXPECT_EQ((*svc_->store().meta("obj"))["md5"], base::md5_hex(original));
    }
  }
  EXPECT_EQ(put("obj", fresh, "Content-MD5: nope\r\n").body, xml_error("InvalidDigest", "Content-MD5"));
  // On a key with no object: If-None-Match: * writes it, If-Match is NoSuchKey.
  EXPECT_EQ(put("new", fresh, "If-Match: " + etag + "\r\n").body, xml_error("NoSuchKey", "new"));
  EXPECT_FALSE(svc_->store().get("new"));
  EXPECT_EQ(put("new", fresh, "If-None-Match: *\r\n").status, 200);
  EXPECT_EQ(svc_->store().get("new"), fresh);
  EXPECT_EQ(put("new", original, "If-None-Match: *\r\n").status, 412);
  EXPECT_EQ(svc_->store().get("new"), fresh);
}

// The x-amz-meta-* headers of a PUT are kept with that version of the
// object and sent back on GET and HEAD; a PUT holding more than 2 KB of
// them (names after the prefix and values, as S3 counts), or a value that
// is no UTF-8 text, is refused and leaves the object as it was.
TEST_F(Service, UserMetadataIsKeptWithItsVersionAndTooMuchIsRefused) {
  ASSERT_EQ(put("m", "first", "x-amz-meta-Color: red\r\n").status, 200);
  const std::string name(20, 'n');  // "x-amz-meta-" + 20 letters: 2048 bytes with a value of 2028
  struct Row {
    std::string what;
    std::string headers;
    int status;
    std::string code;                                  // "": stored
    std::vector<std::pair<std::string, std::string>> kept;  // the headers GET and HEAD answer
  };
  const std::vector<Row> rows = {
      {"two names, one in capitals", "x-amz-meta-Kz9-Source-Sha256: ab12\r\nx-amz-meta-codec: log\r\n", 200, "",
       {{"x-amz-meta-codec", "log"}, {"x-amz-meta-kz9-source-sha256", "ab12"}}},
      {"a value with blanks and UTF-8", "x-amz-meta-note: caf\xc3\xa9 au lait\r\n", 200, "",
       {{"x-amz-meta-note", "caf\xc3\xa9 au lait"}}},
      {"2048 bytes", "x-amz-meta-" + name + ": " + std::string(2028, 'v') + "\r\n", 200, "",
       {{"x-amz-meta-" + name, std::string(2028, 'v')}}},
      {"2049 bytes over two headers",
       "x-amz-meta-" + name + ": " + std::string(2000, 'v') + "\r\nx-amz-meta-b: " + std::string(28, 'w') + "\r\n",
       400, "MetadataTooLarge", {}},
      {"a value that is not UTF-8", "x-amz-meta-raw: \xff\xfe\r\n", 400, "InvalidArgument", {}},
      {"none: the new version keeps none", "", 200, "", {}},
  };
  std::vector<std::pair<std::string, std::string>> before = {{"x-amz-meta-color", "red"}};
  std::string stored = "first";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string body = "version " + row.what;
    Response r = put("m", body, row.headers);
    ASSERT_EQ(r.status, row.status) << r.raw;
    if (!row.code.empty()) {
      EXPECT_NE(r.body.find("<Code>" + row.code + "</Code>"), std::string::npos) << r.body;
    }
    const auto& want = row.code.empty() ? row.kept : before;
    for (const char* method : {"GET", "HEAD"}) {
      Response g = call(port(), method, "/kz9/m");
      ASSERT_EQ(g.status, 200) << method;
      std::vector<std::pair<std::string, std::string>> got;
      for (const auto& [n, v] : g.lines)
        if (base::ascii_lower(n).rfind("x-amz-meta-", 0) == 0) got.emplace_back(base::ascii_lower(n), v);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << method;
      if (std::string(method) == "GET") {
        EXPECT_EQ(g.body, row.code.empty() ? body : stored);
      }
    }
    if (row.code.empty()) {
      before = row.kept;
      stored = body;
    }
  }
  EXPECT_EQ(xml_error("MetadataTooLarge", "Your metadata headers exceed the maximum allowed metadata size."),
            put("m", "x", "x-amz-meta-big: " + std::string(2100, 'v') + "\r\n").body);
}

// GET and HEAD answer their conditions on the version they read, in
// HTTP's order, with that version's entity tag: a ranged part asked for
// with the tag of a version since replaced is refused, never served from
// the new one.
TEST_F(Service, ReadsAnswerTheirConditionsOnTheVersionRead) {
  ASSERT_EQ(put("c", "conditional bytes").status, 200);
  Response first = get("/kz9/c");
  const std::string etag = first.headers["etag"];
  const std::string modified = first.headers["last-modified"];
  const std::optional<int64_t> when = base::parse_http_date(modified);
  ASSERT_TRUE(when) << modified;
  const std::string before = base::http_date(*when - 86400), after = base::http_date(*when + 86400);
  struct Row {
    std::string headers;
    int status;
  };
  const std::vector<Row> rows = {
      {"If-Match: " + etag + "\r\n", 200},
      {"If-Match: \"0123\"\r\n", 412},
      {"If-Match: \"0123\", " + etag + "\r\n", 200},
      {"If-Match: *\r\n", 200},
      {"If-None-Match: " + etag + "\r\n", 304},
      {"If-None-Match: W/" + etag + "\r\n", 304},
      {"If-None-Match: *\r\n", 304},
      {"If-None-Match: \"0123\"\r\n", 200},
      {"If-Modified-Since: " + modified + "\r\n", 304},
      {"If-Modified-Since: " + after + "\r\n", 304},
      {"If-Modified-Since: " + before + "\r\n", 200},
      {"If-Modified-Since: yesterday\r\n", 200},
      {"If-Unmodified-Since: " + modified + "\r\n", 200},
      {"If-Unmodified-Since: " + before + "\r\n", 412},
      // If-Match decides alone when present; so does If-None-Match.
      {"If-Match: " + etag + "\r\nIf-Unmodified-Since: " + before + "\r\n", 200},
      {"If-None-Match: \"0123\"\r\nIf-Modified-Since: " + after + "\r\n", 200},
      {"If-Match: \"0123\"\r\nIf-None-Match: " + etag + "\r\n", 412},
      {"Range: bytes=0-3\r\nIf-Match: " + etag + "\r\n", 206},
      {"Range: bytes=0-3\r\nIf-None-Match: " + etag + "\r\n", 304},
  };
  for (const Row& row : rows) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + row.headers);
      Response r = call(port(), method, "/kz9/c", "", row.headers);
      EXPECT_EQ(r.status, row.status) << r.raw;
      if (row.status == 304) {
        EXPECT_EQ(r.headers["etag"], etag);
        EXPECT_EQ(r.headers["last-modified"], modified);
        EXPECT_EQ(r.body, "");
      }
      if (row.status == 412 && std::string(method) == "GET") {
        EXPECT_EQ(r.body, xml_error("PreconditionFailed", "At least one of the pre-conditions you specified did not hold"));
      }
    }
  }
  EXPECT_EQ(call(port(), "GET", "/kz9/c", "", "Range: bytes=0-3\r\nIf-Match: " + etag + "\r\n").body, "cond");
  // The object replaced: a part asked for with the old tag is refused.
  ASSERT_EQ(put("c", "another version of it").status, 200);
  EXPECT_EQ(call(port(), "GET", "/kz9/c", "", "Range: bytes=4-9\r\nIf-Match: " + etag + "\r\n").status, 412);
  EXPECT_EQ(call(port(), "GET", "/kz9/c", "", "If-None-Match: " + etag + "\r\n").body, "another version of it");
}

// With keys, a request is refused on its head: an unsigned upload gets
// its 403 at once, while its (here never sent) body is still announced.
TEST_F(Service, AnUnsignedUploadIsRefusedBeforeItsBody) {
  start("AKTEST", "secret-" + std::to_string(::getpid()));
  for (const std::string length : {"400000000", "1"}) {
    kz9_http::testing::Client c(port(), std::chrono::milliseconds(10000));
    c.send("PUT /kz9/big HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + length + "\r\n\r\n");
    std::optional<Response> r = c.response();
    ASSERT_TRUE(r) << length;
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, xml_error("AccessDenied", "missing SigV4 Authorization header"));
  }
  // Refused with the whole body sent: the answer arrives, not a reset.
  for (const std::string claim : {"x-amz-content-sha256: STREAMING-AWS4-HMAC-SHA256-PAYLOAD", "X-Other: 1"}) {
    const size_t size = size_t{2} << 20;
    kz9_http::testing::Client c(port(), std::chrono::milliseconds(10000));
    ASSERT_TRUE(c.send("PUT /kz9/streamed HTTP/1.1\r\nHost: 127.0.0.1\r\n" + claim + "\r\nContent-Length: " +
                       std::to_string(size) + "\r\n\r\n" + std::string(size, 's')));
    std::optional<Response> r = c.response();
    ASSERT_TRUE(r) << claim;
    EXPECT_EQ(r->status, claim.starts_with("x-amz") ? 501 : 403);
  }
  EXPECT_TRUE(svc_->store().list_keys().empty());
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

// ---- uploads whose clients leave ----

namespace fs = std::filesystem;

// A service whose puts report their steps, with `encode_memory` for the
// encodes in flight and room for bodies of a few MB.
class Uploads : public Service {
 protected:
  void SetUp() override {}
  // Puts still held go on, and the service ends, before the steps do.
  void TearDown() override {
    steps_.release_all();
    svc_.reset();
  }
  void start_uploads(uint64_t encode_memory) {
    ServiceOptions o;
    CloudLimits l;
    l.max_put_body = 16 << 20;
    l.max_sql_rows = 50;
    o.limits = l;
    o.store.encode_memory = encode_memory;
    o.store.put_step = [this](std::string_view step, std::string_view key) {
      steps_.reach(std::string(step) + " " + std::string(key));
    };
    start(std::nullopt, std::nullopt, std::nullopt, o);
  }
  // A PUT of `body` whose answer is left to read later.
  std::unique_ptr<kz9_http::testing::Client> send_put(const std::string& key, const std::string& body) {
    auto c = std::make_unique<kz9_http::testing::Client>(port(), base::scaled(std::chrono::seconds(60)));
    EXPECT_TRUE(c->send("PUT /kz9/" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
    return c;
  }
  // Regular files the store's puts keep below its root and in the
  // process's temporary folder beside their objects and records.
  int temporaries() {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_->path()))
      if (e.is_regular_file() && e.path().extension() != ".kz9" && e.path().extension() != ".kz9meta") ++n;
    return n;
  }
  // How often the server said a client of a PUT of `key` left.
  static int left_lines(const std::string& log, const std::string& key) {
    const std::string head = "error serving PUT /kz9/" + key + " from 127.0.0.1:";
    const std::string tail = ": the client closed the connection";
    int n = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(head) && line.ends_with(tail)) ++n;
    return n;
  }
  // A small upload of another client is answered at once (generously).
  void small_put_answered_at_once(const std::string& key) {
    const auto t0 = std::chrono::steady_clock::now();
    Response r = put(key, "one small object\n");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, base::scaled(std::chrono::seconds(2)));
  }

  base::HeldSteps steps_;  // "step key"
};

// A client that leaves its upload, wherever the upload is (encoding,
// waiting in the line for its turn, verifying), stops it within a second:
// the service's CPU back to idle, nothing published, its temporary files
// gone, one line saying its client left; another client's small upload is
// answered at once. One that leaves once the object is published leaves
// it whole.
TEST_F(Uploads, AClientThatLeavesItsUploadStopsItWhereverItIs) {
  const std::string text = testing::log_lines(10000);  // about 650 KB
  const std::string random = testing::noise(6 << 20);  // many seconds of encoding
  const uint64_t one = encode_need(text.size());
  // Room for one of the text encodes at a time, and small ones beside it.
  start_uploads(one + one / 2);
  ::testing::internal::CaptureStderr();

  // Encoding: the service's CPU is busy with the encode when the client
  // resets its connection, and idle a second later.
  {
    auto c = send_put("encoding", random);
    ASSERT_TRUE(steps_.wait_for("turn encoding"));
    const std::optional<double> idle = base::cpu_after_stopping([&] { c->reset(); });
    ASSERT_TRUE(idle) << "no encode ran";
    EXPECT_LE(*idle, 0.1) << "the encode went on";
  }
  EXPECT_TRUE(base::eventually([&] { return temporaries() == 0; }));
  small_put_answered_at_once("small1");

  // In the line: the first put holds the bound at its turn; the second
  // waits for its own, and its client closes.
  steps_.hold("turn first");
  auto first = send_put("first", text);
  ASSERT_TRUE(steps_.wait_for("turn first"));
  const int held = temporaries();  // the first's body and container
  {
    auto second = send_put("second", text);
    ASSERT_TRUE(steps_.wait_for("line second"));
    EXPECT_EQ(temporaries(), held + 2);
  }
  EXPECT_TRUE(base::eventually([&] { return temporaries() == held; }));
  small_put_answered_at_once("small2");
  steps_.release("turn first");
  auto answered = first->response();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200) << answered->raw;
  first.reset();

  // Verifying: the container is written; the client closes before the
  // decode that checks it.
  steps_.hold("verify verifying");
  {
    auto c = send_put("verifying", text);
    ASSERT_TRUE(steps_.wait_for("verify verifying"));
  }
  steps_.release("verify verifying");
  EXPECT_TRUE(base::eventually([&] { return temporaries() == 0; }));
  small_put_answered_at_once("small3");

  // Published: the client closes before its answer; the object is whole.
  steps_.hold("published whole");
  {
    auto c = send_put("whole", text);
    ASSERT_TRUE(steps_.wait_for("published whole"));
  }
  steps_.release("published whole");
  EXPECT_TRUE(base::eventually([&] { return temporaries() == 0; }));
  EXPECT_EQ(get("/kz9/whole").body, text);

  for (const std::string key : {"encoding", "second", "verifying"}) EXPECT_FALSE(svc_->store().contains(key)) << key;
  EXPECT_FALSE(steps_.reached("verify encoding"));
  EXPECT_FALSE(steps_.reached("turn second"));
  EXPECT_EQ(get("/kz9/first").body, text);
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const std::string key : {"encoding", "second", "verifying"}) EXPECT_EQ(left_lines(log, key), 1) << key << "\n" << log;
}

// A small upload beside as many large ones as the bound holds and one
// more, whose clients wait, is answered at once; the large ones are then
// published whole.
TEST_F(Uploads, ASmallUploadIsNotHeldBehindLargeOnes) {
  const uint64_t one = encode_need(testing::log_lines(10000).size());
  start_uploads(2 * one + one / 2);  // two of them at once
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<kz9_http::testing::Client>> large;
  for (int i = 0; i < 3; ++i) {
    bodies.push_back(testing::log_lines(10000 - i));
    steps_.hold("turn large" + std::to_string(i));
    large.push_back(send_put("large" + std::to_string(i), bodies.back()));
  }
  // Two of them take their turn; the third waits for its own.
  auto turns = [&] {
    int n = 0;
    for (int i = 0; i < 3; ++i) n += steps_.reached("turn large" + std::to_string(i));
    return n;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(steps_.wait_for("line large" + std::to_string(i)));
  ASSERT_TRUE(base::eventually([&] { return turns() == 2; }));
  small_put_answered_at_once("small");
  EXPECT_EQ(turns(), 2);
  for (int i = 0; i < 3; ++i) steps_.release("turn large" + std::to_string(i));
  for (int i = 0; i < 3; ++i) {
    auto r = large[i]->response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->raw;
    EXPECT_EQ(get("/kz9/large" + std::to_string(i)).body, bodies[i]);
  }
}

}  // namespace
}  // namespace kz9_cloud
