// The gateway as a library: materialization, the disk cache and its
// identity, the cache directory's safety, and directory tiering.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "bridges/duckdb_session.h"
#include "bridges/parquet_bridge.h"
#include "container/compress.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/testing/test_util.h"
#include "core/testing/time_limits.h"
#include "core/text.h"
#include "services/http/test_client.h"
#include "services/lakehouse_gate/lakehouse_gate.h"

namespace fs = std::filesystem;
using lakehouse_gate::ColdTierGateway;
using lakehouse_gate::Object;

namespace {

using base::eventually;

// A table with the kinds of values that are easy to lose: nulls, empty
// strings, long doubles, NaN, plain timestamps, dates and Unicode.
const char* kMixedQuery =
    "SELECT i::BIGINT AS id, "
    "CASE WHEN i % 7 = 0 THEN NULL ELSE i * 1.0000000000000002 / 3 END AS x, "
    "CASE WHEN i % 11 = 0 THEN 'nan'::DOUBLE ELSE i::DOUBLE END AS y, "
    "CASE WHEN i % 5 = 0 THEN '' WHEN i % 5 = 1 THEN NULL WHEN i % 5 = 2 THEN 'Grüße, \"q\"\n日本' "
    "ELSE 'row ' || i END AS s, "
    "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (i) SECOND AS t, "
    "DATE '2020-02-29' + i::INTEGER AS d "
    "FROM range(0, 3000) r(i)";

void write_parquet_query(const std::string& sql, const std::string& path) {
  kz9_bridges::DuckSession s;
  s.exec("COPY (" + sql + ") TO $1 (FORMAT parquet)", {path});
}

// A root with the archive of `name` made from `sql`; returns the Parquet
// original beside the root (outside it).
std::string archive_into(const std::string& root, const std::string& name, const std::string& sql) {
  fs::create_directories(root);
  std::string original = root + "/../" + name + ".original";
  write_parquet_query(sql, original);
  kz9_bridges::to_kz9(original, root + "/" + name + ".kz9");
  return original;
}

kz9_bridges::Table table_of(const base::Bytes& parquet) {
  base::TempFile f(base::temp_dir(), ".parquet");
  f.write(parquet);
  f.close();
  return kz9_bridges::read_parquet(f.path());
}

// Every byte of an object, read from its cache file.
base::Bytes bytes_of(const Object& o) { return o->read(0, o->size()); }

std::vector<std::string> cache_files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}


// KZ9_SERVICE_MEMORY_MB set to `mib` for a scope.
class ScopedServiceMemory {
 public:
  explicit ScopedServiceMemory(const char* mib) {
    if (const char* was = std::getenv("KZ9_SERVICE_MEMORY_MB")) saved_ = was;
    ::setenv("KZ9_SERVICE_MEMORY_MB", mib, 1);
  }
  ~ScopedServiceMemory() {
    if (saved_)
      ::setenv("KZ9_SERVICE_MEMORY_MB", saved_->c_str(), 1);
    else
      ::unsetenv("KZ9_SERVICE_MEMORY_MB");
  }

 private:
  std::optional<std::string> saved_;
};

class GatewayTest : public ::testing::Test {
 protected:
  base::TempDir tmp{"lakegate"};
  std::string root = tmp.path() + "/root";
  std::string cache = tmp.path() + "/cache";
};

TEST_F(GatewayTest, FirstRequestConvertsValueExactlyAndLaterOnesAreCacheHits) {
  std::string original = archive_into(root, "mixed.parquet", kMixedQuery);
  ColdTierGateway gw(root, "127.0.0.1", 0, cache);
  Object a = gw.materialize("mixed.parquet");
  ASSERT_TRUE(a);
  EXPECT_EQ(gw.misses(), 1u);
  EXPECT_EQ(gw.hits(), 0u);
  std::optional<std::string> cp = gw.cache_path("mixed.parquet");
  ASSERT_TRUE(cp);
  EXPECT_EQ(base::read_file(*cp), bytes_of(a));
  EXPECT_EQ(fs::path(*cp).filename().string().size(), 48u);
  EXPECT_EQ(a->read(0, 4), "PAR1");
  EXPECT_TRUE(kz9_bridges::tables_equal(table_of(bytes_of(a)), kz9_bridges::read_parquet(original)));
  // The bytes are those of the table written whole.
  base::TempFile whole(tmp.path(), ".parquet");
  whole.close();
  kz9_bridges::write_parquet(kz9_bridges::from_kz9_table(root + "/mixed.parquet.kz9"), whole.path());
  EXPECT_EQ(bytes_of(a), base::read_file(whole.path()));

  Object b = gw.materialize("mixed.parquet");
  EXPECT_EQ(bytes_of(b), bytes_of(a));
  EXPECT_EQ(gw.hits(), 1u);
  EXPECT_EQ(gw.misses(), 1u);

  // Another gateway on its own cache converts again: the same bytes.
  ColdTierGateway other(root, "127.0.0.1", 0, tmp.path() + "/cache2");
  EXPECT_EQ(bytes_of(other.materialize("mixed.parquet")), bytes_of(a));
}

