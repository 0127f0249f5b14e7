// The golden set: every committed container decodes to its original, both
// through decompress and through the kz9 program, and compressing the
// original again with the same arguments gives the same bytes. Every
// damaged copy fails with exactly the error recorded beside it and leaves
// no output behind.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container/decompress.h"
#include "core/errors.h"
#include "core/files.h"

namespace {

const std::string kGolden = std::string(KZ9_SOURCE_DIR) + "/tests/golden";

struct Case {
  std::string name;               // kz9/<name>.kz9
  std::string original;           // original/<original>
  int codec_id = 0;               // the byte after the magic
  std::vector<std::string> args;  // kz9 compress arguments, domain first
};

struct Damaged {
  std::string name;  // damaged/<name>.kz9 and damaged/<name>.err
  int status = 0;    // exit status of kz9 decompress
};

// The lines of `path` without comments and blank lines, split into words.
std::vector<std::vector<std::string>> table(const std::string& path) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(w);
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (auto& row : table(kGolden + "/cases.txt"))
    out.push_back({row[0], row[1], std::stoi(row[2]), std::vector<std::string>(row.begin() + 3, row.end())});
  return out;
}

std::vector<Damaged> damaged() {
  std::vector<Damaged> out;
  for (auto& row : table(kGolden + "/damaged/status.txt")) out.push_back({row[0], std::stoi(row[1])});
  return out;
}

// Shown in test names and traces by name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
void PrintTo(const Damaged& d, std::ostream* os) { *os << d.name; }

struct ProgramRun {
  int status = -1;
  std::string err;
};

// Runs the kz9 program with `args` (no shell), standard output discarded,
// standard error collected.
ProgramRun kz9(const std::vector<std::string>& args, const std::string& work) {
  const std::string err_path = work + "/stderr.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 1);
    ::dup2(err, 2);
    const std::string prog = std::string(KZ9_BIN_DIR) + "/kz9";
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, base::read_file(err_path)};
}

std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }
std::string damaged_name(const testing::TestParamInfo<Damaged>& info) { return info.param.name; }

class GoldenContainer : public testing::TestWithParam<Case> {
 protected:
  std::string golden() const { return kGolden + "/kz9/" + GetParam().name + ".kz9"; }
  std::string original() const { return kGolden + "/original/" + GetParam().original; }
  base::TempDir work{"kz9golden"};
};

TEST_P(GoldenContainer, CarriesItsCodecId) {
  const std::string bytes = base::read_file(golden());
  ASSERT_GT(bytes.size(), 5u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[4]), GetParam().codec_id);
}

TEST_P(GoldenContainer, DecompressRestoresTheOriginal) {
  const std::string want = base::read_file(original());
  const std::string out = work.path() + "/out";
  testing::internal::CaptureStdout();
  kz9::decompress(golden(), out);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(base::read_file(out) == want);
  EXPECT_TRUE(kz9::decompress_bytes(base::read_file(golden())) == want);
}

TEST_P(GoldenContainer, ProgramRestoresTheOriginal) {
  const std::string out = work.path() + "/out";
  ProgramRun r = kz9({"decompress", golden(), out}, work.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(base::read_file(out) == base::read_file(original()));
}

TEST_P(GoldenContainer, CompressingTheOriginalAgainGivesTheSameBytes) {
  std::vector<std::string> args{"compress"};
  args.push_back(GetParam().args.at(0));
  args.push_back(original());
  const std::string out = work.path() + "/again.kz9";
  args.push_back(out);
  for (size_t i = 1; i < GetParam().args.size(); ++i) {
    std::string a = GetParam().args[i];
    if (size_t at = a.find("@SOURCE@"); at != std::string::npos) a.replace(at, 8, KZ9_SOURCE_DIR);
    args.push_back(a);
  }
  ProgramRun r = kz9(args, work.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(base::read_file(out) == base::read_file(golden())) << "container bytes changed";
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenContainer, testing::ValuesIn(cases()), case_name);

// Every codec id the registry decodes and every container form has a
// golden file, so a refactor cannot slip past one unproven.
TEST(GoldenSet, CoversEveryCodecIdAndContainerForm) {
  std::set<int> ids;
  bool framed = false, queryable = false;
  for (const Case& c : cases()) {
    ids.insert(c.codec_id);
    const std::string head = base::read_file(kGolden + "/kz9/" + c.name + ".kz9").substr(0, 4);
    framed |= head == std::string("KZ9\x03", 4);
    queryable |= c.codec_id == 7 || c.codec_id == 8;
  }
  EXPECT_EQ(ids, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 255}));
  EXPECT_TRUE(framed);
  EXPECT_TRUE(queryable);
  EXPECT_FALSE(damaged().empty());
}

class GoldenDamaged : public testing::TestWithParam<Damaged> {
 protected:
  std::string input() const { return kGolden + "/damaged/" + GetParam().name + ".kz9"; }
  std::string error_line() const { return base::read_file(kGolden + "/damaged/" + GetParam().name + ".err"); }
  base::TempDir work{"kz9golden"};
};

TEST_P(GoldenDamaged, ProgramFailsWithThePinnedError) {
  const std::string out = work.path() + "/out";
  ProgramRun r = kz9({"decompress", input(), out}, work.path());
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.err, error_line());
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_P(GoldenDamaged, DecompressRaisesThePinnedError) {
  const std::string out = work.path() + "/out";
  testing::internal::CaptureStdout();
  try {
    kz9::decompress(input(), out);
    testing::internal::GetCapturedStdout();
    ADD_FAILURE() << "decoded without an error";
  } catch (const base::Error& e) {
    testing::internal::GetCapturedStdout();
    const std::string shown = std::string("(") + e.kind() + ": " + e.display() + ")";
    EXPECT_NE(error_line().find(shown), std::string::npos) << shown << " vs " << error_line();
  }
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_THROW(kz9::decompress_bytes(base::read_file(input())), base::Error);
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenDamaged, testing::ValuesIn(damaged()), damaged_name);

}  // namespace
