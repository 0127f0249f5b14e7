// The golden set: every committed container decodes to its original, both
// through decompress and through the kz9 program, and compressing the
// original again with the same arguments gives the same bytes. Every
// damaged copy fails with exactly the error recorded beside it and leaves
// no output behind.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container/constants.h"
#include "container/decompress.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/program.h"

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
  std::string out;
};

// How the kz9 program's standard output is kept.
enum class Output { kDiscarded, kKept, kWithErrors };

// Runs the kz9 program with `args` (no shell), standard error collected;
// standard output discarded, kept apart, or written into `err` as it comes.
// The program runs in `cwd` when one is given.
ProgramRun kz9(const std::vector<std::string>& args, const std::string& work, Output output = Output::kDiscarded,
               const std::string& cwd = "") {
  const std::string err_path = work + "/stderr.txt";
  const std::string out_path = work + "/stdout.txt";
  pid_t pid = ::fork();
  if (pid == 0) {
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int out = output == Output::kKept         ? ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
              : output == Output::kWithErrors ? err
                                              : ::open("/dev/null", O_WRONLY);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    const std::string prog = std::string(KZ9_BIN_DIR) + "/kz9";
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, base::read_file(err_path),
          output == Output::kKept ? base::read_file(out_path) : std::string()};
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

// A kept container of an earlier form (`row`: name, original, codec id)
// decodes to its original, through decompress and through the kz9 program.
void expect_decodes(const std::string& path, const std::vector<std::string>& row, const base::TempDir& work) {
  const std::string want = base::read_file(kGolden + "/original/" + row[1]);
  const std::string bytes = base::read_file(path);
  ASSERT_GT(bytes.size(), 5u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[4]), std::stoi(row[2]));
  EXPECT_TRUE(kz9::decompress_bytes(bytes) == want);
  const std::string out = work.path() + "/out";
  ProgramRun r = kz9({"decompress", path, out}, work.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(base::read_file(out) == want);
}

// Containers of an earlier block layout still decode.
TEST(GoldenOldLayout, DecodesToTheOriginal) {
  const auto rows = table(kGolden + "/old_layout/cases.txt");
  ASSERT_FALSE(rows.empty());
  base::TempDir work("kz9golden");
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0]);
    expect_decodes(kGolden + "/old_layout/" + row[0] + ".kz9", row, work);
  }
}

// Queryable containers written before the meta record said that every
// block is checked read as they always did: they decode, and a query or
// sql statement answers exactly as from the container of the same case
// written now.
TEST(GoldenUnflagged, DecodesAndAnswersAsTheFlaggedContainer) {
  const auto rows = table(kGolden + "/unflagged/cases.txt");
  ASSERT_FALSE(rows.empty());
  base::TempDir work("kz9golden");
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0]);
    const std::string path = kGolden + "/unflagged/" + row[0] + ".kz9";
    expect_decodes(path, row, work);
    EXPECT_FALSE(base::read_file(path) == base::read_file(kGolden + "/kz9/" + row[0] + ".kz9"));
    if (row[2] != "7" && row[2] != "8") continue;
    for (const std::vector<std::string>& ask : {std::vector<std::string>{"query", "--limit", "1000000"},
                                                std::vector<std::string>{"sql", "SELECT *"}}) {
      auto run = [&](const std::string& file) {
        std::vector<std::string> args{ask[0], file};
        args.insert(args.end(), ask.begin() + 1, ask.end());
        return kz9(args, work.path(), Output::kKept);
      };
      const ProgramRun old = run(path), now = run(kGolden + "/kz9/" + row[0] + ".kz9");
      ASSERT_EQ(old.status, 0) << old.err;
      ASSERT_EQ(now.status, 0) << now.err;
      EXPECT_TRUE(old.out == now.out) << ask[0];
      EXPECT_FALSE(old.out.empty());
    }
  }
}

// The offset in a whole-file container of the body of its stream `name`
// (the directory of docs/container.md: a varint count and its CRC-32, then
// per stream a varint name length, the name, a backend byte, a varint body
// length, two CRC-32s and the body).
size_t stream_body(const std::string& file, const std::string& name) {
  size_t p = 5;
  auto varint = [&] {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = static_cast<uint8_t>(file.at(p++));
      v |= uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return v;
    }
  };
  const uint64_t count = varint();
  p += 4;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t n = varint();
    const std::string title = file.substr(p, n);
    p += n + 1;
    const uint64_t length = varint();
    p += 8;
    if (title == name) return p;
    p += length;
  }
  return std::string::npos;
}