TEST_F(GatewayTest, NewGatewayOnTheSameCacheIsADiskHitAndTouchesTheFile) {
  archive_into(root, "m.parquet", "SELECT range AS v FROM range(100)");
  std::string cp;
  {
    ColdTierGateway gw(root, "127.0.0.1", 0, cache);
    gw.materialize("m.parquet");
    cp = *gw.cache_path("m.parquet");
  }
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, cp.c_str(), old, 0), 0);
  ColdTierGateway gw(root, "127.0.0.1", 0, cache);
  ASSERT_TRUE(gw.materialize("m.parquet"));
  EXPECT_EQ(gw.hits(), 1u);
  EXPECT_EQ(gw.misses(), 0u);
  struct stat st {};
  ::stat(cp.c_str(), &st);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
}

TEST_F(GatewayTest, SourcesDecideWhatIsServed) {
  archive_into(root, "both.parquet", "SELECT 1 AS one");
  base::write_file(root + "/both.parquet", "plain bytes");
  base::write_file(root + "/notes.txt", "just text\n");
  ColdTierGateway gw(root, "127.0.0.1", 0, cache);

  // No archive and no file: nothing counted, nothing written.
  EXPECT_FALSE(gw.materialize("absent.parquet"));
  EXPECT_EQ(gw.hits() + gw.misses(), 0u);
  EXPECT_TRUE(cache_files(cache).empty());

  // The archive wins over a plain file of the same name.
  EXPECT_EQ(gw.materialize("both.parquet")->read(0, 4), "PAR1");
  // A plain file alone is served unchanged, as a miss.
  EXPECT_EQ(bytes_of(gw.materialize("notes.txt")), "just text\n");
  EXPECT_EQ(gw.misses(), 2u);

  // A source that vanished is gone, whatever the caches hold.
  fs::remove(root + "/notes.txt");
  EXPECT_FALSE(gw.materialize("notes.txt"));
}

// Only a table becomes Parquet: an archive of another codec (a log) is
// refused as no table, also when an earlier conversion left a disk cache
// entry under its identity, unless a schema sidecar says it holds one. A
// link leads to an object only inside the root.
TEST_F(GatewayTest, OnlyTablesConvertAndLinksStayInsideTheRoot) {
  fs::create_directories(root);
  std::string log;
  for (int i = 0; i < 3000; ++i)
    log += "2024-01-02 10:00:" + std::to_string(10 + i % 50) + " INFO worker-" + std::to_string(i % 3) + " did " +
           std::to_string(i) + "\n";
  base::write_file(tmp.path() + "/app.log", log);
  kz9::CompressOptions o;
  o.quiet = true;
  kz9::compress("log", tmp.path() + "/app.log", root + "/app.log.kz9", o);
  ColdTierGateway gw(root, "127.0.0.1", 0, cache);
  base::write_file(*gw.cache_path("app.log"), "PAR1 made up earlier");
  try {
    gw.materialize("app.log");
    ADD_FAILURE() << "a log archive became a table";
  } catch (const lakehouse_gate::NotATable& e) {
    EXPECT_STREQ(e.what(), "'app.log.kz9' is a log archive, not a table: it is not served as Parquet");
  }
  archive_into(root, "t.parquet", "SELECT 1 AS one");
  base::write_file(tmp.path() + "/outside.txt", "outside");
  fs::create_symlink(tmp.path() + "/outside.txt", root + "/out.txt");
  fs::create_symlink(root + "/t.parquet.kz9", root + "/in.parquet.kz9");
  EXPECT_FALSE(gw.materialize("out.txt"));
  EXPECT_EQ(gw.materialize("in.parquet")->read(0, 4), "PAR1");
}

