// The kz9 program's command line as a shell sees it: standard input and
// output as data, FIFOs, write errors, usage errors and what each leaves
// behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "core/files.h"
#include "core/testing/test_util.h"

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

// Every file below `root` with its bytes (links as their targets' names),
// but the files shell() itself writes.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    if (rel == "script.sh" || rel == "stdout.txt" || rel == "stderr.txt") continue;
    if (e.is_symlink())
      files[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      files[rel] = base::read_file(e.path().string());
    else
      files[rel] = "(folder)";
  }
  return files;
}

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
  EXPECT_FALSE(has(err, "decompressed")) << "no success line for 100 bytes taken: " << err;
}

// Every program that writes a file refuses, before it reads or writes
// anything, to write over a file it reads, however the two are named:
// nothing printed, every file in the folder as it was.
TEST_F(CommandLine, NoProgramWritesOverAFileItReads) {
  ASSERT_EQ(shell(dir.path(), "$KZ9 compress ssh sshd.log a.kz9 && $KZ9 compress qcolumnar t.psv t.kz9 --delim '|' "
                              "--keep-queryable && cp t.psv t.csv && ln -s a.kz9 link.kz9").status,
            0);
  std::string y4m = "YUV4MPEG2 W4 H2 F30:1 C420jpeg\n";  // three frames of 4 x 2
  for (char f : {'a', 'b', 'c'}) y4m += "FRAME\n" + std::string(12, f);
  base::write_file(path("v.y4m"), y4m);
  const char* scripts[] = {
      "$KZ9 decompress a.kz9 a.kz9",
      "$KZ9 decompress a.kz9 ./a.kz9",
      "$KZ9 decompress a.kz9 \"$PWD/a.kz9\"",
      "$KZ9 decompress link.kz9 a.kz9",
      "$KZ9 decompress - a.kz9 < a.kz9",
      "$KZ9 compress auto - sshd.log < sshd.log",
      "$KZ9 compress log - sshd.log --stream < sshd.log",
      "$KZ9 compress ssh sshd.log - >> sshd.log",
      "$KZ9 page t.csv t.csv",
      "\"$(dirname \"$KZ9\")/kz9_page\" t.csv ./t.csv",
      "$KZ9 media build v.y4m v.y4m",
      "$KZ9 arrow t.kz9 t.kz9",
      "$KZ9 bundle n.kz9 sshd.log ./n.kz9",  // an output not there yet, named twice
  };
  const auto before = snapshot(dir.path());
  for (const char* script : scripts) {
    Outcome r = shell(dir.path(), script);
    EXPECT_EQ(r.status, 1) << script << "\n" << r.err;
    EXPECT_TRUE(has(r.err, "input and output are the same file: '")) << script << ": " << r.err;
    EXPECT_EQ(r.out, "") << script;
    EXPECT_EQ(snapshot(dir.path()), before) << script;
  }
}

// A run's success line says the output was written: none when the write
// failed (a full disk), none when the reader went away (the pipe case above).
TEST_F(CommandLine, ASuccessLineFollowsOnlyAWrittenOutput) {
  ASSERT_EQ(shell(dir.path(), "$KZ9 compress ssh sshd.log a.kz9 && $KZ9 compress ssh sshd.log s.kz9 --stream && "
                              "$KZ9 compress qcolumnar t.psv q.kz9 --delim '|' --keep-queryable").status,
            0);
  const char* scripts[] = {
      "$KZ9 decompress a.kz9 /dev/full",          "$KZ9 decompress s.kz9 /dev/full",
      "$KZ9 decompress q.kz9 /dev/full",          "$KZ9 decompress a.kz9 - > /dev/full",
      "$KZ9 decompress s.kz9 - > /dev/full",      "$KZ9 compress ssh sshd.log /dev/full",
      "$KZ9 compress ssh sshd.log /dev/full --stream",
  };
  for (const char* script : scripts) {
    Outcome r = shell(dir.path(), script);
    EXPECT_EQ(r.status, 1) << script << "\n" << r.err;
    EXPECT_TRUE(has(r.err, "no space left on the device")) << script << ": " << r.err;
    for (const char* line : {"decompressed", "integrity:", "LOSSLESS"}) {
      EXPECT_FALSE(has(r.out, line)) << script << ": " << r.out;
      EXPECT_FALSE(has(r.err, line)) << script << ": " << r.err;
    }
  }
}

