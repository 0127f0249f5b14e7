// The agent against real S3 stores on loopback: s3rver (started once for
// the binary) and our own object service kz9_cloud (one program per bucket,
// each over a root of its own), both started on first use and keyed
// S3RVER/S3RVER. Objects are seeded and checked with Debian's awscli, the
// archives decoded by the kz9 program, listings span real pages, uploads
// go multipart; the agent is killed at its steps and at each request.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <fstream>
#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "agents/kz9_tier/tier.h"
#include "agents/ledger/ledger.h"
#include "container/decompress.h"
#include "core/files.h"
#include "core/process.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/testing/test_http.h"
#include "core/testing/test_util.h"
#include "core/testing/time_limits.h"

namespace {

const std::string kSource = KZ9_SOURCE_DIR;
const std::string kBin = KZ9_BIN_DIR;

const std::vector<std::pair<std::string, std::string>> kAwsEnv = {
    {"AWS_ACCESS_KEY_ID", "S3RVER"}, {"AWS_SECRET_ACCESS_KEY", "S3RVER"}, {"AWS_DEFAULT_REGION", "us-east-1"},
    {"AWS_CONFIG_FILE", "/dev/null"}, {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"}};

base::ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& more_env = {}) {
  base::ProcessOptions opts;
  opts.search_path = true;
  opts.timeout = base::scaled(std::chrono::seconds(120));
  opts.env = kAwsEnv;
  opts.env.insert(opts.env.end(), more_env.begin(), more_env.end());
  return base::run_process(program, args, opts);
}

// One S3 store on loopback; endpoint() serves `bucket`, made on first use.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::string endpoint(const std::string& bucket) = 0;
};

class S3rver : public Store {
 public:
  S3rver() : data_("kz9tier-s3rver") {
    base::ProcessOptions opts;
    opts.search_path = true;
    server_ = std::make_unique<test_http::ServerProcess>(
        "node",
        std::vector<std::string>{"--openssl-legacy-provider", kSource + "/node_modules/s3rver/bin/s3rver.js", "-d",
                                 data_.path(), "-a", "127.0.0.1", "--configure-bucket", "bkt"},
        std::chrono::seconds(120), opts);  // until its banner names the port; a busy machine starts node slowly
  }
  std::string endpoint(const std::string& bucket) override {
    const std::string url = "http://127.0.0.1:" + std::to_string(server_->port());
    std::lock_guard<std::mutex> lock(mu_);
    if (server_->port() != 0 && bucket != "bkt" && made_.insert(bucket).second) {
      auto r = run("aws", {"--endpoint-url", url, "s3", "mb", "s3://" + bucket});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    return url;
  }
  int port() const { return server_->port(); }

 private:
  base::TempDir data_;
  std::unique_ptr<test_http::ServerProcess> server_;
  std::mutex mu_;
  std::set<std::string> made_;
};

// kz9_cloud serves one bucket: a program of its own per bucket.
class Cloud : public Store {
 public:
  std::string endpoint(const std::string& bucket) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto& served = services_[bucket];
    if (!served.second) {
      served.first = std::make_unique<base::TempDir>("kz9tier-cloud");
      base::ProcessOptions opts;
      opts.env = {{"KZ9_CLOUD_ACCESS_KEY", "S3RVER"}, {"KZ9_CLOUD_SECRET_KEY", "S3RVER"},
                  {"TMPDIR", served.first->path()}};
      served.second = std::make_unique<test_http::ServerProcess>(
          kBin + "/kz9_cloud", std::vector<std::string>{"serve", served.first->path() + "/root", "--bucket", bucket},
          std::chrono::seconds(60), opts);
    }
    return "http://127.0.0.1:" + std::to_string(served.second->port());
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<std::unique_ptr<base::TempDir>, std::unique_ptr<test_http::ServerProcess>>>
      services_;
};

std::unique_ptr<S3rver> s3rver_peer;
std::unique_ptr<Cloud> cloud_peer;
std::mutex peers_mu;

Store& store_named(const std::string& name) {
  std::lock_guard<std::mutex> lock(peers_mu);
  if (name == "kz9_cloud") {
    if (!cloud_peer) cloud_peer = std::make_unique<Cloud>();
    return *cloud_peer;
  }
  if (!s3rver_peer) s3rver_peer = std::make_unique<S3rver>();
  return *s3rver_peer;
}

// The stores end with the binary's tests.
class PeersEnvironment : public testing::Environment {
 public:
  void TearDown() override {
    s3rver_peer.reset();
    cloud_peer.reset();
  }
};

const auto* registered = testing::AddGlobalTestEnvironment(new PeersEnvironment);

base::ProcessResult aws_at(const std::string& endpoint, const std::vector<std::string>& args) {
  std::vector<std::string> a = {"--endpoint-url", endpoint};
  a.insert(a.end(), args.begin(), args.end());
  return run("aws", a);
}

std::unique_ptr<kz9_tier::S3Client> client_at(const std::string& endpoint, kz9_tier::ClientTuning t = {}) {
  return std::make_unique<kz9_tier::S3Client>(endpoint, "us-east-1", kz9_tier::Credentials{"S3RVER", "S3RVER", ""}, t);
}

// A test of the agent against one store (the parameter names it).
class AgentStore : public testing::TestWithParam<std::string> {
 protected:
  std::string endpoint(const std::string& bucket) { return store_named(GetParam()).endpoint(bucket); }
  base::ProcessResult aws(const std::string& bucket, const std::vector<std::string>& args) {
    return aws_at(endpoint(bucket), args);
  }
  std::unique_ptr<kz9_tier::S3Client> client(const std::string& bucket) { return client_at(endpoint(bucket)); }
  // The agent's command line for `bucket` under `prefix`.
  std::vector<std::string> agent_args(const std::string& bucket, const std::string& prefix, bool delete_original) {
    std::vector<std::string> args = {"--bucket", bucket, "--endpoint", endpoint(bucket), "--access-key", "S3RVER",
                                     "--secret-key", "S3RVER", "--prefix", prefix, "--older-than", "0", "--once"};
    if (delete_original) args.push_back("--delete-original");
    return args;
  }
  // True when the store serving `bucket` is up.
  bool started(const std::string& bucket) { return !endpoint(bucket).ends_with(":0"); }
};

INSTANTIATE_TEST_SUITE_P(Stores, AgentStore, testing::Values("s3rver", "kz9_cloud"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

std::string csv_rows(int n) {
  std::string s = "id,name,score,when\n";
  for (int i = 0; i < n; ++i)
    s += std::to_string(i) + ",user" + std::to_string(i % 97) + "," + std::to_string((i * 37) % 1000) + ",2026-01-" +
         std::to_string(10 + i % 18) + "\n";
  return s;
}

std::string log_rows(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += "2026-01-01T00:00:" + std::to_string(10 + i % 50) + " web-" + std::to_string(i % 3) + " GET /item/" +
         std::to_string(i) + " 200 " + std::to_string(i % 777) + "ms\n";
  return s;
}

TEST_P(AgentStore, ProgramTiersSelectedObjectsThatDecodeToTheOriginals) {
  ASSERT_TRUE(started("bkt")) << GetParam() << " did not start (for s3rver: npm ci --ignore-scripts run?)";
  base::TempDir dir("kz9tier-test");
  const std::string up = dir.path() + "/up";
  std::filesystem::create_directories(up + "/e2e/sub dir");
  base::write_file(up + "/e2e/sub dir/t\xc3\xa4\x62le+1.csv", csv_rows(3000));
  base::write_file(up + "/e2e/app.log", log_rows(2000));
  base::write_file(up + "/e2e/old.gz", "not tiered");
  base::write_file(up + "/e2e/notes.txt", "not included");
  auto seeded = aws("bkt", {"s3", "cp", "--recursive", "--only-show-errors", up, "s3://bkt/"});
  ASSERT_EQ(seeded.exit_code, 0) << seeded.err;

  const std::vector<std::string> args = agent_args("bkt", "e2e/", true);
  auto first = run(kBin + "/kz9_tier", args);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("  tiered e2e/app.log: "), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("x)  [original deleted]\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("== tiered 2 object(s); reclaimed "), std::string::npos) << first.out;
  // The lines name the objects, never the agent's temporaries.
  EXPECT_EQ(first.out.find("kz9tier-"), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("/chk"), std::string::npos) << first.out;

  // Only the archives (and the untouched objects) are left; each decodes
  // with the kz9 program to its original.
  const std::string down = dir.path() + "/down";
  auto fetched = aws("bkt", {"s3", "cp", "--recursive", "--only-show-errors", "s3://bkt/e2e/", down});
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_FALSE(base::path_exists(down + "/app.log"));
  EXPECT_TRUE(base::path_exists(down + "/old.gz"));
  EXPECT_TRUE(base::path_exists(down + "/notes.txt"));
  for (const std::string& name : {std::string("app.log"), std::string("sub dir/t\xc3\xa4\x62le+1.csv")}) {
    auto d = run(kBin + "/kz9", {"decompress", down + "/" + name + ".kz9", dir.path() + "/check"});
    ASSERT_EQ(d.exit_code, 0) << d.err;
    EXPECT_EQ(base::read_file(dir.path() + "/check"), base::read_file(up + "/e2e/" + name)) << name;
  }

  // The ledger chains its two lines from the empty text.
  auto ledger = client("bkt")->get_object("bkt", kz9_tier::LEDGER_KEY);
  ASSERT_TRUE(ledger);
  std::string prev;
  int lines = 0;
  kz9_ledger::for_each_line(*ledger, [&](std::string_view line) {
    base::Json rec = kz9_ledger::parse_record(line);
    const std::string chain = rec["chain"];
    rec.erase("chain");
    EXPECT_EQ(chain, kz9_ledger::chain_of(prev, rec));
    prev = chain;
    ++lines;
  });
  EXPECT_EQ(lines, 2);

  // A second run finds the archives and writes nothing.
  auto second = run(kBin + "/kz9_tier", args);
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.out.find("== tiered 0 object(s); reclaimed 0 bytes =="), std::string::npos) << second.out;
  EXPECT_EQ(client("bkt")->get_object("bkt", kz9_tier::LEDGER_KEY), ledger);

  // A dry run over fresh objects neither uploads nor touches the ledger.
  auto extra = aws("bkt", {"s3", "cp", "--only-show-errors", up + "/e2e/app.log", "s3://bkt/e2e/again.log"});
  ASSERT_EQ(extra.exit_code, 0) << extra.err;
  auto dry_args = args;
  dry_args.push_back("--dry-run");
  auto dry = run(kBin + "/kz9_tier", dry_args);
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.out.find("  would tier: e2e/again.log\n"), std::string::npos) << dry.out;
  EXPECT_FALSE(client("bkt")->head_object("bkt", "e2e/again.log.kz9"));
  EXPECT_TRUE(client("bkt")->head_object("bkt", "e2e/again.log"));
  EXPECT_EQ(client("bkt")->get_object("bkt", kz9_tier::LEDGER_KEY), ledger);
}

// A ledger the agent cannot append to stops the scan before any object is
// touched: nothing is tiered or deleted, and the error names the ledger.
TEST_P(AgentStore, UnappendableLedgerStopsTheScanBeforeAnyObjectIsTouched) {
  ASSERT_TRUE(started("badledger"));
  auto s3 = client("badledger");
  const std::string source = log_rows(500);
  const std::string chained = kz9_ledger::ledger_line(base::Json{{"key", "old.log"}}, "ab") + "\n";
  const std::vector<std::pair<std::string, std::string>> ledgers = {
      {"last line not JSON", chained + "{\"key\": \"cut"},
      {"last line without chain", chained + "{\"key\": \"x.log\"}\n"},
      {"not UTF-8", chained + "\xff\n"},
  };
  for (const auto& [what, ledger] : ledgers) {
    s3->put_object("badledger", "logs/app.log", source);
    s3->put_object("badledger", kz9_tier::LEDGER_KEY, ledger);
    auto r = run(kBin + "/kz9_tier", agent_args("badledger", "", true));
    EXPECT_EQ(r.exit_code, 1) << what << ": " << r.out << r.err;
    EXPECT_NE(r.err.find("ledger object badledger/.kz9_tier_ledger.jsonl "), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(s3->get_object("badledger", "logs/app.log"), source) << what;
    EXPECT_FALSE(s3->head_object("badledger", "logs/app.log.kz9")) << what;
    EXPECT_EQ(s3->get_object("badledger", kz9_tier::LEDGER_KEY), ledger) << what;
  }
}

// A TMPDIR the agent cannot make its work folder in ends the run with one
// line naming the folder and TMPDIR, before any object is touched.
TEST_P(AgentStore, ATmpdirThatCannotHoldTheWorkFolderStopsTheRunUntouched) {
  ASSERT_TRUE(started("badtmp"));
  auto s3 = client("badtmp");
  const std::string source = log_rows(500);
  s3->put_object("badtmp", "logs/app.log", source);
  base::TempDir dir("kz9tier-tmpdir");
  base::write_file(dir.path() + "/a-file", "x");
  const std::vector<std::pair<std::string, std::string>> tmpdirs = {
      {dir.path() + "/missing", "no such file"},
      {dir.path() + "/a-file", "a part of the path is not a folder"},
  };
  for (const auto& [tmpdir, why] : tmpdirs) {
    auto r = run(kBin + "/kz9_tier", agent_args("badtmp", "", true), {{"TMPDIR", tmpdir}});
    EXPECT_EQ(r.exit_code, 1) << tmpdir << ": " << r.out << r.err;
    EXPECT_EQ(r.err, "error: cannot create a temporary folder in '" + tmpdir + "': " + why +
                         " (TMPDIR names it: set TMPDIR to a folder you may write, or unset it)\n");
    EXPECT_EQ(s3->get_object("badtmp", "logs/app.log"), source) << tmpdir;
    EXPECT_FALSE(s3->head_object("badtmp", "logs/app.log.kz9")) << tmpdir;
    EXPECT_FALSE(s3->head_object("badtmp", kz9_tier::LEDGER_KEY)) << tmpdir;
  }
}

TEST(S3rverPeer, ListingWalksRealPagesWithTheirTokens) {
  const std::string endpoint = store_named("s3rver").endpoint("bkt");
  ASSERT_NE(s3rver_peer->port(), 0);
  // Seeded by four clients at once (s3rver answers one request at a time
  // slowly, but overlaps them).
  std::vector<std::thread> seeders;
  for (int t = 0; t < 4; ++t)
    seeders.emplace_back([t, endpoint] {
      auto s3 = client_at(endpoint);
      for (int i = t; i < 2500; i += 4) s3->put_object("bkt", "many/k" + std::to_string(100000 + i), "");
    });
  for (auto& t : seeders) t.join();
  auto s3 = client_at(endpoint);
  kz9_tier::ObjectLister lister(*s3, "bkt", "many/");
  int n = 0;
  std::string last;
  while (auto e = lister.next()) {
    EXPECT_LT(last, e->key);
    last = e->key;
    ++n;
  }
  EXPECT_EQ(n, 2500);
  EXPECT_EQ(lister.requests(), 3);
}

// (kz9_cloud takes no multipart upload.)
TEST(S3rverPeer, MultipartUploadCarriesTheTagTheAgentExpects) {
  const std::string endpoint = store_named("s3rver").endpoint("bkt");
  ASSERT_NE(s3rver_peer->port(), 0);
  kz9_tier::ClientTuning t;
  t.multipart_threshold = 5u << 20;
  t.part_size = 5u << 20;
  auto s3 = client_at(endpoint, t);
  base::TempDir dir("kz9tier-test");
  std::string data(11u << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  base::write_file(dir.path() + "/big", data);
  const std::string tag = s3->upload_file(dir.path() + "/big", "bkt", "mp/big.bin");
  // S3's tag of a three-part upload; s3rver names the object by the MD5
  // of its whole body instead, which is why the agent reads an archive
  // back when the tags differ.
  EXPECT_NE(tag.find("-3\""), std::string::npos) << tag;
  auto info = s3->head_object("bkt", "mp/big.bin");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, data.size());
  s3->download("bkt", "mp/big.bin", dir.path() + "/back");
  EXPECT_EQ(base::read_file(dir.path() + "/back"), data);
}

}  // namespace

namespace {

// Killed right after an upload or right after a deletion, the agent leaves
// every object as its source or a verified archive, and the next run ends
// normally.
TEST_P(AgentStore, KilledAgentLeavesSourcesOrVerifiedArchives) {
  ASSERT_TRUE(started("bkt"));
  auto s3 = client("bkt");
  const std::map<std::string, std::string> objects = {{"kill/a.log", log_rows(800)}, {"kill/b.csv", csv_rows(900)},
                                                      {"kill/c.log", log_rows(300)}};
  auto check = [&](const std::string& when) {
    for (const auto& [key, text] : objects) {
      auto archive = s3->get_object("bkt", key + ".kz9");
      auto source = s3->get_object("bkt", key);
      ASSERT_TRUE(archive || source) << when << ": " << key << " lost";
      if (source) {
        EXPECT_EQ(*source, text) << when;
      }
      if (archive) {
        EXPECT_EQ(kz9::decompress_bytes(*archive), text) << when << ": " << key;
      }
    }
  };
  for (const std::string point : {"after-upload", "after-delete"}) {
    for (const auto& [key, text] : objects) {
      s3->put_object("bkt", key, text);
      s3->delete_object("bkt", key + ".kz9");
    }
    const std::vector<std::string> args = agent_args("bkt", "kill/", true);
    // The killed agent cannot remove its work folder: it gets a temporary
    // folder of its own, where the next run is to find it.
    base::TempDir killed_tmp("kz9tier_killed");
    base::ProcessOptions opts;
    opts.env = {{"KZ9_TIER_STOP_AT", point}, {"TMPDIR", killed_tmp.path()}};
    opts.timeout = base::scaled(std::chrono::seconds(120));
    auto killed = base::run_process(std::string(KZ9_TEST_BIN_DIR) + "/kz9_tier_faults", args, opts);
    EXPECT_EQ(killed.term_signal, SIGKILL) << point << ": " << killed.out << killed.err;
    check(point + ", killed");
    EXPECT_FALSE(std::filesystem::is_empty(killed_tmp.path())) << point;
    base::ProcessOptions next_opts;
    next_opts.env = {{"TMPDIR", killed_tmp.path()}};
    next_opts.timeout = std::chrono::seconds(120);
    auto next = base::run_process(kBin + "/kz9_tier", args, next_opts);
    EXPECT_EQ(next.exit_code, 0) << point << ": " << next.err;
    check(point + ", next run");
    // The next run removed the killed run's work folder, and its own.
    EXPECT_TRUE(std::filesystem::is_empty(killed_tmp.path())) << point;
  }
}

}  // namespace

namespace {

// An object that changes while it is compressed keeps its new content and
// gets no archive of the old one; one deleted between the listing and its
// download is passed over; the scan goes on with the next object, and the
// next scan archives the new content.
TEST_P(AgentStore, ChangedOrVanishedObjectsAreNotArchivedAndTheScanGoesOn) {
  ASSERT_TRUE(started("bkt"));
  const std::string at = endpoint("bkt");
  auto s3 = client_at(at);
  const std::string old_a = log_rows(700), new_a = log_rows(900), text_c = csv_rows(600);
  s3->put_object("bkt", "chg/a.log", old_a);
  s3->put_object("bkt", "chg/b.log", log_rows(100));
  s3->put_object("bkt", "chg/c.csv", text_c);
  int downloads = 0, compressed = 0;
  kz9_tier::set_fault_hook([&](const char* point) {
    auto other = client_at(at);
    if (std::string(point) == "before-download" && ++downloads == 2) other->delete_object("bkt", "chg/b.log");
    if (std::string(point) == "after-compress" && ++compressed == 1) other->put_object("bkt", "chg/a.log", new_a);
  });
  kz9_tier::Options o;
  o.bucket = "bkt";
  o.prefix = "chg/";
  o.older_than = "0";
  o.delete_original = true;
  std::vector<std::string> lines;
  const std::string before = s3->get_object("bkt", kz9_tier::LEDGER_KEY).value_or("");
  auto recs = kz9_tier::run_once(*s3, o, [&](const std::string& l) { lines.push_back(l); });
  kz9_tier::set_fault_hook({});
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["key"], "chg/c.csv");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "  !! chg/a.log changed while it was compressed; not tiered (the next scan takes the new content)");
  EXPECT_EQ(lines[1], "  !! skipped chg/b.log (vanished since the listing)");
  EXPECT_EQ(lines[2].rfind("  tiered chg/c.csv: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("== tiered 1 object(s); reclaimed ", 0), 0u) << lines[3];
  const int64_t reclaimed = recs[0]["orig_bytes"].get<int64_t>() - recs[0]["compressed_bytes"].get<int64_t>();
  EXPECT_EQ(lines[3], "== tiered 1 object(s); reclaimed " + base::group(reclaimed) + " bytes ==");
  EXPECT_EQ(s3->get_object("bkt", "chg/a.log"), new_a);
  EXPECT_FALSE(s3->head_object("bkt", "chg/a.log.kz9"));
  EXPECT_FALSE(s3->head_object("bkt", "chg/b.log.kz9"));
  EXPECT_FALSE(s3->head_object("bkt", "chg/c.csv"));
  EXPECT_EQ(kz9::decompress_bytes(*s3->get_object("bkt", "chg/c.csv.kz9")), text_c);
  // The ledger gained the one object that was tiered.
  const std::string after = s3->get_object("bkt", kz9_tier::LEDGER_KEY).value_or("");
  ASSERT_EQ(after.rfind(before, 0), 0u);
  EXPECT_EQ(std::count(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end(), '\n'), 1);
  EXPECT_NE(after.find("\"key\": \"chg/c.csv\"", before.size()), std::string::npos);

  // The next scan archives what the changed object holds now.
  lines.clear();
  recs = kz9_tier::run_once(*s3, o, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(recs.size(), 1u) << lines[0];
  EXPECT_EQ(recs[0]["key"], "chg/a.log");
  EXPECT_EQ(kz9::decompress_bytes(*s3->get_object("bkt", "chg/a.log.kz9")), new_a);
  EXPECT_FALSE(s3->head_object("bkt", "chg/a.log"));
}

}  // namespace

namespace {

// The keys of the ledger's parts in `bucket`, in number order, and (with
// `copies`) those of folds' copies.
std::vector<std::string> part_keys(kz9_tier::S3Client& s3, const std::string& bucket, bool copies = false) {
  std::vector<std::pair<uint64_t, std::string>> parts;
  kz9_tier::ObjectLister lister(s3, bucket, copies ? kz9_tier::LEDGER_FOLD_PREFIX : kz9_tier::LEDGER_PARTS_PREFIX);
  if (copies) {
    std::vector<std::string> keys;
    while (auto e = lister.next()) keys.push_back(e->key);
    return keys;
  }
  while (auto e = lister.next())
    parts.emplace_back(std::stoull(e->key.substr(std::string(kz9_tier::LEDGER_PARTS_PREFIX).size())), e->key);
  std::sort(parts.begin(), parts.end());
  std::vector<std::string> keys;
  for (auto& [n, key] : parts) keys.push_back(key);
  return keys;
}

// The ledger's "tiered" records of `bucket`, in order, read as a reader
// of the ledger reads it: the ledger object, then the lines of its parts
// that the object does not hold. Every line chains to the one before.
std::vector<base::Json> tiered_records(kz9_tier::S3Client& s3, const std::string& bucket) {
  std::vector<base::Json> out;
  std::set<std::string> chains;
  std::string prev;
  auto take = [&](std::string_view line) {
    base::Json rec = kz9_ledger::parse_record(line);
    const std::string chain = rec["chain"];
    if (!chains.insert(chain).second) return;  // a part the ledger object holds already
    rec.erase("chain");
    EXPECT_EQ(chain, kz9_ledger::chain_of(prev, rec)) << line;
    prev = chain;
    if (rec.value("action", "") == "tiered") out.push_back(rec);
  };
  kz9_ledger::for_each_line(s3.get_object(bucket, kz9_tier::LEDGER_KEY).value_or(""), take);
  for (const auto& key : part_keys(s3, bucket)) kz9_ledger::for_each_line(s3.get_object(bucket, key).value_or(""), take);
  return out;
}

// Removes the ledger of `bucket` with its parts.
void remove_ledger(kz9_tier::S3Client& s3, const std::string& bucket) {
  s3.delete_object(bucket, kz9_tier::LEDGER_KEY);
  for (const auto& key : part_keys(s3, bucket)) s3.delete_object(bucket, key);
  for (const auto& key : part_keys(s3, bucket, true)) s3.delete_object(bucket, key);
}

// Starts the fault build of the agent with `env` added to ours and its
// output in `out_file`; its process id.
pid_t spawn_faults(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& out_file) {
  const pid_t pid = base::spawn_to_file(std::string(KZ9_TEST_BIN_DIR) + "/kz9_tier_faults", args, env, out_file);
  EXPECT_NE(pid, -1);
  return pid;
}

// Killed at each of its steps in turn (first, second or third object),
// then run again: every object is once in the bucket, as an archive that
// decodes to it, and once in the ledger; the work folders are gone.
TEST_P(AgentStore, AKillAtEachStepThenARunLeavesEachObjectArchivedAndRecordedOnce) {
  ASSERT_TRUE(started("killrec"));
  auto s3 = client("killrec");
  const std::map<std::string, std::string> objects = {
      {"k/a.log", log_rows(600)}, {"k/b.csv", csv_rows(700)}, {"k/c.log", log_rows(250)}};
  const auto args = agent_args("killrec", "k/", true);
  for (const std::string point :
       {"before-download", "after-compress", "after-upload", "after-delete", "before-download#2", "after-upload#2",
        "after-delete#2", "before-download#3", "after-compress#3", "after-delete#3"}) {
    SCOPED_TRACE(point);
    remove_ledger(*s3, "killrec");
    for (const auto& [key, text] : objects) {
      s3->put_object("killrec", key, text);
      s3->delete_object("killrec", key + ".kz9");
    }
    base::TempDir tmp("kz9tier_killrec");
    base::ProcessOptions opts;
    opts.env = {{"KZ9_TIER_STOP_AT", point}, {"TMPDIR", tmp.path()}};
    opts.timeout = base::scaled(std::chrono::seconds(120));
    auto killed = base::run_process(std::string(KZ9_TEST_BIN_DIR) + "/kz9_tier_faults", args, opts);
    EXPECT_EQ(killed.term_signal, SIGKILL) << killed.out << killed.err;

    base::ProcessOptions next_opts;
    next_opts.env = {{"TMPDIR", tmp.path()}};
    next_opts.timeout = base::scaled(std::chrono::seconds(120));
    auto next = base::run_process(kBin + "/kz9_tier", args, next_opts);
    ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
    std::map<std::string, int> times;
    for (const auto& rec : tiered_records(*s3, "killrec")) {
      ++times[rec["key"].get<std::string>()];
      EXPECT_EQ(rec["kz9_key"], rec["key"].get<std::string>() + ".kz9");
      EXPECT_EQ(rec.value("original_deleted", false), true) << rec.dump();
      EXPECT_EQ(rec["sha256"], base::sha256_hex(objects.at(rec["key"].get<std::string>())));
    }
    for (const auto& [key, text] : objects) {
      EXPECT_EQ(times[key], 1) << key;
      EXPECT_FALSE(s3->head_object("killrec", key)) << key;
      auto archive = s3->get_object("killrec", key + ".kz9");
      ASSERT_TRUE(archive) << key;
      EXPECT_EQ(kz9::decompress_bytes(*archive), text) << key;
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    EXPECT_TRUE(part_keys(*s3, "killrec").empty());  // folded into the ledger object

    // Nothing is left to do: a further run records nothing.
    const auto ledger = s3->get_object("killrec", kz9_tier::LEDGER_KEY);
    auto again = base::run_process(kBin + "/kz9_tier", args, next_opts);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find("== tiered 0 object(s); reclaimed 0 bytes =="), std::string::npos) << again.out;
    EXPECT_EQ(s3->get_object("killrec", kz9_tier::LEDGER_KEY), ledger);
  }
}

// An archive stands for its source only while the source holds what it
// was made from: a source overwritten while its archive was uploaded (the
// agent killed before it looked again), or put back with other content
// after it was tiered, is tiered again, and the archive then decodes to
// the new content.
TEST_P(AgentStore, AnArchiveOfContentTheSourceNoLongerHoldsIsMadeAgain) {
  ASSERT_TRUE(started("stale"));
  auto s3 = client("stale");
  struct Case {
    const char* what;
    bool delete_original;
    bool killed;  // overwritten in the upload's window and killed there; else after a finished run
  };
  const Case cases[] = {
      {"keep, killed after the upload", false, true},
      {"delete, killed after the upload", true, true},
      {"keep, overwritten later", false, false},
      {"delete, put back later", true, false},
  };
  const std::string old_text = log_rows(500), new_text = log_rows(650);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string prefix = "s" + std::to_string(n++) + "/";
    const std::string key = prefix + "a.log";
    s3->put_object("stale", key, old_text);
    const auto args = agent_args("stale", prefix, c.delete_original);
    base::TempDir tmp("kz9tier_stale");
    const std::string tmp_env = "TMPDIR=" + tmp.path();
    if (c.killed) {
      const pid_t pid = spawn_faults(args, {"KZ9_TIER_PAUSE_AT=after-upload", tmp_env}, "/dev/null");
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
      ASSERT_TRUE(WIFSTOPPED(status));
      s3->put_object("stale", key, new_text);
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      EXPECT_EQ(kz9::decompress_bytes(*s3->get_object("stale", key + ".kz9")), old_text);
    } else {
      base::ProcessOptions o;
      o.env = {{"TMPDIR", tmp.path()}};
      ASSERT_EQ(base::run_process(kBin + "/kz9_tier", args, o).exit_code, 0);
      s3->put_object("stale", key, new_text);
    }
    base::ProcessOptions next_opts;
    next_opts.env = {{"TMPDIR", tmp.path()}};
    next_opts.timeout = base::scaled(std::chrono::seconds(120));
    auto next = base::run_process(kBin + "/kz9_tier", args, next_opts);
    ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
    EXPECT_EQ(next.out.find("skip (already tiered)"), std::string::npos) << next.out;
    EXPECT_EQ(kz9::decompress_bytes(*s3->get_object("stale", key + ".kz9")), new_text);
    EXPECT_EQ(s3->get_object("stale", key).has_value(), !c.delete_original);
    if (!c.delete_original) {
      EXPECT_EQ(*s3->get_object("stale", key), new_text);
    }
    const auto recs = tiered_records(*s3, "stale");
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back()["key"], key);
    EXPECT_EQ(recs.back()["sha256"], base::sha256_hex(new_text));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

    // The new archive now stands for the source: the next run skips it
    // (a deleted source is not listed at all) and records nothing.
    const auto ledger = s3->get_object("stale", kz9_tier::LEDGER_KEY);
    auto again = base::run_process(kBin + "/kz9_tier", args, next_opts);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out.find("  skip (already tiered): " + key) != std::string::npos, !c.delete_original)
        << again.out;
    EXPECT_NE(again.out.find("== tiered 0 object(s); reclaimed 0 bytes =="), std::string::npos) << again.out;
    EXPECT_EQ(s3->get_object("stale", kz9_tier::LEDGER_KEY), ledger);
  }
}

}  // namespace

namespace {

// A source overwritten since it was tiered is tiered again, and that run
// is killed at each request it sends in turn (strace stops it at its n-th
// sendto), in keep and in delete mode. The next scan leaves the new
// content archived and recorded once (its deletion recorded in delete
// mode), never taking the record of the old content for the new archive;
// a further scan finds nothing to do.
TEST_P(AgentStore, ARetierKilledAtEachRequestIsRecordedByTheNextScan) {
  if (base::run_status("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_TRUE(started("retier"));
  auto s3 = client("retier");
  const std::string old_text = log_rows(400), new_text = log_rows(520);
  const std::string old_sha = base::sha256_hex(old_text), new_sha = base::sha256_hex(new_text);
  int round = 0;
  for (const bool delete_original : {false, true}) {
    bool reached_the_end = false;
    for (int n = 1; !reached_the_end; ++n) {
      SCOPED_TRACE(std::string(delete_original ? "delete" : "keep") + " mode, killed at request " + std::to_string(n));
      ASSERT_LT(n, 100) << "the run never ended without a request";
      const std::string prefix = "r" + std::to_string(round++) + "/";
      const std::string key = prefix + "a.log";
      const auto args = agent_args("retier", prefix, delete_original);
      base::TempDir tmp("kz9tier_retier");
      const std::vector<std::pair<std::string, std::string>> env = {{"TMPDIR", tmp.path()}};
      s3->put_object("retier", key, old_text);
      auto first = run(kBin + "/kz9_tier", args, env);
      ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
      s3->put_object("retier", key, new_text);

      std::vector<std::string> traced = {"-f", "-qq", "-o", "/dev/null", "-e", "trace=sendto", "-e",
                                         "inject=sendto:signal=KILL:when=" + std::to_string(n), kBin + "/kz9_tier"};
      traced.insert(traced.end(), args.begin(), args.end());
      auto killed = run("strace", traced, env);
      reached_the_end = killed.returncode() == 0;
      if (!reached_the_end) {
        EXPECT_EQ(killed.returncode(), -SIGKILL) << killed.out << killed.err;
      }

      auto next = run(kBin + "/kz9_tier", args, env);
      ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
      auto archive = s3->get_object("retier", key + ".kz9");
      ASSERT_TRUE(archive) << next.out;
      EXPECT_EQ(kz9::decompress_bytes(*archive), new_text) << next.out;
      if (delete_original) {
        EXPECT_FALSE(s3->head_object("retier", key)) << next.out;
      } else {
        EXPECT_EQ(s3->get_object("retier", key), new_text);
      }
      int of_old = 0, of_new = 0;
      std::optional<base::Json> last;
      for (const auto& rec : tiered_records(*s3, "retier")) {
        if (rec["key"] != key) continue;
        of_old += rec["sha256"] == old_sha;
        of_new += rec["sha256"] == new_sha;
        last = rec;
      }
      EXPECT_EQ(of_old, 1);
      EXPECT_EQ(of_new, 1) << killed.out << "\n---\n" << next.out;
      ASSERT_TRUE(last);
      EXPECT_EQ((*last)["sha256"], new_sha) << next.out;
      EXPECT_EQ(last->value("original_deleted", false), delete_original) << last->dump();
      EXPECT_TRUE(part_keys(*s3, "retier").empty());
      EXPECT_TRUE(part_keys(*s3, "retier", true).empty());
      EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

      const auto ledger = s3->get_object("retier", kz9_tier::LEDGER_KEY);
      auto again = run(kBin + "/kz9_tier", args, env);
      ASSERT_EQ(again.exit_code, 0) << again.err;
      EXPECT_NE(again.out.find("== tiered 0 object(s); reclaimed 0 bytes =="), std::string::npos) << again.out;
      EXPECT_EQ(s3->get_object("retier", kz9_tier::LEDGER_KEY), ledger);
    }
  }
}

}  // namespace
