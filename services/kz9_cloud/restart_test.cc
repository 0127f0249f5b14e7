// The kz9_cloud program across restarts: what it answered 200 stays until
// a DELETE, whatever its key looks like, and a service killed at each
// publication step of concurrent PUTs in turn (strace's fault injection)
// comes back with every listed object whole with its own record: bytes,
// content type and user metadata of one and the same PUT. And the program
// against its clients: those that leave their answers or loiter without a
// head cost only their own connections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "container/constants.h"
#include "container/integrity.h"
#include "core/entropy.h"
#include "core/files.h"
#include "core/sha256.h"
#include "core/testing/kill_walk.h"
#include "core/testing/test_http.h"
#include "core/testing/time_limits.h"
#include "services/http/test_client.h"

namespace {

namespace fs = std::filesystem;
using kz9_http::testing::Response;

const std::string kBin = KZ9_BIN_DIR;

Response call(int port, const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& extra = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
  if (method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return kz9_http::testing::exchange(static_cast<uint16_t>(port), req + "\r\n" + body,
                                     base::scaled(std::chrono::milliseconds(60000)));
}

// The keys a listing names, in its order.
std::vector<std::string> listed(int port) {
  const Response r = call(port, "GET", "/kz9?list-type=2");
  EXPECT_EQ(r.status, 200) << r.raw;
  std::vector<std::string> keys;
  for (size_t at = r.body.find("<Key>"); at != std::string::npos; at = r.body.find("<Key>", at + 1))
    keys.push_back(r.body.substr(at + 5, r.body.find("</Key>", at) - at - 5));
  return keys;
}

// One version of an object as a PUT gave it: bytes, content type, user
// metadata.
struct Version {
  std::string body;
  std::string ctype;
  std::map<std::string, std::string> meta;

  std::string headers() const {
    std::string h = "Content-Type: " + ctype + "\r\n";
    for (const auto& [name, value] : meta) h += "x-amz-meta-" + name + ": " + value + "\r\n";
    return h;
  }
  // Whether a GET answered exactly this version.
  bool answered_by(const Response& r) const {
    std::map<std::string, std::string> got;
    for (const auto& [name, value] : r.headers)
      if (name.starts_with("x-amz-meta-")) got[name.substr(11)] = value;
    return r.status == 200 && r.body == body && r.header("content-type") == ctype && got == meta &&
           r.header("etag") == "\"" + base::md5_hex(body) + "\"";
  }
};

std::string table(int rows, int seed) {
  std::string s = "id,name,score\n";
  for (int i = 0; i < rows; ++i)
    s += std::to_string(i) + ",n" + std::to_string((i * seed) % 13) + "," + std::to_string(i * seed % 997) + "\n";
  return s;
}

// Places `data` in the store at `root` as the object `key` by hand: a
// container of raw bytes, zstd-compressed (quick to make, whatever its
// size). Returns the container's size.
size_t place_raw_object(const std::string& root, const std::string& key, const std::string& data) {
  std::string container(kz9::MAGIC);
  container += static_cast<char>(kz9::RAW_ID);
  container += static_cast<char>(base::B_ZSTD);
  container += base::_backend_compress(data, base::B_ZSTD, 1);
  container += kz9::integrity_trailer(base::sha256(data));
  fs::create_directories(root);
  base::write_file(root + "/" + key + ".kz9", container);
  return container.size();
}

// A service over `root` with its own TMPDIR, started through `wrapper`
// (strace and its arguments) when given.
std::unique_ptr<test_http::ServerProcess> serve(const std::string& root, const std::string& tmp,
                                                const std::vector<std::string>& wrapper = {}) {
  base::ProcessOptions o;
  o.env = {{"TMPDIR", tmp}};
  o.search_path = !wrapper.empty();
  std::vector<std::string> args = wrapper;
  if (!wrapper.empty()) args.push_back(kBin + "/kz9_cloud");
  args.insert(args.end(), {"serve", root});
  return std::make_unique<test_http::ServerProcess>(wrapper.empty() ? kBin + "/kz9_cloud" : "strace", args,
                                                    std::chrono::seconds(120), o);
}

class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<base::TempDir>("cloud-restart");
    root_ = dir_->path() + "/store";
    tmp_ = dir_->path() + "/tmp";
    fs::create_directories(tmp_);
  }
  std::unique_ptr<base::TempDir> dir_;
  std::string root_, tmp_;
};