// In a container written before blocks were flagged, a method byte set to
// the older unchecked stored method is read as before, as a stored block
// of the bytes after it; where its cells then are not its group's rows the
// verdict names the file and that block.
TEST(GoldenUnflagged, AnUncheckedMethodReadsAsBeforeAndADisagreeingBlockIsNamed) {
  base::TempDir work("kz9golden");
  std::string bytes = base::read_file(kGolden + "/unflagged/qcolumnar.kz9");
  const size_t blocks = stream_body(bytes, "blocks");
  ASSERT_NE(blocks, std::string::npos);
  bytes[blocks] = '\0';  // the first block: row group 0, column 0
  base::write_file(work.path() + "/u.kz9", bytes);
  const ProgramRun r = kz9({"query", "u.kz9", "--limit", "2"}, work.path(), Output::kKept, work.path());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("error: 'u.kz9' is damaged: corrupt block (row group 0, column 0): row group holds the "
                        "wrong number of rows (",
                        0),
            0u)
      << r.err;
}

// Containers written before stream sets carried checksums (version bytes
// 02 and 03) still decode; a query of one answers exactly as the checked
// container of the same original does, saying once on standard error that
// its directory is unchecked.
TEST(GoldenUnchecked, DecodesAndAnswersWithOneWarning) {
  const auto rows = table(kGolden + "/unchecked/cases.txt");
  ASSERT_FALSE(rows.empty());
  base::TempDir work("kz9golden");
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0]);
    const std::string path = kGolden + "/unchecked/" + row[0] + ".kz9";
    const std::string magic = base::read_file(path).substr(0, 4);
    EXPECT_TRUE(magic == kz9::MAGIC_UNCHECKED || magic == kz9::MAGIC_STREAM_UNCHECKED);
    expect_decodes(path, row, work);
    if (row[2] != "7" && row[2] != "8") continue;
    const std::string checked = kGolden + "/kz9/" + row[0] + ".kz9";
    for (const std::vector<std::string>& ask : {std::vector<std::string>{"query", "--limit", "1000000"},
                                                std::vector<std::string>{"sql", "SELECT *"}}) {
      auto run = [&](const std::string& file) {
        std::vector<std::string> args{ask[0], file};
        args.insert(args.end(), ask.begin() + 1, ask.end());
        return kz9(args, work.path(), Output::kKept);
      };
      const ProgramRun old = run(path), now = run(checked);
      ASSERT_EQ(old.status, 0) << old.err;
      ASSERT_EQ(now.status, 0) << now.err;
      EXPECT_TRUE(old.out == now.out) << ask[0];
      const std::string warning = "warning: '" + path + "': unchecked directory";
      EXPECT_EQ(old.err.find(warning), 0u) << old.err;
      EXPECT_EQ(old.err.find("unchecked directory", warning.size()), std::string::npos) << old.err;
      EXPECT_EQ(now.err.find("unchecked"), std::string::npos) << now.err;
    }
  }
}

// Damage to a container written before stream sets carried checksums meets
// only the codecs' own parsers: whatever they refuse reaches the caller as
// the container's one error kind (KZ9Error "the <domain> streams do not
// decode: ..."), never as a codec's own kind (a missing key, an index out
// of range, undecodable text); only the directory's own varint and name
// texts stay value errors. Single-bit flips spread over each file.
TEST(GoldenUnchecked, EveryFlipIsRefusedAsTheContainersErrorOrDecodesToTheOriginal) {
  const auto rows = table(kGolden + "/unchecked/cases.txt");
  ASSERT_FALSE(rows.empty());
  size_t flips = 0, refused = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0]);
    const std::string file = base::read_file(kGolden + "/unchecked/" + row[0] + ".kz9");
    const std::string original = base::read_file(kGolden + "/original/" + row[1]);
    const size_t step = std::max<size_t>(1, file.size() / 120);
    for (size_t at = 5; at < file.size(); at += step) {
      std::string damaged = file;
      damaged[at] = static_cast<char>(damaged[at] ^ (1 << (at % 8)));
      ++flips;
      try {
        EXPECT_TRUE(kz9::decompress_bytes(damaged) == original) << "byte " << at;
      } catch (const kz9::KZ9Error&) {
        ++refused;
      } catch (const base::ValueError& e) {
        ++refused;
        const std::string text = e.what();
        EXPECT_TRUE(text == "truncated varint" || text == "varint too long" ||
                    text.rfind("text that is not valid UTF-8", 0) == 0)
            << "byte " << at << ": " << e.kind() << ": " << text;
      } catch (const base::Error& e) {
        ADD_FAILURE() << "byte " << at << ": " << e.kind() << ": " << e.what();
      }
    }
  }
  EXPECT_GT(flips, 2000u);
  EXPECT_GT(refused, flips / 2);
}

