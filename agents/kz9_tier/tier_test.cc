// The agent's building blocks, its S3 client against Debian's botocore
// signer, and its data-loss rules against a scripted S3 endpoint that
// misbehaves on purpose (pages without tokens, 500s, cut bodies, a
// source that changes under the agent, an unreadable ledger).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agents/kz9_tier/tier.h"
#include "agents/ledger/ledger.h"
#include "container/decompress.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/process.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/testing/test_http.h"

namespace {

using kz9_tier::ClientTuning;
using kz9_tier::S3Client;
using test_http::Reply;
using test_http::ScriptServer;

ClientTuning quick() {
  ClientTuning t;
  t.retries = 1;
  t.retry_pause_ms = 1;
  t.read_timeout = 5;
  return t;
}

std::unique_ptr<S3Client> client_for(int port, ClientTuning t = quick()) {
  return std::make_unique<S3Client>("http://127.0.0.1:" + std::to_string(port), "us-east-1",
                                    kz9_tier::Credentials{"AKIDEXAMPLE", "secret", ""}, t);
}

// Method and target of a request head.
std::pair<std::string, std::string> request_line(const std::string& head) {
  auto sp1 = head.find(' ');
  auto sp2 = head.find(' ', sp1 + 1);
  return {head.substr(0, sp1), head.substr(sp1 + 1, sp2 - sp1 - 1)};
}

std::string header_of(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  auto from = at + name.size() + 3;
  auto to = head.find("\r\n", from);
  std::string v = head.substr(from, to - from);
  v.erase(0, v.find_first_not_of(' '));
  return v;
}

std::string error_xml(const std::string& code) {
  return "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>no</Message></Error>";
}

// A small in-memory S3 endpoint on the scripted server: GET, HEAD, PUT and
// DELETE of objects in one bucket "b", ListObjectsV2 of everything in one
// page, and per-key overrides that tests use to misbehave.
class MiniS3 {
 public:
  struct Object {
    std::string body;
    std::string etag;
  };
  MiniS3()
      : server_([this](const std::string& head, const std::string& body) { return handle(head, body); }) {}

  int port() const { return server_.port(); }
  void put(const std::string& key, const std::string& body, const std::string& etag) {
    std::lock_guard<std::mutex> lock(mu_);
    objects_[key] = {body, etag};
  }
  std::optional<Object> get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(key);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  // Tag that HEAD reports for `key` instead of the stored one.
  void head_tag(const std::string& key, const std::string& tag) {
    std::lock_guard<std::mutex> lock(mu_);
    head_tags_[key] = tag;
  }
  // Status and error code that every request for `key` (of `method`) gets.
  void fail(const std::string& method, const std::string& key, int status, const std::string& code) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_[method + " " + key] = {status, code};
  }
  // Bytes of ledger objects (the ledger and its parts) sent and received
  // in request and answer bodies so far.
  uint64_t ledger_bytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return ledger_bytes_;
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& h : server_.requests()) {
      auto [m, t] = request_line(h);
      out.push_back(m + " " + t);
    }
    return out;
  }

 private:
  static std::string decode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  Reply handle(const std::string& head, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [method, target] = request_line(head);
    const std::string path = target.substr(0, target.find('?'));
    const std::string key = path.size() > 3 ? decode(path.substr(3)) : "";  // after "/b/"
    if (auto f = failures_.find(method + " " + key); f != failures_.end())
      return {ScriptServer::response(std::to_string(f->second.first) + " Failed", {}, method == "HEAD" ? "" : error_xml(f->second.second))};
    if (key.empty()) {
      std::string prefix;
      if (const size_t at = target.find("prefix="); at != std::string::npos)
        prefix = decode(target.substr(at + 7, target.find('&', at) - at - 7));
      std::string xml = "<ListBucketResult><IsTruncated>false</IsTruncated>";
      for (const auto& [k, o] : objects_)
        if (k.starts_with(prefix))
          xml += "<Contents><Key>" + k + "</Key><LastModified>2020-01-01T00:00:00.000Z</LastModified><ETag>" + o.etag +
               "</ETag><Size>" + std::to_string(o.body.size()) + "</Size></Contents>";
      return {ScriptServer::response("200 OK", {}, xml + "</ListBucketResult>")};
    }
    const bool of_ledger = key == kz9_tier::LEDGER_KEY || key.starts_with(kz9_tier::LEDGER_PARTS_PREFIX) ||
                           key.starts_with(kz9_tier::LEDGER_FOLD_PREFIX);
    auto it = objects_.find(key);
    if (of_ledger && method == "PUT") ledger_bytes_ += body.size();
    if (of_ledger && method == "GET" && it != objects_.end()) ledger_bytes_ += it->second.body.size();
    if (method == "PUT") {
      objects_[key] = Object{body, "\"" + base::sha256_hex(body).substr(0, 32) + "\""};
      return {ScriptServer::response("200 OK", {"ETag: " + objects_[key].etag}, "")};
    }
    if (it == objects_.end())
      return {ScriptServer::response("404 Not Found", {}, method == "HEAD" ? "" : error_xml("NoSuchKey"))};
    if (method == "DELETE") {
      objects_.erase(it);
      return {ScriptServer::response("204 No Content", {}, "")};
    }
    std::string tag = it->second.etag;
    if (method == "HEAD") {
      if (auto h = head_tags_.find(key); h != head_tags_.end()) tag = h->second;
      return {ScriptServer::response("200 OK", {"ETag: " + tag}, "", static_cast<long>(it->second.body.size()))};
    }
    return {ScriptServer::response("200 OK", {"ETag: " + tag}, it->second.body)};
  }

  std::mutex mu_;
  std::map<std::string, Object> objects_;
  std::map<std::string, std::string> head_tags_;
  std::map<std::string, std::pair<int, std::string>> failures_;
  uint64_t ledger_bytes_ = 0;
  ScriptServer server_;  // last: stops before the maps go
};

