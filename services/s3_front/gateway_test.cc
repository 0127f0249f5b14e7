// The gateway over a real listener on loopback: object namespace, listing,
// ranges, select, operator endpoints, and a table of bad requests sent
// over raw sockets; the program itself against clients that leave their
// answers or loiter without a head.
#include "services/s3_front/gateway.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "bench/qcsv/real_shapes.h"
#include "bridges/duckdb_session.h"
#include "bridges/parquet_bridge.h"
#include "container/compress.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/sha256.h"
#include "core/testing/test_http.h"
#include "core/testing/time_limits.h"
#include "core/text.h"
#include "container/compress.h"
#include "readers/range_reader.h"
#include "readers/reader_fixtures.h"
#include "services/http/test_client.h"

namespace s3_front {
namespace {

namespace fs = std::filesystem;

using kz9_http::testing::Client;
using kz9_http::testing::Response;
using kz9_http::testing::Wait;

// One request on a fresh connection, the connection closed by us after it.
// The answer is waited for; the limit only guards against a hang.
Response send_request(uint16_t port, const std::string& request, Wait wait = Wait(60000)) {
  return kz9_http::testing::exchange(port, request, wait);
}

Response get(uint16_t port, const std::string& target, const std::string& extra = "", const std::string& method = "GET") {
  return send_request(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
}

std::string xml_error(const std::string& code, const std::string& message) { return kz9_s3::_xml_error(code, message); }

std::string random_text(size_t n) {
  std::random_device rd;
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "abcdefghijklmnopqrstuvwxyz0123456789"[rd() % 36];
  return s;
}

class Gateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir("s3front");
    root_ = dir_->path() + "/data";
    fs::create_directories(root_);
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('A' + i % 26);
    write(root_ + "/plain.txt", hundred);
    write(root_ + "/empty.bin", "");
    write(root_ + "/a&b<c>.txt", "x");
    write(root_ + "/.hidden", "h");
    // Names no request can address as a key: never listed.
    write(root_ + "/c:x", "c");
    write(root_ + "/a..b", "a");
    write(root_ + "/\xff.txt", "f");
    fs::create_directories(root_ + "/dir.kz9");
    write(root_ + "/dir.kz9/inner", "i");
    // A table archived as a queryable container with its schema sidecar.
    kz9_bridges::DuckSession s;
    s.exec("COPY (SELECT range AS id, range % 7 AS qty, 'n' || range AS name FROM range(5000)) TO $1 (FORMAT parquet)",
           {dir_->path() + "/sales.parquet"});
    kz9_bridges::to_kz9(dir_->path() + "/sales.parquet", root_ + "/sales.parquet.kz9");
    gw_ = new S3Gateway(root_, "kz9", "127.0.0.1", 0, std::nullopt, std::nullopt, dir_->path() + "/cache", 64);
    // Short limits, so the tests of slow clients end soon; scaled, so a
    // busy machine's own slowness does not meet them.
    kz9_http::Limits l = default_limits();
    l.head_time = base::scaled(std::chrono::milliseconds(600));
    l.body_stall = base::scaled(std::chrono::milliseconds(600));
    l.idle_time = base::scaled(std::chrono::milliseconds(2000));
    gw_->set_limits(l, 8);
    gw_->start();
  }
  static void TearDownTestSuite() {
    delete gw_;
    delete dir_;
  }
  static void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  static uint16_t port() { return gw_->port(); }

  static base::TempDir* dir_;
  static std::string root_;
  static S3Gateway* gw_;
};
base::TempDir* Gateway::dir_ = nullptr;
std::string Gateway::root_;
S3Gateway* Gateway::gw_ = nullptr;

TEST_F(Gateway, NamespaceListsFilesAndArchivesOnce) {
  EXPECT_EQ(gw_->list_keys(), (std::vector<std::string>{"a&b<c>.txt", "empty.bin", "plain.txt", "sales.parquet"}));
  EXPECT_EQ(gw_->list_keys("s"), (std::vector<std::string>{"sales.parquet"}));
  EXPECT_TRUE(gw_->list_keys("S").empty());
  std::optional<SizeEntry> e = gw_->stat("empty.bin");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size, 0u);
  EXPECT_EQ(e->etag, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_FALSE(gw_->stat("nothing"));
  EXPECT_FALSE(gw_->stat("dir"));
}

TEST_F(Gateway, ListingEscapesKeysAndReportsMaterializedSizes) {
  Response r = get(port(), "/kz9?list-type=2");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/xml");
  EXPECT_NE(r.body.find("<Key>a&amp;b&lt;c&gt;.txt</Key>"), std::string::npos);
  EXPECT_NE(r.body.find("<KeyCount>4</KeyCount>\n<MaxKeys>1000</MaxKeys>\n<IsTruncated>false</IsTruncated>"),
            std::string::npos);
  // The listed size and ETag are those of the bytes GetObject serves.
  Response obj = get(port(), "/kz9/sales.parquet");
  ASSERT_EQ(obj.status, 200);
  EXPECT_EQ(obj.body.substr(0, 4), "PAR1");
  const std::string md5 = obj.headers["etag"];
  EXPECT_NE(r.body.find("<Key>sales.parquet</Key><LastModified>"), std::string::npos);
  EXPECT_NE(r.body.find("<ETag>&quot;" + md5.substr(1, 32) + "&quot;</ETag><Size>" + std::to_string(obj.body.size()) +
                        "</Size>"),
            std::string::npos);
}

TEST_F(Gateway, ListingContinuesWhereATruncatedPageEnds) {
  std::vector<std::string> seen;
  std::string token;
  for (int page = 0; page < 10; ++page) {
    std::string target = "/kz9?list-type=2&max-keys=3";
    if (!token.empty()) target += "&continuation-token=" + token;
    Response r = get(port(), target);
    ASSERT_EQ(r.status, 200);
    for (size_t at = r.body.find("<Key>"); at != std::string::npos; at = r.body.find("<Key>", at + 1))
      seen.push_back(r.body.substr(at + 5, r.body.find("</Key>", at) - at - 5));
    size_t t = r.body.find("<NextContinuationToken>");
    if (r.body.find("<IsTruncated>true") == std::string::npos) {
      EXPECT_EQ(t, std::string::npos);
      break;
    }
    ASSERT_NE(t, std::string::npos);
    token = r.body.substr(t + 23, r.body.find("</Next", t) - t - 23);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a&amp;b&lt;c&gt;.txt", "empty.bin", "plain.txt", "sales.parquet"}));
  Response after = get(port(), "/kz9?start-after=plain.txt");
  EXPECT_EQ(after.body.find("<Key>plain.txt"), std::string::npos);
  EXPECT_NE(after.body.find("<Key>sales.parquet"), std::string::npos);
  Response marker = get(port(), "/kz9?marker=empty.bin&max-keys=1");
  EXPECT_NE(marker.body.find("<Key>plain.txt</Key>"), std::string::npos);
  EXPECT_EQ(get(port(), "/kz9?continuation-token=zz").status, 400);
}

TEST_F(Gateway, KeyLimitsAreReadAsIntegersAndClamped) {
  struct Case {
    std::string value;
    int status;
    std::string max_keys;
  };
  const Case cases[] = {{"0", 200, "0"},     {"-5", 200, "0"},       {"5000", 200, "1000"}, {"%207%20", 400, ""},
                        {"+7", 200, "7"},    {std::string(30, '9'), 200, "1000"},  {"-" + std::string(30, '9'), 200, "0"},
                        {"", 400, ""},       {"abc", 400, ""},       {"1.5", 400, ""},     {"%31", 400, ""}};
  for (const Case& c : cases) {
    Response r = get(port(), "/kz9?max-keys=" + c.value);
    EXPECT_EQ(r.status, c.status) << c.value;
    if (c.status == 200) {
      EXPECT_NE(r.body.find("<MaxKeys>" + c.max_keys + "</MaxKeys>"), std::string::npos) << c.value;
    } else {
      EXPECT_EQ(r.body, xml_error("InvalidArgument", "max-keys")) << c.value;
    }
  }
}

TEST_F(Gateway, RangesFollowTheRangeTable) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    size_t length;
  };
  const Case cases[] = {
      {"", 200, "", 100},
      {"bytes=0-0", 206, "bytes 0-0/100", 1},
      {"bytes=90-", 206, "bytes 90-99/100", 10},
      {"bytes=-10", 206, "bytes 90-99/100", 10},
      {"bytes=-500", 206, "bytes 0-99/100", 100},
      {"bytes=50-1000", 206, "bytes 50-99/100", 50},
      {"bytes=0-" + std::string(30, '9'), 206, "bytes 0-99/100", 100},
      {"bytes=100-", 416, "bytes */100", 0},
      {"bytes=5-2", 416, "bytes */100", 0},
      {"bytes=" + std::string(30, '9') + "-", 416, "bytes */100", 0},
      {"bytes=abc", 400, "", 0},
      {"bytes=-", 400, "", 0},
      {"bytes=-0", 400, "", 0},
      {"bytes=0-1,5-6", 400, "", 0},
      {"items=0-5", 200, "", 100},
  };
  for (const Case& c : cases) {
    Response r = get(port(), "/kz9/plain.txt", c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    if (!c.content_range.empty()) {
      EXPECT_EQ(r.headers["content-range"], c.content_range) << c.range;
    }
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.body.size(), c.length) << c.range;
      EXPECT_EQ(r.headers["accept-ranges"], "bytes");
      EXPECT_EQ(r.headers["content-type"], "binary/octet-stream");
    }
    if (c.status == 400) {
      EXPECT_EQ(r.body, xml_error("InvalidRange", "malformed Range")) << c.range;
    }
    if (c.status == 416) {
      EXPECT_EQ(r.headers.count("etag"), 0u) << c.range;
    }
  }
  // Two Range lines are one joined value: no single range, 400.
  EXPECT_EQ(get(port(), "/kz9/plain.txt", "Range: bytes=0-1\r\nRange: bytes=5-6\r\n").status, 400);
  Response empty = get(port(), "/kz9/empty.bin", "Range: bytes=0-\r\n");
  EXPECT_EQ(empty.status, 416);
  EXPECT_EQ(empty.headers["content-range"], "bytes */0");
}

