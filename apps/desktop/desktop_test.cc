// The desktop endpoints and request readers in process: the key gate, the
// request text (file names, schema parameters, cross-site headers, query
// bodies), the where/limit rules on a real queryable archive, the
// compress and page endpoints with codecs whose proof the test decides,
// and their jobs on the server when their clients leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "apps/desktop/desktop.h"
#include "apps/desktop/request_text.h"
#include "apps/desktop/server.h"
#include "container/compress.h"
#include "container/pipeline_test_codecs.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/testing/held_steps.h"
#include "core/testing/test_util.h"
#include "core/testing/time_limits.h"
#include "readers/reader_fixtures.h"
#include "services/http/test_client.h"

namespace kz9_desktop {
namespace {

namespace fs = std::filesystem;
using kz9::testing_codecs::Behaviour;

kz9_http::Headers headers(std::vector<std::pair<std::string, std::string>> lines) {
  kz9_http::Headers h;
  for (auto& [n, v] : lines) h.add(n, v);
  return h;
}

TEST(KeyGate, DevModeAdmitsAllAndKeyModeOnlyTheExactFirstKey) {
  Config dev;
  Config empty_key{std::string(""), std::nullopt, true};
  Config keyed{std::string("s3cretKey"), std::nullopt, false};
  struct Case {
    const Config* cfg;
    std::vector<std::pair<std::string, std::string>> lines;
    bool ok;
  };
  const std::vector<Case> cases = {
      {&dev, {}, true},
      {&dev, {{"X-KZ9-Key", ""}}, true},
      {&dev, {{"X-KZ9-Key", "anything"}}, true},
      {&empty_key, {}, true},
      {&keyed, {}, false},
      {&keyed, {{"X-KZ9-Key", ""}}, false},
      {&keyed, {{"X-KZ9-Key", "s3cretkey"}}, false},   // letter case matters
      {&keyed, {{"X-KZ9-Key", "s3cretKeyX"}}, false},  // one more character
      {&keyed, {{"X-KZ9-Key", "s3cretKe"}}, false},    // one fewer
      {&keyed, {{"X-KZ9-Key", " s3cretKey"}}, false},
      {&keyed, {{"X-KZ9-Key", "s3cretKey"}}, true},
      {&keyed, {{"x-kz9-key", "s3cretKey"}}, true},  // the header name in any case
      {&keyed, {{"X-KZ9-Key", "s3cretKey"}, {"X-KZ9-Key", "wrong"}}, true},  // the first value counts
      {&keyed, {{"X-KZ9-Key", "wrong"}, {"X-KZ9-Key", "s3cretKey"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.empty() ? std::string("no header") : c.lines[0].second);
    EXPECT_EQ(_key_ok(*c.cfg, headers(c.lines)), c.ok);
  }
  EXPECT_EQ(mode_text(dev), "dev (no auth, loopback only)");
  EXPECT_EQ(mode_text(empty_key), "dev (no auth, loopback only)");
  EXPECT_EQ(mode_text(keyed), "key");
  // A configured key governs even when the flag says dev; no key and no
  // dev flag refuses everything.
  EXPECT_FALSE(_key_ok(Config{std::string("k"), std::nullopt, true}, headers({})));
  EXPECT_FALSE(_key_ok(Config{std::nullopt, std::nullopt, false}, headers({{"X-KZ9-Key", ""}})));
}

TEST(RequestText, UploadNamesTargetsParametersAndOrigins) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> names = {
      {std::nullopt, "input.bin"},
      {"", "input.bin"},
      {"reports/2024/sales.csv", "sales.csv"},
      {"dir/", "input.bin"},
      {"a\\b\\c.csv", "a\\b\\c.csv"},  // only "/" separates
      {".", "input.bin"},
      {"x/..", "input.bin"},
      {std::string("a\0b", 3), "input.bin"},
      {"SALES.KZ9", "SALES.KZ9"},
      // Escaped names are written decoded, and judged after decoding.
      {"donn%C3%A9es.csv", "donn\u00e9es.csv"},
      {"100%25%20done.csv", "100% done.csv"},
      {"a+b.csv", "a+b.csv"},
      {"bad%FF.csv", "bad\ufffd.csv"},
      {"..%2F..%2Fetc%2Fpasswd", "passwd"},
      {"x%2F%2E%2E", "input.bin"},
      {"%2e", "input.bin"},
      {"a%00b", "input.bin"},
      {"50%.csv", "50%.csv"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(upload_name(in), want) << (in ? *in : "(none)");
  // A name is measured after its folders go; past 200 bytes it is refused
  // in its own words.
  const std::string longest = std::string(196, 'n') + ".csv";
  EXPECT_EQ(upload_name(std::string(300, 'd') + "/" + longest), longest);
  try {
    upload_name("x" + longest);
    ADD_FAILURE() << "a name of 201 bytes was taken";
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(), "the upload's name is too long: 201 bytes (at most 200)");
  }

  EXPECT_EQ(split_target("/api/schema?path=a"), std::make_pair(std::string_view("/api/schema"), std::string_view("path=a")));
  EXPECT_EQ(split_target("/?"), std::make_pair(std::string_view("/"), std::string_view("")));
  EXPECT_EQ(split_target("/api/schema/"), std::make_pair(std::string_view("/api/schema/"), std::string_view("")));

  using P = std::map<std::string, std::string>;
  EXPECT_EQ(decode_query("path=a+b%2Bc%20d.kz9&path=second&url=&flag&&x=%C3%A9"),
            (P{{"path", "a b+c d.kz9"}, {"x", "\u00e9"}}));
  EXPECT_EQ(decode_query("p=%ff&q=%zz"), (P{{"p", "\ufffd"}, {"q", "%zz"}}));

  struct Site {
    std::vector<std::pair<std::string, std::string>> lines;
    bool refused;
  };
  const std::vector<Site> sites = {
      {{}, false},
      {{{"Origin", "http://127.0.0.1:8181"}}, false},
      {{{"Origin", "http://localhost:8181"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Origin", "http://[::1]:8181"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},
      {{{"Origin", "http://127.0.0.1:9999"}}, true},
      {{{"Origin", "https://evil.example"}}, true},
      {{{"Origin", "null"}}, true},
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Sec-Fetch-Site", "same-site"}}, true},
  };
  for (const Site& s : sites) EXPECT_EQ(cross_site(headers(s.lines), 8181), s.refused);
}

TEST(RequestText, QueryBodiesWhereAndLimit) {
  using kz9_readers::ColumnRef;
  QueryRequest q = parse_query_body("");
  EXPECT_FALSE(q.path);
  EXPECT_EQ(q.limit, 1000);
  EXPECT_TRUE(q.where.empty());

  q = parse_query_body(R"({"where": {"price": [1, 2], "007": ["=", "abc", "x"], "-1": [null, 5], "7": [0, 1]}})");
  ASSERT_EQ(q.where.size(), 4u);  // "007" and "7" name one column: both are kept, both hold
  EXPECT_EQ(q.where[0].first, ColumnRef(std::string("price")));
  EXPECT_EQ(q.where[1].first, ColumnRef(int64_t{7}));
  EXPECT_TRUE(q.where[1].second.is_eq);
  EXPECT_EQ(q.where[2].first, ColumnRef(int64_t{-1}));
  EXPECT_TRUE(q.where[2].second.lo.is_null());
  EXPECT_EQ(q.where[3].first, ColumnRef(int64_t{7}));
  EXPECT_FALSE(q.where[3].second.is_eq);

  for (const char* empty : {"null", "false", "0", "\"\"", "[]", "{}"})
    EXPECT_TRUE(parse_query_body(std::string(R"({"where": )") + empty + "}").where.empty()) << empty;

  const std::vector<std::pair<std::string, int64_t>> limits = {
      {"200", 200}, {"2.9", 2}, {"\"50\"", 50}, {"0", 0}, {"500000", 100000}, {"-0.5", 0}, {"1e300", 100000},
  };
  for (const auto& [text, want] : limits)
    EXPECT_EQ(parse_query_body(R"({"limit": )" + text + "}").limit, want) << text;

  const std::vector<std::string> refused = {
      "[1]", "\"x\"", "{", R"({"where": [1]})", R"({"where": "x"})", R"({"where": {"0": []}})",
      R"({"where": {"0": 5}})", R"({"where": {"--3": [1, 2]}})", R"({"limit": null})", R"({"limit": "ten"})",
      R"({"limit": -1})", R"({"limit": "-5"})", R"({"limit": true})", R"({"select": [0, "a"]})", R"({"select": 3})",
  };
  for (const std::string& body : refused) EXPECT_THROW(parse_query_body(body), base::ValueError) << body;
}

// A queryable table of 1,000 rows (header id,name,price,qty; groups of 50).
class QueryEndpoint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new base::TempDir("kz9desk");
    archive = dir->path() + "/t.kz9";
    kz9_readers::testing_support::write_container("qcolumnar", kz9_readers::testing_support::make_csv(1), archive);
  }
  static void TearDownTestSuite() { delete dir; }

  static base::Json query(const base::Json& body) { return api_query(body.dump()).body; }

  static base::TempDir* dir;
  static std::string archive;
};
base::TempDir* QueryEndpoint::dir = nullptr;
std::string QueryEndpoint::archive;

TEST_F(QueryEndpoint, NamesResolveInAnyOrderAndLimitsCutWithTrueCounts) {
  // ids 1..1000; id 100..349 is 250 rows, qty is (i*7)%13.
  const base::Json range = {100, 349};
  base::Json a = query({{"path", archive}, {"where", {{"id", range}, {"0", range}}}, {"limit", 200}});
  base::Json b = query({{"path", archive}, {"where", {{"0", range}, {"id", range}}}, {"limit", 200}});
  EXPECT_EQ(a, b);  // a name after an index resolves too
  struct Case {
    base::Json limit;
    size_t rows;
    bool truncated;
  };
  for (const Case& c : std::vector<Case>{{200, 200, true}, {300, 250, false}, {0, 0, true}, {2.9, 2, true},
                                         {"50", 50, true}, {250, 250, false}}) {
    SCOPED_TRACE(c.limit.dump());
    base::Json r = query({{"path", archive}, {"where", {{"0", range}}}, {"limit", c.limit}});
    EXPECT_EQ(r["rows"].size(), c.rows);
    EXPECT_EQ(r["row_count"], c.rows);
    EXPECT_EQ(r["truncated"], c.truncated);
    EXPECT_EQ(r["stats"]["matched"], 250);
    if (c.rows) {
      EXPECT_EQ(r["rows"][0][0], "100");
    }
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"rows", "row_count", "truncated", "stats"}));

  // An equality with projection; the empty url leaves the path in charge.
  base::Json eq = query({{"url", ""}, {"path", archive}, {"where", {{"name", {"=", "dee"}}, {"id", {1, 20}}}},
                         {"select", {0, 1}}});
  EXPECT_EQ(eq["rows"], base::Json::parse(R"([["4","dee"],["8","dee"],["12","dee"],["16","dee"],["20","dee"]])"));
  // Conditions on one column, by name and by position: all hold, counts
  // included (ids 1..1000; name ann, bob, "b,c", dee by (id - 1) % 4).
  struct Both {
    base::Json where;
    std::function<bool(int id)> holds;
  };
  const std::vector<Both> both = {
      {{{"id", {100, nullptr}}, {"0", {nullptr, 120}}}, [](int id) { return id >= 100 && id <= 120; }},
      {{{"qty", {2, 5}}, {"3", {4, 9}}}, [](int id) { int q = (id - 1) * 7 % 13; return q >= 4 && q <= 5; }},
      {{{"name", {"=", "bob"}}, {"1", {"a", "c"}}}, [](int id) { return (id - 1) % 4 == 1; }},
      {{{"name", {"=", "dee"}}, {"1", {"=", "ann"}}}, [](int) { return false; }},
      {{{"qty", {"=", 3}}, {"3", {0, 2}}}, [](int) { return false; }},
      {{{"id", {"=", 7}}, {"0", {1, 10}}}, [](int id) { return id == 7; }},
  };
  for (const Both& c : both) {
    SCOPED_TRACE(c.where.dump());
    base::Json r = query({{"path", archive}, {"where", c.where}, {"limit", 2000}});
    base::Json want = base::Json::array();
    for (int id = 1; id <= 1000; ++id)
      if (c.holds(id)) want.push_back(std::to_string(id));
    base::Json got = base::Json::array();
    for (const auto& row : r["rows"]) got.push_back(row[0]);
    EXPECT_EQ(got, want);
    EXPECT_EQ(r["stats"]["matched"], want.size());
  }
  // No predicate: the default limit of 1,000 cuts the 1,004 records (the
  // four ragged lines are records too).
  base::Json all = query({{"path", archive}});
  EXPECT_EQ(all["row_count"], 1000);
  EXPECT_EQ(all["truncated"], true);
  EXPECT_EQ(all["stats"]["matched"], 1004);
}

TEST_F(QueryEndpoint, FailuresRaiseTheKindsTheHandlerAnswers) {
  EXPECT_THROW(api_query(""), base::ValueError);  // neither path nor url
  try {
    api_query(base::Json({{"path", dir->path()}}).dump());
    FAIL() << "a directory was read";
  } catch (const base::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), dir->path());
  }
  const std::string plain = dir->path() + "/plain.txt";
  base::write_file(plain, "not an archive\n");
  EXPECT_THROW(api_query(base::Json({{"path", plain}}).dump()), base::NotKZ9File);
  EXPECT_THROW(api_query(base::Json({{"path", archive}, {"where", {{"nosuch", {1, 2}}}}}).dump()), base::KeyError);
  EXPECT_THROW(api_query(base::Json({{"path", archive}, {"limit", -3}}).dump()), base::ValueError);