// ---- durations, selection, times ----

TEST(Policy, DurationTextsReadAsWholeSeconds) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"7d", 604800}, {"12h", 43200}, {"30m", 1800}, {"90s", 90},   {"3600", 3600},   {"0", 0},
      {"1w", 604800}, {"1.5h", 5400}, {"2.9", 2},    {"-1h", -3600}, {"  7D  ", 604800}, {"7 d", 604800}};
  for (const auto& [text, seconds] : cases) EXPECT_EQ(kz9_tier::dur(text), seconds) << text;
  for (const char* bad : {"", "d", "7x", "10ms", "inf", "nan", "1e400"})
    EXPECT_THROW(kz9_tier::dur(bad), base::Error) << bad;
}

TEST(Policy, SelectionRuleRefusesLedgerAndCompressedKeysAndMatchesBaseNames) {
  using kz9_tier::should_tier;
  EXPECT_FALSE(should_tier(".kz9_tier_ledger.jsonl", {"*.jsonl"}));
  EXPECT_FALSE(should_tier(".kz9_tier_ledger.jsonl.parts/12", {}));
  EXPECT_TRUE(should_tier("logs/.kz9_tier_ledger.jsonl", {"*.jsonl"}));
  for (const char* k : {"a.gz", "a.kz9", "x/y.zst", "a.7z", "b.lz4"}) EXPECT_FALSE(should_tier(k, {})) << k;
  EXPECT_TRUE(should_tier("A.GZ", {"*.GZ"}));
  EXPECT_TRUE(should_tier("a/b/c/d.csv", {"*.csv"}));
  EXPECT_TRUE(should_tier("a/b/c/d.csv", {}));
  EXPECT_FALSE(should_tier("a/b/c/d.csv", {"c/*.csv"}));
  EXPECT_FALSE(should_tier("d.csv", {"*.CSV"}));
  EXPECT_TRUE(should_tier("app-1.log", {"*.csv", "app-?.log"}));
  EXPECT_TRUE(should_tier("b.log", {"[ab].log"}));
  EXPECT_FALSE(should_tier("b.log", {"[!ab].log"}));
  EXPECT_TRUE(should_tier("a\\b.log", {"a\\b.log"}));
}

TEST(Policy, IncludeTextSplitsIntoTrimmedPatterns) {
  EXPECT_EQ(kz9_tier::split_includes(" *.csv , ,*.log,"), (std::vector<std::string>{"*.csv", "*.log"}));
  EXPECT_TRUE(kz9_tier::split_includes(" , ,").empty());
  EXPECT_TRUE(kz9_tier::split_includes("").empty());
}

