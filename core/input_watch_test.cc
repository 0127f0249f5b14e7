#include "core/input_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/files.h"

namespace {

namespace fs = std::filesystem;

// Each way a file can change after its identity was taken is told, by the
// one message; an input left as it was passes, also when its reader gives
// the identity it took itself earlier.
TEST(InputWatch, TellsEveryChangeOfTheFileItsNameHolds) {
  const base::TempDir dir("input-watch");
  const std::string path = dir.path() + "/a.log";
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"cut short", [&] { fs::resize_file(path, 3); }},
      {"grown", [&] { base::write_file(path, "line one\nline two\nthree\n"); }},
      {"rewritten in place, the same size: its time tells",
       [&] {
         const auto was = fs::last_write_time(path);
         base::write_file(path, "LINE ONE\nLINE TWO\n");
         fs::last_write_time(path, was + std::chrono::seconds(1));
       }},
      {"replaced", [&] {
         base::write_file(path + ".new", "line one\nline two\n");
         fs::rename(path + ".new", path);
       }},
      {"removed", [&] { fs::remove(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::write_file(path, "line one\nline two\n");
    const base::InputWatch watch(path);
    ASSERT_TRUE(watch.identity());
    EXPECT_NO_THROW(watch.check(18));
    EXPECT_TRUE(watch.unchanged());
    // A read that ended early or ran on is a change whatever the file says.
    EXPECT_THROW(watch.check(17), base::InputChanged);
    c.change();
    EXPECT_FALSE(watch.unchanged());
    try {
      watch.check();
      ADD_FAILURE() << "no error";
    } catch (const base::InputChanged& e) {
      EXPECT_EQ(std::string(e.what()), "'" + path + "' changed while it was read");
      EXPECT_STREQ(e.kind(), "OSError");
    }
  }
  // The identity a caller took before: the file changed since is refused
  // by a watch taken after the change.
  base::write_file(path, "line one\n");
  const std::optional<base::FileIdentity> first = base::InputWatch(path).identity();
  base::write_file(path, "line one\nline two\n");
  EXPECT_THROW(base::read_input(path, first), base::InputChanged);
  EXPECT_EQ(base::read_input(path), "line one\nline two\n");
}

// Standard input, a pipe and the kernel's files (whose sizes say nothing
// of what a read gives) are read as they come.
TEST(InputWatch, LeavesWhatIsReadAsItComesUnwatched) {
  const base::TempDir dir("input-watch");
  const std::string fifo = dir.path() + "/p";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("-"), fifo, std::string("/proc/self/status")}) {
    SCOPED_TRACE(path);
    const base::InputWatch watch(path);
    EXPECT_FALSE(watch.identity());
    EXPECT_NO_THROW(watch.check(12345));
  }
  EXPECT_FALSE(base::read_input("/proc/self/status").empty());
  // A file that cannot be looked at is its reader's to report.
  EXPECT_FALSE(base::InputWatch(dir.path() + "/missing").identity());
}

}  // namespace