// Under umask 077 an object's folders are made 0700, as a writer's
// temporary folder is; one named like one (".kz9tmp-<pid>-<12 letters or
// digits>") is still the object's: neither a restart nor a later PUT in
// the folder beside it takes it.
TEST_F(Restart, KeysOfTheTemporaryFormSurviveRestartsUntilDeleted) {
  const mode_t before = ::umask(077);
  const std::map<std::string, Version> objects = {
      {".kz9tmp-124-ffffffffffff/z.csv", {table(40, 3), "text/csv", {}}},
      {"d/.kz9tmp-1-abcdefabcdef/y.csv", {table(50, 5), "text/csv", {{"owner", "ops"}}}},
      {".kz9tmp-99-aaaaaaaaaaaa/.kz9tmp-98-bbbbbbbbbbbb/w.log", {"one line\n", "text/plain", {}}},
  };
  {
    auto svc = serve(root_, tmp_);
    ASSERT_NE(svc->port(), 0) << svc->stop().err;
    for (const auto& [key, v] : objects)
      ASSERT_EQ(call(svc->port(), "PUT", "/kz9/" + key, v.body, v.headers()).status, 200) << key;
  }
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("start " + std::to_string(run + 2));
    auto svc = serve(root_, tmp_);
    ASSERT_NE(svc->port(), 0) << svc->stop().err;
    // PUTs beside the folders, in the root and in d/, make temporaries there.
    ASSERT_EQ(call(svc->port(), "PUT", "/kz9/beside.csv", table(5, 7)).status, 200);
    ASSERT_EQ(call(svc->port(), "PUT", "/kz9/d/beside.csv", table(6, 7)).status, 200);
    std::vector<std::string> keys = listed(svc->port());
    for (const auto& [key, v] : objects) {
      EXPECT_TRUE(v.answered_by(call(svc->port(), "GET", "/kz9/" + key))) << key;
      EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
    }
  }
  ::umask(before);
  auto svc = serve(root_, tmp_);
  for (const auto& [key, v] : objects) {
    EXPECT_EQ(call(svc->port(), "DELETE", "/kz9/" + key).status, 204) << key;
    EXPECT_EQ(call(svc->port(), "GET", "/kz9/" + key).status, 404) << key;
  }
  EXPECT_EQ(listed(svc->port()), (std::vector<std::string>{"beside.csv", "d/beside.csv"}));
}