TEST(Policy, ListingTimesAndNumbersShareOneScale) {
  EXPECT_DOUBLE_EQ(kz9_tier::epoch("1970-01-01T00:00:10Z"), 10.0);
  EXPECT_DOUBLE_EQ(kz9_tier::epoch("1970-01-01T00:00:10.500Z"), 10.5);
  EXPECT_DOUBLE_EQ(kz9_tier::epoch("1970-01-01T01:00:00+01:00"), 0.0);
  EXPECT_DOUBLE_EQ(kz9_tier::epoch("2026-12-14T15:20:30.000Z"), 1797261630.0);
  EXPECT_DOUBLE_EQ(kz9_tier::epoch("5"), 5.0);
  EXPECT_DOUBLE_EQ(kz9_tier::epoch("12.5"), 12.5);
  for (const char* bad : {"", "yesterday", "2026-13-01T00:00:00Z", "2026-01-01T00:00:00Q"})
    EXPECT_THROW(kz9_tier::epoch(bad), base::ValueError) << bad;
}

// ---- the client's signature against botocore at a fixed time ----

TEST(S3ClientSigning, RequestsCarryTheSignatureBotocoreComputes) {
  ScriptServer server([](const std::string& head) {
    auto [method, target] = request_line(head);
    if (target.find("list-type=2") != std::string::npos)
      return Reply{ScriptServer::response("200 OK", {}, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>")};
    return Reply{ScriptServer::response("200 OK", {"ETag: \"e\""}, method == "HEAD" ? "" : "x")};
  });
  ClientTuning t = quick();
  t.clock = [] { return std::time_t{1440938160}; };  // 2015-08-30T12:36:00Z
  auto s3 = client_for(server.port(), t);
  const std::string odd = "dir/a b+c~\xc3\xa9=&.csv";
  s3->list_objects_v2("bkt", "p re/", "a+b/c==");
  s3->head_object("bkt", odd);
  s3->put_object("bkt", odd, "hello body");
  s3->delete_object("bkt", "k");
  s3->get_object("bkt", "k~1");
  // An upload with user metadata: those headers are signed too.
  base::TempDir up("kz9tier-sign");
  base::write_file(up.path() + "/a", "archive bytes");
  s3->upload_file(up.path() + "/a", "bkt", "m.kz9", {{"kz9-source-etag", "abc"}, {"kz9-codec", "log"}});

  const auto heads = server.requests();
  const auto bodies = server.bodies();
  ASSERT_EQ(heads.size(), 6u);
  EXPECT_EQ(header_of(heads[5], "x-amz-meta-kz9-source-etag"), "abc");
  // A body goes with its MD5, so that a store keeps no body cut short.
  EXPECT_EQ(header_of(heads[2], "content-md5"), "yjYA62aERIkAIMcr8N76oQ==");
  EXPECT_EQ(header_of(heads[5], "content-md5"), "eF2Ie0MsbpD4rBrDG6PYRQ==");
  nlohmann::json cases = nlohmann::json::array();
  for (size_t i = 0; i < heads.size(); ++i) {
    auto [method, target] = request_line(heads[i]);
    nlohmann::json meta = nlohmann::json::array();
    for (const char* name : {"content-md5", "x-amz-meta-kz9-codec", "x-amz-meta-kz9-source-etag"})
      if (std::string v = header_of(heads[i], name); !v.empty()) meta.push_back({name, v});
    cases.push_back({{"method", method},
                     {"url", "http://127.0.0.1:" + std::to_string(server.port()) + target},
                     {"headers", meta},
                     {"access", "AKIDEXAMPLE"},
                     {"secret", "secret"},
                     {"region", "us-east-1"},
                     {"service", "s3"},
                     {"amz_date", "20150830T123600Z"},
                     {"s3", true},
                     {"body", bodies[i]}});
  }
  base::TempDir dir("kz9tier-test");
  std::ofstream(dir.path() + "/cases.json") << cases.dump();
  base::ProcessOptions opts;
  opts.stdin_from = base::StdinFrom::kFile;
  opts.stdin_path = dir.path() + "/cases.json";
  opts.timeout = std::chrono::seconds(60);
  auto r = base::run_process("/usr/bin/python3",
                             {std::string(KZ9_SOURCE_DIR) + "/services/s3/testdata/botocore_sign.py"}, opts);
  ASSERT_EQ(r.exit_code, 0) << "botocore signer failed (python3-botocore missing?): " << r.err;
  auto signed_by_botocore = nlohmann::json::parse(r.out);
  for (size_t i = 0; i < heads.size(); ++i) {
    const std::string auth = header_of(heads[i], "authorization");
    const std::string sig = signed_by_botocore[i]["signature"].get<std::string>();
    EXPECT_NE(auth.find("Signature=" + sig), std::string::npos)
        << heads[i] << "\nbotocore's canonical request:\n" << signed_by_botocore[i]["canonical_request"].get<std::string>();
    EXPECT_NE(auth.find("Credential=AKIDEXAMPLE/20150830/us-east-1/s3/aws4_request"), std::string::npos);
  }
}

TEST(S3ClientSigning, KeysComeFromOptionsThenTheAgentsVariablesThenAwsVariables) {
  ScriptServer server([](const std::string&) {
    return Reply{ScriptServer::response("200 OK", {}, "<ListBucketResult/>")};
  });
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port());
  auto credential_of = [&](kz9_tier::Options o) {
    o.endpoint = endpoint;
    auto s3 = kz9_tier::make_client(o, quick());
    s3->list_objects_v2("b", "", "");
    std::string auth = header_of(server.requests().back(), "authorization");
    auto from = auth.find("Credential=") + 11;
    return auth.substr(from, auth.find('/', from) - from);
  };
  ::setenv("KZ9_TIER_ACCESS_KEY", "ENVKEY", 1);
  ::setenv("KZ9_TIER_SECRET_KEY", "envsecret", 1);
  ::setenv("AWS_ACCESS_KEY_ID", "AWSKEY", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "awssecret", 1);
  kz9_tier::Options o;
  o.access_key = "OPTKEY";
  EXPECT_EQ(credential_of(o), "OPTKEY");  // the option's key id with the variable's secret
  o.access_key.reset();
  EXPECT_EQ(credential_of(o), "ENVKEY");
  ::unsetenv("KZ9_TIER_SECRET_KEY");
  EXPECT_EQ(credential_of(o), "AWSKEY");  // a lone agent key is dropped: the standard chain
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  base::TempDir home("kz9tier-test");
  base::write_file(home.path() + "/creds", "[other]\naws_access_key_id = NO\naws_secret_access_key = no\n"
                                           "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = s\n");
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (home.path() + "/creds").c_str(), 1);
  EXPECT_EQ(credential_of(o), "FILEKEY");
  ::unsetenv("KZ9_TIER_ACCESS_KEY");
  ::unsetenv("AWS_SHARED_CREDENTIALS_FILE");
}