TEST_F(Gateway, HeadKeepsTheLengthAndCountsLikeGet) {
  const int64_t before = gw_->stats().bytes_served.load();
  Response r = get(port(), "/kz9/plain.txt", "Range: bytes=0-9\r\n", "HEAD");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.headers["content-length"], "10");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(gw_->stats().bytes_served.load() - before, 10);
  Response denied = get(port(), "/kz9/../x", "", "HEAD");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.headers["content-length"], std::to_string(xml_error("AccessDenied", "path traversal").size()));
  EXPECT_TRUE(denied.body.empty());
}

TEST_F(Gateway, BucketRequestsAndKeyScreening) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/kz9?location", 200,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LocationConstraint "
       "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">us-east-1</LocationConstraint>"},
      {"/?x-id=ListBuckets", 200, ""},
      {"/?prefix=k", 501, xml_error("NotImplemented", "'prefix' is not implemented")},
      {"/other/x", 404, xml_error("NoSuchBucket", "other")},
      {"/_kz9", 404, xml_error("NoSuchBucket", "_kz9")},
      {"/kz9/a..b", 403, xml_error("AccessDenied", "path traversal")},
      {"/kz9/..%2Fx", 403, xml_error("AccessDenied", "path traversal")},
      {"/kz9/%2e%2e%2fx", 403, xml_error("AccessDenied", "path traversal")},
      {"/kz9/%5Cx", 403, xml_error("AccessDenied", "path traversal")},
      {"/kz9/c:x", 403, xml_error("AccessDenied", "path traversal")},
      {"/kz9/dir/x", 404, xml_error("NoSuchKey", "dir/x")},
      {"/kz9/plain.txt%00", 404, xml_error("NoSuchKey", "'plain.txt\\x00'")},
      {"/kz9/missing", 404, xml_error("NoSuchKey", "missing")},
      {"/kz9/plain.txt?select", 405, xml_error("MethodNotAllowed", "select requires POST")},
      {"/%2Fkz9/plain.txt", 200, ""},
      {"/kz9%2Fplain.txt", 200, ""},
      {"/_kz9/x", 404, xml_error("NoSuchKey", "/_kz9/x")},
  };
  for (const Case& c : cases) {
    Response r = get(port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
}

// A capped select keeps only the rows it answers while it counts every
// match; a damaged block (a method byte set to the older unchecked stored
// method, in a header row's block or a later one) is a 500 naming the
// object, the row group and the column, never rows. So is a meta record
// whose data-row count was raised (its group count unchanged), capped or
// not: a count is what the blocks hold.
TEST(GatewaySelect, CountsEveryMatchAndRefusesADamagedBlock) {
  base::TempDir dir("s3front");
  const std::string root = dir.path() + "/data";
  fs::create_directories(root);
  std::string csv = "id,name\n";
  for (int i = 0; i < 400; ++i) csv += std::to_string(i) + ",n" + std::to_string(i % 5) + "\n";
  base::write_file(dir.path() + "/t.csv", csv);
  kz9::CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.row_group = 100;
  for (const char* name : {"t", "d0", "d2"}) kz9::compress("qcolumnar", dir.path() + "/t.csv", root + "/" + name + ".csv.kz9", o);
  kz9_readers::testing_support::write_with_meta_head(root + "/t.csv.kz9", root + "/m.csv.kz9", kz9::B_XZ,
                                                     [](kz9::MetaRecord& m) { m.n_struct = 499; });
  for (const auto& [name, group] : {std::pair<std::string, uint64_t>{"d0", 0}, {"d2", 2}}) {
    const std::string path = root + "/" + name + ".csv.kz9";
    uint64_t at = 0;
    {
      const kz9_readers::RangeReader reader(path);
      at = *reader.blocks_off() + reader.entries().at(group * 2 + 1).off;
    }
    std::string bytes = base::read_file(path);
    bytes[at] = '\0';
    base::write_file(path, bytes);
  }
  S3Gateway gw(root, "kz9", "127.0.0.1", 0, std::nullopt, std::nullopt, dir.path() + "/cache", 64);
  gw.start();
  auto select = [&](const std::string& key, const std::string& body) {
    return send_request(gw.port(), "POST /kz9/" + key + "?select HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  Response capped = select("t.csv", R"({"where": {"name": ["=", "n2"]}, "limit": 3})");
  ASSERT_EQ(capped.status, 200) << capped.body;
  base::Json j = base::parse_json(capped.body);
  EXPECT_EQ(j["rows"], base::parse_json(R"([["2", "n2"], ["7", "n2"], ["12", "n2"]])"));
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["stats"]["matched"], 80);
  for (const auto& [key, group] : {std::pair<std::string, int>{"d0.csv", 0}, {"d2.csv", 2}}) {
    Response r = select(key, "{}");
    EXPECT_EQ(r.status, 500) << key << "\n" << r.body;
    EXPECT_EQ(r.body.find("n0"), std::string::npos) << key << ": rows answered\n" << r.body;
    EXPECT_NE(r.body.find("'" + key + "' is damaged: corrupt block (row group " + std::to_string(group) +
                          ", column 1): an unchecked block (method 0) in an archive of checked blocks"),
              std::string::npos)
        << key << "\n" << r.body;
  }
  for (const std::string body : {"{}", R"({"limit": 3})"}) {
    Response r = select("m.csv", body);
    EXPECT_EQ(r.status, 500) << body << "\n" << r.body;
    EXPECT_EQ(r.body.find("n0"), std::string::npos) << body << ": rows answered\n" << r.body;
    EXPECT_NE(r.body.find("'m.csv' is damaged: corrupt block (row group 4, column "), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("row group holds the wrong number of rows (1 cell; the meta says 100)"), std::string::npos)
        << body << "\n" << r.body;
  }
}

TEST_F(Gateway, SelectRunsPushdownScansAndCounts) {
  auto select = [&](const std::string& key, const std::string& body) {
    return send_request(port(), "POST /kz9/" + key + "?select HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const int64_t selects = gw_->stats().selects.load();
  Response all = select("sales.parquet", "");
  ASSERT_EQ(all.status, 200) << all.body;
  base::Json j = base::parse_json(all.body);
  EXPECT_EQ(j["columns"], base::Json({"id", "qty", "name"}));
  EXPECT_EQ(j["row_count"], 1000);
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["stats"]["matched"], 5000);
  EXPECT_EQ(all.body.find(",\""), std::string::npos);  // spaced form
  Response some = select("sales.parquet", R"({"where": {"id": [10, 12]}, "select": ["name", 0], "limit": "2"})");
  j = base::parse_json(some.body);
  EXPECT_EQ(j["columns"], base::Json({"name", "id"}));
  EXPECT_EQ(j["rows"], base::parse_json(R"([["n10", "10"], ["n11", "11"]])"));
  EXPECT_EQ(j["truncated"], true);
  EXPECT_LT(j["stats"]["bytes_read"].get<int64_t>(), j["stats"]["total_block_bytes"].get<int64_t>());
  EXPECT_EQ(gw_->stats().selects.load() - selects, 2);

  struct Case {
    std::string key, body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"plain.txt", "{}", 409, "object is not backed by a queryable KZ-9 file"},
      {"sales.parquet", R"({"where": {"qty": [1]}})", 400, "bad predicate for 'qty': [lo,hi] or ['=',v]"},
      {"sales.parquet", R"({"where": {"it's": 5}})", 400, "bad predicate for \"it's\": [lo,hi] or ['=',v]"},
      {"sales.parquet", R"({"where": {"price": [1, 2], "qty": 5}})", 400,
       // The message lists the names the select takes (the schema's).
       "\"unknown column/field 'price'; available: ['id', 'qty', 'name']\""},
      // Ends no brute-force filter can compare a cell with are refused, not
      // read as open ends.
      {"sales.parquet", R"({"where": {"qty": [true, 5]}})", 400,
       "bad predicate for 'qty': range end true is neither a number nor a text"},
      {"sales.parquet", R"({"where": {"qty": [[1], null]}})", 400,
       "bad predicate for 'qty': range end [1] is neither a number nor a text"},
      {"sales.parquet", R"({"where": {"qty": [1, {"a": 2}]}})", 400,
       "bad predicate for 'qty': range end {\"a\":2} is neither a number nor a text"},
      {"sales.parquet", R"({"where": {"name": ["a", 5]}})", 400,
       "bad predicate for 'name': range ends 'a' and 5 mix a number and a text"},
      {"sales.parquet", R"({"where": {"name": ["=", null]}})", 400,
       "bad predicate for 'name': equality value null is neither a text, a number nor true/false"},
      {"sales.parquet", R"({"limit": null})", 400, "limit must be an integer"},
      {"sales.parquet", R"({"limit": "2.5"})", 400, "limit must be an integer"},
      {"sales.parquet", R"({"limit": [5]})", 400, "limit must be an integer"},
      // A scan that fails: "query error: ", the error's kind and its words.
      {"sales.parquet", R"({"select": [40]})", 400,
       "query error: IndexError: qcolumnar: column index 40 out of range (table has 3 columns)"},
  };
  for (const Case& c : cases) {
    Response r = select(c.key, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(base::parse_json(r.body)["error"], c.error) << c.body;
  }
  // No object at all, or one the listing does not show, is NoSuchKey; an
  // S3 Select request (XML, an SQL expression) is not implemented.
  for (const std::string key : {"missing", "dir", ".hidden", "a..b"}) {
    Response r = select(key, "{}");
    EXPECT_EQ(r.status, key == "a..b" ? 403 : 404) << key;
    if (key != "a..b") {
      EXPECT_EQ(r.body, xml_error("NoSuchKey", key));
    }
  }
  Response sql = select("sales.parquet", "<SelectObjectContentRequest><Expression>SELECT * FROM S3Object s</Expression>"
                                         "</SelectObjectContentRequest>");
  EXPECT_EQ(sql.status, 501);
  EXPECT_NE(sql.body.find("<Code>NotImplemented</Code><Message>S3 Select with an SQL expression is not implemented"),
            std::string::npos)
      << sql.body;
  // A text range compares the cells' bytes: names n1, n10..n19, n100..n199,
  // n1000..n1999 and n2 of n0..n4999, counted here by brute force.
  int64_t expected = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "n" + std::to_string(i);
    expected += name >= "n1" && name <= "n2";
  }
  Response text = select("sales.parquet", R"({"where": {"name": ["n1", "n2"]}, "select": ["id"], "limit": 0})");
  ASSERT_EQ(text.status, 200) << text.body;
  EXPECT_EQ(base::parse_json(text.body)["stats"]["matched"], expected);
  for (auto [limit, rows] : std::vector<std::pair<std::string, int>>{
           {"-7", 0}, {"\" +20 \"", 20}, {"20.9", 20}, {"true", 1}, {"0", 0}}) {
    Response r = select("sales.parquet", "{\"limit\": " + limit + "}");
    EXPECT_EQ(base::parse_json(r.body)["row_count"], rows) << limit;
  }
  EXPECT_EQ(select("sales.parquet", "   ").status, 400);
  EXPECT_EQ(select("sales.parquet", "[1,2]").status, 200);
}

// Names in a select: a name of one column is that column, digits included
// (a quoted "12" in the header row); a repeated name is named as every door
// names it ("r", then "r_1"); any other reference is an index (2 or c2).
// Numbers compare exactly.
TEST_F(Gateway, SelectNamesColumnsByOneRuleAndComparesNumbersExactly) {
  std::string csv = "\"12\",r,x,r\n";
  for (int i = 0; i < 30; ++i)
    csv += std::to_string(i) + "," + std::to_string(100 + i) + ",x" + std::to_string(i) + "," +
           (i == 7 ? "18446744073709551617" : i == 8 ? "18446744073709551616" : std::to_string(200 + i)) + "\n";
  write(dir_->path() + "/names.csv", csv);
  kz9::CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.row_group = 8;
  kz9::compress("qcolumnar", dir_->path() + "/names.csv", root_ + "/names.csv.kz9", o);
  auto select = [&](const std::string& body) {
    return send_request(port(), "POST /kz9/names.csv?select HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const std::vector<std::pair<std::string, std::string>> ok = {
      {R"({"where": {"12": ["=", 5]}, "select": ["x"]})", R"([["x5"]])"},
      {R"({"where": {"2": ["=", "x7"]}, "select": ["12"]})", R"([["7"]])"},
      {R"({"where": {"c3": [18446744073709551617, null]}, "select": ["c0"]})", R"([["7"]])"},
      {R"({"where": {"c3": ["18446744073709551616.5", 18446744073709551617]}, "select": [0]})", R"([["7"]])"},
      {R"({"where": {"12": [2.5, 4.5]}, "select": [0], "limit": 99999999999999999999})", R"([["3"], ["4"]])"},
      {R"({"where": {"r": [128, 129]}, "select": ["r_1", "R"]})", R"([["228", "128"], ["229", "129"]])"},
  };
  for (const auto& [body, rows] : ok) {
    Response r = select(body);
    ASSERT_EQ(r.status, 200) << body << "\n" << r.body;
    EXPECT_EQ(base::parse_json(r.body)["rows"], base::parse_json(rows)) << body;
  }
  Response named = select(R"({"where": {"12": ["=", 0]}})");
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(base::parse_json(named.body)["columns"], base::parse_json(R"(["12", "r", "x", "r_1"])"));
  fs::remove(root_ + "/names.csv.kz9");  // the other tests count the directory's archives
}

TEST_F(Gateway, OperatorEndpointsAnswerLoopbackPeers) {
  Response s = get(port(), "/_kz9/stats?x=1");
  ASSERT_EQ(s.status, 200);
  EXPECT_EQ(s.headers["content-type"], "application/json");
  base::Json j = base::parse_json(s.body);
  std::vector<std::string> names;
  for (auto it = j.begin(); it != j.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"objects_served", "bytes_served", "selects", "select_bytes_read",
                                             "select_block_bytes_total", "select_rows", "at_rest_bytes",
                                             "materialized_known_bytes", "pushdown_bytes_saved", "uptime_s"}));
  struct stat dir_st{};
  ASSERT_EQ(::stat((root_ + "/dir.kz9").c_str(), &dir_st), 0);
  EXPECT_EQ(j["at_rest_bytes"].get<int64_t>(),
            static_cast<int64_t>(fs::file_size(root_ + "/sales.parquet.kz9")) + dir_st.st_size);
  Response t = get(port(), "/_kz9/ticker");
  EXPECT_EQ(t.status, 200);
  EXPECT_NE(t.body.find("KZ-9 savings ticker"), std::string::npos);
}

// Without keys only a Host naming the loopback host is served: another is
// refused 403, Host lines that are not one host 400 (the Host table).
TEST_F(Gateway, ForeignHostNamesAreRefusedWithoutKeys) {
  Response r = send_request(port(), "GET /kz9/plain.txt HTTP/1.1\r\nHost: evil.example:9000\r\n\r\n");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(send_request(port(), "GET /kz9/plain.txt HTTP/1.1\r\nHost: localhost:1\r\n\r\n").status, 200);
  for (const kz9_http::testing::HostCase& c : kz9_http::testing::host_cases(port())) {
    SCOPED_TRACE(c.what);
    const Response got = send_request(port(), "GET /kz9/plain.txt HTTP/1.1\r\n" + c.lines + "\r\n");
    switch (c.check) {
      case kz9_http::HostCheck::kLoopback:
        EXPECT_EQ(got.status, 200);
        break;
      case kz9_http::HostCheck::kMalformed:
        EXPECT_EQ(got.status, 400);
        EXPECT_EQ(got.body, xml_error("BadRequest", "malformed Host header"));
        break;
      default:
        EXPECT_EQ(got.status, 403);
        EXPECT_EQ(got.body, xml_error("AccessDenied", "Host is not a loopback name"));
    }
  }
}

// Requests the gateway must refuse, each answered with its status and S3
// code while the server stays up.
TEST_F(Gateway, BadRequestTableOverRawSockets) {
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string code;
  };
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::vector<Case> cases = {
      {"PUT", "PUT /kz9/x HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc", 405, "MethodNotAllowed"},
      {"DELETE", "DELETE /kz9/x HTTP/1.1\r\n" + host + "\r\n", 405, "MethodNotAllowed"},
      {"POST without select", "POST /kz9/x?upload HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405,
       "MethodNotAllowed"},
      {"PATCH", "PATCH /kz9/x HTTP/1.1\r\n" + host + "\r\n", 501, "NotImplemented"},
      {"64 KiB target", "GET /kz9/" + std::string(65536, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 431,
       "RequestHeaderSectionTooLarge"},
      {"10,000 headers", "GET /kz9/x HTTP/1.1\r\n" + host + many + "\r\n", 431, "RequestHeaderSectionTooLarge"},
      {"obs-fold", "GET /kz9/x HTTP/1.1\r\n" + host + "X-A: 1\r\n  2\r\n\r\n", 400, "BadRequest"},
      {"Content-Length +12", "POST /kz9/x?select HTTP/1.1\r\n" + host + "Content-Length: +12\r\n\r\n{}", 400,
       "InvalidArgument"},
      {"Content-Length -1", "POST /kz9/x?select HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400,
       "InvalidArgument"},
      {"two Content-Lengths", "POST /kz9/x?select HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       400, "InvalidArgument"},
      {"Content-Length abc", "POST /kz9/x?select HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n", 400,
       "InvalidArgument"},
      {"twenty digits", "POST /kz9/x?select HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999\r\n\r\n", 413,
       "EntityTooLarge"},
      {"over the select cap", "POST /kz9/x?select HTTP/1.1\r\n" + host + "Content-Length: 1048577\r\n\r\n", 413,
       "EntityTooLarge"},
      {"chunked body", "POST /kz9/x?select HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411,
       "MissingContentLength"},
      {"held half head", "GET /kz9/plain.txt HTTP/1.1\r\n" + host, 408, "RequestTimeout"},
      {"HTTP/2 line", "GET /kz9/x HTTP/2.0\r\n" + host + "\r\n", 505, "HttpVersionNotSupported"},
  };
  for (const Case& c : cases) {
    Client client(port(), Wait(3000));
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    Response r = client.read_to_close(Wait(3000));
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_NE(r.body.find("<Code>" + c.code + "</Code>"), std::string::npos) << c.what << ": " << r.body;
    EXPECT_EQ(get(port(), "/kz9/plain.txt").status, 200) << "server down after " << c.what;
  }
}

TEST_F(Gateway, DribbledBodyIsCutOffAndAFloodGetsSlowDown) {
  {
    Client client(port(), Wait(3000));
    client.send("POST /kz9/sales.parquet?select HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{");
    Response r = client.read_to_close(Wait(3000));
    EXPECT_EQ(r.status, 408);
  }
  // Eight selects whose bodies are on their way keep all eight places
  // busy (each is busy once asked to continue): one more is turned away.
  // Connections that only owe a head would have given theirs up.
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<Client>(port(), Wait(3000)));
    held.back()->send("POST /kz9/sales.parquet?select HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n"
                      "Expect: 100-continue\r\n\r\n");
    std::optional<Response> go_on = held.back()->response(true);
    ASSERT_TRUE(go_on) << i;
    ASSERT_EQ(go_on->status, 100) << i;
  }
  Response over = get(port(), "/kz9/plain.txt");
  EXPECT_EQ(over.status, 503);
  EXPECT_NE(over.body.find("<Code>SlowDown</Code>"), std::string::npos);
  held.clear();
  // The held connections end with their bodies; the server serves again.
  bool back = false;
  const auto until = std::chrono::steady_clock::now() + base::scaled(std::chrono::seconds(30));
  while (!back && std::chrono::steady_clock::now() < until) {
    back = get(port(), "/kz9/plain.txt").status == 200;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(back);
}

TEST_F(Gateway, ReplacedArchiveServesItsNewBytes) {
  write(root_ + "/v.txt", "first");
  Response a = get(port(), "/kz9/v.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write(root_ + "/v.txt", "second version");
  fs::last_write_time(root_ + "/v.txt", fs::file_time_type::clock::now() + std::chrono::seconds(5));
  Response b = get(port(), "/kz9/v.txt");
  EXPECT_EQ(a.body, "first");
  EXPECT_EQ(b.body, "second version");
  EXPECT_NE(a.headers["etag"], b.headers["etag"]);
  fs::remove(root_ + "/v.txt");
}

// Sub-resources and parameters no read implements are refused with 501,
// whatever the object; the bucket's reads take only their own.
TEST_F(Gateway, WhatNoRouteImplementsIsRefused) {
  struct Case {
    std::string method, target;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"GET", "/kz9/plain.txt?acl", 501, "'acl' is not implemented"},
      {"GET", "/kz9/plain.txt?tagging", 501, "'tagging' is not implemented"},
      {"HEAD", "/kz9/plain.txt?versionId=2", 501, ""},
      {"GET", "/kz9/plain.txt?partNumber=1", 501,
       "multipart uploads are not implemented: raise the client's multipart threshold"},
      {"GET", "/kz9/plain.txt?response-content-type=text%2Fhtml", 501, ""},
      {"GET", "/kz9?policy", 501, "'policy' is not implemented"},
      {"GET", "/kz9?cors", 501, ""},
      {"GET", "/kz9?versions&prefix=a", 501, "'versions' is not implemented"},
      {"GET", "/kz9?location&prefix=a", 501, "'prefix' is not implemented"},
      {"GET", "/kz9?list-type=2&fetch-owner=true&encoding-type=url&delimiter=%2F", 200, ""},
      {"GET", "/kz9/plain.txt?x-id=GetObject", 200, ""},
  };
  for (const Case& c : cases) {
    Response r = get(port(), c.target, "", c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (!c.message.empty() && c.method != "HEAD") {
      EXPECT_EQ(r.body, xml_error("NotImplemented", c.message)) << c.target;
    }
  }
  const std::string post = "POST /kz9/sales.parquet?select&acl HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
  EXPECT_EQ(send_request(port(), post).status, 501);
}

// Every answer about an object comes from one version of its source: a
// file rewritten under its old modification time is a new version for the
// listing, HEAD and GET alike.
TEST_F(Gateway, ListingHeadAndGetDescribeOneVersion) {
  const std::string path = root_ + "/same-time.txt";
  write(path, "first");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  auto entry = [&] {
    Response r = get(port(), "/kz9?list-type=2&prefix=same-");
    const size_t at = r.body.find("<ETag>&quot;");
    return r.body.substr(at + 12, 32) + " " + r.body.substr(r.body.find("<Size>") + 6, r.body.find("</Size>") - r.body.find("<Size>") - 6);
  };
  EXPECT_EQ(entry(), base::md5_hex("first") + " 5");
  write(path + ".new", "second version");
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
  fs::rename(path + ".new", path);
  EXPECT_EQ(entry(), base::md5_hex("second version") + " 14");
  Response head = get(port(), "/kz9/same-time.txt", "", "HEAD");
  Response body = get(port(), "/kz9/same-time.txt");
  EXPECT_EQ(head.headers["etag"], "\"" + base::md5_hex("second version") + "\"");
  EXPECT_EQ(head.headers["content-length"], "14");
  EXPECT_EQ(body.body, "second version");
  fs::remove(path);
}

// An archive that does not materialize is tried once per version: left
// out of listings, its GET answered 500, one line on standard error; a new
// version of it is tried again.
TEST_F(Gateway, AnArchiveThatDoesNotMaterializeIsRecordedOncePerVersion) {
  const std::string path = root_ + "/bad.csv.kz9";
  write(path, "KZ9\x02 not a container");
  ::testing::internal::CaptureStderr();
  Response listing = get(port(), "/kz9?list-type=2&prefix=bad");
  Response again = get(port(), "/kz9?list-type=2&prefix=bad");
  Response g = get(port(), "/kz9/bad.csv");
  Response h = get(port(), "/kz9/bad.csv", "", "HEAD");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(listing.body.find("<KeyCount>0</KeyCount>"), std::string::npos) << listing.body;
  EXPECT_EQ(again.body, listing.body);
  EXPECT_EQ(g.status, 500);
  // The answer says why, naming nothing outside the root.
  EXPECT_EQ(g.body.find("<Message>the object cannot be read: "), g.body.find("<Message>")) << g.body;
  EXPECT_EQ(g.body.find(root_), std::string::npos) << g.body;
  EXPECT_EQ(h.status, 500);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.rfind("s3_front: cannot serve 'bad.csv': ", 0), 0u) << err;
  EXPECT_EQ(err.find("KZ9Error"), std::string::npos) << "the words, not the error's kind: " << err;
  // A working archive in its place is a new version: listed and served.
  fs::copy_file(root_ + "/sales.parquet.kz9", path + ".tmp");
  fs::rename(path + ".tmp", path);
  Response fixed = get(port(), "/kz9?list-type=2&prefix=bad");
  EXPECT_NE(fixed.body.find("<Key>bad.csv</Key>"), std::string::npos) << fixed.body;
  EXPECT_EQ(get(port(), "/kz9/bad.csv").body.substr(0, 4), "PAR1");
  fs::remove(path);
}

// GET and HEAD answer their conditions on the version they read, with the
// entity tag of the bytes served and the source's own time.
TEST_F(Gateway, ReadsAnswerTheirConditionsOnTheVersionRead) {
  for (const std::string key : {"plain.txt", "sales.parquet"}) {
    SCOPED_TRACE(key);
    Response first = get(port(), "/kz9/" + key);
    const std::string etag = first.headers["etag"], modified = first.headers["last-modified"];
    EXPECT_EQ(etag, "\"" + base::md5_hex(first.body) + "\"");
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/" + key + (key == "sales.parquet" ? ".kz9" : "")).c_str(), &st), 0);
    EXPECT_EQ(modified, base::http_date(st.st_mtime));
    const std::string before = base::http_date(st.st_mtime - 60);
    const std::pair<std::string, int> rows[] = {
        {"If-Match: " + etag, 200},           {"If-Match: \"0123\"", 412},
        {"If-None-Match: " + etag, 304},      {"If-None-Match: \"0123\"", 200},
        {"If-Modified-Since: " + modified, 304}, {"If-Modified-Since: " + before, 200},
        {"If-Unmodified-Since: " + before, 412}, {"If-Unmodified-Since: " + modified, 200},
    };
    for (const auto& [header, status] : rows) {
      for (const char* method : {"GET", "HEAD"}) {
        Response r = get(port(), "/kz9/" + key, header + "\r\nRange: bytes=0-3\r\n", method);
        EXPECT_EQ(r.status, status == 200 ? 206 : status) << method << " " << header << "\n" << r.raw;
        if (status == 304) {
          EXPECT_EQ(r.headers["etag"], etag);
          EXPECT_EQ(r.body, "");
        }
      }
    }
  }
}

// A refused write reaches its client whatever its body: a small one is
// skipped on a connection kept alive, a large one read and dropped after
// the answer, so no refusal turns into a reset; many at once as well.
TEST_F(Gateway, RefusedWritesAnswerWhateverTheirBody) {
  for (size_t size : {size_t{100}, size_t{1} << 20, size_t{4} << 20}) {
    for (int i = 0; i < 3; ++i) {
      Client c(port(), Wait(5000));
      ASSERT_TRUE(c.send("PUT /kz9/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(size) +
                         "\r\n\r\n" + std::string(size, 'w')))
          << size;
      std::optional<Response> r = c.response();
      ASSERT_TRUE(r) << size;
      EXPECT_EQ(r->status, 405);
      EXPECT_EQ(r->body, xml_error("MethodNotAllowed", "this gateway is a read-only cold tier"));
    }
  }
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 40; ++i)
    clients.emplace_back([&] {
      Response r = send_request(port(), "PUT /kz9/p HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nbytes");
      // The house holds 8 connections: past them a newcomer is refused
      // (503), or takes the place of one whose request had not come yet
      // (answered 408).
      if (r.status == 405 || r.status == 503 || r.status == 408) ++answered;
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered, 40);
}

// A request that announced 100-continue with an empty body gets its 100
// before its answer, refused or not, and the next request on the kept
// connection gets its own answer; one refused before a body on its way
// closes the connection.
TEST_F(Gateway, AnEmptyBodyThatAnnouncedContinueGetsThe100BeforeItsAnswer) {
  Client c(port(), Wait(5000));
  for (const std::string& request :
       {std::string("PUT /kz9/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n"),
        std::string("POST /kz9/sales.parquet.kz9?select HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                    "Expect: 100-continue\r\n\r\n")}) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(c.send(request));
    std::optional<Response> cont = c.response();
    ASSERT_TRUE(cont);
    EXPECT_EQ(cont->status, 100);
    std::optional<Response> r = c.response();
    ASSERT_TRUE(r);
    EXPECT_GE(r->status, 400);
    ASSERT_TRUE(c.send("GET /kz9/plain.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::optional<Response> next = c.response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body.size(), 100u);
  }
  Client refused(port(), Wait(5000));
  ASSERT_TRUE(refused.send("PUT /kz9/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  std::optional<Response> r = refused.response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(refused.closed());
}

// Only what the listing shows is served: no dot name, no schema sidecar
// on its own, no link that leads out of the root (a link inside it is
// followed). An archive that holds no table (a log) is not turned into a
// made-up table: it is left out of listings, its GET answers 500, and one
// line on standard error says why.
TEST(GatewayExposure, OnlyWhatTheListingShowsIsServed) {
  base::TempDir dir("s3front");
  const std::string root = dir.path() + "/data", outside = dir.path() + "/outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  auto write = [](const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; };
  write(root + "/plain.txt", "plain");
  write(root + "/inner.txt", "inner");
  write(root + "/.secret", "dot file");
  write(root + "/t.csv.schema.json", "{\"columns\": []}");
  write(outside + "/hostname", "outside the root");
  fs::create_symlink(outside + "/hostname", root + "/out");
  fs::create_symlink(root + "/inner.txt", root + "/in");
  fs::create_symlink("../outside/hostname", root + "/rel");
  std::string log;
  for (int i = 0; i < 2000; ++i)
    log += "127.0.0.1 - - [10/Oct/2024:13:55:" + std::to_string(10 + i % 50) + " +0000] \"GET /p/" +
           std::to_string(i) + " HTTP/1.1\" 200 " + std::to_string(100 + i % 900) + "\n";
  write(dir.path() + "/access.log", log);
  kz9::CompressOptions o;
  o.quiet = true;
  kz9::compress("log", dir.path() + "/access.log", root + "/access.log.kz9", o);

  S3Gateway gw(root, "kz9", "127.0.0.1", 0, std::nullopt, std::nullopt, dir.path() + "/cache");
  gw.start();
  EXPECT_EQ(gw.list_keys(), (std::vector<std::string>{"access.log", "in", "inner.txt", "plain.txt"}));
  ::testing::internal::CaptureStderr();
  const std::string listing = get(gw.port(), "/kz9?list-type=2").body;
  std::map<std::string, int> status;
  for (const std::string key :
       {"plain.txt", "in", "out", "rel", ".secret", "t.csv.schema.json", "access.log", "access.log.kz9"})
    status[key] = get(gw.port(), "/kz9/" + key).status;
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The archive under its own file name is no object: its container bytes
  // are not handed out beside (or in place of) what the listing shows.
  EXPECT_EQ(status, (std::map<std::string, int>{{"plain.txt", 200},
                                                 {"in", 200},
                                                 {"out", 404},
                                                 {"rel", 404},
                                                 {".secret", 404},
                                                 {"t.csv.schema.json", 404},
                                                 {"access.log", 500},
                                                 {"access.log.kz9", 404}}));
  EXPECT_EQ(get(gw.port(), "/kz9/in").body, "inner");
  for (const std::string key : {"in", "inner.txt", "plain.txt"})
    EXPECT_NE(listing.find("<Key>" + key + "</Key>"), std::string::npos) << key;
  for (const std::string key : {"access.log", "out", "rel", ".secret"})
    EXPECT_EQ(listing.find("<Key>" + key + "</Key>"), std::string::npos) << key;
  EXPECT_EQ(err, "s3_front: cannot serve 'access.log': 'access.log.kz9' is a log archive, not a table: it is not "
                 "served as Parquet\n");
  // Select sees the same namespace.
  const std::string sel = "POST /kz9/out?select HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
  EXPECT_EQ(send_request(gw.port(), sel).status, 404);
}

TEST(GatewayConstruction, KeysMustComeTogetherAndLoopbackRuleHolds) {
  base::TempDir dir("s3front");
  EXPECT_THROW(S3Gateway(dir.path(), "kz9", "127.0.0.1", 0, std::string("ak"), std::nullopt, dir.path() + "/c"),
               base::ValueError);
  EXPECT_THROW(S3Gateway(dir.path(), "kz9", "127.0.0.1", 0, std::string("ak"), std::string(""), dir.path() + "/c"),
               base::ValueError);
  for (const char* host : {"0.0.0.0", "127.0.0.2", "LOCALHOST", ""}) {
    S3Gateway gw(dir.path(), "kz9", host, 0, std::nullopt, std::nullopt, dir.path() + "/c");
    try {
      gw.start();
      ADD_FAILURE() << host;
    } catch (const base::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "refusing to bind non-loopback host without credentials");
    }
  }
  S3Gateway gw(dir.path(), "kz9", "localhost", 0, std::nullopt, std::nullopt, dir.path() + "/c");
  std::string url = gw.start();
  EXPECT_EQ(url, "http://localhost:" + std::to_string(gw.port()));
  EXPECT_NE(gw.port(), 0);
  gw.stop();
  gw.stop();
}

TEST(SignedGateway, ChecksSignatureAndPayloadHash) {
  base::TempDir dir("s3front");
  const std::string ak = random_text(16), sk = random_text(32);
  S3Gateway gw(dir.path(), "kz9", "127.0.0.1", 0, ak, sk, dir.path() + "/c");
  gw.start();
  Response r = get(gw.port(), "/kz9?list-type=2");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, xml_error("AccessDenied", "missing SigV4 Authorization header"));
  EXPECT_EQ(r.body.find(sk), std::string::npos);
  // The operator endpoints need no signature.
  EXPECT_EQ(get(gw.port(), "/_kz9/stats").status, 200);
  // A request signed here with the configured pair; a wrong payload hash.
  const std::string date = [] {
    time_t now = ::time(nullptr);
    tm g{};
    ::gmtime_r(&now, &g);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &g);
    return std::string(buf);
  }();
  auto signed_request = [&](const std::string& payload) {
    const std::string host = "127.0.0.1:" + std::to_string(gw.port());
    const std::string canonical = "GET\n/kz9\nlist-type=2\nhost:" + host + "\nx-amz-content-sha256:" + payload +
                                  "\nx-amz-date:" + date + "\n\nhost;x-amz-content-sha256;x-amz-date\n" + payload;
    const std::string scope = date.substr(0, 8) + "/us-east-1/s3/aws4_request";
    const std::string sts = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + base::sha256_hex(canonical);
    const std::string sig = kz9_s3::_sigv4_signature(sk, date.substr(0, 8), "us-east-1", "s3", sts);
    return "GET /kz9?list-type=2 HTTP/1.1\r\nHost: " + host + "\r\nx-amz-content-sha256: " + payload +
           "\r\nx-amz-date: " + date + "\r\nAuthorization: AWS4-HMAC-SHA256 Credential=" + ak + "/" + scope +
           ", SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=" + sig + "\r\n\r\n";
  };
  EXPECT_EQ(send_request(gw.port(), signed_request(base::sha256_hex(""))).status, 200);
  EXPECT_EQ(send_request(gw.port(), signed_request("UNSIGNED-PAYLOAD")).status, 200);
  Response bad = send_request(gw.port(), signed_request(std::string(64, 'a')));
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.body, xml_error("AccessDenied", "payload hash mismatch"));
}

TEST(ListingBody, WindowTruncationAndTimes) {
  base::TempDir dir("s3front");
  for (const char* name : {"a", "b", "c"}) std::ofstream(dir.path() + "/" + name) << name;
  timespec times[2] = {{0, 250000000}, {0, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() + "/a").c_str(), times, 0), 0);
  S3Gateway gw(dir.path(), "b&", "127.0.0.1", 0, std::nullopt, std::nullopt, dir.path() + "/.c");
  auto listing = [&](const std::string& prefix, int64_t max_keys) {
    kz9_s3::ListRequest req;
    req.v2 = true;
    req.prefix = prefix;
    req.max_keys = max_keys;
    return gw._list_objects_xml(req).body;
  };
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult "
                           "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">\n<Name>b&amp;</Name>\n";
  EXPECT_EQ(listing("x", 0),
            head + "<Prefix>x</Prefix>\n<KeyCount>0</KeyCount>\n<MaxKeys>0</MaxKeys>\n<IsTruncated>false</IsTruncated>\n"
                   "</ListBucketResult>");
  EXPECT_EQ(listing("", 0),
            head + "<Prefix></Prefix>\n<KeyCount>0</KeyCount>\n<MaxKeys>0</MaxKeys>\n<IsTruncated>false</IsTruncated>\n"
                   "</ListBucketResult>");
  const std::string one = listing("", 1);
  EXPECT_NE(one.find("<IsTruncated>true</IsTruncated>\n<NextContinuationToken>61</NextContinuationToken>\n"
                     "<Contents><Key>a</Key><LastModified>1970-01-01T00:00:00.000Z</LastModified>"
                     "<ETag>&quot;0cc175b9c0f1b6a831c399e269772661&quot;</ETag><Size>1</Size>"
                     "<StorageClass>STANDARD</StorageClass></Contents>\n</ListBucketResult>"),
            std::string::npos)
      << one;
  const std::string three = listing("", 3);
  EXPECT_NE(three.find("<KeyCount>3</KeyCount>\n<MaxKeys>3</MaxKeys>\n<IsTruncated>false</IsTruncated>\n<Contents>"),
            std::string::npos);
}


// What DuckDB reads back from a Parquet file: names, types and every value
// as DuckDB casts it to text (null for NULL), in file order.
base::Json duckdb_reading(const std::string& parquet) {
  kz9_bridges::DuckSession s;
  s.exec("SET threads = 1");
  base::Json got{{"names", base::Json::array()}, {"types", base::Json::array()}, {"rows", base::Json::array()}};
  const std::string file = "read_parquet('" + parquet + "')";
  for (const auto& col : s.rows("SELECT column_name, column_type FROM (DESCRIBE FROM " + file + ")")) {
    got["names"].push_back(*col.at(0));
    got["types"].push_back(*col.at(1));
  }
  for (const auto& row : s.rows("FROM " + file)) {
    base::Json cells = base::Json::array();
    for (const auto& v : row) cells.push_back(v ? base::Json(*v) : base::Json());
    got["rows"].push_back(std::move(cells));
  }
  return got;
}

// A range of a table of many rows is served in bounded memory: the archive
// of two million rows "1,aaaa" (a few KB, a few hundred MB as a table held
// whole) is converted a row group at a time by a gateway whose data may
// not pass 192 MiB; the range and the ETag are those of the table's
// Parquet file.
TEST(GatewayMemory, ARangeOfATableOfManyRowsIsServedWithinAMemoryLimit) {
  base::TempDir dir("s3many");
  const std::string root = dir.path() + "/data";
  fs::create_directories(root);
  std::string csv;
  for (int i = 0; i < 2000000; ++i) csv += "1,aaaa\n";
  base::write_file(dir.path() + "/many.csv", csv);
  kz9::CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  o.preset = 1;
  kz9::compress("qcolumnar", dir.path() + "/many.csv", root + "/many.csv.kz9", o);
  kz9_bridges::kz9_to_parquet(root + "/many.csv.kz9", dir.path() + "/want.parquet");
  const base::Bytes want = base::read_file(dir.path() + "/want.parquet");

  base::ProcessOptions limited;
  fs::create_directories(dir.path() + "/tmp");
  limited.env = {{"TMPDIR", dir.path() + "/tmp"}};
  limited.search_path = true;
  test_http::ServerProcess gate("prlimit",
                                {"--data=" + std::to_string(192 << 20), "--", std::string(KZ9_BIN_DIR) + "/s3_front",
                                 "serve", root, "--cache", dir.path() + "/cache"},
                                std::chrono::seconds(120), limited);
  ASSERT_NE(gate.port(), 0) << gate.stop().err;
  const Response r = get(static_cast<uint16_t>(gate.port()), "/kz9/many.csv", "Range: bytes=0-99\r\n");
  ASSERT_EQ(r.status, 206) << r.body << gate.stop().err;
  EXPECT_EQ(r.body, want.substr(0, 100));
  EXPECT_EQ(r.header("Content-Range"), "bytes 0-99/" + std::to_string(want.size()));
  EXPECT_EQ(r.header("ETag"), "\"" + base::md5_hex(want) + "\"");
}

// The s3_front program over a root of a plain file of 16 MiB and a table
// archive (served as Parquet), with a temporary directory of its own.
class GatewayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(dir.path() + "/tmp");
    big.reserve(16 << 20);
    for (uint64_t i = 0; big.size() < (16u << 20); ++i) big += std::to_string(i * 2654435761u) + "\n";
    base::write_file(root + "/big.bin", big);
    std::string csv = "id,name\n";
    for (int i = 0; i < 20000; ++i) csv += std::to_string(i) + ",n" + std::to_string(i % 97) + "\n";
    base::write_file(dir.path() + "/t.csv", csv);
    kz9::CompressOptions o;
    o.quiet = true;
    kz9::compress("qcolumnar", dir.path() + "/t.csv", root + "/t.csv.kz9", o);
  }
  std::unique_ptr<test_http::ServerProcess> serve() {
    base::ProcessOptions o;
    o.env = {{"TMPDIR", dir.path() + "/tmp"}};
    return std::make_unique<test_http::ServerProcess>(std::string(KZ9_BIN_DIR) + "/s3_front",
                                                      std::vector<std::string>{"serve", root, "--cache", dir.path() + "/cache"},
                                                      std::chrono::seconds(120), o);
  }
  base::TempDir dir{"s3program"};
  std::string root = dir.path() + "/data";
  std::string big;
};