  // The schema route: a local archive with its column names, in order.
  Answer s = api_schema({{"path", archive}});
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "columns", "remote"}));
  EXPECT_EQ(s.body["columns"], base::Json::parse(R"(["id","name","price","qty"])"));
  EXPECT_EQ(s.body["schema"]["kind"], "qcolumnar");
  EXPECT_THROW(api_schema({}), base::ValueError);
  EXPECT_THROW(api_schema({{"path", dir->path() + "/missing.kz9"}}), base::FileNotFoundError);
}

// The compress and page endpoints on an upload in a temporary file.
class UploadEndpoints : public ::testing::Test {
 protected:
  Upload upload(const std::string& name, const std::string& bytes) {
    const std::string d = tmp.path() + "/up" + std::to_string(n++);
    fs::create_directories(d);
    const std::string p = d + "/" + name;
    base::write_file(p, bytes);
    return Upload{p, bytes.size(), name};
  }
  Services with(Behaviour b) {
    Services s;
    s.factory = kz9::testing_codecs::factory(b);
    s.page_env = kz9_page::BuildEnv{KZ9_BIN_DIR, s.factory};
    return s;
  }

  base::TempDir tmp{"kz9deskup"};
  Config cfg{std::nullopt, tmp.path() + "/out/nested", true};
  int n = 0;
};