// A device named as the output takes the bytes and stays the device; a
// full one fails the run without its success line. The devices are made
// here (a null and a full device), so a run that replaced its target
// replaces only these.
TEST_F(CommandLine, ADeviceOutputIsWrittenToAndNeverReplaced) {
  if (shell(dir.path(), "mknod null c 1 3 && mknod full c 1 7").status != 0) GTEST_SKIP() << "needs mknod";
  ASSERT_EQ(shell(dir.path(), "$KZ9 compress qcolumnar t.psv t.kz9 --delim '|' --keep-queryable && cp t.psv t.csv")
                .status,
            0);
  struct Case {
    const char* args;  // with DEV for the device
    const char* success;
  } cases[] = {
      {"page t.csv DEV", "HTML written"},
      {"bundle DEV sshd.log", "bundle written"},
      {"arrow t.kz9 DEV", "wrote "},
      {"compress ssh sshd.log DEV", "LOSSLESS"},
      {"compress qcolumnar t.psv DEV --delim '|' --stream", "LOSSLESS"},
      {"decompress t.kz9 DEV", "decompressed"},
  };
  for (const Case& c : cases) {
    for (const char* dev : {"null", "full"}) {
      const std::string args = std::regex_replace(c.args, std::regex("DEV"), dev);
      Outcome r = shell(dir.path(), "$KZ9 " + args);
      Outcome kind = shell(dir.path(), std::string("stat -c %F ") + dev);
      EXPECT_EQ(kind.out, "character special file\n") << args;
      if (std::string(dev) == "null") {
        EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
        EXPECT_TRUE(has(r.out, c.success)) << args << ": " << r.out;
      } else {
        EXPECT_EQ(r.status, 1) << args << "\n" << r.err;
        EXPECT_TRUE(has(r.err, "no space left on the device")) << args << ": " << r.err;
        EXPECT_FALSE(has(r.out, c.success)) << args << ": " << r.out;
      }
    }
  }
}