// A client that hangs up before its answer or resets in the middle of it
// costs only its own connection, whatever was being sent: a plain file, a
// range of it, a table converted into the cache, an error. The gateway then
// answers as before and ends only by its interrupt, with at most one line
// per client that left.
TEST_F(GatewayProgram, ClientsThatLeaveCostOnlyTheirConnection) {
  std::unique_ptr<test_http::ServerProcess> gate = serve();
  ASSERT_NE(gate->port(), 0) << gate->stop().err;
  const auto port = static_cast<uint16_t>(gate->port());
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::vector<std::string> requests = {
      "GET /kz9/big.bin HTTP/1.1\r\n" + host + "\r\n",
      "GET /kz9/big.bin HTTP/1.1\r\n" + host + "Range: bytes=65536-131071\r\n\r\n",
      "GET /kz9/t.csv HTTP/1.1\r\n" + host + "\r\n",
      "GET /kz9/none HTTP/1.1\r\n" + host + "\r\n",
      "GET /kz9/big.bin HTTP/1.1\r\nHost: evil.example\r\n\r\n"};
  kz9_http::testing::leave_each(port, requests, 6, Wait(60000));
  const Response after = get(port, "/kz9/big.bin");
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(after.body == big);
  const base::ProcessResult& ended = gate->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_LE(std::count(ended.err.begin(), ended.err.end(), '\n'), static_cast<long>(requests.size() * 12));
  EXPECT_EQ(ended.err.find("Broken pipe"), std::string::npos) << ended.err;
}