TEST_F(UploadEndpoints, CompressWritesNamedContainersAndTheGateRefusalWritesNothing) {
  const std::string csv = "id,v\n1,a\n2,b\n3,c\n";
  Services ok = with(Behaviour{});
  Answer a = api_compress(cfg, ok, upload("sales.csv", csv));
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const std::string out = *cfg.outdir + "/sales.csv.kz9";  // the directory was created with its parents
  EXPECT_EQ(a.body["output"], out);
  EXPECT_EQ(a.body["codec"], "qcolumnar");
  EXPECT_EQ(a.body["in_bytes"], csv.size());
  EXPECT_EQ(a.body["out_bytes"], base::file_size(out));
  EXPECT_EQ(a.body["verified"], true);
  EXPECT_EQ(a.body["queryable"], true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"output", "codec", "in_bytes", "out_bytes", "ratio", "verified",
                                            "queryable"}));
  const double ratio = a.body["ratio"].get<double>();
  EXPECT_DOUBLE_EQ(ratio, std::round(static_cast<double>(csv.size()) / base::file_size(out) * 100) / 100);

  // A second upload of the same name replaces the first.
  Answer again = api_compress(cfg, ok, upload("sales.csv", csv + "4,d\n"));
  EXPECT_EQ(again.body["in_bytes"], csv.size() + 4);

  // The gate refuses: 422, and neither a new container nor a changed one.
  const std::string before = base::read_file(out);
  Answer refused = api_compress(cfg, with(Behaviour{.corrupt_decode = true}), upload("sales.csv", csv));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, base::Json({{"error", GATE_REFUSED}}));
  EXPECT_EQ(base::read_file(out), before);
  Answer fresh = api_compress(cfg, with(Behaviour{.corrupt_decode = true}), upload("other.csv", csv));
  EXPECT_EQ(fresh.status, 422);
  EXPECT_FALSE(fs::exists(*cfg.outdir + "/other.csv.kz9"));

  // An empty upload: ratio 0.0.
  Answer empty = api_compress(cfg, ok, upload("input.bin", ""));
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body["ratio"], 0.0);

  // An output directory that is a regular file: the error passes on.
  Config bad{std::nullopt, tmp.path() + "/afile", true};
  base::write_file(*bad.outdir, "x");
  EXPECT_THROW(api_compress(bad, ok, upload("a.csv", csv)), base::OSError);
}

