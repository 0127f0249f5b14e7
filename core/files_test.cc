#include "core/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/process.h"
#include "core/sha256.h"
#include "core/testing/kill_walk.h"

namespace {

using namespace std::chrono_literals;

const std::string kPublish = std::string(KZ9_TEST_BIN_DIR) + "/kz9_core_publish";

// strace from PATH with these arguments.
base::ProcessResult strace(const std::vector<std::string>& args) {
  base::ProcessOptions opts;
  opts.search_path = true;
  return base::run_process("strace", args, opts);
}

bool has(const std::string& line, const std::string& piece) { return line.find(piece) != std::string::npos; }

TEST(DurablePublication, KilledPublisherLeavesTheOldOrANewFileWhole) {
  base::TempDir dir;
  const std::string target = dir.path() + "/out.bin";
  const base::Bytes old_file = "the old file\n";
  const base::Bytes a = base::Bytes(1 << 20, 'a') + "end-a\n";
  const base::Bytes b = base::Bytes(300000, 'b') + "end-b\n";
  base::write_file(target, old_file);
  std::mt19937 rng(20240611);
  int saw_new = 0;
  // At least 20 rounds, and more with longer waits while none has reached a
  // rename yet (a loaded machine can take longer than the first waits).
  for (int round = 0; round < 20 || (saw_new == 0 && round < 60); ++round) {
    const unsigned max_wait_us = 300000u * (1 + round / 20);
    base::CancelToken kill_now;
    base::ProcessOptions opts;
    opts.cancel = &kill_now;
    opts.stop_signal = SIGKILL;
    std::jthread killer([&] {  // joined on every way out
      // One durable publication takes some tens of milliseconds here.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % max_wait_us));
      kill_now.cancel();
    });
    base::ProcessResult r = base::run_process(kPublish, {target, "1000000"}, opts);
    killer.join();
    ASSERT_TRUE(r.cancelled) << r.err;
    EXPECT_EQ(r.term_signal, SIGKILL);
    base::Bytes now = base::read_file(target);
    ASSERT_TRUE(now == old_file || now == a || now == b) << "round " << round << ": a cut file of " << now.size()
                                                          << " bytes";
    saw_new += now != old_file;
  }
  // The rounds did reach the renames (else the test shows nothing).
  EXPECT_GT(saw_new, 0);
}

TEST(DurablePublication, FlushesTheFileThenRenamesThenFlushesTheDirectory) {
  // Tracing needs ptrace, which some sandboxes refuse.
  try {
    if (strace({"-o", "/dev/null", "/bin/true"}).exit_code != 0) GTEST_SKIP() << "strace cannot trace here";
  } catch (const base::OSError&) {
    GTEST_SKIP() << "strace is not installed";
  }
  base::TempDir dir;
  const std::string target = dir.path() + "/out.bin";
  const std::string log = dir.path() + "/trace";
  base::ProcessResult r =
      strace({"-f", "-y", "-o", log, "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", kPublish, target, "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The calls on our files, in order ("-y" shows each descriptor's path).
  std::istringstream lines(base::read_file(log));
  std::string line, calls;
  while (std::getline(lines, line)) {
    if (!has(line, " = 0")) continue;
    const bool sync = has(line, "fsync(") || has(line, "fdatasync(");
    if (sync && has(line, "/.kz9tmp-") && has(line, ".part>)")) calls += "file-sync ";
    else if (sync && has(line, "<" + dir.path() + ">)")) calls += "dir-sync ";
    else if (has(line, "rename") && has(line, ".kz9tmp-") && has(line, "out.bin")) calls += "rename ";
  }
  EXPECT_EQ(calls, "file-sync rename dir-sync ") << base::read_file(log);
  EXPECT_EQ(base::file_size(target), (1u << 20) + 6);
}

// A flush or a close that fails anywhere in the publication (the file's,
// the folder's after the rename) is a failed write of the target, and
// leaves the target as it was: the old file, or none where there was none.
TEST(DurablePublication, AFailedFlushOrCloseLeavesTheTargetAsItWas) {
  if (!base::strace_can_trace()) GTEST_SKIP() << "strace cannot trace here";
  struct Fault {
    std::string call, error, words;
  };
  for (const Fault& f : {Fault{"fsync", "EIO", "input/output error"}, Fault{"close", "ENOSPC", "no space left"}}) {
    for (const bool had_one : {true, false}) {
      SCOPED_TRACE(f.call + (had_one ? ", over an old file" : ", no file before"));
      base::TempDir dir;
      const std::string target = dir.path() + "/out.bin";
      const base::Bytes old_file = "the old file\n";
      auto put_back = [&] {
        if (had_one) base::write_file(target, old_file);
        else std::filesystem::remove(target);
      };
      put_back();
      // A temporary folder of the run's own: the walk counts every close
      // of the run, and a shared folder's other writers would move them.
      base::TempDir own_tmp;
      base::ProcessOptions options;
      options.env = {{"TMPDIR", own_tmp.path()}};
      int failed = 0;
      const int met = base::fail_at_each_call(
          f.call, f.error, kPublish, {target, "1"}, options, [&](int n, const base::ProcessResult& r) {
            SCOPED_TRACE(f.call + " " + std::to_string(n) + " fails");
            std::vector<std::string> left;
            for (const auto& e : std::filesystem::directory_iterator(dir.path()))
              left.push_back(e.path().filename().string());
            if (r.exit_code == 0) {  // a call of no publication's (the loader's, a read's)
              EXPECT_EQ(base::file_size(target), (1u << 20) + 6);
            } else if (r.exit_code == 1) {
              ++failed;
              EXPECT_EQ(r.err, "error: cannot write '" + target + "': " + f.words +
                                   (f.error == "EIO" ? " (the device may be failing)\n" : " on the device\n"));
              if (had_one) {
                EXPECT_TRUE(base::read_file(target) == old_file);
              }
              EXPECT_EQ(left, had_one ? std::vector<std::string>{"out.bin"} : std::vector<std::string>{});
            } else {
              EXPECT_NE(r.err.find("error while loading shared libraries"), std::string::npos) << r.err;
            }
            put_back();
          });
      EXPECT_GT(met, 0);
      EXPECT_GE(failed, 2);  // the file's and the folder's
    }
  }
}

TEST(DurablePublication, AtomicPublicationWithoutDurabilityKeepsItsResult) {
  base::TempDir dir;
  const std::string target = dir.path() + "/x";
  base::write_file_atomic(target, "one");
  base::write_file_atomic(target, "two", base::Durability::kDurable);
  EXPECT_EQ(base::read_file(target), "two");
  base::TempFile tmp(dir.path(), ".part");
  tmp.write("three");
  tmp.close();  // a closed file is flushed through a new descriptor
  tmp.commit(target, base::Durability::kDurable);
  EXPECT_EQ(base::read_file(target), "three");
}

// A published file gets the mode a plain create would give, and publishing
// never widens, even for a moment, what files made by other threads get.
TEST(DurablePublication, PublishedModeFollowsTheUmaskWithoutDisturbingOtherThreads) {
  base::TempDir dir;
  const mode_t old_mask = ::umask(027);
  std::atomic<bool> stop{false};
  std::atomic<int> widened{0};
  // Stopped and joined on every way out of the test.
  std::jthread creator([&](std::stop_token ended) {
    for (int i = 0; !stop && !ended.stop_requested(); ++i) {
      const std::string p = dir.path() + "/c" + std::to_string(i % 8);
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) == 0 && (st.st_mode & 027) != 0) ++widened;
      ::close(fd);
      ::unlink(p.c_str());
    }
  });
  for (int i = 0; i < 500; ++i) {
    base::TempFile tmp(dir.path(), ".part");
    tmp.write("x");
    tmp.commit(dir.path() + "/published");
  }
  stop = true;
  creator.join();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/published").c_str(), &st), 0);
  ::umask(old_mask);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(widened, 0);
}

TEST(TempDirCleanup, RemovedWhenTheProcessIsInterrupted) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      base::TempDir dir("kz9-interrupt");
      // Nested content, a symbolic link out of the tree (removed, not
      // followed) and more entries than one directory read returns.
      std::filesystem::create_directories(dir.path() + "/a/b/c");
      for (int i = 0; i < 300; ++i) base::write_file(dir.path() + "/a/file-with-a-long-name-" + std::to_string(i), "x");
      base::write_file(dir.path() + "/a/b/c/deep", "y");
      std::filesystem::create_directory_symlink("/usr", dir.path() + "/a/link");
      std::string p = dir.path() + "\n";
      if (::write(fds[1], p.data(), p.size()) < 0) ::_exit(3);
      while (true) ::pause();
    }
    ::close(fds[1]);
    std::string path;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') path += c;
    ::close(fds[0]);
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(base::path_exists(path + "/a/b/c/deep"));
    ::kill(child, sig);
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig);
    EXPECT_FALSE(base::path_exists(path)) << path;
    EXPECT_TRUE(base::path_exists("/usr/bin"));
  }
}