// Connections that owe a head do not keep a reader out: while 600 send
// nothing and 600 half a head, a reader is answered at once, and the
// connection that had waited longest gave its place with a 408.
TEST_F(GatewayProgram, LoiterersLeaveRoomForAReader) {
  kz9_http::testing::raise_descriptor_limit();
  std::unique_ptr<test_http::ServerProcess> gate = serve();
  ASSERT_NE(gate->port(), 0) << gate->stop().err;
  const kz9_http::testing::AmongLoiterers got = kz9_http::testing::ask_among_loiterers(
      static_cast<uint16_t>(gate->port()), "GET /kz9/t.csv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /kz9/t.csv HTTP/1.1\r\nHost: 127", Wait(60000));
  EXPECT_EQ(got.answer.status, 200);
  EXPECT_EQ(got.answer.body.substr(0, 4), "PAR1");  // the table, as Parquet
  EXPECT_LT(got.took, base::scaled(std::chrono::seconds(3)));
  EXPECT_EQ(got.oldest.status, 408);
  EXPECT_NE(got.oldest.body.find("<Code>RequestTimeout</Code>"), std::string::npos) << got.oldest.body;
}

// The served Parquet `bytes` against Python's csv reading of `original`:
// "ok", or the differences the oracle found.
std::string oracle_verdict(const std::string& dir, const std::string& bytes, const std::string& original, bool header) {
  base::write_file(dir + "/served.parquet", bytes);
  base::write_file(dir + "/served.json", base::compact_json(duckdb_reading(dir + "/served.parquet")));
  base::ProcessOptions o;
  o.env = {{"TMPDIR", dir}};
  base::ProcessResult r =
      base::run_process("/usr/bin/python3",
                        {std::string(KZ9_SOURCE_DIR) + "/services/s3_front/testdata/table_oracle.py", original,
                         header ? "1" : "0", dir + "/served.json"},
                        o);
  return r.out + r.err;
}

