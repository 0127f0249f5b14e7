// The kz9 program's command line as a shell sees it: standard input and
// output as data, FIFOs, write errors, usage errors and what each leaves
// behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "core/files.h"

namespace {

struct Outcome {
  int status;
  std::string out, err;
};

// Runs `script` with bash in `dir`, with $KZ9 naming the program; its
// standard output and error are captured unless the script redirects them.
Outcome shell(const std::string& dir, const std::string& script) {
  base::write_file(dir + "/script.sh", script + "\n");
  const std::string cmd = "cd '" + dir + "' && KZ9='" + KZ9_BIN_DIR + "/kz9' timeout 60 bash script.sh" +
                          " >stdout.txt 2>stderr.txt </dev/null";
  int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, base::read_file(dir + "/stdout.txt"),
          base::read_file(dir + "/stderr.txt")};
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class CommandLine : public testing::Test {
 protected:
  void SetUp() override {
    sample = base::read_file(std::string(KZ9_SOURCE_DIR) + "/samples/sshd.log");
    base::write_file(dir.path() + "/sshd.log", sample);
    // A table whose text column mixes numbers, words and empty cells, with
    // a quoted header and a cell holding the delimiter.
    std::string table = "\"id\"|\"name\"|\"code\"\n";
    for (int i = 0; i < 300; ++i) {
      std::string code = i % 3 == 0 ? "" : i % 3 == 1 ? std::to_string(i) : "x" + std::to_string(i);
      std::string name = i == 7 ? "\"a|b\"" : "n" + std::to_string(i);
      table += std::to_string(i) + "|" + name + "|" + code + "\n";
    }
    base::write_file(dir.path() + "/t.psv", table);
  }
  base::TempDir dir;
  std::string sample;
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }
};

TEST_F(CommandLine, UsageErrorsExitTwoWithAUsageLine) {
  ASSERT_EQ(shell(dir.path(), "$KZ9 compress qcolumnar t.psv t.kz9 --delim '|' --row-group 50").status, 0);
  const char* cases[] = {
      "compress ssh sshd.log o.kz9 --preset 10",
      "compress ssh sshd.log o.kz9 --preset -1",
      "compress ssh sshd.log o.kz9 --max-lines -5",
      "compress log sshd.log o.kz9 --stream --chunk-lines 0",
      "compress qcolumnar t.psv o.kz9 --row-group -1",
      "compress ssh sshd.log o.kz9 --templates missing.csv",
      "query t.kz9 --where id:1",
      "query t.kz9 --where id:one:5",
      "query t.kz9 --eq id",
      "query t.kz9 --limit -1",
  };
  for (const char* args : cases) {
    Outcome r = shell(dir.path(), std::string("$KZ9 ") + args);
    EXPECT_EQ(r.status, 2) << args << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("usage: kz9 ", 0), 0u) << args << ": " << r.err;
    EXPECT_TRUE(has(r.err, ": error: ")) << args << ": " << r.err;
    EXPECT_EQ(r.out, "") << args;
  }
  EXPECT_FALSE(base::path_exists(path("o.kz9")));
}

TEST_F(CommandLine, HelpDescribesEverySubcommandAndTheLineLimit) {
  Outcome top = shell(dir.path(), "$KZ9 --help");
  ASSERT_EQ(top.status, 0);
  for (const char* name : {"compress", "decompress", "verify", "bench", "query", "sql", "info"})
    EXPECT_TRUE(has(top.out, std::string("\n    ") + name + " ")) << name << "\n" << top.out;
  // Nothing that no build provides is offered.
  for (const char* name : {"brightfold-ai", "audit", "condition-monitor", "risk-tape", "evidence-capsule"})
    EXPECT_FALSE(has(top.out, name)) << name << "\n" << top.out;
  Outcome c = shell(dir.path(), "$KZ9 compress --help");
  EXPECT_TRUE(has(c.out, "archive only the first N lines")) << c.out;
}

