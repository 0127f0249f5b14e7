// The store under load: threads writing, reading, deleting and querying
// overlapping keys never see a torn object, and a writer killed at any
// moment leaves one whole version with the metadata that describes it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "core/sha256.h"
#include "services/kz9_cloud/cloud_sql.h"
#include "services/kz9_cloud/store_test_support.h"

namespace kz9_cloud {
namespace {
namespace fs = std::filesystem;

// The variable exists only for its initialiser: the environment has to be registered before the
// tests run, and GoogleTest then owns it.
[[maybe_unused]] ::testing::Environment* const kTmp = ::testing::AddGlobalTestEnvironment(new testing::PrivateTmp);

// Three versions per key, of different sizes, all queryable tables.
std::string version(int key, int v) { return testing::csv_table(40 + 25 * v + key); }

using testing::StoreTest;

TEST_F(StoreTest, ConcurrentPutsReadsDeletesAndQueriesNeverSeeATornObject) {
  constexpr int kKeys = 2, kVersions = 3, kThreads = 6, kOps = 25;
  std::map<std::string, std::pair<int, int>> by_sha;  // digest -> (key, version)
  // The table arguments are 40, 65 and 90 for key 0 and 41, 66 and 91 for key 1, so no two
  // versions share one.
  for (int k = 0; k < kKeys; ++k)
    for (int v = 0; v < kVersions; ++v) by_sha[base::sha256_hex(version(k, v))] = {k, v};
  std::atomic<int> faults{0};
  auto worker = [&](unsigned seed) {
    // Seeds 1234 to 1239 fix each thread's sequence of operations; only the interleaving differs
    // between runs.
    std::mt19937 rng(seed);
    for (int i = 0; i < kOps; ++i) {
      int k = static_cast<int>(rng() % kKeys);
      std::string key = "t" + std::to_string(k) + ".csv";
      try {
        switch (rng() % 5) {
          case 0:
            store().put(key, version(k, static_cast<int>(rng() % kVersions)));
            break;
          case 1: {
            auto obj = store().get_object(key);
            // A null object is no fault, since another thread may have deleted the key or none has
            // written it yet. Bytes mixed from two versions would match none of the known digests.
            if (obj && by_sha.count(base::sha256_hex(obj->bytes())) == 0) ++faults;
            if (obj && obj->sha256 != base::sha256_hex(obj->bytes())) ++faults;
            break;
          }
          case 2: {
            auto m = store().meta(key);
            if (!m) break;
            auto it = by_sha.find((*m)["sha256"].get<std::string>());
            // The digest picks the version and the size must be that version's, which catches a
            // record put together from two puts.
            if (it == by_sha.end() || (*m)["orig_bytes"] != version(it->second.first, it->second.second).size())
              ++faults;
            break;
          }
          case 3:
            store().delete_key(key);
            break;
          default: {
            try {
              SqlResult r = run_sql(store(), "SELECT id, score FROM " + key + " WHERE id >= 1", 100000);
              // Every row of these tables has score = 10 * id (id 3 gives 30), so a row joined
              // from different places shows up.
              for (const auto& row : r.rows)
                if (!row[0] || !row[1] || std::stoi(*row[1]) != 10 * std::stoi(*row[0])) ++faults;
            } catch (const SqlError& e) {
              // A key that is absent at this moment is an expected answer; any other SQL error
              // counts as a fault.
              if (std::string(e.what()).find("not found or not queryable") == std::string::npos) ++faults;
            }
          }
        }
      } catch (const std::exception& e) {
        // An exception that left the thread's function would end the whole process, so it is
        // recorded as a failure here.
        ADD_FAILURE() << e.what();
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, 1234 + t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  for (const std::string& key : store().list_keys()) EXPECT_TRUE(key == "t0.csv" || key == "t1.csv") << key;
}

TEST_F(StoreTest, ReadersOfOneObjectShareOneDecode) {
  store().put("big.log", testing::log_lines(3000));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      if (store().get("big.log") != testing::log_lines(3000)) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The put's own verification is not in this count, so the one decode is what the six reads
  // share.
  EXPECT_EQ(store().decodes(), 1u);
}

TEST_F(StoreTest, EncodesBeyondTheBoundWaitAndStillComplete) {
  CloudStoreOptions o;
  // The bound equals the need of an empty body, leaving no room to spare for the four encodes
  // started together.
  o.encode_memory = encode_need(0);
  CloudStore one(root(), o);
  std::vector<std::thread> threads;
  // `t` is captured by value because the loop changes it while the thread may still be starting.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { one.put("e" + std::to_string(t), testing::log_lines(200 + t)); });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(one.get("e" + std::to_string(t)), testing::log_lines(200 + t));
  EXPECT_EQ(one.stats().puts, 4u);
}

// A child overwrites one key with A and B in turn until it is killed.
TEST_F(StoreTest, AWriterKilledAtAnyMomentLeavesOneWholeVersionWithItsMetadata) {
  const std::string a = testing::csv_table(3000), b = testing::log_lines(2500);
  const std::string sha_a = base::sha256_hex(a), sha_b = base::sha256_hex(b);
  // Gives the key a whole version before the first kill, so a child stopped before it publishes
  // anything still leaves an object to read.
  store().put("k.dat", a);
  std::mt19937 rng(99);
  for (int round = 0; round < 6; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      CloudStore child(root());
      // Starts with b (i = 0), then a (i = 1); the loop has no exit, so the child never returns
      // into the test runner.
      for (int i = 0;; ++i) child.put("k.dat", i % 2 ? a : b);
    }
    // Waits 30 to 429 ms, so that the kills land at different steps of a put.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 400));
    ::kill(pid, SIGKILL);
    // Reaping the child makes sure that the writer has ended before the next store opens the same
    // root.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A new store settles the interrupted put as it opens and has no cached decode, so the checks
    // see what is on disk.
    CloudStore fresh(root());
    std::optional<std::string> got = fresh.get("k.dat");
    ASSERT_TRUE(got == a || got == b) << "round " << round;
    std::optional<base::Json> m = fresh.meta("k.dat");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["sha256"], got == a ? sha_a : sha_b);
    EXPECT_EQ((*m)["orig_bytes"], got->size());
    EXPECT_EQ(fresh.list_keys(), std::vector<std::string>{"k.dat"});
  }
  // What the killed writers left in the temporary directory is theirs.
  for (const auto& e : fs::directory_iterator(base::temp_dir())) fs::remove_all(e.path());
}

}  // namespace
}  // namespace kz9_cloud