// ---- listing ----

TEST(Listing, PagesFollowTheirTokensAndStopWhenTheConsumerStops) {
  ScriptServer server([](const std::string& head) {
    auto [m, target] = request_line(head);
    std::string body;
    if (target.find("continuation-token") == std::string::npos)
      body = "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t+1/=</NextContinuationToken>"
             "<Contents><Key>a</Key></Contents><Contents><Key>b</Key></Contents></ListBucketResult>";
    else if (target.find("continuation-token=t%2B1%2F%3D") != std::string::npos)
      body = "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t2</NextContinuationToken>"
             "</ListBucketResult>";
    else
      body = "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>c</Key></Contents></ListBucketResult>";
    return Reply{ScriptServer::response("200 OK", {}, body)};
  });
  auto s3 = client_for(server.port());
  {
    kz9_tier::ObjectLister lister(*s3, "b", "");
    std::vector<std::string> keys;
    while (auto e = lister.next()) keys.push_back(e->key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(lister.requests(), 3);
  }
  kz9_tier::ObjectLister lister(*s3, "b", "pre");
  ASSERT_TRUE(lister.next());
  EXPECT_EQ(lister.requests(), 1);
  EXPECT_NE(server.requests().back().find("prefix=pre"), std::string::npos);
}

TEST(Listing, TruncatedPageWithoutTokenIsAnErrorNotARelist) {
  ScriptServer server([](const std::string&) {
    return Reply{ScriptServer::response(
        "200 OK", {}, "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a</Key></Contents></ListBucketResult>")};
  });
  auto s3 = client_for(server.port());
  kz9_tier::ObjectLister lister(*s3, "b", "");
  EXPECT_THROW(
      {
        while (lister.next()) {
        }
      },
      base::ValueError);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Listing, ServerErrorsAndCutBodiesFailTheDraw) {
  struct Case {
    std::string name;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"500 every time", ScriptServer::response("500 Internal Server Error", {}, error_xml("InternalError"))},
      {"cut body", ScriptServer::response("200 OK", {}, "<ListBucketResult><IsTruncated>false</IsTr", 500)},
      {"html instead of xml", ScriptServer::response("200 OK", {}, "<html>maintenance</html>")},
      {"403", ScriptServer::response("403 Forbidden", {}, error_xml("AccessDenied"))},
  };
  for (const auto& c : cases) {
    ScriptServer server([&](const std::string&) { return Reply{c.reply}; });
    auto s3 = client_for(server.port());
    kz9_tier::ObjectLister lister(*s3, "b", "");
    EXPECT_THROW(lister.next(), base::Error) << c.name;
  }
  // A body cut short in a download is an error too, and retried first.
  ScriptServer cut([](const std::string&) { return Reply{ScriptServer::response("200 OK", {}, "abc", 10)}; });
  auto s3 = client_for(cut.port());
  base::TempDir dir("kz9tier-test");
  EXPECT_THROW(s3->download("b", "k", dir.path() + "/f"), base::Error);
  EXPECT_EQ(cut.requests().size(), 2u);
}