// Every codec id the registry decodes and every container form has a
// golden file, so a refactor cannot slip past one unproven.
TEST(GoldenSet, CoversEveryCodecIdAndContainerForm) {
  std::set<int> ids;
  bool framed = false, queryable = false;
  for (const Case& c : cases()) {
    ids.insert(c.codec_id);
    const std::string head = base::read_file(kGolden + "/kz9/" + c.name + ".kz9").substr(0, 4);
    framed |= head == std::string(kz9::MAGIC_STREAM);
    queryable |= c.codec_id == 7 || c.codec_id == 8;
  }
  EXPECT_EQ(ids, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 255}));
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
  // Run from the golden folder, so the file is shown as when pinned.
  ProgramRun r =
      kz9({"decompress", "damaged/" + GetParam().name + ".kz9", out}, work.path(), Output::kDiscarded, kGolden);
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
    // A cut or damaged header, directory or framing is said in the words
    // of every command; any other failure names its kind.
    const std::string shown = dynamic_cast<const base::FramingDamage*>(&e)
                                  ? "error: " + base::damage_words("damaged/" + GetParam().name + ".kz9", e) + "\n"
                                  : std::string("(") + e.kind() + ": " + e.display() + ")";
    EXPECT_NE(error_line().find(shown), std::string::npos) << shown << " vs " << error_line();
  }
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_THROW(kz9::decompress_bytes(base::read_file(input())), base::Error);
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenDamaged, testing::ValuesIn(damaged()), damaged_name);

// The copies of each checked part, through every reading command: what the
// command writes and its exit status are exactly the pinned ones; a command
// that succeeds answers as from the sound container.
struct Reading {
  std::string name;     // damaged/<name>.kz9
  std::string command;  // query, sql or integrity; damaged/<name>.<command>.out
  int status = 0;
};

void PrintTo(const Reading& r, std::ostream* os) { *os << r.name << " " << r.command; }

std::vector<Reading> readings() {
  std::vector<Reading> out;
  for (auto& row : table(kGolden + "/damaged/commands.txt")) out.push_back({row[0], row[1], std::stoi(row[2])});
  return out;
}

class GoldenDamagedReading : public testing::TestWithParam<Reading> {
 protected:
  base::TempDir work{"kz9golden"};
};

TEST_P(GoldenDamagedReading, FailsWithThePinnedOutput) {
  const Reading& r = GetParam();
  const std::string input = "damaged/" + r.name + ".kz9";
  std::vector<std::string> args{r.command, input};
  if (r.command == "query") args.insert(args.end(), {"--limit", "1000000"});
  if (r.command == "sql") args.push_back("SELECT *");
  // Run from the golden folder, so the file is shown as when pinned.
  ProgramRun run = kz9(args, work.path(), Output::kWithErrors, kGolden);
  EXPECT_EQ(run.status, r.status);
  EXPECT_EQ(run.err, base::read_file(kGolden + "/damaged/" + r.name + "." + r.command + ".out"));
  if (run.status != 0) return;
  // A command that never reads the damaged part (sql prints its first 50
  // rows and counts the rest from the meta record) answers exactly as from
  // the sound container.
  std::string source;
  for (const auto& row : table(kGolden + "/damage.txt"))
    if (row[0] == r.name) source = row[1];
  ASSERT_FALSE(source.empty());
  args[1] = "kz9/" + source + ".kz9";
  const ProgramRun sound = kz9(args, work.path(), Output::kWithErrors, kGolden);
  EXPECT_EQ(sound.status, 0);
  EXPECT_EQ(run.err, sound.err);
}

TEST(GoldenDamagedReading, EveryCheckedPartIsPinnedForEveryCommand) {
  std::map<std::string, std::set<std::string>> commands;
  for (const Reading& r : readings()) commands[r.name].insert(r.command);
  for (const char* part : {"dir_backend_set", "dir_count_flipped", "meta_flipped", "index_flipped",
                           "zstd_frame_flipped", "stored_payload_flipped", "image_payload_flipped",
                           "block_method_unchecked", "qjson_method_unchecked"}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(commands[part], (std::set<std::string>{"query", "sql", "integrity"}));
    bool decompress = false;
    for (const Damaged& d : damaged()) decompress |= d.name == part;
    EXPECT_TRUE(decompress);
  }
}

std::string reading_name(const testing::TestParamInfo<Reading>& info) {
  return info.param.name + "_" + info.param.command;
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenDamagedReading, testing::ValuesIn(readings()), reading_name);