// An output whose folder is missing, is no folder or may not be written,
// or that is a folder itself, fails before the work: the input is a FIFO nobody writes, so a run that
// opened it first would wait instead of failing.
TEST_F(CommandLine, AnOutputFolderThatCannotTakeTheFileFailsBeforeAnyWork) {
  ASSERT_EQ(shell(dir.path(), "mkfifo f && mkdir folder && $KZ9 compress ssh sshd.log a.kz9").status, 0);
  struct Case {
    const char* script;
    const char* message;
  } cases[] = {
      {"$KZ9 compress auto f nodir/o.kz9", "cannot write 'nodir/o.kz9': there is no folder 'nodir'"},
      {"$KZ9 compress ssh f nodir/o.kz9", "cannot write 'nodir/o.kz9': there is no folder 'nodir'"},
      {"$KZ9 compress log f nodir/o.kz9 --stream", "cannot write 'nodir/o.kz9': there is no folder 'nodir'"},
      {"$KZ9 compress qcolumnar f nodir/o.kz9 --stream", "cannot write 'nodir/o.kz9': there is no folder 'nodir'"},
      {"$KZ9 compress ssh f sshd.log/o.kz9", "cannot write 'sshd.log/o.kz9': 'sshd.log' is not a folder"},
      {"$KZ9 decompress a.kz9 nodir/o.log", "cannot write 'nodir/o.log': there is no folder 'nodir'"},
      {"$KZ9 page f nodir/p.html", "cannot write 'nodir/p.html': there is no folder 'nodir'"},
      {"$KZ9 bundle nodir/b.kz9 f", "cannot write 'nodir/b.kz9': there is no folder 'nodir'"},
      {"$KZ9 media build f nodir/v.kz9", "cannot write 'nodir/v.kz9': there is no folder 'nodir'"},
      {"$KZ9 fetch http://127.0.0.1:9/x.log nodir/o.kz9", "cannot write 'nodir/o.kz9': there is no folder 'nodir'"},
      {"$KZ9 compress auto f folder", "cannot open 'folder': it is a folder"},
      {"$KZ9 compress qcolumnar f folder --stream", "cannot open 'folder': it is a folder"},
      {"$KZ9 page f folder", "cannot open 'folder': it is a folder"},
      {"$KZ9 bundle folder f", "cannot open 'folder': it is a folder"},
      {"$KZ9 media build f folder", "cannot open 'folder': it is a folder"},
      {"$KZ9 fetch http://127.0.0.1:9/x.log folder", "cannot open 'folder': it is a folder"},
  };
  const auto before = snapshot(dir.path());
  for (const Case& c : cases) {
    Outcome r = shell(dir.path(), c.script);
    EXPECT_EQ(r.status, 1) << c.script << "\n" << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << c.script << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.script;
    EXPECT_EQ(snapshot(dir.path()), before) << c.script;
  }
  // A folder the user may not write, for a user other than root.
  if (::geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "needs root and setpriv";
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  std::filesystem::create_directory(path("ro"));
  std::filesystem::permissions(path("ro"), std::filesystem::perms(0555));
  Outcome ro = shell(dir.path(), "setpriv --reuid=65534 --regid=65534 --clear-groups $KZ9 compress ssh f ro/o.kz9");
  EXPECT_EQ(ro.status, 1) << ro.err;
  EXPECT_TRUE(has(ro.err, "cannot write 'ro/o.kz9': the folder 'ro' is not writable")) << ro.err;
}

// An archive is never written to a terminal, by compress or fetch (whose
// URL is then never opened); to a file or a pipe it is.
TEST_F(CommandLine, AnArchiveIsNotWrittenToATerminal) {
  const std::vector<std::vector<const char*>> runs = {
      {"compress", "auto", "sshd.log", "-"},
      {"fetch", "http://127.0.0.1:1/x.log", "-", "log"},
  };
  for (const auto& words : runs) {
    SCOPED_TRACE(words[0]);
    std::string cmd = "cd '" + dir.path() + "' && '" + std::string(KZ9_BIN_DIR) + "/kz9'";
    for (const char* w : words) cmd += std::string(" '") + w + "'";
    const auto [status, shown] = base::run_on_terminal(cmd);
    EXPECT_EQ(status, 2) << shown;
    EXPECT_TRUE(has(shown, std::string("usage: kz9 ") + words[0])) << shown;
    EXPECT_TRUE(has(shown, "refusing to write the archive to a terminal")) << shown;
    EXPECT_FALSE(has(shown, "KZ9")) << "no archive bytes reached the terminal";
    EXPECT_FALSE(has(shown, "selected codec")) << "refused before the work";
    EXPECT_FALSE(has(shown, "could not open")) << "refused before the download";
  }
  Outcome piped = shell(dir.path(), "$KZ9 compress auto sshd.log - | $KZ9 decompress - back.log");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(base::read_file(path("back.log")), sample);
}

// Runs `script` with sh in `dir` on a terminal ($KZ9 and $BIN set): its
// exit status and all that reached the terminal.
std::pair<int, std::string> on_terminal(const std::string& dir, const std::string& script) {
  return base::run_on_terminal("cd '" + dir + "' && KZ9='" + KZ9_BIN_DIR + "/kz9'; BIN='" + KZ9_BIN_DIR + "'; " +
                               script);
}

// "-" names standard output for the bundle, Arrow and page writers too:
// the file alone goes there, byte for byte the one a file output gets,
// the run's lines go to standard error, and no file named "-" is made. A
// terminal takes none of these files: refused with status 2 before any
// work.
TEST_F(CommandLine, DashIsStandardOutputForBundleArrowAndPage) {
  ASSERT_EQ(shell(dir.path(), "$KZ9 compress qcolumnar t.psv t.kz9 --delim '|' --row-group 50 --keep-queryable").status,
            0);
  struct Case {
    std::string command;  // OUT stands for the output
    std::string line;     // what standard error says with "-"
    std::string refusal;  // what a terminal is told
  } cases[] = {
      {"$KZ9 bundle OUT sshd.log t.psv", "bundle written: - (2 entries)\n", "refusing to write the bundle"},
      {"$BIN/kz9_bundle create OUT sshd.log t.psv", "\nbundle: 2 entries, ", "refusing to write the bundle"},
      {"$KZ9 arrow t.kz9 OUT", " bytes -> -  (ipc)\n", "refusing to write the Arrow stream"},
      {"$KZ9 arrow t.kz9 OUT --format feather", " bytes -> -  (feather)\n", "refusing to write the Feather file"},
      {"$BIN/kz9_arrow t.kz9 --to ipc --out OUT", " bytes -> -\n", "refusing to write the Arrow stream"},
      {"$KZ9 page t.psv OUT", "brightfold-database HTML written: - (", "refusing to write the page"},
      {"$BIN/kz9_page t.psv OUT", "-: ", "refusing to write the page"},
  };
  const std::string bin = std::string("BIN='") + KZ9_BIN_DIR + "'; ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto with = [&](const std::string& out) {
      std::string s = c.command;
      return s.replace(s.find("OUT"), 3, out);
    };
    Outcome f = shell(dir.path(), bin + with("file.out"));
    ASSERT_EQ(f.status, 0) << f.err;
    Outcome d = shell(dir.path(), bin + with("-"));
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(d.out == base::read_file(path("file.out"))) << "the file alone on standard output";
    EXPECT_TRUE(has(d.err, c.line)) << d.err;
    EXPECT_FALSE(base::path_exists(path("-")));
    std::filesystem::remove(path("file.out"));

    const auto before = snapshot(dir.path());
    auto [status, shown] = on_terminal(dir.path(), with("-"));
    EXPECT_EQ(status, 2) << shown;
    EXPECT_TRUE(has(shown, c.refusal + " to a terminal: name an output file, or redirect standard output")) << shown;
    EXPECT_FALSE(has(shown, "KZ9") || has(shown, "<html") || has(shown, "ARROW")) << "no file bytes on the terminal";
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// --max-lines N archives exactly what `head -n N` gives, whether or not
// the file ends with a newline; the archive is checked against head itself.
TEST_F(CommandLine, LineLimitKeepsExactlyTheFirstLines) {
  base::write_file(path("nf.log"), "line one 1\nline two 2\nline three 3\nline four 4");
  base::write_file(path("f.log"), "line one 1\nline two 2\nline three 3\nline four 4\n");
  base::write_file(path("blank.log"), "\n\nx\n\n");
  for (const char* file : {"nf.log", "f.log", "blank.log"})
    for (const char* domain : {"log", "auto", "ssh"})
      for (int n : {0, 1, 2, 3, 4, 9}) {
        const std::string args = std::string(domain) + " " + file + " o.kz9 --max-lines " + std::to_string(n);
        Outcome r = shell(dir.path(), "rm -f o.kz9 && $KZ9 compress " + args + " && $KZ9 decompress o.kz9 got >/dev/null"
                                      " && head -n " + std::to_string(n) + " " + file + " > want");
        ASSERT_EQ(r.status, 0) << args << "\n" << r.err;
        EXPECT_EQ(base::read_file(path("got")), base::read_file(path("want"))) << args;
      }
  Outcome r = shell(dir.path(), "$KZ9 compress log nf.log nf.kz9 --max-lines 2");
  EXPECT_TRUE(has(r.out, "scope    : first 2 of 4 lines")) << r.out;
  // A streaming run archives every line it reads: the limit is refused
  // there rather than dropped without a word.
  for (const char* domain : {"log", "qcolumnar", "auto"}) {
    Outcome s = shell(dir.path(), std::string("$KZ9 compress ") + domain + " f.log s.kz9 --stream --max-lines 2");
    EXPECT_EQ(s.status, 2) << domain << "\n" << s.err;
    EXPECT_TRUE(has(s.err, "--max-lines cannot be combined with --stream")) << domain << ": " << s.err;
    EXPECT_EQ(s.out, "") << domain;
    EXPECT_FALSE(base::path_exists(path("s.kz9"))) << domain;
  }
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
  EXPECT_EQ(z.err, "error: '/dev/zero' is not a KZ-9 file\n");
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

// The table codec guesses whether the first row names the columns unless
// --first-row says so; the archive is the same file either way.
TEST_F(CommandLine, FirstRowSaysWhetherTheTableHasAHeader) {
  base::write_file(path("h.csv"), "name,city\nann,oslo\nbob,rome\n");
  base::write_file(path("n.csv"), "1,2\n3,4\n");
  struct Case {
    const char* file;
    const char* option;
    const char* rows;  // every row a query answers
  };
  const Case cases[] = {
      {"h.csv", "", "ann,oslo\nbob,rome\n"},
      {"h.csv", " --first-row data", "name,city\nann,oslo\nbob,rome\n"},
      {"n.csv", "", "1,2\n3,4\n"},
      {"n.csv", " --first-row header", "3,4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + c.option);
    const std::string make = std::string("$KZ9 compress qcolumnar ") + c.file + " q.kz9 --keep-queryable" + c.option;
    ASSERT_EQ(shell(dir.path(), make).status, 0);
    Outcome r = shell(dir.path(), "$KZ9 query q.kz9");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.rows);
    ASSERT_EQ(shell(dir.path(), "$KZ9 decompress q.kz9 back.csv").status, 0);
    EXPECT_EQ(base::read_file(path("back.csv")), base::read_file(path(c.file)));
  }
  EXPECT_EQ(shell(dir.path(), "$KZ9 compress qcolumnar h.csv q.kz9 --first-row maybe").status, 2);

  // Under compress auto too, wherever it chooses the table codec (the
  // encode its trial hands on is made with the word given), and a first
  // line that cannot be the header is refused whichever codec wins, with
  // nothing written.
  std::string fr = "a,b\n", fr3 = "a,b,c\n";
  for (int i = 0; i < 3000; ++i) {
    fr += std::to_string(i) + "," + std::to_string(2 * i) + "\n";
    fr3 += std::to_string(i) + "," + std::to_string(2 * i) + "\n";
  }
  base::write_file(path("fr.csv"), fr);
  base::write_file(path("fr3.csv"), fr3);
  const std::string refusal = "error: the first line cannot be the header: it is not a row of the table's 2 fields "
                              "(it is blank, holds another number of fields, or a quoted line break)\n";
  struct AutoCase {
    const char* compress;  // after "$KZ9 compress auto "
    const char* head;      // the first rows a query answers; empty: refused
  };
  const AutoCase autos[] = {
      {"fr.csv q.kz9 --first-row data", "a,b\n0,0\n... (3,001 rows total; showing 2)\n"},
      {"fr.csv q.kz9 --first-row header", "0,0\n1,2\n... (3,000 rows total; showing 2)\n"},
      {"- q.kz9 --first-row data <fr.csv", "a,b\n0,0\n... (3,001 rows total; showing 2)\n"},
      {"fr.csv q.kz9 --first-row data --optimize query", "a,b\n0,0\n... (3,001 rows total; showing 2)\n"},
      {"fr.csv q.kz9 --first-row data --stream", "a,b\n0,0\n... (3,001 rows total; showing 2)\n"},
      {"fr3.csv q.kz9 --first-row header", ""},
      {"fr3.csv q.kz9 --first-row header --optimize query", ""},
      {"fr3.csv q.kz9 --first-row header --stream", ""},
      {"- q.kz9 --first-row header <fr3.csv", ""},
  };
  for (const AutoCase& c : autos) {
    SCOPED_TRACE(c.compress);
    std::filesystem::remove(path("q.kz9"));
    Outcome m = shell(dir.path(), std::string("$KZ9 compress auto ") + c.compress);
    if (*c.head == '\0') {
      EXPECT_EQ(m.status, 1);
      EXPECT_EQ(m.err, refusal);
      EXPECT_FALSE(std::filesystem::exists(path("q.kz9")));
      continue;
    }
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_TRUE(has(m.out, "[auto] selected codec: qcolumnar")) << m.out;
    Outcome r = shell(dir.path(), "$KZ9 query q.kz9 --limit 2");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.head);
  }
}

// qcolumnar told no delimiter finds the input's own, as auto does: a TSV,
// a ';' or a '|' table is cut into its columns (a query by name finds
// them), read from a file, standard input or a streaming run, down to a
// table of two lines; a delimiter given is used as given.
TEST_F(CommandLine, QcolumnarFindsTheInputsDelimiterUnlessGivenOne) {
  std::string tsv = "id\tname\tnote\n", ssv = "id;name;note\n";
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    tsv += n + "\tn" + n + "\tx" + n + ", y\n";
    ssv += n + ";n" + n + ";x" + n + ", y\n";
  }
  base::write_file(path("t.tsv"), tsv);
  base::write_file(path("t.ssv"), ssv);
  base::write_file(path("two.tsv"), "id\tname\n1\tann\n");
  base::write_file(path("m.txt"), "a;b,c\n1;2,3\n4;5,6\n");  // as many ',' as ';': sniffing takes ','
  struct Case {
    const char* compress;  // after "$KZ9 compress qcolumnar "
    const char* query;     // after "$KZ9 query q.kz9 "
    const char* rows;
  };
  const Case cases[] = {
      {"t.tsv q.kz9", "--eq name:n3 --select id,note", "3\tx3, y\n"},
      {"t.ssv q.kz9", "--eq name:n3 --select note,id", "x3, y;3\n"},
      {"t.psv q.kz9", "--eq name:n4 --select id,code", "4|4\n"},
      {"- q.kz9 <t.tsv", "--eq name:n7 --select note", "x7, y\n"},
      {"t.tsv q.kz9 --stream --row-group 50", "--eq name:n150 --select id", "150\n"},
      {"two.tsv q.kz9", "--eq name:ann --select id", "1\n"},
      {"m.txt q.kz9", "--eq c:3", "1;2,3\n"},
      {"m.txt q.kz9 --delim ';'", "--eq a:1", "1;2,3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compress);
    Outcome m = shell(dir.path(), std::string("mkdir -p tmp && export TMPDIR=$PWD/tmp && $KZ9 compress qcolumnar ") +
                                      c.compress + " --keep-queryable");
    ASSERT_EQ(m.status, 0) << m.err;
    Outcome q = shell(dir.path(), std::string("TMPDIR=$PWD/tmp $KZ9 query q.kz9 ") + c.query);
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, c.rows);
  }
  Outcome help = shell(dir.path(), "$KZ9 compress --help");
  EXPECT_TRUE(has(help.out, "field delimiter for 'columnar' and 'qcolumnar'")) << help.out;
}

