// Small helpers shared by test programs: byte strings from numbers,
// reproducible noise, shell commands with their exit status and output,
// and random damage to a stream set. For tests only.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/stream_set.h"

namespace base {

// The bytes with the given values (each taken modulo 256).
inline Bytes hex_bytes(std::initializer_list<int> values) {
  Bytes b;
  for (int x : values) b += static_cast<char>(x);
  return b;
}

// Xorshift64: a reproducible stream of pseudo-random numbers for test data.
class Xorshift64 {
 public:
  explicit Xorshift64(uint64_t state) : x_(state) {}  // REQUIRES: state != 0
  uint64_t next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_;
  }

 private:
  uint64_t x_;
};

// `n` bytes that no backend shrinks: the low byte of each successive
// Xorshift64 value from `state`.
inline Bytes noise_bytes(size_t n, uint64_t state) {
  Bytes b(n, '\0');
  Xorshift64 rng(state);
  for (auto& c : b) c = static_cast<char>(rng.next());
  return b;
}

// How many file descriptors this process holds open now: a call that
// refuses its input must leave as many open as it found.
// `text` with every mention of `folder` (a test's own folder, which lives
// in a temporary folder of the test process) put as "<dir>", so that what
// a program says of its own temporaries can be looked for.
inline std::string hide_folder(std::string text, const std::string& folder) {
  for (size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at))
    text.replace(at, folder.size(), "<dir>");
  return text;
}

// What a folder holds, for a test that checks a program left it exactly
// as it was: each entry by its path below `dir` ("." for the folder
// itself), with its type, mode, owner and group, and a file's bytes or a
// link's text. Links are not followed.
inline std::map<std::string, std::string> folder_state(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  auto add = [&](const fs::path& p, const std::string& rel) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string& what = out[rel];
    what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (S_ISLNK(st.st_mode)) {
      what += " -> " + fs::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      std::FILE* f = std::fopen(p.c_str(), "rb");
      if (!f) return;
      what += " ";
      char buf[65536];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) what.append(buf, n);
      std::fclose(f);
    }
  };
  add(dir, ".");
  for (const auto& e : fs::recursive_directory_iterator(dir)) add(e.path(), fs::relative(e.path(), dir).string());
  return out;
}

// Exchanges the entries at `a` and `b` at once (renameat2 with
// RENAME_EXCHANGE), as a peer swapping a folder for a link would; false
// with errno set when it could not.
inline bool exchange_entries(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// Makes a special file of the kind named at `path`: "FIFO", "socket" (a
// bound stream socket's name, its socket closed) or "device" (a character
// device with the numbers of /dev/null: writes to it vanish, reads find
// nothing). False, with errno set, when it cannot be made here: a device
// only where the run may make one (as root).
inline bool make_special(const std::string& path, const std::string& kind) {
  if (kind == "FIFO") return ::mkfifo(path.c_str(), 0644) == 0;
  if (kind == "device") return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  struct sockaddr_un at {};
  at.sun_family = AF_UNIX;
  if (path.size() >= sizeof at.sun_path) {
    ::close(fd);
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(at.sun_path, path.c_str(), path.size() + 1);
  const bool made = ::bind(fd, reinterpret_cast<const struct sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return made;
}

inline long open_descriptors() {
  return static_cast<long>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                         std::filesystem::directory_iterator()));
}

// Exit status of a shell command, or -1 when it did not exit normally.
inline int run_status(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Starts `program` with `args` and this process's environment, each
// "NAME=value" of `env` taking the place of a variable of that name, its
// standard output going to `out_file` (made anew); its process id, or -1
// when it could not start. The caller waits for it.
inline pid_t spawn_to_file(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& out_file) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& set : env)
      replaced = replaced || entry.compare(0, set.find('=') + 1, set, 0, set.find('=') + 1) == 0;
    if (!replaced) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> envp, argv;
  for (auto& w : env_text) envp.push_back(w.data());
  envp.push_back(nullptr);
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Exit status (as run_status) and standard output of a shell command.
inline std::pair<int, Bytes> run_output(const std::string& cmd) {
  Bytes out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Exit status (as run_status) and everything a shell command printed when
// its standard input, output and error are a terminal (a pseudo-terminal
// whose other end this reads until the command closes it).
inline std::pair<int, std::string> run_on_terminal(const std::string& cmd) {
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) return {-1, ""};
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string shown;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) shown.append(buf, static_cast<size_t>(n));
  ::close(master);
  int st = 0;
  ::waitpid(child, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, shown};
}

// Damages one stream of `streams`, picked by `rng`: a byte overwritten,
// the stream cut short, or one to four equal bytes appended.
inline void damage_one_stream(StreamSet& streams, std::mt19937& rng) {
  const auto& entry = streams.entries()[rng() % streams.size()];
  Bytes bytes = entry.second;
  switch (rng() % 3) {
    case 0:
      if (!bytes.empty()) bytes[rng() % bytes.size()] = static_cast<char>(rng());
      break;
    case 1:
      bytes.resize(bytes.empty() ? 0 : rng() % bytes.size());
      break;
    default:
      bytes += Bytes(1 + rng() % 4, static_cast<char>(rng()));
  }
  streams.set(entry.first, bytes);
}

// Decodes `trials` copies of `good`, each with one stream damaged by a
// generator seeded with `seed` (the same copies every run). A base::Error
// is a clean refusal; a crash or any other exception fails the test.
template <typename Decode>
void decode_damaged_copies(const StreamSet& good, int trials, unsigned seed, Decode decode) {
  std::mt19937 rng(seed);
  for (int trial = 0; trial < trials; ++trial) {
    StreamSet s = good;
    damage_one_stream(s, rng);
    try {
      decode(s);
    } catch (const Error&) {
    }
  }
}

}  // namespace base
