// One request's memory is bounded. A 2,000,000-row table of one number and
// one word per row ("1,aaaa") compresses into an archive of a few KB; a
// query that held every matching row would need over 200 MB for it. Each
// door that answers a capped query of it (kz9 query --limit, kz9 sql and
// kz9_sql, which print 50 rows, s3_front's and kz9_cloud's select with a
// limit, kz9_cloud's /sql with LIMIT) runs under a data-segment limit
// (RLIMIT_DATA, which counts the heap and every private writable mapping)
// of 100 MiB, and answers the first rows and the whole match count.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/process.h"
#include "core/testing/test_http.h"

namespace {

constexpr uint64_t kRows = 2000000;
constexpr uint64_t kLimit = uint64_t{100} << 20;  // bytes of data segment each door may use

std::string bin(const std::string& program) { return std::string(KZ9_BIN_DIR) + "/" + program; }

class BoundedMemory : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::TempDir("kz9mem");
    std::filesystem::create_directories(dir_->path() + "/tmp");
    std::string csv;
    csv.reserve(kRows * 7);
    for (uint64_t i = 0; i < kRows; ++i) csv += "1,aaaa\n";
    base::write_file(dir_->path() + "/m.csv", csv);
    const base::ProcessResult made =
        base::run_process(bin("kz9"), {"compress", "qcolumnar", "--keep-queryable", dir_->path() + "/m.csv",
                                       dir_->path() + "/m.kz9"},
                          options());
    ASSERT_EQ(made.returncode(), 0) << std::string(made.err);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static base::ProcessOptions options() {
    base::ProcessOptions o;
    o.env.emplace_back("TMPDIR", dir_->path() + "/tmp");
    return o;
  }
  // `program args` under the limit (prlimit from the system).
  static base::ProcessResult limited(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), {"--data=" + std::to_string(kLimit), "--", bin(program)});
    base::ProcessOptions o = options();
    o.search_path = true;
    return base::run_process("prlimit", args, o);
  }
  // A server program started under the limit.
  static std::unique_ptr<test_http::ServerProcess> serve(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), {"--data=" + std::to_string(kLimit), "--", bin(program)});
    base::ProcessOptions o = options();
    o.search_path = true;
    return std::make_unique<test_http::ServerProcess>("prlimit", args, std::chrono::seconds(120), o);
  }
  static base::HttpReply post(const std::string& url, const std::string& body) {
    base::HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.body = body;
    return base::http_request(r);
  }

  static base::TempDir* dir_;
};
base::TempDir* BoundedMemory::dir_ = nullptr;

std::string lines_from(const std::string& text, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at != std::string::npos; ++i) at = text.find('\n', at + (i ? 1 : 0));
  return at == std::string::npos ? text : text.substr(0, at + 1);
}

TEST_F(BoundedMemory, TheCommandLineDoorsKeepOnlyThePrintedRows) {
  const std::string archive = dir_->path() + "/m.kz9";
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "1,aaaa\n";
  struct Door {
    std::string program;
    std::vector<std::string> args;
    std::string out;       // standard output, whole
    std::string err_tail;  // the end of standard error
  };
  const std::vector<Door> doors = {
      {"kz9", {"query", archive, "--limit", "3"},
       "1,aaaa\n1,aaaa\n1,aaaa\n... (2,000,000 rows total; showing 3)\n", "# matched 2,000,000 rows | scanned 32/32"},
      {"kz9", {"query", archive, "--where", "c0:1:1", "--select", "c1", "--limit", "1"},
       "aaaa\n... (2,000,000 rows total; showing 1)\n", "# matched 2,000,000 rows | scanned 32/32"},
      {"kz9", {"sql", archive, "SELECT * WHERE c0 = 1"}, fifty + "... (2,000,000 rows total; showing 50)\n",
       "# matched 2,000,000 | groups 32/32"},
      {"kz9_sql", {archive, "SELECT c1, c0"}, "", "# matched 2,000,000 | groups 32/32"},
  };
  for (const Door& d : doors) {
    std::string shown = d.program;
    for (const std::string& a : d.args) shown += " " + a;
    SCOPED_TRACE(shown);
    const base::ProcessResult r = limited(d.program, d.args);
    ASSERT_EQ(r.returncode(), 0) << std::string(r.err);
    if (!d.out.empty()) {
      EXPECT_EQ(std::string(r.out), d.out);
    } else {
      EXPECT_EQ(lines_from(std::string(r.out), 1), "aaaa,1\n");
      EXPECT_NE(std::string(r.out).find("... (2,000,000 rows total; showing 50)\n"), std::string::npos);
    }
    EXPECT_NE(std::string(r.err).find(d.err_tail), std::string::npos) << std::string(r.err);
  }
}

TEST_F(BoundedMemory, TheServicesAnswerACappedSelectWithinTheLimit) {
  // s3_front serves the archive from its root.
  const std::string root = dir_->path() + "/s3root";
  std::filesystem::create_directories(root);
  base::write_file(root + "/m.csv.kz9", base::read_file(dir_->path() + "/m.kz9"));
  // kz9_cloud stores the table from a PUT (made without the limit: the
  // limit is for the queries), then serves it again under the limit.
  const std::string store = dir_->path() + "/store";
  {
    test_http::ServerProcess cloud(bin("kz9_cloud"), {"serve", store}, std::chrono::seconds(120), options());
    ASSERT_NE(cloud.port(), 0) << cloud.stop().err;
    base::HttpRequest put;
    put.method = "PUT";
    put.url = cloud.url("/kz9/m.csv");
    const std::string csv = base::read_file(dir_->path() + "/m.csv");
    put.body = csv;
    const base::HttpReply stored = base::http_request(put);
    ASSERT_EQ(stored.status, 200) << stored.body;
  }
  const auto s3 = serve("s3_front", {"serve", root, "--cache", dir_->path() + "/s3cache"});
  const auto cloud = serve("kz9_cloud", {"serve", store});
  ASSERT_NE(s3->port(), 0) << s3->stop().err;
  ASSERT_NE(cloud->port(), 0) << cloud->stop().err;
  struct Ask {
    std::string url, body;
    std::string rows;  // the answer's rows, compact JSON
  };
  const std::vector<Ask> asks = {
      {s3->url("/kz9/m.csv?select"), R"({"limit": 1})", R"([["1","aaaa"]])"},
      {s3->url("/kz9/m.csv?select"), R"({"where": {"c0": [1, 1]}, "select": ["c1"], "limit": 2})",
       R"([["aaaa"],["aaaa"]])"},
      {cloud->url("/kz9/m.csv?select"), R"({"limit": 1})", R"([["1","aaaa"]])"},
      {cloud->url("/sql"), R"({"sql": "SELECT * FROM m.csv LIMIT 1"})", R"([["1","aaaa"]])"},
      {cloud->url("/sql"), R"({"sql": "SELECT c1 FROM m.csv WHERE c0 = 1 LIMIT 2"})", R"([["aaaa"],["aaaa"]])"},
  };
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.url + " " + a.body);
    const base::HttpReply r = post(a.url, a.body);
    ASSERT_EQ(r.status, 200) << r.body;
    const base::Json j = base::parse_json(std::string(r.body));
    EXPECT_EQ(base::compact_json(j["rows"]), a.rows);
    EXPECT_EQ(j["stats"]["matched"], kRows);
  }
  // Both servers are still up: no request ended one.
  EXPECT_EQ(post(s3->url("/kz9/m.csv?select"), R"({"limit": 0})").status, 200);
  EXPECT_EQ(post(cloud->url("/kz9/m.csv?select"), R"({"limit": 0})").status, 200);
}

}  // namespace