// Every table the gateway lists is served as the table the archive's
// reader gives, whatever its line ends, quoting or row shapes: DuckDB reads
// the served Parquet back and Python's csv module reads the original, and
// every name and value agree (by both S3 and the Parquet gateway). An
// archive that cannot become Parquet is not listed and its GET says why.
TEST(ServedTables, EveryListedTableIsServedValueExact) {
  base::TempDir dir("s3tables");
  const std::string root = dir.path() + "/data", work = dir.path() + "/work";
  fs::create_directories(root);
  fs::create_directories(work);
  struct Case {
    std::string name;
    std::string csv;
    bool header;
    std::string types;  // DuckDB's column types; empty: not checked
    std::string codec = "qcolumnar";
  };
  std::vector<Case> cases = {
      {"lf", "id,name,v\n1,a,2.5\n2,b,3.5\n3,c,4.5\n", true, "BIGINT,VARCHAR,DOUBLE"},
      {"cr", "id,name,v\r1,a,2.5\r2,b,3.5\r3,c,4.5\r", true, "BIGINT,VARCHAR,DOUBLE"},
      {"crlf", "id,name,v\r\n1,a,2.5\r\n2,b,3.5\r\n3,c,4.5\r\n", true, "BIGINT,VARCHAR,DOUBLE"},
      {"quoted-breaks", "id,note,v\n1,\"a\nb\",2.5\n2,\"c\r\nd\",3.5\n3,\"e,\"\"f\"\"\",4.5\n", true,
       "BIGINT,VARCHAR,DOUBLE"},
      {"ragged", "id,name,v\n1,a,2.5\n2,b\n3,c,4.5,9\n", true, "BIGINT,VARCHAR,DOUBLE"},
      {"ragged-text", "id,name,city\n1,a,x\n2\n3,c,z\n4,d,w\n", true, "BIGINT,VARCHAR,VARCHAR"},
      // An empty cell leaves a column of numbers a column of numbers (NULL there).
      {"empty-cells", "id,name,v\n1,,2.5\n2,b,\n3,c,4.5\n", true, "BIGINT,VARCHAR,DOUBLE"},
      {"bom", "\xEF\xBB\xBFid,name\n1,a\n2,b\n", true, "BIGINT,VARCHAR"},
      {"past-2-63", "id,big,wide\n1,9223372036854775807,18446744073709551617\n2,9223372036854775809,1\n", true,
       "BIGINT,VARCHAR,VARCHAR"},
      {"headerless", "1,a,2.5\n2,b,3.5\n", false, "BIGINT,VARCHAR,DOUBLE"},
      // Numbers that keep their leading zero or "+" stay text.
      {"zip-codes", "zip,n,v\n00501,1,+5\n01001,2,7\n10001,3,8\n", true, "VARCHAR,BIGINT,VARCHAR"},
      {"data-frame", ",name,v\n0,a,2.5\n1,b,3.5\n2,c,4.5\n", true, "BIGINT,VARCHAR,DOUBLE"},
      {"incidents-cr", kz9_bench::incident_table(300, 1, "\r"), true, ""},
      {"survey", kz9_bench::survey_table(200, 2), true, ""},
      {"sensors", kz9_bench::sensor_table(400, 3), true, ""},
      // A table codec that answers no query is served by the same rules.
      {"incidents-columnar", kz9_bench::incident_table(300, 1), true, "", "columnar"},
      {"sensors-columnar", kz9_bench::sensor_table(400, 3), true, "", "columnar"},
  };
  kz9::CompressOptions o;
  o.quiet = true;
  o.keep_queryable = true;
  for (const Case& c : cases) {
    base::write_file(work + "/" + c.name + ".csv", c.csv);
    kz9::compress(c.codec, work + "/" + c.name + ".csv", root + "/" + c.name + ".parquet.kz9", o);
  }
  // An archive of an empty table has no Parquet form.
  base::write_file(work + "/none.csv", "");
  kz9::compress("qcolumnar", work + "/none.csv", root + "/none.parquet.kz9", o);

  S3Gateway gw(root, "kz9", "127.0.0.1", 0, std::nullopt, std::nullopt, dir.path() + "/cache", 64);
  gw.start();
  lakehouse_gate::ColdTierGateway lake(root, "127.0.0.1", 0, dir.path() + "/lake-cache", 64);
  lake.start();
  ::testing::internal::CaptureStderr();
  const Response listing = get(gw.port(), "/kz9?list-type=2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(listing.body.find("<Key>" + c.name + ".parquet</Key>"), std::string::npos);
    const Response s3 = get(gw.port(), "/kz9/" + c.name + ".parquet");
    ASSERT_EQ(s3.status, 200) << s3.body;
    EXPECT_EQ(oracle_verdict(work, s3.body, work + "/" + c.name + ".csv", c.header), "ok\n");
    if (!c.types.empty()) {
      std::string types;
      const base::Json reading = duckdb_reading(work + "/served.parquet");
      for (const auto& t : reading["types"])
        types += (types.empty() ? "" : ",") + t.get<std::string>();
      EXPECT_EQ(types, c.types);
    }
    const Response parquet = send_request(lake.port(), "GET /" + c.name + ".parquet HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(parquet.status, 200);
    EXPECT_EQ(oracle_verdict(work, parquet.body, work + "/" + c.name + ".csv", c.header), "ok\n");
  }
  // A select names a data frame's index column as every door does (c0)
  // and finds no header among the rows.
  auto select = [&](const std::string& body) {
    return send_request(gw.port(), "POST /kz9/data-frame.parquet?select HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const Response header = select(R"({"where": {"name": ["=", "name"]}})");
  ASSERT_EQ(header.status, 200) << header.body;
  EXPECT_EQ(base::parse_json(header.body)["columns"], base::Json({"c0", "name", "v"}));
  EXPECT_EQ(base::parse_json(header.body)["row_count"], 0);
  const Response index = select(R"({"where": {"c0": [1, 1]}})");
  EXPECT_EQ(base::parse_json(index.body)["rows"], base::parse_json(R"([["1", "b", "3.5"]])"));

  EXPECT_EQ(listing.body.find("none.parquet"), std::string::npos);
  const Response none = get(gw.port(), "/kz9/none.parquet");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, xml_error("InternalError", "the object cannot be read: 'none.parquet.kz9' is a table of no "
                                                  "columns: it is not served as Parquet"));
}

}  // namespace
}  // namespace s3_front
