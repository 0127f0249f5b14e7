#include "core/process.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

extern char** environ;

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

using Fd = UniqueFd;

int open_or_throw(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) raise_errno(errno, path);
  return fd;
}

// The descriptor a pidfd gives for `pid`, or -1 where the kernel has none
// (the runner then polls the child's state on a short tick).
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// True once the child has ended; it stays a zombie (not reaped) so that
// its pid, and with it the process group id, cannot be reused while we may
// still signal the group.
bool child_ended(pid_t pid) {
  siginfo_t info{};
  while (true) {
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0) return info.si_pid == pid;
    if (errno == EINTR) continue;
    return true;  // ECHILD: someone else reaped it (SIGCHLD ignored)
  }
}

// The environment of the child: the caller's with `set` applied.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    bool replaced = false;
    for (const auto& [k, v] : set)
      if (kv.size() > k.size() && kv.compare(0, k.size(), k) == 0 && kv[k.size()] == '=') replaced = true;
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  p.reserve(v.size() + 1);
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// One captured output stream.
struct Capture {
  Fd fd;
  Bytes* into = nullptr;
  bool* truncated = nullptr;
  size_t cap = 0;
  bool open() const { return fd.get() >= 0; }
};

// Reads what is there; closes the capture at end of file or on an error.
void drain(Capture& c, const std::function<void(std::string_view)>* watch) {
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      c.fd.reset();
      return;
    }
    size_t got = static_cast<size_t>(n);
    if (watch && *watch) (*watch)(std::string_view(buf, got));
    size_t room = c.cap - std::min(c.cap, c.into->size());
    if (got > room) *c.truncated = true;
    c.into->append(buf, std::min(got, room));
    if (got < sizeof buf) return;
  }
}

// Keeps a child group registered with the interrupt handlers.
class GroupRegistration {
 public:
  explicit GroupRegistration(pid_t pgid) : slot_(register_child_group(pgid)) {}
  ~GroupRegistration() { release(); }
  void release() {
    unregister_child_group(slot_);
    slot_ = -1;
  }

 private:
  int slot_;
};

}  // namespace

CancelToken::CancelToken() {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) raise_failure(errno, "cannot create an event descriptor");
}

CancelToken::~CancelToken() {
  if (fd_ >= 0) ::close(fd_);
}

void CancelToken::cancel() {
  uint64_t one = 1;
  // A full counter still leaves the descriptor readable.
  ssize_t r = ::write(fd_, &one, sizeof one);
  (void)r;
}

bool CancelToken::cancelled() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

namespace {

void check_workdir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) raise_errno(errno, dir, "work in");
  if (!S_ISDIR(st.st_mode)) raise_errno(ENOTDIR, dir, "work in");
}

// What the child gets as 0, 1 and 2 (every descriptor is close-on-exec
// here, so a child started by another thread at the same moment inherits
// none), and the read ends of the captured outputs.
struct ChildStdio {
  Fd in, out, err;
};

Fd child_stdin(const ProcessOptions& options) {
  Fd fd;
  if (options.stdin_from == StdinFrom::kFile) fd.reset(open_or_throw(options.stdin_path, O_RDONLY));
  else if (options.stdin_from == StdinFrom::kNull) fd.reset(open_or_throw("/dev/null", O_RDONLY));
  return fd;
}

// The child's end of one output: /dev/null, a pipe whose read end `cap`
// keeps (non-blocking), or none (the child inherits ours).
Fd child_output(OutputTo to, Capture& cap) {
  Fd child_end;
  if (to == OutputTo::kNull) {
    child_end.reset(open_or_throw("/dev/null", O_WRONLY));
  } else if (to == OutputTo::kCapture) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) raise_failure(errno, "cannot create a pipe");
    cap.fd.reset(p[0]);
    child_end.reset(p[1]);
    ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
  }
  return child_end;
}

// Starts `program` in a process group of its own with `stdio`; its pid.
pid_t spawn_child(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options,
                  const ChildStdio& stdio) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> actions_guard(
      &actions, posix_spawn_file_actions_destroy);
  if (stdio.in.get() >= 0) posix_spawn_file_actions_adddup2(&actions, stdio.in.get(), STDIN_FILENO);
  if (stdio.out.get() >= 0) posix_spawn_file_actions_adddup2(&actions, stdio.out.get(), STDOUT_FILENO);
  if (stdio.err.get() >= 0) posix_spawn_file_actions_adddup2(&actions, stdio.err.get(), STDERR_FILENO);
  if (!options.workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workdir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> attr_guard(&attr, posix_spawnattr_destroy);
  // Own process group; no blocked signals; dispositions that the caller
  // may have changed (a server ignores SIGPIPE) back to their defaults.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, s);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s;
  argv_s.reserve(args.size() + 1);
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argv_s);
  std::vector<std::string> env_s = child_environment(options.env);
  std::vector<char*> envp = pointers(env_s);

  pid_t pid = -1;
  const bool lookup = options.search_path && program.find('/') == std::string::npos;
  int rc = lookup ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                  : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) raise_errno(rc, program, "run");
  return pid;
}