TEST(FileDigest, StreamedDigestMatchesTheWholeFilesAndNamesThePathOnFailure) {
  base::TempDir dir;
  // Sizes around the 1 MiB read slice.
  for (size_t n : {size_t{0}, size_t{3}, size_t{1} << 20, (size_t{1} << 20) + 1, size_t{3} << 20}) {
    base::Bytes data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131) >> 3);
    const std::string path = dir.path() + "/f" + std::to_string(n);
    base::write_file(path, data);
    EXPECT_EQ(base::sha256_file(path), base::sha256_hex(data)) << n;
  }
  base::write_file(dir.path() + "/abc", "abc");
  EXPECT_EQ(base::sha256_file(dir.path() + "/abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // From where the descriptor stands.
  base::UniqueFd fd = base::open_fd(dir.path() + "/abc", O_RDONLY);
  ASSERT_EQ(::lseek(fd.get(), 1, SEEK_SET), 1);
  EXPECT_EQ(base::sha256_fd(fd.get(), "abc"), base::sha256_hex("bc"));

  const std::string missing = dir.path() + "/it's missing";
  try {
    base::sha256_file(missing);
    ADD_FAILURE();
  } catch (const base::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot open '" + missing + "': no such file");
  }
  EXPECT_THROW(base::sha256_file(dir.path()), base::IsADirectoryError);
  std::filesystem::create_symlink(dir.path() + "/abc", dir.path() + "/link");
  EXPECT_EQ(base::sha256_file(dir.path() + "/link"), base::sha256_hex("abc"));
  EXPECT_THROW(base::sha256_file(dir.path() + "/link", O_NOFOLLOW), base::OSError);
}

TEST(UniqueFdTest, ClosesWhatItHoldsOnceAndHandsOverOnMove) {
  auto open = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw;
  {
    base::UniqueFd a(open());
    raw = a.get();
    base::UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), raw);
    base::UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  base::UniqueFd d(open());
  raw = d.release();
  EXPECT_EQ(d.get(), -1);
  EXPECT_TRUE(is_open(raw));
  d.reset(raw);
  d.reset();
  EXPECT_FALSE(is_open(raw));
}