TEST_F(CommandLine, StandardOutputCarriesOnlyTheDataWhenItIsTheOutput) {
  Outcome c = shell(dir.path(), "$KZ9 compress ssh sshd.log - > a.kz9");
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(base::read_file(path("a.kz9")).substr(0, 4), std::string("KZ9\x04", 4));
  EXPECT_TRUE(has(c.err, "LOSSLESS (byte-for-byte): True")) << c.err;
  Outcome s = shell(dir.path(), "$KZ9 compress auto sshd.log - --stream > s.kz9");
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_TRUE(has(s.err, "[auto] selected codec: ")) << s.err;
  EXPECT_EQ(base::read_file(path("s.kz9")).substr(0, 4), std::string("KZ9\x05", 4));
  EXPECT_FALSE(base::path_exists(path("-")));
  for (const char* archive : {"a.kz9", "s.kz9"}) {
    Outcome d = shell(dir.path(), std::string("$KZ9 decompress ") + archive + " - > back.log");
    ASSERT_EQ(d.status, 0) << archive << d.err;
    EXPECT_EQ(base::read_file(path("back.log")), sample) << archive;
    EXPECT_TRUE(has(d.err, "decompressed")) << d.err;
  }
}

TEST_F(CommandLine, PipesFifosAndStandardInputAreReadOnce) {
  const char* scripts[] = {
      "cat sshd.log | $KZ9 compress auto - o.kz9",
      "cat sshd.log | $KZ9 compress log - o.kz9 --stream --chunk-lines 100",
      "cat t.psv | $KZ9 compress qcolumnar - o.kz9 --delim '|' --stream",
      "mkfifo f && (cat sshd.log > f &) && $KZ9 compress auto f o.kz9",
      "mkfifo f && (cat sshd.log > f &) && $KZ9 compress ssh f o.kz9 --stream",
      "mkfifo f && (cat sshd.log > f &) && $KZ9 compress auto f o.kz9 --stream",
  };
  for (const char* script : scripts) {
    std::filesystem::remove(path("f"));
    std::filesystem::remove(path("o.kz9"));
    Outcome c = shell(dir.path(), script);
    ASSERT_EQ(c.status, 0) << script << "\n" << c.err;
    Outcome d = shell(dir.path(), "$KZ9 decompress o.kz9 back.out");
    ASSERT_EQ(d.status, 0) << script << "\n" << d.err;
    const bool table = has(script, "t.psv");
    EXPECT_EQ(base::read_file(path("back.out")), base::read_file(path(table ? "t.psv" : "sshd.log"))) << script;
  }
  // Decompress reads standard input too.
  Outcome d = shell(dir.path(), "$KZ9 decompress - back2.out < o.kz9");
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(base::read_file(path("back2.out")), sample);
}

TEST_F(CommandLine, WriteErrorsOnStandardOutputFail) {
  ASSERT_EQ(shell(dir.path(), "$KZ9 compress qcolumnar t.psv t.kz9 --delim '|' --keep-queryable").status, 0);
  const char* scripts[] = {
      "$KZ9 query t.kz9 > /dev/full",
      "$KZ9 info t.kz9 > /dev/full",
      "$KZ9 query t.kz9 >&-",
      "$KZ9 compress ssh sshd.log - > /dev/full",
      "$KZ9 decompress t.kz9 - > /dev/full",
  };
  for (const char* script : scripts) {
    Outcome r = shell(dir.path(), std::string(script) + " 2>err.txt");
    const std::string err = base::read_file(path("err.txt"));
    EXPECT_EQ(r.status, 1) << script << "\n" << err;
    EXPECT_TRUE(has(err, "error: ")) << script << ": " << err;
  }
}

TEST_F(CommandLine, AClosedPipeEndsTheProgramQuietly) {
  // More than a pipe holds, so the reader is gone before the writing ends.
  std::string big;
  while (big.size() < (size_t{2} << 20)) big += sample;
  base::write_file(path("big.log"), big);
  ASSERT_EQ(shell(dir.path(), "$KZ9 compress ssh big.log big.kz9").status, 0);
  Outcome r = shell(dir.path(), "$KZ9 decompress big.kz9 - 2>err.txt | head -c 100 >/dev/null; echo ${PIPESTATUS[0]}");
  const std::string err = base::read_file(path("err.txt"));
  EXPECT_EQ(r.out, "141\n") << err;  // ended by SIGPIPE, as the usual tools end
  EXPECT_FALSE(has(err, "rror")) << err;
  EXPECT_FALSE(has(err, "ConnectionError")) << err;
}

