#include "core/folder_fd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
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

// What a folder holds, name by name: a file's bytes, "-> <text>" for a
// link, "<folder>" for a folder.
std::map<std::string, std::string> listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_symlink())
      out[name] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[name] = "<folder>";
    else
      out[name] = base::read_file(e.path().string());
  }
  return out;
}

// A file removed from its folder held open goes only while that folder is
// in place below the root and its name holds the file verified: the
// removal takes the name by one rename and removes only the file it
// checked. Whatever a peer puts at the name after every check, just
// before that rename (a rotated log's new file, a link out, a folder),
// stays, under its name or, when the name was taken again meanwhile,
// beside it; nothing is followed. A folder swapped for a link out of the
// root during the removal (the name taken, before the checks after it)
// gets the file back under its name, or beside it under the first free
// "<name>.kept…" when other files took the names meanwhile; a folder
// removed meanwhile is said to be gone, the file with it. Nothing outside
// changes, and nothing of the removal's own is left in the tree.
TEST(HeldRemoval, OnlyTheFileCheckedGoesAndWhatTookItsNameStays) {
  using Removal = base::HeldFile::Removal;
  using Act = std::function<void(const std::string& real)>;
  const auto rotate = [](const std::string& real) {
    fs::rename(real + "/x.csv", real + "/x.csv.1");
    base::write_file(real + "/x.csv", "new\n");
  };
  struct Case {
    const char* what;
    bool swap_before = false;  // the folder swapped before the removal
    Act before, taking, taken;
    bool swap_during = false;  // the folder swapped once the name is taken
    Removal::Outcome outcome;
    std::map<std::string, std::string> after;  // the real folder afterwards ("" in kept_at: none)
    const char* kept_at = "";
    bool folder_gone = false;
  };
  const Act none;
  const std::vector<Case> cases = {
      {"in place", false, none, none, none, false, Removal::kRemoved, {}},
      {"folder moved before", true, none, none, none, false, Removal::kMoved, {{"x.csv", "in\n"}}},
      {"name replaced before", false, rotate, none, none, false, Removal::kChanged,
       {{"x.csv", "new\n"}, {"x.csv.1", "in\n"}}},
      {"name rotated just before it is taken", false, none, rotate, none, false, Removal::kChanged,
       {{"x.csv", "new\n"}, {"x.csv.1", "in\n"}}},
      {"a link out put at the name just before it is taken", false, none,
       [](const std::string& real) {
         fs::rename(real + "/x.csv", real + "/x.csv.1");
         fs::create_symlink("../../outside/x.csv", real + "/x.csv");
       },
       none, false, Removal::kChanged, {{"x.csv", "-> ../../outside/x.csv"}, {"x.csv.1", "in\n"}}},
      {"a folder put at the name just before it is taken", false, none,
       [](const std::string& real) {
         fs::rename(real + "/x.csv", real + "/x.csv.1");
         fs::create_directory(real + "/x.csv");
       },
       none, false, Removal::kChanged, {{"x.csv", "<folder>"}, {"x.csv.1", "in\n"}}},
      {"rotated, and the name taken again while the new file was out", false, none, rotate,
       [](const std::string& real) { base::write_file(real + "/x.csv", "third\n"); }, false, Removal::kChanged,
       {{"x.csv", "third\n"}, {"x.csv.kept", "new\n"}, {"x.csv.1", "in\n"}}, "x.csv.kept"},
      {"folder moved during", false, none, none, none, true, Removal::kPutBack, {{"x.csv", "in\n"}}},
      {"folder moved during, name taken", false, none, none,
       [](const std::string& real) { base::write_file(real + "/x.csv", "taken\n"); }, true, Removal::kKeptAside,
       {{"x.csv", "taken\n"}, {"x.csv.kept", "in\n"}}, "x.csv.kept"},
      {"folder moved during, names taken", false, none, none,
       [](const std::string& real) {
         base::write_file(real + "/x.csv", "taken\n");
         base::write_file(real + "/x.csv.kept", "taken\n");
       },
       true, Removal::kKeptAside, {{"x.csv", "taken\n"}, {"x.csv.kept", "taken\n"}, {"x.csv.kept-2", "in\n"}},
       "x.csv.kept-2"},
      {"folder removed just before the name is taken", false, none,
       [](const std::string& real) { fs::remove_all(real); }, none, false, Removal::kFolderGone, {}, "", true},
      {"folder removed once the name is taken", false, none, none,
       [](const std::string& real) { fs::remove_all(real); }, false, Removal::kFolderGone, {}, "", true},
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
    if (c.before) c.before(real);
    base::HeldFile::RemovalSteps steps;
    steps.taking = [&] {
      if (c.taking) c.taking(real);
    };
    steps.taken = [&] {
      if (c.swap_during) swap();
      if (c.taken) c.taken(real);
    };
    const Removal r = f.remove(id, "shown", steps);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.kept_at, *c.kept_at ? real + "/" + c.kept_at : "");
    EXPECT_EQ(base::folder_state(outside), outside_before);
    EXPECT_EQ(fs::exists(real), !c.folder_gone);
    if (!c.folder_gone) {
      EXPECT_EQ(listing(real), c.after);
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