// Concurrent PUTs: new keys (one long enough to be kept by its digest)
// and an existing key replaced with other metadata. The service is killed
// at the n-th call of each kind that publishes or flushes, in any of its
// threads, for n = 1, 2, ... until a run ends with no kill. After each
// kill a fresh start lists only objects that are whole with their own
// record, every acknowledged PUT among them, and leaves nothing of the
// killed run below the root.
TEST_F(Restart, AServiceKilledDuringPutsComesBackWithEachObjectWholeWithItsRecord) {
  if (!base::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  const std::string long_key = "long/" + std::string(300, 'k') + ".csv";
  const Version old_version{table(30, 11), "text/plain", {{"v", "0"}}};
  const std::map<std::string, Version> puts = {
      {"a.csv", {table(60, 3), "text/csv", {{"v", "1"}, {"owner", "ops"}}}},
      {"d/b.log", {"2024-01-01 start\n2024-01-01 stop\n", "text/x-log", {{"v", "1"}}}},
      {long_key, {table(25, 7), "text/csv", {{"v", "1"}}}},
      {"old.csv", {table(45, 13), "text/csv", {{"v", "1"}, {"replaced", "yes"}}}},
  };
  auto reset = [&] {
    fs::remove_all(root_);
    auto svc = serve(root_, tmp_);
    ASSERT_NE(svc->port(), 0) << svc->stop().err;
    ASSERT_EQ(call(svc->port(), "PUT", "/kz9/old.csv", old_version.body, old_version.headers()).status, 200);
  };
  int kills = 0;
  for (const std::string calls : {"rename,renameat,renameat2", "fsync,fdatasync"}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(calls + ": killed at call " + std::to_string(n));
      reset();
      if (HasFatalFailure()) return;
      const base::TempDir logs("cloud-kill");
      const std::string log = logs.path() + "/strace.log";
      std::map<std::string, int> status;
      {
        auto svc = serve(root_, tmp_,
                         {"-f", "-o", log, "-e", "trace=" + calls, "-e",
                          "inject=" + calls + ":signal=KILL:when=" + std::to_string(n)});
        ASSERT_NE(svc->port(), 0) << svc->stop().err;
        std::vector<std::thread> clients;
        std::mutex mu;
        for (const auto& [key, v] : puts)
          clients.emplace_back([&, key = key, v = v] {
            const int s = call(svc->port(), "PUT", "/kz9/" + key, v.body, v.headers()).status;
            std::lock_guard<std::mutex> lock(mu);
            status[key] = s;
          });
        for (std::thread& t : clients) t.join();
        svc->stop();
      }
      const bool killed = base::read_file(log).find("+++ killed by SIGKILL") != std::string::npos;
      auto svc = serve(root_, tmp_);
      ASSERT_NE(svc->port(), 0) << svc->stop().err;
      const std::vector<std::string> keys = listed(svc->port());
      for (const auto& [key, v] : puts) {
        SCOPED_TRACE(key);
        const Response got = call(svc->port(), "GET", "/kz9/" + key);
        const bool listed_now = std::find(keys.begin(), keys.end(), key) != keys.end();
        EXPECT_EQ(listed_now, got.status == 200) << got.status;
        if (status[key] == 200) {
          EXPECT_TRUE(v.answered_by(got)) << "an acknowledged PUT is lost";
        }
        if (key == "old.csv") {
          EXPECT_TRUE(v.answered_by(got) || old_version.answered_by(got)) << got.raw.substr(0, 600);
        } else if (listed_now) {
          EXPECT_TRUE(v.answered_by(got)) << got.raw.substr(0, 600);
        }
      }
      // Below the root: containers and their records, in pairs; the work
      // folders empty.
      std::set<std::string> containers, records;
      for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root_).string();
        if (it->is_directory()) {
          if (it->path().filename() == ".kz9:work") {
            EXPECT_TRUE(fs::is_empty(it->path())) << rel;
          }
          continue;
        }
        const std::string name = it->path().filename().string();
        if (name.ends_with(".kz9")) {
          containers.insert(rel.substr(0, rel.size() - 4));
        } else if (name.ends_with(".kz9meta")) {
          records.insert(rel.substr(0, rel.size() - 8));
        } else {
          ADD_FAILURE() << "left below the root: " << rel;
        }
      }
      EXPECT_EQ(containers, records);
      EXPECT_TRUE(svc->stop().err.empty()) << svc->stop().err;
      if (!killed) break;
      ++kills;
      ASSERT_LT(n, 100) << "the runs never ended";
    }
  }
  EXPECT_GT(kills, 0);
}

// A read of a range of an object far larger than the service's memory:
// the object is decoded piece by piece into the service's cache file and
// served from there, never held whole. The object is a container copied
// into the store by hand (an object too): 96 MiB of numbered lines, raw,
// zstd-compressed. The service runs under /usr/bin/time, whose report
// gives its peak resident memory.
TEST_F(Restart, ARangeOfALargeObjectIsServedWithoutHoldingTheObjectInMemory) {
  if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "no /usr/bin/time";
  std::string data;
  data.reserve(size_t{96} << 20);
  char line[32];
  for (uint64_t i = 0; data.size() < (size_t{96} << 20); ++i) {
    std::snprintf(line, sizeof line, "line %012llu\n", static_cast<unsigned long long>(i));
    data += line;
  }
  ASSERT_LT(place_raw_object(root_, "big.log", data), size_t{16} << 20);

  base::ProcessOptions o;
  o.env = {{"TMPDIR", tmp_}};
  test_http::ServerProcess svc("/usr/bin/time", {"-f", "peak-rss-kib %M", kBin + "/kz9_cloud", "serve", root_},
                               std::chrono::seconds(120), o);
  ASSERT_NE(svc.port(), 0);
  for (const uint64_t at : {uint64_t{70000000}, uint64_t{7}, data.size() - 50}) {
    const Response r = call(svc.port(), "GET", "/kz9/big.log", "",
                            "Range: bytes=" + std::to_string(at) + "-" + std::to_string(at + 99) + "\r\n");
    EXPECT_EQ(r.status, 206) << at;
    EXPECT_EQ(r.body, data.substr(at, 100)) << at;
  }
  const std::string err = svc.stop().err;
  const size_t at = err.find("peak-rss-kib ");
  ASSERT_NE(at, std::string::npos) << err;
  const uint64_t peak_kib = std::stoull(err.substr(at + 13));
  EXPECT_LT(peak_kib, uint64_t{48} << 10) << "the service held " << peak_kib << " KiB for a 96 MiB object";
}