TEST_F(UploadEndpoints, PageNamesAndTheGateRefusal) {
  const std::string csv = "id,city\n1,Oslo\n2,Rome\n3,Lima\n";
  Services real;
  real.page_env.here = KZ9_BIN_DIR;
  struct Case {
    std::string name, page;
  };
  for (const Case& c : std::vector<Case>{{"cities.csv", "cities.csv.brightfold.html"}}) {
    Answer a = api_page(cfg, real, upload(c.name, csv));
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["output"], *cfg.outdir + "/" + c.page);
    EXPECT_EQ(a.body["html_bytes"], base::file_size(*cfg.outdir + "/" + c.page));
    std::vector<std::string> keys;
    for (const auto& [k, v] : a.body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"output", "html_bytes", "archive_bytes", "name"}));
  }
  // An archive named .kz9 loses the extension; SALES.KZ9 keeps it (case counts).
  const std::string src = tmp.path() + "/sales.csv", made = tmp.path() + "/sales.kz9";
  base::write_file(src, csv);
  kz9::CompressOptions zstd;
  zstd.quiet = true;
  zstd.keep_queryable = true;
  zstd.backend = kz9::B_ZSTD;
  zstd.block_backend = "zstd";
  kz9::compress("qcolumnar", src, made, zstd);
  const std::string archive = base::read_file(made);
  Answer lower = api_page(cfg, real, upload("sales.kz9", archive));
  ASSERT_EQ(lower.status, 200) << lower.body.dump();
  EXPECT_EQ(lower.body["output"], *cfg.outdir + "/sales.brightfold.html");
  EXPECT_EQ(lower.body["archive_bytes"], archive.size());  // embedded as it is
  // Upper case is no archive extension: the builder gets an ordinary file
  // under its own name (and finds no table in it).
  EXPECT_THROW(api_page(cfg, real, upload("SALES.KZ9", archive)), base::RuntimeError);
  EXPECT_FALSE(fs::exists(*cfg.outdir + "/SALES.brightfold.html"));

  // The proof gate refuses while the page's archive is made: 422, no page.
  Answer refused = api_page(cfg, with(Behaviour{.corrupt_decode = true}), upload("refused.csv", csv));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, base::Json({{"error", GATE_REFUSED}}));
  EXPECT_FALSE(fs::exists(*cfg.outdir + "/refused.csv.brightfold.html"));
}