TEST_F(GatewayTest, ReplacedArchiveIsConvertedAgain) {
  archive_into(root, "r.parquet", "SELECT 1 AS v");
  ColdTierGateway gw(root, "127.0.0.1", 0, cache);
  Object first = gw.materialize("r.parquet");
  archive_into(root, "r.parquet", "SELECT 2 AS v, 'x' AS w");
  Object second = gw.materialize("r.parquet");
  EXPECT_NE(bytes_of(first), bytes_of(second));
  EXPECT_EQ(gw.misses(), 2u);
  EXPECT_EQ(table_of(bytes_of(second)).column_names(), (std::vector<std::string>{"v", "w"}));
}

// A cache file made under an earlier reading of tables (named by the
// identity an earlier version gave, which held no reading) is not served:
// the archive is converted again, by the types of today.
TEST_F(GatewayTest, AnEntryOfAnEarlierTableReadingIsConvertedAgain) {
  archive_into(root, "e.parquet", "SELECT range AS v FROM range(10)");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/e.parquet.kz9").c_str(), &st), 0);
  const base::FileIdentity id = base::identity_of(st);
  const std::string nul(1, '\0');
  base::write_file(tmp.path() + "/earlier", base::abspath(root) + nul + "e.parquet" + nul + "kz9" + nul +
                                                std::to_string(id.size) + nul + std::to_string(id.mtime_ns) + nul +
                                                std::to_string(id.dev) + ":" + std::to_string(id.ino));
  const auto [status, digest] = base::run_output("sha1sum " + tmp.path() + "/earlier");
  ASSERT_EQ(status, 0);
  ColdTierGateway gw(root, "127.0.0.1", 0, cache);
  const std::string earlier = cache + "/" + digest.substr(0, 40) + ".parquet";
  base::write_file(earlier, "PAR1 made under an earlier reading");
  Object o = gw.materialize("e.parquet");
  EXPECT_EQ(gw.misses(), 1u);
  EXPECT_NE(*gw.cache_path("e.parquet"), earlier);
  EXPECT_EQ(table_of(bytes_of(o)).num_rows(), 10);
}

TEST_F(GatewayTest, TwoRootsOnOneCacheNeverShareAnObject) {
  fs::create_directories(tmp.path() + "/a");
  fs::create_directories(tmp.path() + "/b");
  base::write_file(tmp.path() + "/a/k.bin", "from a");
  base::write_file(tmp.path() + "/b/k.bin", "from b");
  ColdTierGateway a(tmp.path() + "/a", "127.0.0.1", 0, cache);
  ColdTierGateway b(tmp.path() + "/b", "127.0.0.1", 0, cache);
  EXPECT_EQ(bytes_of(a.materialize("k.bin")), "from a");
  EXPECT_EQ(bytes_of(b.materialize("k.bin")), "from b");
  EXPECT_EQ(cache_files(cache).size(), 2u);
}

TEST_F(GatewayTest, CorruptArchiveRaisesEveryTimeAndCachesNothing) {
  archive_into(root, "c.parquet", "SELECT range AS v FROM range(1000)");
  std::string archive = root + "/c.parquet.kz9";
  base::Bytes bytes = base::read_file(archive);
  bytes[bytes.size() / 2] ^= 0x55;
  base::write_file(archive, bytes);
  ColdTierGateway gw(root, "127.0.0.1", 0, cache);
  for (int i = 0; i < 2; ++i) EXPECT_ANY_THROW(gw.materialize("c.parquet"));
  EXPECT_EQ(gw.hits() + gw.misses(), 0u);
  EXPECT_TRUE(cache_files(cache).empty());
}