// ---- the bucket ledger ----

base::Json record(const std::string& key) {
  return base::Json{{"key", key},        {"kz9_key", key + ".kz9"}, {"action", "tiered"}, {"orig_bytes", 10},
                    {"compressed_bytes", 3}, {"ratio", 3.0},          {"sha256", "ab"},     {"codec", "log"},
                    {"ts", 7}};
}

TEST(BucketLedger, MissingObjectStartsTheChainAndOldLinesCarryOver) {
  MiniS3 s3srv;
  auto s3 = client_for(s3srv.port());
  kz9_tier::append_ledger(*s3, "b", {});
  EXPECT_TRUE(s3srv.requests().empty());

  std::vector<base::Json> recs = {record("caf\xc3\xa9.csv"), record("b.csv")};
  kz9_tier::append_ledger(*s3, "b", recs);
  auto text = s3srv.get(kz9_tier::LEDGER_KEY)->body;
  const std::string first = kz9_ledger::chain_of("", recs[0]);
  EXPECT_EQ(first, base::sha256_hex(kz9_ledger::ledger_text(recs[0], true)));
  EXPECT_EQ(text, kz9_ledger::ledger_line(recs[0], first) + "\n" +
                      kz9_ledger::ledger_line(recs[1], kz9_ledger::chain_of(first, recs[1])) + "\n");
  EXPECT_NE(text.find("caf\\u00e9.csv"), std::string::npos);
  EXPECT_NE(text.find("\"ratio\": 3.0"), std::string::npos);
  EXPECT_FALSE(recs[0].contains("chain"));

  // Blank lines go, a missing final line feed is added, old lines stay as
  // they were (a CR at a line's end included).
  const std::string head_line = kz9_ledger::ledger_line(recs[0], first);
  s3srv.put(kz9_tier::LEDGER_KEY, "\n" + head_line + "\r\n  \n" + head_line, "\"x\"");
  kz9_tier::append_ledger(*s3, "b", {record("c.csv")});
  EXPECT_EQ(s3srv.get(kz9_tier::LEDGER_KEY)->body,
            head_line + "\r\n" + head_line + "\n" + kz9_ledger::ledger_line(record("c.csv"), kz9_ledger::chain_of(first, record("c.csv"))) + "\n");
}

TEST(BucketLedger, AnUnreadableLedgerIsNeverOverwritten) {
  struct Case {
    std::string name;
    std::function<void(MiniS3&)> set_up;
  };
  const std::vector<Case> cases = {
      {"access denied", [](MiniS3& m) { m.fail("GET", kz9_tier::LEDGER_KEY, 403, "AccessDenied"); }},
      {"404 without NoSuchKey", [](MiniS3& m) { m.fail("GET", kz9_tier::LEDGER_KEY, 404, "NoSuchBucket"); }},
      {"not UTF-8", [](MiniS3& m) { m.put(kz9_tier::LEDGER_KEY, "{\"chain\": \"a\"}\n\xff\n", "\"x\""); }},
      {"last line not JSON", [](MiniS3& m) { m.put(kz9_tier::LEDGER_KEY, "{\"chain\": \"a\"}\nnot json\n", "\"x\""); }},
      {"last line without chain", [](MiniS3& m) { m.put(kz9_tier::LEDGER_KEY, "{\"key\": \"a\"}\n", "\"x\""); }},
      {"chain not text", [](MiniS3& m) { m.put(kz9_tier::LEDGER_KEY, "{\"chain\": 5}\n", "\"x\""); }},
  };
  for (const auto& c : cases) {
    MiniS3 s3srv;
    c.set_up(s3srv);
    const auto before = s3srv.get(kz9_tier::LEDGER_KEY);
    auto s3 = client_for(s3srv.port());
    EXPECT_THROW(kz9_tier::append_ledger(*s3, "b", {record("a.csv")}), base::Error) << c.name;
    for (const auto& r : s3srv.requests()) EXPECT_NE(r.rfind("PUT", 0), 0u) << c.name << ": " << r;
    EXPECT_EQ(s3srv.get(kz9_tier::LEDGER_KEY).has_value(), before.has_value()) << c.name;
  }
}