// ---- jobs whose clients leave ----

// The desktop's server in process, its jobs' turns reported (and held
// where the test says), its output and its temporary folder its own.
class Jobs : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* outer = std::getenv("TMPDIR");
    outer_tmp_ = outer ? outer : "";
    fs::create_directories(tmp_.path() + "/tmp");
    ::setenv("TMPDIR", (tmp_.path() + "/tmp").c_str(), 1);
    d_.cfg.outdir = tmp_.path() + "/out";
    d_.svc.job_turn = [this](const std::string& name) { turns_.reach(name); };
    server_ = std::make_unique<kz9_http::Server>(settings(0), handlers(d_));
    server_->start();
    d_.port = server_->port();
  }
  void TearDown() override {
    turns_.release_all();
    server_.reset();
    if (outer_tmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", outer_tmp_.c_str(), 1);
    }
  }
  // A compress of `body` named `name`, its answer left to read later.
  std::unique_ptr<kz9_http::testing::Client> send_compress(const std::string& name, const std::string& body) {
    auto c = std::make_unique<kz9_http::testing::Client>(server_->port(), base::scaled(std::chrono::seconds(60)));
    EXPECT_TRUE(c->send("POST /api/compress HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filename: " + name +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    return c;
  }
  // The uploads the jobs keep in the temporary folder.
  static int temporaries() {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(base::temp_dir()))
      if (e.is_regular_file()) ++n;
    return n;
  }
  void small_compress_answered_at_once() {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = send_compress("small.csv", "id,v\n1,a\n");
    auto r = c->response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, base::scaled(std::chrono::seconds(2)));
  }

  base::TempDir tmp_{"kz9deskjobs"};
  std::string outer_tmp_;
  Desktop d_;
  std::unique_ptr<kz9_http::Server> server_;
  base::HeldSteps turns_;  // the jobs' turns, by their upload's name
};