TEST_F(GatewayTest, MissBurstOnOneKeyConvertsOnceAndWaitersAreHits) {
  archive_into(root, "burst.parquet", kMixedQuery);
  ColdTierGateway gw(root, "127.0.0.1", 0, cache);
  std::vector<Object> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = gw.materialize("burst.parquet"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(gw.misses(), 1u);
  EXPECT_EQ(gw.hits(), 7u);
  for (const Object& o : got) EXPECT_EQ(o.get(), got[0].get());
}

// A cache of size zero keeps nothing, and every object is still served
// whole: its reader holds the file the eviction took.
TEST_F(GatewayTest, CacheOfSizeZeroEvictsEveryFileAndStillServes) {
  fs::create_directories(root);
  base::write_file(root + "/a", "aaaa");
  archive_into(root, "t.parquet", "SELECT range AS v FROM range(5000)");
  ColdTierGateway gw(root, "127.0.0.1", 0, cache, 0);
  EXPECT_EQ(bytes_of(gw.materialize("a")), "aaaa");
  Object t = gw.materialize("t.parquet");
  EXPECT_TRUE(cache_files(cache).empty());
  EXPECT_EQ(table_of(bytes_of(t)).num_rows(), 5000);
  EXPECT_EQ(bytes_of(gw.materialize("a")), "aaaa");
  EXPECT_EQ(gw.misses(), 3u);
  EXPECT_EQ(gw.hits(), 0u);
}

TEST_F(GatewayTest, EvictionRemovesOldestOwnFilesOnlyDownToTheBound) {
  fs::create_directories(cache);
  ::chmod(cache.c_str(), 0700);
  const std::string mib(1 << 20, 'x');
  auto put = [&](const std::string& name, time_t mtime) {
    base::write_file(cache + "/" + name, mib);
    struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, (cache + "/" + name).c_str(), t, 0);
  };
  const std::string h1(40, '1'), h2(40, '2'), h3(40, '3');
  put(h1 + ".parquet", 100);
  put(h2 + ".parquet", 200);
  put(h3 + ".parquet", 300);
  put("data.parquet", 50);            // someone's data: never counted or removed
  put(".hidden" + h1 + ".parquet", 10);
  ColdTierGateway gw(root, "127.0.0.1", 0, cache, 2);
  gw.evict_if_needed();
  EXPECT_EQ(cache_files(cache), (std::vector<std::string>{".hidden" + h1 + ".parquet", h2 + ".parquet",
                                                          h3 + ".parquet", "data.parquet"}));
}

TEST_F(GatewayTest, CacheDirectoryMustBePrivateAndNotTheRoot) {
  // Made with mode 0700, parents included.
  std::string nested = tmp.path() + "/x/y/cache";
  ColdTierGateway made(root, "127.0.0.1", 0, nested);
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string open_dir = tmp.path() + "/open";
  fs::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  EXPECT_THROW(ColdTierGateway(root, "127.0.0.1", 0, open_dir), base::PermissionError);

  std::string link = tmp.path() + "/link";
  fs::create_directory_symlink(nested, link);
  EXPECT_THROW(ColdTierGateway(root, "127.0.0.1", 0, link), base::PermissionError);

  fs::create_directories(root);
  ::chmod(root.c_str(), 0700);
  EXPECT_THROW(ColdTierGateway(root, "127.0.0.1", 0, root), base::ValueError);

  base::write_file(tmp.path() + "/file", "");
  EXPECT_THROW(ColdTierGateway(root, "127.0.0.1", 0, tmp.path() + "/file"), base::OSError);
}

// --- tiering ---

TEST_F(GatewayTest, TieringTakesMatchingFilesAtAnyDepthAndSkipsTheRest) {
  // A table's folder (its manifest, or its segments alone) is the
  // table's, with every file below it.
  for (const char* d : {"/sub/deeper", "/.cache", "/set.parquet", "/tbl/sub", "/segs"}) fs::create_directories(root + d);
  base::write_file(root + "/tbl/_manifest.json", "{\"segments\": [], \"events\": []}");
  base::write_file(root + "/segs/seg_000000.kz9", "a segment");
  for (const char* f : {"/x.parquet", "/sub/deeper/y.parquet", "/.cache/z.parquet", "/.w.parquet", "/X.PARQUET",
                        "/tbl/t.parquet", "/tbl/sub/u.parquet", "/segs/s.parquet"})
    write_parquet_query("SELECT range AS id, 'v' || range AS s FROM range(500)", root + f);
  base::write_file(root + "/x.parquet.kz9", "stale archive to be replaced");
  base::Json r = lakehouse_gate::tier_dir_to_kz9(root);
  EXPECT_EQ(r["files"], 2);
  EXPECT_GT(r["parquet_bytes"].get<uint64_t>(), r["kz9_bytes"].get<uint64_t>());
  EXPECT_TRUE(r["ratio"].is_number_float());
  EXPECT_EQ(r.begin().key(), "files");
  for (const char* gone : {"/x.parquet", "/sub/deeper/y.parquet"}) EXPECT_FALSE(fs::exists(root + gone));
  for (const char* made : {"/x.parquet.kz9", "/x.parquet.kz9.schema.json", "/sub/deeper/y.parquet.kz9"})
    EXPECT_TRUE(fs::exists(root + made)) << made;
  for (const char* kept : {"/.cache/z.parquet", "/.w.parquet", "/X.PARQUET", "/set.parquet", "/tbl/t.parquet",
                           "/tbl/sub/u.parquet", "/segs/s.parquet"})
    EXPECT_TRUE(fs::exists(root + kept)) << kept;

  base::Json again = lakehouse_gate::tier_dir_to_kz9(root);
  EXPECT_EQ(again.dump(), R"({"files":0,"parquet_bytes":0,"kz9_bytes":0,"ratio":0})");
  EXPECT_EQ(lakehouse_gate::tier_dir_to_kz9(tmp.path() + "/missing").dump(),
            R"({"files":0,"parquet_bytes":0,"kz9_bytes":0,"ratio":0})");
}

