// The tools' own rules: the combined result text, the default output path,
// path resolution through links and the allowed-roots test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/files.h"
#include "mcp_server/server.h"
#include "mcp_server/tools.h"

namespace {

using kz9_mcp::combine_output;
using kz9_mcp::default_output_path;
using kz9_mcp::inside_roots;
using kz9_mcp::resolve_path;

// A blank standard error adds nothing, and a status other than 0 stays out of the text as long as
// there is output to show, as the "summary" case with status 1 has it.
TEST(McpTools, ResultJoinsTrimmedOutputAndShowsTheStatusOnlyWhenBlank) {
  struct Case {
    std::string out, err;
    int status;
    std::string want;
  } cases[] = {
      {"", "", 0, "(exit 0, no output)"},
      {"", "", 3, "(exit 3, no output)"},
      {" \n", "\t \n", -9, "(exit -9, no output)"},
      {"summary\n", " \n\n ", 1, "summary"},
      {"summary\n", "warn\n", 0, "summary\n\nwarn"},
      {"", "  usage: kz9\nkz9: error: x\n", 2, "usage: kz9\nkz9: error: x"},
      {"  a  b  ", "", 5, "a  b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + "|" + c.err);
    EXPECT_EQ(combine_output(c.out, c.err, c.status), c.want);
  }
}

TEST(McpTools, DefaultOutputReplacesTheLastExtensionOfTheLastComponent) {
  // Dots in a directory name or at the start of the last component begin no extension, while a
  // bare final dot counts as one: "log." gives "log.kz9".
  std::pair<std::string, std::string> cases[] = {
      {"x.csv", "x.kz9"},           {"x.tar.gz", "x.tar.kz9"},     {".profile", ".profile.kz9"},
      {"README", "README.kz9"},     {"d.v1/data", "d.v1/data.kz9"}, {"/a/b/..x", "/a/b/..x.kz9"},
      {"/a/b/log.", "/a/b/log.kz9"}, {"a.kz9", "a.kz9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(default_output_path(in), want) << in;
}

TEST(McpTools, PathsResolveThroughLinksAndAgainstTheWorkingDirectory) {
  base::TempDir dir("kz9-mcp-paths");
  const std::string d = resolve_path(dir.path());  // the temporary folder may itself sit behind a link
  std::filesystem::create_directories(d + "/real/sub");
  // A relative target, to be read from the link's own directory; the next link has an absolute
  // one, which restarts the walk at the root.
  std::filesystem::create_directory_symlink("real/sub", d + "/link");
  std::filesystem::create_directory_symlink("/", d + "/top");
  std::filesystem::create_symlink("missing/target", d + "/dangling");
  // A link to itself, which uses up the limit of 40 links.
  std::filesystem::create_symlink("loop", d + "/loop");

  EXPECT_EQ(resolve_path(d + "/link/f.csv"), d + "/real/sub/f.csv");
  // ".." after a link climbs from where the link leads, as the kernel does.
  EXPECT_EQ(resolve_path(d + "/link/../x"), d + "/real/x");
  EXPECT_EQ(resolve_path(d + "/top/etc/passwd"), "/etc/passwd");
  EXPECT_EQ(resolve_path(d + "/dangling"), d + "/missing/target");
  EXPECT_EQ(resolve_path(d + "//real/./sub/"), d + "/real/sub");
  // Once the limit is reached "loop" is kept as a plain name and "x" is added after it.
  EXPECT_EQ(resolve_path(d + "/loop/x"), d + "/loop/x");

  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(d + "/link");
  EXPECT_EQ(resolve_path("a.csv"), d + "/real/sub/a.csv");
  // The working directory is reported as real/sub, not as the link, so two steps up lead to the
  // temporary folder.
  EXPECT_EQ(resolve_path("../../real"), d + "/real");
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  std::filesystem::current_path(cwd);
}

TEST(McpTools, InsideRootsMeansTheRootItselfOrBelowIt) {
  std::vector<std::string> roots = {"/srv/data", "/home/u"};
  EXPECT_TRUE(inside_roots("/srv/data", roots));
  EXPECT_TRUE(inside_roots("/srv/data/a/b.kz9", roots));
  EXPECT_TRUE(inside_roots("/home/u/x", roots));
  // Shares the text of a root, but the character after it is "b", not "/".
  EXPECT_FALSE(inside_roots("/srv/database/x", roots));
  EXPECT_FALSE(inside_roots("/srv", roots));
  EXPECT_FALSE(inside_roots("/", roots));
  EXPECT_TRUE(inside_roots("/anything", {"/"}));
}

}  // namespace

namespace {

TEST(McpResultText, ALongResultIsCutAtACharacterBoundaryByItsJsonSize) {
  const size_t mib = size_t{1} << 20;
  const std::string note = "\n[output truncated: a tool result is limited to 1 MiB]";
  EXPECT_EQ(kz9_mcp::fit_result_text("h\xc3\xa9llo \"q\"\n", mib), "h\xc3\xa9llo \"q\"\n");
  // A text of exactly the limit is whole and gets no note.
  EXPECT_EQ(kz9_mcp::fit_result_text(std::string(mib, 'a'), mib), std::string(mib, 'a'));
  struct Case {
    std::string unit;  // repeated past the limit
    size_t kept;       // units that fit
  } cases[] = {
      {"a", mib}, {"\xc3\xa9", mib / 2}, {"\"", mib / 2}, {"\x01", mib / 6}, {"\xe2\x82\xac", mib / 3},
  };
  for (const auto& c : cases) {
    std::string text;
    for (size_t i = 0; i < c.kept + 5; ++i) text += c.unit;
    std::string want;
    for (size_t i = 0; i < c.kept; ++i) want += c.unit;
    // The kept units alone fill the limit, so the note comes on top of it.
    EXPECT_EQ(kz9_mcp::fit_result_text(text, mib), want + note) << c.unit.size();
  }
}

}  // namespace