// A job whose client leaves while it compresses stops within a second
// (the CPU idle again) and writes nothing: a file of its name stays as it
// was. A job waiting for its turn whose client leaves is dropped from the
// line and never runs. Another client's small job is answered at once.
TEST_F(Jobs, AJobWhoseClientLeavesStopsAndWritesNothing) {
  fs::create_directories(*d_.cfg.outdir);
  const std::string before = *d_.cfg.outdir + "/big.bin.kz9";
  base::write_file(before, "the archive of an earlier upload");
  ::testing::internal::CaptureStderr();
  {
    auto c = send_compress("big.bin", base::noise_bytes(6 << 20, 11));  // many seconds of encoding
    ASSERT_TRUE(turns_.wait_for("big.bin"));
    const std::optional<double> idle = base::cpu_after_stopping([&] { c->reset(); });
    ASSERT_TRUE(idle) << "no job ran";
    EXPECT_LE(*idle, 0.1) << "the job went on";
  }
  EXPECT_EQ(base::read_file(before), "the archive of an earlier upload");
  EXPECT_TRUE(base::eventually([&] { return temporaries() == 0; }));
  small_compress_answered_at_once();

  // In the line: the first job is held at its turn, the second waits for
  // its own and its client closes.
  turns_.hold("first.csv");
  auto first = send_compress("first.csv", "id,v\n1,a\n2,b\n");
  ASSERT_TRUE(turns_.wait_for("first.csv"));
  {
    auto second = send_compress("second.csv", "id,v\n3,c\n");
    ASSERT_TRUE(base::eventually([&] { return d_.jobs.waiting() == 1; }));
  }
  EXPECT_TRUE(base::eventually([&] { return d_.jobs.waiting() == 0; }));  // dropped from the line
  turns_.release("first.csv");
  auto r = first->response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(base::eventually([&] { return temporaries() == 0; }));
  EXPECT_FALSE(turns_.reached("second.csv"));
  EXPECT_FALSE(fs::exists(*d_.cfg.outdir + "/second.csv.kz9"));
  EXPECT_TRUE(fs::exists(*d_.cfg.outdir + "/first.csv.kz9"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("error serving POST /api/compress from 127.0.0.1:"), std::string::npos) << log;
}

}  // namespace
}  // namespace kz9_desktop