// A `*.parquet` that is a link leading out of the root names no file of
// it: tiering passes it over with a line, neither reads nor removes it,
// and makes no archive of it (which would make the file outside servable
// from the root). A link that stays inside is tiered as its file.
TEST_F(GatewayTest, ALinkLeadingOutOfTheRootIsPassedOverNeitherReadNorRemoved) {
  const std::string out = tmp.path() + "/out";
  fs::create_directories(root + "/sub");
  fs::create_directories(out);
  write_parquet_query("SELECT range AS id, 'out ' || range AS s FROM range(200)", out + "/o.parquet");
  write_parquet_query("SELECT range AS id, 'in ' || range AS s FROM range(200)", root + "/in.data");
  fs::create_symlink("../out/o.parquet", root + "/lo.parquet");
  fs::create_symlink("../../out/o.parquet", root + "/sub/deep.parquet");
  fs::create_symlink("in.data", root + "/alias.parquet");
  const auto outside = base::folder_state(out);
  testing::internal::CaptureStdout();
  const base::Json r = lakehouse_gate::tier_dir_to_kz9(root);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("passed over lo.parquet (a link leading out of the root)\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("passed over sub/deep.parquet (a link leading out of the root)\n"), std::string::npos)
      << printed;
  EXPECT_EQ(base::folder_state(out), outside);
  for (const char* link : {"/lo.parquet", "/sub/deep.parquet"}) {
    EXPECT_TRUE(fs::is_symlink(root + link)) << link;
    EXPECT_FALSE(fs::exists(root + link + std::string(".kz9"))) << link;
  }
  // A link that stays inside is tiered as its file (the link goes, its
  // file stays).
  EXPECT_EQ(r["files"], 1);
  EXPECT_TRUE(fs::exists(root + "/alias.parquet.kz9"));
  EXPECT_FALSE(fs::is_symlink(root + "/alias.parquet"));
  EXPECT_TRUE(fs::exists(root + "/in.data"));
}

// A folder of the root, or the file in it, swapped for a link that leads
// out of the root (renameat2 with RENAME_EXCHANGE, as a peer would) at
// each step of a run in turn: nothing outside is read, written or removed
// (its file of the same name and an archive-named file of another owner
// stay byte for byte, with their modes and owners), the run ends with an
// error naming the file (the program's status 1) and leaves the file
// beside any archive it made in its real folder (swapped during the
// removal, its name taken: the file is put back there); after the
// removal, the run's result stands. Nothing of the run is left in the
// tree.
TEST_F(GatewayTest, AFolderOrFileSwappedForALinkOutAtAnyStepReachesNothingOutside) {
  const std::string out = tmp.path() + "/out";
  const std::string in_rows = "SELECT range AS id, 'in ' || range AS s FROM range(200)";
  struct Case {
    std::string point;
    bool folder;  // the folder sub swapped (else the file sub/x.parquet)
  };
  std::vector<Case> cases;
  for (const char* point : {"listed", "opened", "converted", "verified", "flushed", "taking", "taken", "removed"})
    for (const bool folder : {true, false})
      if (folder || (std::string(point) != "removed" && std::string(point) != "taken"))
        cases.push_back({point, folder});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder ? "folder" : "file") + " swapped at " + c.point);
    fs::remove_all(root);
    fs::remove_all(out);
    fs::create_directories(root + "/sub");
    fs::create_directories(out);
    write_parquet_query(in_rows, root + "/sub/x.parquet");
    write_parquet_query("SELECT range AS id, 'out ' || range AS s FROM range(200)", out + "/x.parquet");
    base::write_file(out + "/x.parquet.kz9", "not ours\n");
    ASSERT_EQ(::chmod((out + "/x.parquet.kz9").c_str(), 0600), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((out + "/x.parquet.kz9").c_str(), 4242, 4242), 0);
    }
    fs::create_directory_symlink("../out", root + "/sub.alt");
    fs::create_symlink("../../out/x.parquet", root + "/sub/x.parquet.alt");
    const auto outside = base::folder_state(out);
    const kz9_bridges::Table original = kz9_bridges::read_parquet(root + "/sub/x.parquet");
    const std::string real_folder = root + (c.folder ? "/sub.alt" : "/sub");
    const std::string real_file = real_folder + (c.folder ? "/x.parquet" : "/x.parquet.alt");
    const std::string swapped = root + (c.folder ? "/sub" : "/sub/x.parquet");

    std::optional<std::string> error;
    testing::internal::CaptureStdout();
    try {
      const base::Json r = lakehouse_gate::tier_dir_to_kz9(root, std::nullopt, [&](std::string_view point) {
        if (point == c.point) {
          ASSERT_TRUE(base::exchange_entries(swapped, swapped + ".alt"));
        }
      });
      EXPECT_EQ(r["files"], 1);
    } catch (const base::OSError& e) {
      error = e.what();
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(base::folder_state(out), outside);
    const bool removed = c.point == "removed";
    if (removed) {
      EXPECT_FALSE(error) << *error;
      EXPECT_FALSE(fs::exists(real_file));
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(*error, "cannot tier '" + root + "/sub/x.parquet': a link leading out of the root was put in its "
                        "place or on its way while the run worked; nothing outside the root was read or changed");
      EXPECT_TRUE(kz9_bridges::tables_equal(kz9_bridges::read_parquet(real_file), original));
    }
    // An archive made stands in the file's real folder, with its sidecar,
    // and gives the file's table back.
    if (c.point == "listed") {
      EXPECT_FALSE(fs::exists(real_folder + "/x.parquet.kz9"));
    } else {
      EXPECT_TRUE(fs::exists(real_folder + "/x.parquet.kz9.schema.json"));
      EXPECT_TRUE(kz9_bridges::tables_equal(kz9_bridges::from_kz9_table(real_folder + "/x.parquet.kz9"), original));
    }
    for (const auto& e : fs::recursive_directory_iterator(root))
      EXPECT_EQ(e.path().filename().string().find(".kz9tmp-"), std::string::npos) << e.path();
  }
}

