#include "core/folder_fd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/files.h"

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

}  // namespace