// The ends of a container, damaged every way a copy or a transfer damages
// them: each damaged file fails (a value error of the container: nothing
// decoded is trusted), nothing appears at a fresh output, an existing output
// keeps its bytes. The one exception is a whole-file or raw container cut by
// exactly its trailer: a container without a trailer is a valid form.
struct EndCase {
  std::string what;
  std::string bytes;
  bool decodes = false;       // only the exact trailer cut of a non-framed container
  std::string text;           // the error text, when one is pinned
};

// Offsets where each frame of a framed container ends (after the header).
std::vector<size_t> frame_ends(const std::string& file) {
  auto varint = [&](size_t& pos) {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<uint8_t>(file.at(pos++));
      v |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return v;
    }
  };
  size_t pos = 5;
  varint(pos);  // the chunk size
  std::vector<size_t> ends;
  while (pos < file.size() - 36) {
    pos += varint(pos);
    ends.push_back(pos);
  }
  return ends;
}

std::vector<EndCase> end_cases(const std::string& name) {
  const std::string file = base::read_file(kGolden + "/kz9/" + name + ".kz9");
  const bool framed = file.substr(0, 4) == std::string(kz9::MAGIC_STREAM);
  const bool raw = static_cast<uint8_t>(file[4]) == 255;
  // A file without its trailer that ends inside one is cut; a framed
  // container, which always has one, is cut wherever it ends without it.
  const std::string cut_short =
      framed ? "it ends before its integrity trailer" : "it ends inside its integrity trailer";
  std::vector<EndCase> out;
  for (size_t cut = 1; cut <= 40; ++cut) {
    EndCase c{"cut " + std::to_string(cut), file.substr(0, file.size() - cut), false, ""};
    c.decodes = cut == 36 && !framed;
    if (cut < 36 || framed) c.text = cut_short;
    out.push_back(c);
  }
  std::string zeroed = file;
  std::fill(zeroed.end() - 36, zeroed.end(), '\0');
  out.push_back({"trailer zeroed", zeroed, false, "its integrity trailer is damaged"});
  out.push_back({"one byte appended", file + '\0', false, "trailing bytes after the container"});
  // Ends in a marker again: a framed reader then meets the first trailer as
  // a frame, whose error names that frame.
  out.push_back({"a second trailer appended", file + file.substr(file.size() - 36), false,
                 framed ? "" : "trailing bytes after the container"});
  if (framed)
    for (size_t end : frame_ends(file))
      out.push_back({"cut after the frame ending at " + std::to_string(end), file.substr(0, end), false, cut_short});
  if (raw) {
    out.push_back({"raw payload cut to nothing", file.substr(0, 6), false, ""});
    out.push_back({"raw payload cut in half", file.substr(0, 6 + (file.size() - 42) / 2), false, ""});
  }
  return out;
}

TEST(ContainerEnds, DamagedEndsFailAndLeaveTheOutputUntouched) {
  base::TempDir work{"kz9ends"};
  const std::string in = work.path() + "/in.kz9";
  const std::string fresh = work.path() + "/fresh.out";
  const std::string existing = work.path() + "/existing.out";
  const std::string precious = "an existing output that must survive\n";
  // Whole file (xz, zstd; stored blocks last), raw fallback, framed.
  for (const std::string name : {"ssh", "ssh_zstd", "qcolumnar", "qjson", "raw", "log_stream", "columnar_stream"}) {
    const std::string original = base::read_file(kGolden + "/original/" +
                                                 [&] {
                                                   for (const Case& c : cases())
                                                     if (c.name == name) return c.original;
                                                   return std::string();
                                                 }());
    for (const EndCase& c : end_cases(name)) {
      SCOPED_TRACE(name + ": " + c.what);
      base::write_file(in, c.bytes);
      base::write_file(existing, precious);
      testing::internal::CaptureStdout();
      std::string error;
      try {
        kz9::decompress(in, fresh);
        kz9::decompress(in, existing);
      } catch (const base::ValueError& e) {
        error = e.what();
      } catch (const base::Error& e) {
        error = std::string("unexpected kind ") + e.kind() + ": " + e.what();
      }
      testing::internal::GetCapturedStdout();
      if (c.decodes) {
        EXPECT_EQ(error, "");
        EXPECT_TRUE(base::read_file(fresh) == original);
        std::filesystem::remove(fresh);
        continue;
      }
      EXPECT_NE(error, "") << "decoded without an error";
      EXPECT_EQ(error.find("unexpected kind"), std::string::npos) << error;
      if (!c.text.empty()) {
        EXPECT_EQ(error, c.text);
      }
      EXPECT_FALSE(std::filesystem::exists(fresh));
      EXPECT_EQ(base::read_file(existing), precious);
      EXPECT_THROW(kz9::decompress_bytes(c.bytes), base::ValueError);
    }
  }
}

}  // namespace