// A peer that gives the Parquet file's name to another file after every
// check, just before the rename that takes the name (a rotation: the file
// renamed aside and a new one written; or a link out put at the name):
// the run ends with the error naming the file (and the link), the newcomer stays under
// the name (the link neither removed nor followed), the file that was
// converted stays at its new name and its archive gives its table back,
// nothing outside changes and nothing of the run is left.
TEST_F(GatewayTest, WhatTakesAFilesNameJustBeforeItsRemovalStays) {
  const std::string out = tmp.path() + "/out";
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link out" : "a rotation");
    fs::remove_all(root);
    fs::remove_all(out);
    fs::create_directories(root);
    fs::create_directories(out);
    write_parquet_query("SELECT range AS id, 'old ' || range AS s FROM range(100)", root + "/x.parquet");
    write_parquet_query("SELECT 9 AS id, 'out' AS s", out + "/x.parquet");
    const kz9_bridges::Table original = kz9_bridges::read_parquet(root + "/x.parquet");
    const auto outside = base::folder_state(out);
    std::optional<std::string> error;
    try {
      lakehouse_gate::tier_dir_to_kz9(root, std::nullopt, [&](std::string_view point) {
        if (point != "taking") return;
        fs::rename(root + "/x.parquet", root + "/x.parquet.1");
        if (link)
          fs::create_symlink("../out/x.parquet", root + "/x.parquet");
        else
          write_parquet_query("SELECT 1 AS id, 'NEW' AS s", root + "/x.parquet");
      });
    } catch (const base::OSError& e) {
      error = e.what();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "cannot tier '" + root + "/x.parquet': " +
                          (link ? "a link leading out of the root was put in its place or on its way while the run "
                                  "worked; nothing outside the root was read or changed"
                                : "it was moved, replaced or changed while the run worked; it is left as it is, "
                                  "beside its archive"));
    EXPECT_EQ(base::folder_state(out), outside);
    if (link) {
      EXPECT_EQ(fs::read_symlink(root + "/x.parquet"), "../out/x.parquet");
    } else {
      EXPECT_EQ(kz9_bridges::read_parquet(root + "/x.parquet").num_rows(), 1);
    }
    EXPECT_TRUE(kz9_bridges::tables_equal(kz9_bridges::read_parquet(root + "/x.parquet.1"), original));
    EXPECT_TRUE(kz9_bridges::tables_equal(kz9_bridges::from_kz9_table(root + "/x.parquet.kz9"), original));
    for (const auto& e : fs::recursive_directory_iterator(root))
      EXPECT_EQ(e.path().filename().string().find(".kz9tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(GatewayTest, TieredFilesAreServedValueExactly) {
  fs::create_directories(root);
  write_parquet_query(kMixedQuery, root + "/mixed.parquet");
  kz9_bridges::Table original = kz9_bridges::read_parquet(root + "/mixed.parquet");
  ASSERT_EQ(lakehouse_gate::tier_dir_to_kz9(root, 1000)["files"], 1);
  ColdTierGateway gw(root, "127.0.0.1", 0, cache);
  Object served = gw.materialize("mixed.parquet");
  ASSERT_TRUE(served);
  EXPECT_TRUE(kz9_bridges::tables_equal(table_of(bytes_of(served)), original));
}

TEST_F(GatewayTest, KeyValueFoldersAddNoColumnToTheFilesTieredBelowThem) {
  // `id=7` above a file whose own `id` column holds 0..9: tiered (the
  // Parquet file goes) and served, it must still hold 0..9 and nothing more.
  fs::create_directories(root + "/id=7");
  const std::string neutral = tmp.path() + "/original.parquet";
  write_parquet_query("SELECT range::INTEGER AS id, 'v' || range AS s FROM range(10)", neutral);
  fs::copy_file(neutral, root + "/id=7/part-0.parquet");
  ASSERT_EQ(lakehouse_gate::tier_dir_to_kz9(root)["files"], 1);
  EXPECT_FALSE(fs::exists(root + "/id=7/part-0.parquet"));
  ColdTierGateway gw(root, "127.0.0.1", 0, cache);
  Object served = gw.materialize("id=7/part-0.parquet");
  ASSERT_TRUE(served);
  kz9_bridges::DuckSession s;
  const kz9_bridges::Table want = s.table("SELECT * FROM read_parquet($1)", {neutral});
  EXPECT_TRUE(kz9_bridges::tables_equal(table_of(bytes_of(served)), want));
}

TEST_F(GatewayTest, FileWhoseTypesCannotComeBackStaysParquetAndTheRunGoesOn) {
  fs::create_directories(root);
  write_parquet_query("SELECT 1.25::DECIMAL(10,2) AS price, 'a' AS s", root + "/a_decimal.parquet");
  write_parquet_query("SELECT TIME '12:34:56' AS t", root + "/b_time.parquet");
  write_parquet_query("SELECT TIMESTAMPTZ '2024-05-06 07:08:09.123456+00' AS z", root + "/b_zoned.parquet");
  write_parquet_query("SELECT 7 AS n", root + "/c_plain.parquet");
  testing::internal::CaptureStderr();
  base::Json r = lakehouse_gate::tier_dir_to_kz9(root);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r["files"], 1);
  EXPECT_TRUE(fs::exists(root + "/a_decimal.parquet"));
  EXPECT_TRUE(fs::exists(root + "/b_time.parquet"));
  EXPECT_FALSE(fs::exists(root + "/a_decimal.parquet.kz9"));
  EXPECT_FALSE(fs::exists(root + "/a_decimal.parquet.kz9.schema.json"));
  EXPECT_FALSE(fs::exists(root + "/c_plain.parquet"));
  EXPECT_NE(err.find("a_decimal.parquet: column 'price'"), std::string::npos) << err;
  EXPECT_NE(err.find("decimal128(10, 2)"), std::string::npos) << err;
  EXPECT_NE(err.find("b_time.parquet: column 't'"), std::string::npos) << err;
  EXPECT_NE(err.find("b_zoned.parquet: column 'z'"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(root + "/b_zoned.parquet"));
}

// A conversion that does not get its turn within its wait is refused
// with the words that say why (over HTTP 503, decided before a byte of
// the body), caches nothing and holds nothing, while a plain file, which
// takes no conversion, is served; a library caller that gives no wait
// waits its turn and gets the table once the budget is free.
TEST_F(GatewayTest, AConversionThatDoesNotGetItsTurnIsRefusedAndCachesNothing) {
  archive_into(root, "t.parquet", "SELECT range AS v, 'row ' || range AS s FROM range(3000)");
  base::write_file(root + "/plain.bin", "plain bytes");
  ColdTierGateway gw(root, "127.0.0.1", 0, cache);
  const auto short_wait = std::chrono::milliseconds(100);
  gw.set_conversion_wait(short_wait);
  kz9_http::WorkBudget& budget = gw.conversions();
  std::optional<kz9_http::Work> whole(std::in_place, budget, nullptr, budget.bytes(), std::nullopt);

  try {
    gw.materialize("t.parquet", short_wait);
    ADD_FAILURE() << "the conversion ran beside a budget held whole";
  } catch (const kz9_http::HttpError& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(e.detail(), lakehouse_gate::kConversionsFull);
  }
  EXPECT_TRUE(cache_files(cache).empty());
  EXPECT_EQ(budget.held(), budget.bytes());
  EXPECT_EQ(budget.waiting(), 0u);

  gw.start();
  const uint16_t port = gw.port();
  const auto wait = std::chrono::seconds(60);
  const kz9_http::testing::Response refused =
      kz9_http::testing::exchange(port, "GET /t.parquet HTTP/1.0\r\n\r\n", wait);
  EXPECT_EQ(refused.head.substr(0, refused.head.find("\r\n")),
            std::string("HTTP/1.0 503 ") + lakehouse_gate::kConversionsFull);
  EXPECT_NE(refused.body.find(lakehouse_gate::kConversionsFull), std::string::npos) << refused.body;
  EXPECT_EQ(refused.header("Content-Length"), std::to_string(refused.body.size()));
  EXPECT_EQ(kz9_http::testing::exchange(port, "HEAD /t.parquet HTTP/1.0\r\n\r\n", wait).status, 503);
  EXPECT_EQ(kz9_http::testing::exchange(port, "GET /plain.bin HTTP/1.0\r\n\r\n", wait).body, "plain bytes");
  EXPECT_EQ(cache_files(cache).size(), 1u);  // the plain file's copy only

  std::future<Object> waiting = std::async(std::launch::async, [&] { return gw.materialize("t.parquet"); });
  while (budget.waiting() != 1) std::this_thread::yield();
  whole.reset();
  EXPECT_EQ(table_of(bytes_of(waiting.get())).num_rows(), 3000);
  const kz9_http::testing::Response served =
      kz9_http::testing::exchange(port, "GET /t.parquet HTTP/1.0\r\n\r\n", wait);
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.header("Content-Length"), std::to_string(served.body.size()));
  EXPECT_EQ(table_of(served.body).num_rows(), 3000);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

// A request waiting for its conversion's turn whose client leaves (closes
// or resets) gives the turn up at once and caches nothing; one that asked
// for the same table meanwhile and stays asks again and gets it once the
// budget is free. A budget smaller than a conversion lets one run alone.
TEST_F(GatewayTest, ARequestWhoseClientLeavesGivesUpItsConversionsTurn) {
  archive_into(root, "t.parquet", "SELECT range AS v FROM range(2000)");
  ScopedServiceMemory small("64");
  ColdTierGateway gw(root, "127.0.0.1", 0, cache);
  kz9_http::WorkBudget& budget = gw.conversions();
  ASSERT_EQ(budget.bytes(), uint64_t{64} << 20);
  gw.set_conversion_wait(std::chrono::seconds(600));
  std::optional<kz9_http::Work> whole(std::in_place, budget, nullptr, budget.bytes(), std::nullopt);
  gw.start();
  const auto wait = std::chrono::seconds(60);
  const std::string get = "GET /t.parquet HTTP/1.0\r\n\r\n";
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    auto leaver = std::make_unique<kz9_http::testing::Client>(gw.port(), wait);
    ASSERT_TRUE(leaver->send(get));
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
    if (reset) leaver->reset();
    leaver.reset();
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 0; }));
    EXPECT_EQ(budget.held(), budget.bytes());
    EXPECT_TRUE(cache_files(cache).empty());
  }
  // The leaver's conversion never begins: the table the one who stays gets
  // is of its own asking.
  kz9_http::testing::Client leaver(gw.port(), wait), stays(gw.port(), wait);
  ASSERT_TRUE(leaver.send(get));
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  ASSERT_TRUE(stays.send(get));
  leaver.shutdown_write();
  EXPECT_FALSE(leaver.response()) << "a client gone was answered";
  whole.reset();
  const std::optional<kz9_http::testing::Response> served = stays.response();
  ASSERT_TRUE(served);
  ASSERT_EQ(served->status, 200);
  EXPECT_EQ(table_of(served->body).num_rows(), 2000);
  EXPECT_TRUE(eventually([&] { return budget.held() == 0; }));
}

}  // namespace