TEST_F(CommandLine, RefusedRunsLeaveInputAndTargetsAlone) {
  // The archive never replaces its own input.
  for (const char* args : {"compress ssh sshd.log sshd.log", "compress ssh sshd.log ./sshd.log",
                           "compress auto sshd.log sshd.log", "compress log sshd.log sshd.log --stream",
                           "bundle ./sshd.log t.psv sshd.log"}) {
    Outcome r = shell(dir.path(), std::string("$KZ9 ") + args);
    EXPECT_EQ(r.status, 1) << args << "\n" << r.err;
    EXPECT_TRUE(has(r.err, "input and output are the same file")) << args << ": " << r.err;
    EXPECT_EQ(base::read_file(path("sshd.log")), sample) << args;
  }
  // A bundle extracts only from its file into a directory: "-" on either
  // side is a usage error before anything is extracted or reported.
  ASSERT_EQ(shell(dir.path(), "$KZ9 bundle b.kz9 sshd.log t.psv").status, 0);
  for (const char* script : {"$KZ9 decompress b.kz9 -", "$KZ9 decompress - bdir < b.kz9"}) {
    Outcome b = shell(dir.path(), script);
    EXPECT_EQ(b.status, 2) << script << "\n" << b.err;
    EXPECT_TRUE(has(b.err, "usage: kz9 decompress")) << script << ": " << b.err;
    EXPECT_TRUE(has(b.err, "a bundle is extracted from its file into a directory")) << script << ": " << b.err;
    EXPECT_EQ(b.out, "") << script;
    EXPECT_FALSE(base::path_exists(path("-"))) << script;
    EXPECT_FALSE(base::path_exists(path("bdir"))) << script;
  }
  // Decompress into a directory fails before any report line.
  ASSERT_EQ(shell(dir.path(), "$KZ9 compress ssh sshd.log a.kz9").status, 0);
  Outcome d = shell(dir.path(), "mkdir -p outdir && $KZ9 decompress a.kz9 outdir");
  EXPECT_EQ(d.status, 1) << d.err;
  EXPECT_FALSE(has(d.out, "decompressed")) << d.out;
  EXPECT_TRUE(has(d.err, "error: cannot open 'outdir': it is a folder")) << d.err;
  // A stream that is no container fails on its first bytes.
  Outcome z = shell(dir.path(), "$KZ9 decompress /dev/zero out.bin");
  EXPECT_EQ(z.status, 2) << z.err;
  EXPECT_TRUE(has(z.err, "bad magic")) << z.err;
  EXPECT_FALSE(base::path_exists(path("out.bin")));
}

TEST_F(CommandLine, FileSizeLimitLeavesNoTemporaryFiles) {
  // Over the file-size limit the kernel sends SIGXFSZ mid-write; the
  // partial archive beside the target goes with the process.
  for (const char* args : {"compress log sshd.log o.kz9", "compress log sshd.log o.kz9 --stream --chunk-lines 50"}) {
    Outcome r = shell(dir.path(), std::string("ulimit -f 1; $KZ9 ") + args + "; echo status $?");
    EXPECT_TRUE(has(r.out, "status 153")) << args << ": " << r.out << r.err;  // 128 + SIGXFSZ
    Outcome ls = shell(dir.path(), "ls -A");
    EXPECT_FALSE(has(ls.out, ".kz9tmp-")) << args << ": " << ls.out;
    EXPECT_FALSE(base::path_exists(path("o.kz9"))) << args;
  }
}

TEST_F(CommandLine, LineLimitReportsItsScopeInsteadOfLossless) {
  Outcome r = shell(dir.path(), "$KZ9 compress log sshd.log m.kz9 --max-lines 10");
  ASSERT_EQ(r.status, 0) << r.err;
  size_t lines = 0;
  for (char c : sample) lines += c == '\n';
  EXPECT_TRUE(has(r.out, "scope    : first 10 of " + std::to_string(lines) + " lines")) << r.out;
  EXPECT_FALSE(has(r.out, "LOSSLESS")) << r.out;
  // A limit that covers the whole file is the whole file.
  Outcome all = shell(dir.path(), "$KZ9 compress log sshd.log m2.kz9 --max-lines 100000000");
  EXPECT_TRUE(has(all.out, "LOSSLESS (byte-for-byte): True")) << all.out;
}