// The chained lines of `recs` after a ledger whose head is `head`, each
// with its line feed; `head` ends as the last chain.
std::vector<std::string> chained_lines(const std::vector<base::Json>& recs, std::string& head) {
  std::vector<std::string> lines;
  for (const auto& rec : recs) {
    head = kz9_ledger::chain_of(head, rec);
    lines.push_back(kz9_ledger::ledger_line(rec, head) + "\n");
  }
  return lines;
}

// A fold killed before, among or after its deletions leaves parts whose
// lines the ledger object may hold already, and a store may keep a write
// cut short by the writer's death (a part, the fold's copy, the ledger
// object itself): every reader counts each acknowledged record once, and
// the next fold leaves the ledger whole and nothing else.
TEST(BucketLedger, PartsLeftByAKilledFoldAreCountedOnceAndFoldedAway) {
  const std::vector<base::Json> recs = {record("1.csv"), record("2.csv"), record("3.csv"), record("4.csv"),
                                        record("5.csv")};
  std::string head;
  const std::vector<std::string> line = chained_lines(recs, head);
  const std::string parts = kz9_tier::LEDGER_PARTS_PREFIX;
  const std::string whole = line[0] + line[1] + line[2] + line[3];
  const std::string copy = kz9_tier::LEDGER_FOLD_PREFIX + base::md5_hex(whole);
  struct Case {
    std::string what;
    std::string ledger;
    std::map<std::string, std::string> parts;
  };
  const std::vector<Case> cases = {
      {"not folded yet", line[0] + line[1], {{parts + "1", line[2]}, {parts + "2", line[3]}}},
      {"no ledger object yet", "", {{parts + "1", line[0]}, {parts + "2", line[1]}, {parts + "3", line[2]},
                                    {parts + "10", line[3]}}},
      {"folded, no part deleted", line[0] + line[1] + line[2] + line[3], {{parts + "1", line[2]}, {parts + "2", line[3]}}},
      {"folded, one part deleted", line[0] + line[1] + line[2] + line[3], {{parts + "2", line[3]}}},
      {"folded, then a part appended", line[0] + line[1] + line[2], {{parts + "1", line[2]}, {parts + "2", line[3]}}},
      {"a part cut short", line[0] + line[1],
       {{parts + "1", line[2]}, {parts + "2", line[3]}, {parts + "3", line[4].substr(0, 40)}, {parts + "4", ""}}},
      {"ledger object cut short, its copy whole", line[0] + line[1].substr(0, 30),
       {{copy, whole}, {parts + "1", line[2]}, {parts + "2", line[3]}}},
      {"ledger object empty, its copy whole", "-", {{copy, whole}, {parts + "1", line[2]}, {parts + "2", line[3]}}},
      {"copy cut short", line[0] + line[1], {{copy, whole.substr(0, 200)}, {parts + "1", line[2]}, {parts + "2", line[3]}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MiniS3 s3srv;
    if (!c.ledger.empty()) s3srv.put(kz9_tier::LEDGER_KEY, c.ledger == "-" ? "" : c.ledger, "\"l\"");
    for (const auto& [key, text] : c.parts) s3srv.put(key, text, "\"p\"");
    auto s3 = client_for(s3srv.port());
    std::vector<std::string> keys;
    for (const auto& rec : kz9_tier::ledger_records(*s3, "b")) keys.push_back(rec["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"1.csv", "2.csv", "3.csv", "4.csv"}));
    kz9_tier::append_ledger(*s3, "b", {recs[4]});
    EXPECT_EQ(s3srv.get(kz9_tier::LEDGER_KEY)->body, line[0] + line[1] + line[2] + line[3] + line[4]);
    for (const auto& [key, text] : c.parts) EXPECT_FALSE(s3srv.get(key)) << key;
  }
}

// ---- tiering an object: the checks before a deletion ----

std::string log_lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += "2026-01-01T00:00:" + std::to_string(10 + i % 50) + " host app[" + std::to_string(i) + "]: request " +
         std::to_string(i * 7) + " served in " + std::to_string(i % 13) + " ms\n";
  return s;
}

TEST(TierObject, SourceChangedSinceDownloadIsKeptAndNotArchived) {
  // The store answers HEAD with another tag than the download had: no
  // archive of the old content may stand for the object.
  MiniS3 s3srv;
  s3srv.put("app.log", log_lines(400), "\"v1\"");
  s3srv.head_tag("app.log", "\"v2\"");
  auto s3 = client_for(s3srv.port());
  std::vector<std::string> lines;
  auto rec = kz9_tier::tier_object(*s3, "b", "app.log", true, false, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_FALSE(rec);
  EXPECT_TRUE(s3srv.get("app.log"));
  EXPECT_FALSE(s3srv.get("app.log.kz9"));
  EXPECT_EQ(lines, (std::vector<std::string>{"  !! app.log changed while it was compressed; not tiered (the next scan "
                                             "takes the new content)"}));
  for (const auto& r : s3srv.requests()) {
    EXPECT_NE(r.rfind("DELETE", 0), 0u) << r;
    EXPECT_NE(r.rfind("PUT", 0), 0u) << r;
  }
}

TEST(TierObject, ArchiveWithAForeignTagIsReadBackBeforeTheSourceGoes) {
  // The scripted store names objects by another hash than MD5, so the
  // agent reads the archive back and compares SHA-256 before deleting.
  MiniS3 s3srv;
  const std::string text = log_lines(300);
  s3srv.put("x/app.log", text, "\"v1\"");
  auto s3 = client_for(s3srv.port());
  std::vector<std::string> lines;
  auto rec = kz9_tier::tier_object(*s3, "b", "x/app.log", true, false, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["original_deleted"], true);
  std::vector<std::string> keys;
  for (auto it = rec->begin(); it != rec->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "kz9_key", "action", "orig_bytes", "compressed_bytes", "ratio",
                                            "sha256", "codec", "ts", "original_deleted"}));
  EXPECT_FALSE(s3srv.get("x/app.log"));
  const auto reqs = s3srv.requests();
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), "GET /b/x/app.log.kz9"), reqs.end());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 20), "  [original deleted]");
  // The stored archive decodes to the source.
  EXPECT_EQ(kz9::decompress_bytes(s3srv.get("x/app.log.kz9")->body), text);
}