// Reads the child's captured outputs until it has ended and they are
// closed, stopping it on cancellation or at its deadline. Stop sequence:
// stop_signal to the group, SIGKILL when the leader has ended or the grace
// period is over, then a last grace period for the pipes (a process that
// left the group may still hold them).
void supervise(pid_t pid, const ProcessOptions& options, Capture& out, Capture& err, ProcessResult& res) {
  Fd pidfd(open_pidfd(pid));
  const int cancel_fd = options.cancel ? options.cancel->fd() : -1;
  const auto start = Clock::now();
  const bool has_deadline = options.timeout.has_value();
  const Clock::time_point deadline = start + options.timeout.value_or(std::chrono::milliseconds(0));

  enum class Stage { kRunning, kStopping, kKilled } stage = Stage::kRunning;
  Clock::time_point stage_deadline{};
  bool ended = false;
  auto begin_stop = [&](bool by_timeout) {
    (by_timeout ? res.timed_out : res.cancelled) = true;
    ::kill(-pid, options.stop_signal);
    stage = Stage::kStopping;
    stage_deadline = Clock::now() + options.grace;
  };
  auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    stage = Stage::kKilled;
    stage_deadline = Clock::now() + options.grace;
  };

  while (true) {
    if (!ended) ended = child_ended(pid);
    if (stage == Stage::kRunning && options.cancel && options.cancel->cancelled()) begin_stop(false);
    const auto now = Clock::now();
    if (stage == Stage::kRunning && has_deadline && now >= deadline) begin_stop(true);
    if (stage == Stage::kStopping && (ended || now >= stage_deadline)) kill_group();
    if (ended && !out.open() && !err.open()) break;
    if (stage == Stage::kKilled && ended && Clock::now() >= stage_deadline) break;

    pollfd fds[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1;
    if (out.open()) out_i = static_cast<int>(n), fds[n++] = {out.fd.get(), POLLIN, 0};
    if (err.open()) err_i = static_cast<int>(n), fds[n++] = {err.fd.get(), POLLIN, 0};
    if (!ended && pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (stage == Stage::kRunning && cancel_fd >= 0) fds[n++] = {cancel_fd, POLLIN, 0};

    // Wait for the next event; without a pidfd the child's end is checked
    // on a short tick.
    long wait_ms = -1;
    auto limit = [&](Clock::time_point t) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
      ms = std::max<long long>(ms, 0);
      if (wait_ms < 0 || ms < wait_ms) wait_ms = static_cast<long>(std::min<long long>(ms, INT_MAX));
    };
    if (stage == Stage::kRunning && has_deadline) limit(deadline);
    // Once killed, only the pipes' last grace period is timed; the leader's
    // end comes through the pidfd (or the tick).
    if (stage == Stage::kStopping || (stage == Stage::kKilled && ended)) limit(stage_deadline);
    if (!ended && pidfd.get() < 0) limit(Clock::now() + std::chrono::milliseconds(10));
    int pr = ::poll(fds, n, static_cast<int>(wait_ms));
    if (pr < 0 && errno != EINTR) raise_failure(errno, "cannot wait for a child process");
    if (pr <= 0) continue;
    if (out_i >= 0 && fds[out_i].revents) drain(out, &options.on_stdout);
    if (err_i >= 0 && fds[err_i].revents) drain(err, nullptr);
  }
}

// Waits for the ended child and records how it ended.
void reap(pid_t pid, ProcessResult& res) {
  int status = 0;
  pid_t w;
  do w = ::waitpid(pid, &status, 0);
  while (w < 0 && errno == EINTR);
  if (w == pid) {
    if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) res.term_signal = WTERMSIG(status);
  }
}

}  // namespace

std::string ProcessResult::ending() const {
  std::string how = term_signal ? "killed by signal " + std::to_string(term_signal)
                  : exit_code >= 0 ? "exited with status " + std::to_string(exit_code)
                                   : std::string("ended in a way that could not be learnt");
  if (timed_out) return "stopped after its time limit (" + how + ")";
  if (cancelled) return "stopped by a cancellation (" + how + ")";
  return how;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  install_cleanup_handlers();
  ProcessResult res;
  if (!options.workdir.empty()) check_workdir(options.workdir);

  Capture out{.fd = {}, .into = &res.out, .truncated = &res.out_truncated, .cap = options.stdout_cap};
  Capture err{.fd = {}, .into = &res.err, .truncated = &res.err_truncated, .cap = options.stderr_cap};
  ChildStdio stdio;
  stdio.in = child_stdin(options);
  stdio.out = child_output(options.stdout_to, out);
  stdio.err = child_output(options.stderr_to, err);

  const pid_t pid = spawn_child(program, args, options, stdio);
  GroupRegistration registration(pid);
  // The child holds its ends now; ours would keep the pipes open forever.
  stdio.in.reset();
  stdio.out.reset();
  stdio.err.reset();

  try {
    supervise(pid, options, out, err, res);
  } catch (...) {
    // A failing watcher or allocation: leave no child behind.
    ::kill(-pid, SIGKILL);
    registration.release();
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw;
  }

  // Unregister before reaping: once reaped, the group id may be reused.
  registration.release();
  reap(pid, res);
  return res;
}

std::string sibling_program(const std::string& name) {
  std::string self;
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    self.assign(buf, static_cast<size_t>(n));
  } else {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&sibling_program), &info) && info.dli_fname) {
      char* real = ::realpath(info.dli_fname, nullptr);
      if (real) {
        self = real;
        std::free(real);
      }
    }
  }
  if (self.empty()) throw OSError("cannot find the running program's directory");
  return dir_name(self) + "/" + name;
}

std::optional<std::string> installed_data(const std::string& relative) {
  try {
    const std::string path = normpath(sibling_program("../share/kz9/" + relative));
    if (path_exists(path)) return path;
  } catch (const OSError&) {
  }
  return std::nullopt;
}

}  // namespace base