// A client that hangs up before its answer or resets in the middle of it
// costs only its own connection, whatever was being sent: an object
// whole, a range of it, an error. The service then answers as before and
// ends only by its interrupt, with at most one line per client that left.
TEST_F(Restart, ClientsThatLeaveCostOnlyTheirConnection) {
  std::string big;
  big.reserve(16 << 20);
  while (big.size() < (16u << 20)) big += table(2000, static_cast<int>(big.size() % 89) + 1);
  place_raw_object(root_, "big.csv", big);
  auto svc = serve(root_, tmp_);
  ASSERT_NE(svc->port(), 0) << svc->stop().err;
  const auto port = static_cast<uint16_t>(svc->port());
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::vector<std::string> requests = {
      "GET /kz9/big.csv HTTP/1.1\r\n" + host + "\r\n",
      "GET /kz9/big.csv HTTP/1.1\r\n" + host + "Range: bytes=65536-131071\r\n\r\n",
      "GET /kz9/none HTTP/1.1\r\n" + host + "\r\n",
      "GET /kz9/big.csv HTTP/1.1\r\nHost: evil.example\r\n\r\n"};
  kz9_http::testing::leave_each(port, requests, 6, base::scaled(std::chrono::seconds(60)));
  const Response after = call(svc->port(), "GET", "/kz9/big.csv");
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(after.body == big);
  const base::ProcessResult& ended = svc->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_LE(std::count(ended.err.begin(), ended.err.end(), '\n'), static_cast<long>(requests.size() * 12));
  EXPECT_EQ(ended.err.find("Broken pipe"), std::string::npos) << ended.err;
}

// Connections that owe a head do not keep a reader out: while 600 send
// nothing and 600 half a head, a reader is answered at once, and the
// connection that had waited longest gave its place with a 408.
TEST_F(Restart, LoiterersLeaveRoomForAReader) {
  kz9_http::testing::raise_descriptor_limit();
  auto svc = serve(root_, tmp_);
  ASSERT_NE(svc->port(), 0) << svc->stop().err;
  const std::string csv = table(300, 7);
  ASSERT_EQ(call(svc->port(), "PUT", "/kz9/t.csv", csv).status, 200);
  const kz9_http::testing::AmongLoiterers got = kz9_http::testing::ask_among_loiterers(
      static_cast<uint16_t>(svc->port()), "GET /kz9/t.csv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /kz9/t.csv HTTP/1.1\r\nHost: 127", base::scaled(std::chrono::seconds(60)));
  EXPECT_EQ(got.answer.status, 200);
  EXPECT_EQ(got.answer.body, csv);
  EXPECT_LT(got.took, base::scaled(std::chrono::seconds(3)));
  EXPECT_EQ(got.oldest.status, 408);
  EXPECT_NE(got.oldest.body.find("<Code>RequestTimeout</Code>"), std::string::npos) << got.oldest.body;
}

// The first reads of objects not yet decoded, many at once, with clients
// that reset among them: every read that stays gets its object's bytes,
// none gets a 5xx, and nothing is logged.
TEST_F(Restart, ConcurrentFirstReadsWithResetsAmongThemAllSucceed) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 12; ++i) {
    std::string log;
    for (int line = 0; log.size() < (size_t{512} << 10); ++line)
      log += "2024-05-0" + std::to_string(1 + i % 9) + " host" + std::to_string(line % 37) + " job[" +
             std::to_string(line * (i + 3)) + "]: step " + std::to_string(line) + " done\n";
    bodies.push_back(log);
  }
  for (size_t i = 0; i < bodies.size(); ++i) place_raw_object(root_, "r" + std::to_string(i) + ".log", bodies[i]);
  auto svc = serve(root_, tmp_);  // nothing is decoded yet
  ASSERT_NE(svc->port(), 0) << svc->stop().err;
  const auto port = static_cast<uint16_t>(svc->port());
  std::atomic<int> whole{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 240; ++c)
    clients.emplace_back([&, c] {
      const size_t i = static_cast<size_t>(c) % bodies.size();
      const std::string request = "GET /kz9/r" + std::to_string(i) + ".log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      const auto wait = base::scaled(std::chrono::seconds(120));
      if (c % 3 == 0) return kz9_http::testing::ask_and_leave(port, request, kz9_http::testing::Leave::kReset, wait);
      const Response r = kz9_http::testing::exchange(port, request, wait);
      ++(r.status == 200 && r.body == bodies[i] ? whole : wrong);
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(whole, 160);
  EXPECT_EQ(wrong, 0);
  const base::ProcessResult& ended = svc->stop();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(ended.err.find("cannot"), std::string::npos) << ended.err;
}

}  // namespace