TEST(TierObject, AlreadyTieredAndDryRunTouchNothing) {
  MiniS3 s3srv;
  s3srv.put("a.log", "x\n", "\"1\"");
  s3srv.put("a.log.kz9", "y", "\"2\"");
  s3srv.put("b.log", "x\n", "\"1\"");
  auto s3 = client_for(s3srv.port());
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  EXPECT_FALSE(kz9_tier::tier_object(*s3, "b", "a.log", true, true, log));
  auto rec = kz9_tier::tier_object(*s3, "b", "b.log", true, true, log);
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (base::Json{{"key", "b.log"}, {"action", "would_tier"}}));
  EXPECT_EQ(lines, (std::vector<std::string>{"  skip (already tiered): a.log", "  would tier: b.log"}));
  EXPECT_EQ(s3srv.requests(), (std::vector<std::string>{"HEAD /b/a.log.kz9", "HEAD /b/b.log.kz9"}));
}

// ---- a scan ----

TEST(Scan, WorkDoneBeforeAnErrorReachesTheLedgerFirst) {
  MiniS3 s3srv;
  s3srv.put("1.log", log_lines(200), "\"a\"");
  s3srv.put("2.log", log_lines(100), "\"b\"");
  s3srv.fail("GET", "2.log", 403, "AccessDenied");
  auto s3 = client_for(s3srv.port());
  kz9_tier::Options o;
  o.bucket = "b";
  o.older_than = "0";
  std::vector<std::string> lines;
  EXPECT_THROW(kz9_tier::run_once(*s3, o, [&](const std::string& l) { lines.push_back(l); }), kz9_tier::S3Error);
  auto ledger = s3srv.get(kz9_tier::LEDGER_KEY);
  ASSERT_TRUE(ledger);
  EXPECT_NE(ledger->body.find("\"key\": \"1.log\""), std::string::npos);
  EXPECT_EQ(std::count(ledger->body.begin(), ledger->body.end(), '\n'), 1);
  for (const auto& l : lines) EXPECT_NE(l.rfind("== ", 0), 0u) << l;  // no summary line
}