TEST(CreateTempFile, EmptyPrivateFileWithItsNameInTheTemporaryDirectory) {
  base::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const std::string a = base::create_temp_file("kz9doc_", ".tsv");
  const std::string b = base::create_temp_file("kz9doc_", ".tsv");
  ::unsetenv("TMPDIR");
  EXPECT_NE(a, b);
  for (const std::string& p : {a, b}) {
    // In this process's own folder there, which a later run removes if
    // this one is killed.
    EXPECT_EQ(base::dir_name(base::dir_name(p)), tmp.path());
    EXPECT_EQ(base::base_name(base::dir_name(p)).rfind(".kz9tmp-" + std::to_string(::getpid()) + "-", 0), 0u) << p;
    const std::string name = base::base_name(p);
    ASSERT_EQ(name.size(), 7u + 6u + 4u) << name;
    EXPECT_EQ(name.substr(0, 7), "kz9doc_");
    EXPECT_EQ(name.substr(13), ".tsv");
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    ::unlink(p.c_str());
  }
  // A folder that is not there: the error names the folder (never the
  // temporary that was never made) and, as TMPDIR chose it, the way out;
  // so does a temporary folder made there.
  const std::string missing = tmp.path() + "/missing";
  ::setenv("TMPDIR", missing.c_str(), 1);
  const std::string how = " (TMPDIR names it: set TMPDIR to a folder you may write, or unset it)";
  struct Case {
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {[] { base::create_temp_file("p", ".x"); }, "cannot create a temporary file in '" + missing + "': no such file" + how},
      {[] { base::TempDir d("kz9x"); }, "cannot create a temporary folder in '" + missing + "': no such file" + how},
  };
  for (const Case& c : cases) {
    try {
      c.make();
      ADD_FAILURE() << "no error: " << c.message;
    } catch (const base::FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  ::unsetenv("TMPDIR");
}

// A writer's folder is removed by the next writer once its lock is free,
// never while its writer lives, and nothing else is: not a folder of
// another form, nor one that only looks like a writer's (another mode),
// nor a temporary of an earlier version whose writer cannot be told.
TEST(TempFolders, TheNextWriterRemovesThoseOfEndedWritersOnly) {
  base::TempDir dir;
  const std::string d = dir.path();
  const std::string tmp = d + "/tmp";
  std::filesystem::create_directory(tmp);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    base::TempFile beside(d, ".part");
    beside.write("a writer's partial output");
    const std::string staged = base::create_temp_file("stage_", ".csv");
    const std::string p = beside.path() + "\n" + staged + "\n";
    if (::write(fds[1], p.data(), p.size()) < 0) ::_exit(3);
    while (true) ::pause();
  }
  ::close(fds[1]);
  std::string paths;
  char c;
  while (::read(fds[0], &c, 1) == 1) {
    paths += c;
    if (std::count(paths.begin(), paths.end(), '\n') == 2) break;
  }
  ::close(fds[0]);
  const std::string beside = paths.substr(0, paths.find('\n'));
  const std::string staged = paths.substr(paths.find('\n') + 1, paths.size() - paths.find('\n') - 2);
  ASSERT_TRUE(base::path_exists(beside) && base::path_exists(staged)) << paths;
  EXPECT_EQ(base::dir_name(base::dir_name(beside)), d);
  struct stat st {};
  ASSERT_EQ(::stat(base::dir_name(beside).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(beside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Not a writer's: another mode, another form, an earlier version's file.
  const std::string look_alike = d + "/.kz9tmp-1-abcdefghijkl";
  std::filesystem::create_directory(look_alike);
  ::chmod(look_alike.c_str(), 0755);
  base::write_file(look_alike + "/kept", "x");
  base::write_file(d + "/.kz9tmp-abcdefghijkl.part", "an earlier version's");
  std::filesystem::create_directory(d + "/.kz9tmp-1-short");
  ::chmod((d + "/.kz9tmp-1-short").c_str(), 0700);

  // Another process writes beside them, in a temporary folder of its own
  // (the sweeps are once per process and folder).
  auto publish_once = [&] {
    base::ProcessOptions o;
    o.env = {{"TMPDIR", tmp}};
    const base::ProcessResult r = base::run_process(kPublish, {d + "/out.bin", "1"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  publish_once();
  EXPECT_TRUE(base::path_exists(beside)) << "a live writer's temporary was removed";
  EXPECT_TRUE(base::path_exists(staged)) << "a live writer's temporary was removed";

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  publish_once();
  EXPECT_FALSE(base::path_exists(base::dir_name(beside)));
  EXPECT_FALSE(base::path_exists(base::dir_name(staged)));
  EXPECT_TRUE(base::path_exists(look_alike + "/kept"));
  EXPECT_TRUE(base::path_exists(d + "/.kz9tmp-abcdefghijkl.part"));
  EXPECT_TRUE(base::path_exists(d + "/.kz9tmp-1-short"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

// A writer's folder between its making and its lock is no ended
// writer's: another writer starting in the same folder then (a process of
// its own, whose first temporary there sweeps it) and a sweep in this
// process leave it, and the writer goes on in it. Such a folder goes only
// once its writer has ended.
TEST(TempFolders, AFolderNotYetLockedIsLeftUntilItsWriterHasEnded) {
  base::TempDir dir;
  const std::string d = dir.path();
  const std::string tmp = d + "/tmp";
  std::filesystem::create_directory(tmp);
  std::vector<std::string> made;
  bool stood = false;
  base::set_temp_folder_made_hook([&](const std::string& folder) {
    if (base::dir_name(folder) != d) return;
    made.push_back(folder);
    if (made.size() > 1) return;  // taken: the writer makes another
    base::ProcessOptions o;
    o.env = {{"TMPDIR", tmp}};
    const base::ProcessResult r = base::run_process(kPublish, {d + "/other.bin", "1"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    base::remove_ended_temp_folders(d);
    stood = base::path_exists(folder);
  });
  {
    base::TempFile mine(d, ".part");
    mine.write("mine\n");
    mine.commit(d + "/mine.bin");
  }
  base::set_temp_folder_made_hook({});
  ASSERT_EQ(made.size(), 1u) << "the folder was taken and made again";
  EXPECT_TRUE(stood);
  EXPECT_EQ(base::read_file(d + "/mine.bin"), "mine\n");
  EXPECT_TRUE(base::path_exists(d + "/other.bin"));
  EXPECT_FALSE(base::path_exists(made[0]));  // gone with its writer's commit

  // Folders being made (not writable by their owner) whose writers were
  // killed before their locks go, empty; those of live writers stay, and
  // so does one that holds something (no writer's folder being made does).
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  const std::string of_ended = d + "/.kz9tmp-" + std::to_string(ended) + "-abcdefghij12";
  const std::string of_live = d + "/.kz9tmp-" + std::to_string(::getpid()) + "-abcdefghij12";
  const std::string holding = d + "/.kz9tmp-" + std::to_string(ended) + "-0123456789ab";
  for (const std::string& folder : {of_ended, of_live, holding}) std::filesystem::create_directory(folder);
  base::write_file(holding + "/kept", "x");
  for (const std::string& folder : {of_ended, of_live, holding}) ::chmod(folder.c_str(), 0500);
  base::ProcessOptions o;
  o.env = {{"TMPDIR", tmp}};
  const base::ProcessResult r = base::run_process(kPublish, {d + "/other.bin", "1"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(base::path_exists(of_ended));
  EXPECT_TRUE(base::path_exists(of_live));
  EXPECT_TRUE(base::path_exists(holding + "/kept"));
  for (const std::string& folder : {of_live, holding}) ::chmod(folder.c_str(), 0700);
}

// A remover killed while it kept a file (its writer's folder holding
// "keep/<name>", a hard link of the file) leaves the only link of that
// file there once its unlink went through: the removal of its folder puts
// the file back under its name, or beside it when another file took the
// name, and never deletes it; a file still at its name is left as it is.
TEST(TempFolders, AFileAKilledRemoverKeptIsPutBackNeverDeleted) {
  struct Case {
    const char* what;
    bool unlinked;                   // the kill came after the unlink
    std::vector<const char*> taken;  // names another file took since
    const char* back_as;             // where the kept file stands afterwards
  };
  const Case cases[] = {
      {"killed before the unlink", false, {}, "x.csv"},
      {"killed after the unlink", true, {}, "x.csv"},
      {"killed after the unlink, the name taken", true, {"x.csv"}, "x.csv.kept"},
      {"killed after the unlink, the names taken", true, {"x.csv", "x.csv.kept"}, "x.csv.kept-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::TempDir dir;
    const std::string d = dir.path();
    const std::string folder = d + "/.kz9tmp-7-abcdefghij12";  // no writer holds its lock
    std::filesystem::create_directories(folder + "/keep");
    ::chmod(folder.c_str(), 0700);
    base::write_file(d + "/x.csv", "mine\n");
    ASSERT_EQ(::link((d + "/x.csv").c_str(), (folder + "/keep/x.csv").c_str()), 0);
    if (c.unlinked) {
      ASSERT_EQ(::unlink((d + "/x.csv").c_str()), 0);
    }
    for (const char* name : c.taken) base::write_file(d + "/" + name, "another's\n");

    base::remove_ended_temp_folders(d);
    EXPECT_FALSE(base::path_exists(folder));
    EXPECT_EQ(base::read_file(d + "/" + c.back_as), "mine\n");
    struct stat st {};
    ASSERT_EQ(::stat((d + "/" + c.back_as).c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    for (const char* name : c.taken) EXPECT_EQ(base::read_file(d + "/" + name), "another's\n") << name;
  }
}

// The form a tree walker passes over: exactly ".kz9tmp-<pid>-<12 letters
// or digits>".
TEST(TempFolders, TheWritersFolderFormAndNothingElse) {
  for (const char* name : {".kz9tmp-7-abcdefghij12", ".kz9tmp-4194304-0123456789ab", ".kz9tmp-1234567890-zzzzzzzzzzzz"})
    EXPECT_TRUE(base::is_temp_folder_name(name)) << name;
  for (const char* name : {".kz9tmp-7-abcdefghij1", ".kz9tmp-7-abcdefghij123", ".kz9tmp--abcdefghij12",
                           ".kz9tmp-x-abcdefghij12", ".kz9tmp-7-ABCDEFGHIJ12", ".kz9tmp-12345678901-abcdefghij12",
                           ".kz9tmp-abcdefghij12.part", "kz9tmp-7-abcdefghij12", ".kz9tmp-7-abcdefghij1_", ""})
    EXPECT_FALSE(base::is_temp_folder_name(name)) << name;
}

}  // namespace

namespace {

// The message refuse_same_file raised, or "" when it let the pair pass.
std::string refusal(const std::string& input, const std::string& output) {
  try {
    base::refuse_same_file(input, output);
    return "";
  } catch (const base::ValueError& e) {
    return e.what();
  }
}

TEST(SameFile, OneFileHoweverItIsNamedAndNothingElse) {
  base::TempDir dir;
  const std::string d = dir.path();
  base::write_file(d + "/a.log", "a\n");
  base::write_file(d + "/b.log", "a\n");  // the same bytes, another file
  ASSERT_EQ(::link((d + "/a.log").c_str(), (d + "/hard.log").c_str()), 0);
  std::filesystem::create_symlink(d + "/a.log", d + "/soft.log");
  std::filesystem::create_directory(d + "/sub");
  struct Case {
    std::string input, output;
    bool same;
  } cases[] = {
      {d + "/a.log", d + "/a.log", true},
      {d + "/a.log", d + "/./sub/../a.log", true},
      {d + "/a.log", d + "/hard.log", true},
      {d + "/soft.log", d + "/a.log", true},
      {d + "/new.kz9", d + "/sub/../new.kz9", true},  // neither there yet: one path
      {d + "/a.log", d + "/b.log", false},
      {d + "/a.log", d + "/new.kz9", false},
      {d + "/missing.log", d + "/a.log", false},
      {"/dev/null", "/dev/null", false},  // no regular file is replaced
  };
  for (const Case& c : cases) {
    const std::string got = refusal(c.input, c.output);
    EXPECT_EQ(got, c.same ? "input and output are the same file: '" + c.input + "'" : "") << c.input << " " << c.output;
  }
}

// "-" stands for standard input as the input, standard output as the
// output: their files are compared (a child, whose descriptors are set).
TEST(SameFile, StandardInputAndOutputAreTheirFiles) {
  base::TempDir dir;
  const std::string a = dir.path() + "/a.log";
  base::write_file(a, "a\n");
  auto in_child = [&](const std::string& input, const std::string& output, int redirect_fd) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(a.c_str(), redirect_fd == STDIN_FILENO ? O_RDONLY : O_WRONLY | O_APPEND);
      if (fd < 0 || ::dup2(fd, redirect_fd) < 0) ::_exit(3);
      ::_exit(refusal(input, output).empty() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(in_child("-", a, STDIN_FILENO), 1);
  EXPECT_EQ(in_child(a, "-", STDOUT_FILENO), 1);
  EXPECT_EQ(in_child("-", dir.path() + "/other.kz9", STDIN_FILENO), 0);
  EXPECT_EQ(base::read_file(a), "a\n");
}

TEST(OutputFolder, MissingNotAFolderAFolderItselfAndFine) {
  base::TempDir dir;
  const std::string d = dir.path();
  base::write_file(d + "/file", "x");
  auto message = [](const std::string& out) -> std::string {
    try {
      base::check_output_folder(out);
      return "";
    } catch (const base::OSError& e) {
      return std::string(e.kind()) + ": " + e.what();
    }
  };
  EXPECT_EQ(message(d + "/no/o.kz9"),
            "FileNotFoundError: cannot write '" + d + "/no/o.kz9': there is no folder '" + d + "/no'");
  EXPECT_EQ(message(d + "/file/o.kz9"),
            "NotADirectoryError: cannot write '" + d + "/file/o.kz9': '" + d + "/file' is not a folder");
  EXPECT_EQ(message(d), "IsADirectoryError: cannot open '" + d + "': it is a folder");
  for (const std::string& fine : {d + "/o.kz9", d + "/file", std::string("-"), std::string("/dev/null")})
    EXPECT_EQ(message(fine), "") << fine;
}

// A device as the target of a finished temporary file takes its bytes and
// stays the device; the temporary goes.
// A publication taken back by a later step of the same publication: the
// file that stood is back, or the new one gone where none stood, and
// nothing of the writer is left beside it; one not taken back stays, and
// the file it replaced goes with the writer.
TEST(TempFileCommit, AnUndoablePublicationIsTakenBackWhole) {
  base::TempDir dir;
  const std::string target = dir.path() + "/a.kz9";
  for (const bool stood : {true, false}) {
    for (const bool take_back : {true, false}) {
      SCOPED_TRACE(std::string(stood ? "over a file" : "over nothing") + (take_back ? ", taken back" : ", kept"));
      ::unlink(target.c_str());
      if (stood) base::write_file(target, "old");
      {
        base::TempFile tmp(dir.path(), ".part", target);
        tmp.write("new");
        tmp.commit_undoable(target);
        EXPECT_EQ(base::read_file(target), "new");
        if (take_back) {
          tmp.take_back();
          tmp.take_back();  // once only: the second does nothing
        }
      }
      const std::string want = !take_back ? "new" : stood ? "old" : "(none)";
      EXPECT_EQ(base::path_exists(target) ? base::read_file(target) : std::string("(none)"), want);
      std::vector<std::string> left;
      for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
      EXPECT_EQ(left, base::path_exists(target) ? std::vector<std::string>{"a.kz9"} : std::vector<std::string>{});
    }
  }
}

// What the tree walkers that replace or delete files pass over besides
// writers' folders: our programs' work folders, each named by the program
// it is of, and a table's files, by their exact heads.
TEST(TreeWalkers, WorkFoldersAndTableFilesByTheirNames) {
  EXPECT_TRUE(base::is_work_folder_name(".kz9tmp-7-abcdefghij12"));
  EXPECT_EQ(base::work_folder_owner(".kz9tmp-7-abcdefghij12"), std::nullopt);  // any program's
  for (const auto& [name, owner] : std::vector<std::pair<std::string, std::string>>{
           {".sqlarchiver-run-Ab12Cd", "sqlarchiver"},
           {".kz9_migrate-41-xY12zW", "kz9_migrate"},
           {".kz9_migrate_run-41-xY12zW", "kz9_migrate"},
           {".kz9_delta_work-9-aBcDeF", "delta_kz9"},
           {".kz9_delta_rehydrate-9-aBcDeF", "delta_kz9"},
           {"kz9delta-123-abcdef", "delta_kz9"},
           {"kz9live-5-ABCdef", "kz9_live"},
           {"kz9tier-77-x1y2z3", "kz9_tier"},
           {"kz9watch.0123456789ab-7-abcdef", "kz9_watch"},
           {".kz9:work", "kz9_cloud"}}) {
    EXPECT_TRUE(base::is_work_folder_name(name)) << name;
    EXPECT_EQ(base::work_folder_owner(name), owner) << name;
  }
  for (const char* name : {".sqlarchiver-run", ".sqlarchiver-run-", "sqlarchiver-run-Ab12Cd", ".sqlarchiver-run-Ab12C",
                           ".kz9_migrateX-1-abcdef", ".kz9_delta_work", ".kz9_delta_work-abcdef", "kz9live-backup",
                           "kz9live-2024-summary", "kz9watch.0123456789aB-7-abcdef", "kz9watch.0123-7-abcdef", ".cache",
                           ".kz9:work2", "kz9:work", ".kz9:long", ""}) {
    EXPECT_FALSE(base::is_work_folder_name(name)) << name;
    EXPECT_EQ(base::work_folder_owner(name), std::nullopt) << name;
  }
  for (const char* name : {"_manifest.json", "seg_000000.kz9", "seg_1234567.kz9"})
    EXPECT_TRUE(base::is_table_file_name(name)) << name;
  for (const char* name : {"_manifest.lock", "_manifest.json.bak", "seg_00000.kz9", "seg_000000.kz9.part",
                           "seg_00000a.kz9", "xseg_000000.kz9"})
    EXPECT_FALSE(base::is_table_file_name(name)) << name;
}

TEST(TempFileCommit, ADeviceTargetIsWrittenNeverReplaced) {
  base::TempDir dir;
  const std::string dev = dir.path() + "/null";
  if (::mknod(dev.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "needs mknod";
  EXPECT_EQ(base::temp_dir_for(dev), base::temp_dir());
  EXPECT_EQ(base::temp_dir_for(dir.path() + "/x.kz9"), dir.path());
  base::TempFile tmp(base::temp_dir_for(dev), ".part");
  const std::string tmp_path = tmp.path();
  tmp.write("bytes for the device\n");
  tmp.commit(dev);
  struct stat st {};
  ASSERT_EQ(::stat(dev.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_FALSE(base::path_exists(tmp_path));
}

}  // namespace