TEST_F(CommandLine, AutoWritesTheSameArchiveWhetherTheRawAlternativeStartsFirstOrLast) {
  // One worker: the raw alternative is built after the chosen codec's
  // encode; the default runs it from the start, beside the trials.
  Outcome ahead = shell(dir.path(), "$KZ9 compress auto sshd.log a.kz9");
  Outcome after = shell(dir.path(), "KZ9_ENCODE_WORKERS=1 $KZ9 compress auto sshd.log b.kz9");
  ASSERT_EQ(ahead.status, 0) << ahead.err;
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(base::read_file(path("a.kz9")) == base::read_file(path("b.kz9")));
  auto without_seconds = [](const std::string& text) {
    return std::regex_replace(text, std::regex(R"(\([0-9.]+s\))"), "(s)");
  };
  EXPECT_EQ(without_seconds(ahead.out), without_seconds(after.out));
  // The trials tried the whole file, and the winner's trial encode stood
  // in for the compress: the archive is the named codec's, byte for byte.
  std::smatch chosen;
  ASSERT_TRUE(std::regex_search(ahead.out, chosen, std::regex("selected codec: ([a-z0-9]+)"))) << ahead.out;
  ASSERT_EQ(shell(dir.path(), "$KZ9 compress " + chosen[1].str() + " sshd.log e.kz9").status, 0);
  EXPECT_TRUE(base::read_file(path("a.kz9")) == base::read_file(path("e.kz9")));
  // A line limit archives only the first lines: the raw alternative is of
  // those, not of the whole input read for the trials.
  Outcome cut = shell(dir.path(), "$KZ9 compress auto sshd.log c.kz9 --max-lines 10 && $KZ9 decompress c.kz9 c.out >/dev/null");
  Outcome cut_after = shell(dir.path(), "KZ9_ENCODE_WORKERS=1 $KZ9 compress auto sshd.log d.kz9 --max-lines 10");
  ASSERT_EQ(cut.status, 0) << cut.err;
  ASSERT_EQ(cut_after.status, 0) << cut_after.err;
  size_t end = 0;
  for (int i = 0; i < 10; ++i) end = sample.find('\n', end) + 1;
  EXPECT_EQ(base::read_file(path("c.out")), sample.substr(0, end));
  EXPECT_TRUE(base::read_file(path("c.kz9")) == base::read_file(path("d.kz9")));
  EXPECT_EQ(without_seconds(cut.out), without_seconds(cut_after.out));
}

TEST_F(CommandLine, QueriesAnswerExactlyInTheTablesOwnForm) {
  ASSERT_EQ(shell(dir.path(), "$KZ9 compress qcolumnar t.psv t.kz9 --delim '|' --row-group 50 --keep-queryable").status,
            0);
  // A range on the text column "code": only the cells that read as numbers
  // in range, never the empty or wordy ones. The header's quotes are
  // optional in column names.
  for (const char* col : {"code", "'\"code\"'"}) {
    Outcome r = shell(dir.path(), std::string("$KZ9 query t.kz9 --where ") + col + ":10:40 --select id,code --limit 1000");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want;
    for (int i = 10; i <= 40; ++i)
      if (i % 3 == 1) want += std::to_string(i) + "|" + std::to_string(i) + "\n";
    EXPECT_EQ(r.out, want) << col;
  }
  // Printed rows keep the delimiter; a cell holding it stays quoted.
  Outcome e = shell(dir.path(), "$KZ9 query t.kz9 --where id:7:7");
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.out, "7|\"a|b\"|7\n");
}

TEST_F(CommandLine, QueryNamesADamagedBlock) {
  std::string table = "id,v,w\n";
  for (int i = 0; i < 4000; ++i) table += std::to_string(i) + "," + std::to_string(i * 7 % 1000) + ",w" + std::to_string(i % 50) + "\n";
  base::write_file(path("d.csv"), table);
  for (const char* backend : {"auto", "zstd"}) {
    const std::string make = std::string("$KZ9 compress qcolumnar d.csv d.kz9 --row-group 1000 --keep-queryable --block-backend ") + backend;
    ASSERT_EQ(shell(dir.path(), make).status, 0) << backend;
    std::string blob = base::read_file(path("d.kz9"));
    // The blocks stream is stored last, just before the 36-byte trailer: a
    // flipped bit there lands in one of the last row group's blocks.
    blob[blob.size() - 36 - 10] ^= 0x10;
    base::write_file(path("bad.kz9"), blob);
    Outcome r = shell(dir.path(), "$KZ9 query bad.kz9 --limit 5");
    EXPECT_EQ(r.status, 2) << backend << ": " << r.out;  // a decode failure
    EXPECT_TRUE(has(r.err, "error: 'bad.kz9' is damaged: corrupt block (row group 4, column ")) << backend << ": " << r.err;
    EXPECT_EQ(r.out, "") << backend;
  }
}

}  // namespace