TEST(Scan, AgeThresholdIsInclusiveAndTheSummaryGroupsBytes) {
  MiniS3 s3srv;  // every object dates from 2020-01-01T00:00:00Z = 1577836800
  s3srv.put("a.log", log_lines(2000), "\"a\"");
  s3srv.put("skip.bin", "zz", "\"b\"");
  auto s3 = client_for(s3srv.port());
  kz9_tier::Options o;
  o.bucket = "b";
  o.older_than = "10s";
  o.now = 1577836809.5;  // a half second too young
  std::vector<std::string> lines;
  auto log = [&](const std::string& l) { lines.push_back(l); };
  EXPECT_TRUE(kz9_tier::run_once(*s3, o, log).empty());
  EXPECT_EQ(lines.back(), "== tiered 0 object(s); reclaimed 0 bytes ==");
  EXPECT_FALSE(s3srv.get(kz9_tier::LEDGER_KEY));
  o.now = 1577836810;
  auto recs = kz9_tier::run_once(*s3, o, log);
  ASSERT_EQ(recs.size(), 1u);
  const int64_t reclaimed = recs[0]["orig_bytes"].get<int64_t>() - recs[0]["compressed_bytes"].get<int64_t>();
  EXPECT_EQ(lines.back(), "== tiered 1 object(s); reclaimed " + base::group(reclaimed) + " bytes ==");
  EXPECT_NE(lines.back().find(','), std::string::npos);
  EXPECT_TRUE(s3srv.get(kz9_tier::LEDGER_KEY));
}

// A scan over a long ledger records each object as a small part and
// folds them once at its end: the ledger bytes it moves grow with the
// ledger plus the objects, not with their product (each object read and
// rewrote the whole ledger before).
TEST(Scan, ALongLedgerMovesBytesInProportionToTheLedgerAndTheObjects) {
  MiniS3 s3srv;
  std::vector<base::Json> old;
  for (int i = 0; i < 2000; ++i) old.push_back(record("old/" + std::to_string(i) + ".csv"));
  std::string head, text;
  for (const auto& l : chained_lines(old, head)) text += l;
  s3srv.put(kz9_tier::LEDGER_KEY, text, "\"l\"");
  const int objects = 12;
  for (int i = 0; i < objects; ++i) s3srv.put("new/" + std::to_string(i) + ".log", log_lines(40 + i), "\"" + std::to_string(i) + "\"");
  auto s3 = client_for(s3srv.port());
  kz9_tier::Options o;
  o.bucket = "b";
  o.prefix = "new/";
  o.older_than = "0";
  auto recs = kz9_tier::run_once(*s3, o, [](const std::string&) {});
  ASSERT_EQ(recs.size(), static_cast<size_t>(objects));
  const std::string after = s3srv.get(kz9_tier::LEDGER_KEY)->body;
  ASSERT_EQ(after.rfind(text, 0), 0u);
  const uint64_t added = after.size() - text.size();
  // Read once, written twice (the fold's copy first), and each new line
  // twice more (its part).
  EXPECT_LE(s3srv.ledger_bytes(), text.size() + 2 * after.size() + 2 * added);
  EXPECT_EQ(kz9_tier::ledger_records(*s3, "b").size(), old.size() + objects);
}

TEST(CommandLine, RefusalsEndBeforeAnyClientAndHelpHidesNow) {
  testing::internal::CaptureStderr();
  try {
    kz9_tier::main({"--once"});
    FAIL() << "no refusal";
  } catch (const base::ExitRequest& r) {
    EXPECT_EQ(r.status, 2);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bucket", "b", "--interval", "soon"},
        {"--bucket", "b", "--older-than", "7x", "--endpoint", "not a url"},
        {"--bucket", "b", "--older-than", "", "--once"},
        {"--bucket", "b", "--interval", "-1", "--endpoint", "not a url"}}) {
    // Refused before the client is made (the endpoint would fail there).
    try {
      kz9_tier::main(args);
      FAIL() << "no refusal: " << args[3];
    } catch (const base::ExitRequest& r) {
      EXPECT_EQ(r.status, 2) << args[3];
    }
  }
  const std::string refusals = testing::internal::GetCapturedStderr();
  EXPECT_NE(refusals.find("kz9_tier: error: argument --older-than: not an age: '7x' (a number of seconds"),
            std::string::npos)
      << refusals;
  EXPECT_EQ(refusals.find("ValueError"), std::string::npos) << refusals;
  testing::internal::CaptureStdout();
  try {
    kz9_tier::main({"--help"});
  } catch (const base::ExitRequest& r) {
    EXPECT_EQ(r.status, 0);
  }
  const std::string help = testing::internal::GetCapturedStdout();
  EXPECT_NE(help.find("age threshold, e.g. 7d / 12h / 30m / 0"), std::string::npos);
  EXPECT_NE(help.find("seconds between scans (loop mode)"), std::string::npos);
  EXPECT_NE(help.find("Transparent S3 cold-tiering to KZ-9"), std::string::npos);
  EXPECT_EQ(help.find("--now"), std::string::npos);
}

}  // namespace