// Several conditions on one column all hold, by name and by index, at
// `query` and `sql` alike, and the counts are of the rows that meet them.
TEST_F(CommandLine, ConditionsOnOneColumnAllHold) {
  base::write_file(path("s.csv"), "a,b\n1,x\n2,y\n3,z\n");
  Outcome m = shell(dir.path(), "mkdir -p tmp && TMPDIR=$PWD/tmp $KZ9 compress qcolumnar --keep-queryable s.csv s.kz9");
  ASSERT_EQ(m.status, 0) << m.err;
  struct Case {
    const char* args;  // after "$KZ9 "
    const char* rows;
    int matched;
  };
  const Case cases[] = {
      {"query s.kz9 --where a:2: --where a::2", "2,y\n", 1},
      {"query s.kz9 --where a:1: --where 0::2 --where a:2:3", "2,y\n", 1},
      {"query s.kz9 --where a:3: --where 0::1", "", 0},
      {"query s.kz9 --eq b:x --eq b:y", "", 0},
      {"query s.kz9 --eq b:y --eq 1:y", "2,y\n", 1},
      {"query s.kz9 --eq a:2 --where a:3:", "", 0},
      {"query s.kz9 --eq a:2 --where 0:1:", "2,y\n", 1},
      {"sql s.kz9 'SELECT * WHERE a = 1 AND a >= 0'", "1,x\n", 1},
      {"sql s.kz9 'SELECT * WHERE a = 2 AND a = 2'", "2,y\n", 1},
      {"sql s.kz9 'SELECT * WHERE a = 1 AND c0 = 2'", "", 0},
      {"sql s.kz9 \"SELECT * WHERE b = 'y' AND b >= 'x' AND 0 < 3\"", "2,y\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome q = shell(dir.path(), std::string("TMPDIR=$PWD/tmp $KZ9 ") + c.args);
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, c.rows);
    EXPECT_TRUE(has(q.err, "# matched " + std::to_string(c.matched) + " ")) << q.err;
  }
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
    // Every row shown: the last group's blocks are read, and refused.
    Outcome r = shell(dir.path(), "$KZ9 query bad.kz9 --limit 4000");
    EXPECT_EQ(r.status, 2) << backend << ": " << r.out;  // a decode failure
    EXPECT_TRUE(has(r.err, "error: 'bad.kz9' is damaged: corrupt block (row group 4, column ")) << backend << ": " << r.err;
    EXPECT_EQ(r.out, "") << backend;
    // Five rows shown and every row counted: each later group's rows are
    // counted from its smallest block, so the capped query refuses as the
    // whole one does where that block is the damaged one, and otherwise
    // answers as the sound file does.
    Outcome sound = shell(dir.path(), "$KZ9 query d.kz9 --limit 5");
    EXPECT_TRUE(has(sound.out, "... (4,000 rows total; showing 5)")) << backend << ": " << sound.out;
    Outcome capped = shell(dir.path(), "$KZ9 query bad.kz9 --limit 5");
    if (capped.status == 0) {
      EXPECT_EQ(capped.out, sound.out) << backend;
    } else {
      EXPECT_EQ(capped.status, 2) << backend << ": " << capped.err;
      EXPECT_EQ(capped.err, r.err) << backend;
      EXPECT_EQ(capped.out, "") << backend;
    }
  }
}

}  // namespace
