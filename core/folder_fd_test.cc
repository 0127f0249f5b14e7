#include "core/folder_fd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/testing/test_util.h"

namespace {

namespace fs = std::filesystem;

// A folder `root` with links that stay in it and links that lead out, and
// a folder `outside` beside it.
struct Tree {
  base::TempDir dir{"beneath"};
  std::string root = dir.path() + "/root";
  std::string outside = dir.path() + "/outside";
  Tree() {
    fs::create_directories(root + "/in/deep");
    fs::create_directories(outside);
    base::write_file(root + "/in/f", "in");
    base::write_file(outside + "/secret", "out");
    fs::create_directory_symlink("in", root + "/lnk");
    fs::create_directory_symlink("..", root + "/up");
    fs::create_directory_symlink("../outside", root + "/out_dir");
    fs::create_directory_symlink("/", root + "/abs");
    fs::create_symlink("lnk2", root + "/chain");
    fs::create_symlink("in/f", root + "/lnk2");
    fs::create_symlink("../f", root + "/in/deep/back");
    fs::create_symlink("../../up/outside/secret", root + "/in/deep/escape");
    fs::create_symlink("in/new", root + "/dang_in");
    fs::create_symlink("../outside/new", root + "/dang_out");
    fs::create_symlink("loop", root + "/loop");
  }
};

// What opening `rel` gave: the file's text, or the errno's name.
std::string outcome(int fd) {
  if (fd < 0) return std::string("errno ") + strerrorname_np(errno);
  std::string text(64, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

// The kernel's lookup and the walk by hand give the same answer for every
// shape of link: followed while it stays below the folder, refused with
// EXDEV once it leads out (by a folder, a file, "..", an absolute link, a
// chain, a dangling link to be created), and nothing is made outside.
TEST(OpenBeneath, FollowsLinksThatStayInsideAndRefusesThoseThatLeadOut) {
  struct Case {
    const char* rel;
    int flags;
    const char* gives;
  };
  const Case cases[] = {
      {"in/f", O_RDONLY, "in"},
      {"lnk/f", O_RDONLY, "in"},
      {"chain", O_RDONLY, "in"},
      {"in/deep/back", O_RDONLY, "in"},
      {"in/../in/f", O_RDONLY, "in"},
      {"./in/./f", O_RDONLY, "in"},
      {"up/outside/secret", O_RDONLY, "errno EXDEV"},
      {"out_dir/secret", O_RDONLY, "errno EXDEV"},
      {"abs/etc/hostname", O_RDONLY, "errno EXDEV"},
      {"in/deep/escape", O_RDONLY, "errno EXDEV"},
      {"../outside/secret", O_RDONLY, "errno EXDEV"},
      {"/etc/hostname", O_RDONLY, "errno EXDEV"},
      {"dang_out", O_WRONLY | O_CREAT, "errno EXDEV"},
      {"loop", O_RDONLY, "errno ELOOP"},
      {"dang_in", O_RDONLY, "errno ENOENT"},
      {"chain", O_RDONLY | O_NOFOLLOW, "errno ELOOP"},
      {"in/nothing", O_RDONLY, "errno ENOENT"},
  };
  for (const Case& c : cases) {
    for (const bool walk : {false, true}) {
      SCOPED_TRACE(std::string(c.rel) + (walk ? " (walked)" : " (kernel)"));
      Tree t;
      const base::UniqueFd root = base::open_fd(t.root, O_RDONLY | O_DIRECTORY);
      const int fd = walk ? base::open_beneath_by_walk(root.get(), c.rel, c.flags, 0600)
                          : base::open_beneath(root.get(), c.rel, c.flags, 0600);
      EXPECT_EQ(outcome(fd), c.gives);
      EXPECT_FALSE(fs::exists(t.outside + "/new"));
    }
  }
  // A dangling link that stays inside makes its file inside.
  for (const bool walk : {false, true}) {
    Tree t;
    const base::UniqueFd root = base::open_fd(t.root, O_RDONLY | O_DIRECTORY);
    const int fd = walk ? base::open_beneath_by_walk(root.get(), "dang_in", O_WRONLY | O_CREAT, 0600)
                        : base::open_beneath(root.get(), "dang_in", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << walk;
    ::close(fd);
    EXPECT_TRUE(fs::is_regular_file(t.root + "/in/new")) << walk;
  }
}

// A folder opened below another holds the folder it was then, whatever
// the link that led to it points at later; its descriptor path reaches it.
TEST(OpenBeneath, AFolderHeldOpenStaysTheOneTheLinkLedTo) {
  Tree t;
  const base::UniqueFd root = base::open_fd(t.root, O_RDONLY | O_DIRECTORY);
  const base::UniqueFd held(base::open_beneath(root.get(), "lnk", O_RDONLY | O_DIRECTORY));
  ASSERT_GE(held.get(), 0);
  fs::remove(t.root + "/lnk");
  fs::create_directory_symlink("../outside", t.root + "/lnk");
  base::write_file(base::descriptor_path(held.get()) + "/g", "g");
  EXPECT_TRUE(fs::exists(t.root + "/in/g"));
  EXPECT_FALSE(fs::exists(t.outside + "/g"));
  EXPECT_EQ(outcome(base::open_beneath(root.get(), "lnk/secret", O_RDONLY)), "errno EXDEV");
}

// A file removed from its folder held open goes only while that folder is
// in place below the root and its name holds the file verified. A folder
// swapped for a link out of the root during the removal (after the unlink,
// before the check after it) gets the file back under its name, or beside
// it under the first free "<name>.kept…" when other files took the names
// meanwhile. Nothing outside changes, and nothing of the removal's own is
// left in the tree.
TEST(HeldRemoval, OnlyAFileInPlaceGoesAndAFolderMovedMeanwhileGetsItBack) {
  using Removal = base::HeldFile::Removal;
  struct Case {
    const char* what;
    bool swap_before, replace_before, swap_during;
    std::vector<const char*> taken;  // names put in the real folder during the removal
    Removal::Outcome outcome;
    const char* kept_as;  // the original's name in its real folder afterwards, "" when gone
  };
  const Case cases[] = {
      {"in place", false, false, false, {}, Removal::kRemoved, ""},
      {"folder moved before", true, false, false, {}, Removal::kMoved, "x.csv"},
      {"name replaced before", false, true, false, {}, Removal::kChanged, "x.csv.old"},
      {"folder moved during", false, false, true, {}, Removal::kPutBack, "x.csv"},
      {"folder moved during, name taken", false, false, true, {"x.csv"}, Removal::kKeptAside, "x.csv.kept"},
      {"folder moved during, names taken", false, false, true, {"x.csv", "x.csv.kept"}, Removal::kKeptAside,
       "x.csv.kept-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::TempDir dir("held_removal");
    const std::string root = dir.path() + "/root", outside = dir.path() + "/outside";
    fs::create_directories(root + "/sub");
    fs::create_directories(outside);
    base::write_file(root + "/sub/x.csv", "in\n");
    base::write_file(outside + "/x.csv", "out\n");
    fs::create_directory_symlink("../outside", root + "/sub.alt");
    const auto outside_before = base::folder_state(outside);
    const std::string real = c.swap_before || c.swap_during ? root + "/sub.alt" : root + "/sub";

    const base::HeldRoot tree(root);
    const base::HeldFile f(tree, root + "/sub/x.csv");
    ASSERT_TRUE(f.ok());
    struct stat st {};
    ASSERT_EQ(::stat((root + "/sub/x.csv").c_str(), &st), 0);
    const base::FileIdentity id = base::identity_of(st);
    const auto swap = [&] { ASSERT_TRUE(base::exchange_entries(root + "/sub", root + "/sub.alt")); };
    if (c.swap_before) swap();
    if (c.replace_before) {
      fs::rename(root + "/sub/x.csv", root + "/sub/x.csv.old");
      base::write_file(root + "/sub/x.csv", "another\n");
    }
    const Removal r = f.remove(id, "shown", [&] {
      if (!c.swap_during) return;
      swap();
      for (const char* name : c.taken) base::write_file(real + "/" + name, "taken\n");
    });
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.kept_at, c.outcome == Removal::kKeptAside ? real + "/" + c.kept_as : "");
    EXPECT_EQ(base::folder_state(outside), outside_before);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(real)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> want(c.taken.begin(), c.taken.end());
    if (*c.kept_as) want.push_back(c.kept_as);
    if (c.replace_before) want.push_back("x.csv");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    if (*c.kept_as) {
      EXPECT_EQ(base::read_file(real + "/" + c.kept_as), "in\n");
    }
  }

  // A link at the name that leads to the file verified below the root is
  // what goes; the file stays. One that leads elsewhere stays too.
  base::TempDir dir("held_removal");
  const std::string root = dir.path() + "/root";
  fs::create_directories(root + "/sub");
  base::write_file(root + "/sub/real.csv", "in\n");
  base::write_file(root + "/sub/other.csv", "other\n");
  fs::create_symlink("real.csv", root + "/sub/x.csv");
  fs::create_symlink("other.csv", root + "/sub/y.csv");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/sub/real.csv").c_str(), &st), 0);
  const base::HeldRoot tree(root);
  EXPECT_EQ(base::HeldFile(tree, root + "/sub/y.csv").remove(base::identity_of(st), "shown").outcome,
            base::HeldFile::Removal::kChanged);
  EXPECT_EQ(base::HeldFile(tree, root + "/sub/x.csv").remove(base::identity_of(st), "shown").outcome,
            base::HeldFile::Removal::kRemoved);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root + "/sub")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"other.csv", "real.csv", "y.csv"}));
}

}  // namespace
