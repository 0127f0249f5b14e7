// Real database servers for the archiver's tests, started on loopback in
// a scratch directory with a free port, never the system's own: a
// PostgreSQL cluster (initdb + postgres) and a MariaDB server
// (mariadb-install-db + mariadbd), each with a password user. As root they
// run as the packages' users (postgres, mysql).
//
// A server ends with the process that started it, however that ends (a
// test's time limit, a kill): it runs as a child of the starting thread,
// which lives as long as the server, with a parent-death signal set after
// the change of user (a change of user clears it).
#pragma once

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/process.h"

namespace sqlarchiver_test {

inline constexpr const char* kUser = "archiver";
inline constexpr const char* kPassword = "s3cr3t-Pw";

inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool is_root() { return ::geteuid() == 0; }

// Runs a system tool, as `user` when we are root; throws with its output
// when it fails.
inline base::ProcessResult tool(const std::string& program, std::vector<std::string> args,
                                const std::string& user = "", base::ProcessOptions o = {},
                                bool check = true) {
  std::string prog = program;
  if (is_root() && !user.empty()) {
    args.insert(args.begin(), {"-u", user, "--", program});
    prog = "runuser";
  }
  o.search_path = true;
  if (!o.timeout) o.timeout = std::chrono::seconds(120);
  base::ProcessResult r = base::run_process(prog, args, o);
  if (check && r.returncode() != 0)
    throw std::runtime_error(program + " failed: " + r.out + r.err);
  return r;
}

// The command that runs `command` as `user` (when we are root) with
// `signal` as its parent-death signal: setpriv sets the signal after the
// change of user, then executes the server in its own place.
inline std::vector<std::string> server_command(const std::string& user, const std::string& signal,
                                               const std::vector<std::string>& command) {
  std::vector<std::string> args;
  if (is_root() && !user.empty())
    args = {"--reuid=" + user, "--regid=" + user, "--init-groups"};
  args.push_back("--pdeathsig=" + signal);
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// A server run on a thread of its own (`args` for setpriv, see
// server_command) until stop() ends it with `stop_signal`, or it ends.
// start() returns once the probe (a program and its arguments) answers 0.
class ServerThread {
 public:
  ~ServerThread() { stop(); }
  void start(std::vector<std::string> args, int stop_signal, const std::string& probe,
             const std::vector<std::string>& probe_args, const std::string& name) {
    cancel_ = std::make_unique<base::CancelToken>();
    thread_ = std::thread([args = std::move(args), cancel = cancel_.get(), stop_signal] {
      base::ProcessOptions o;
      o.search_path = true;
      o.cancel = cancel;
      o.stop_signal = stop_signal;
      o.grace = std::chrono::seconds(5);
      o.stdout_to = base::OutputTo::kNull;
      o.stderr_to = base::OutputTo::kNull;
      try {
        base::run_process("setpriv", args, o);
      } catch (...) {
      }
    });
    for (int i = 0; i < 600; ++i) {
      base::ProcessOptions o;
      o.search_path = true;
      if (base::run_process(probe, probe_args, o).returncode() == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error(name + " did not answer");
  }
  void stop() {
    if (!cancel_) return;
    cancel_->cancel();
    if (thread_.joinable()) thread_.join();
    cancel_.reset();
  }

 private:
  std::unique_ptr<base::CancelToken> cancel_;  // stops the server
  std::thread thread_;                         // waits for it
};

// The process id in the first line of a server's pid file; 0 when there
// is none yet.
inline pid_t pid_in(const std::string& pid_file) {
  std::ifstream in(pid_file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// A scratch directory the server's user may enter.
inline std::string scratch_dir(const std::string& owner) {
  std::string dir = base::temp_dir() + "/sqlarch-" + owner + "-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  if (is_root()) {
    passwd* pw = ::getpwnam(owner.c_str());
    if (!pw || ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0)
      throw std::runtime_error("cannot hand " + dir + " to " + owner);
  }
  return dir;
}

inline std::string pg_bindir() {
  base::ProcessOptions o;
  o.search_path = true;
  base::ProcessResult r = base::run_process("pg_config", {"--bindir"}, o);
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class PgServer {
 public:
  PgServer() {
    dir_ = scratch_dir("postgres");
    bin_ = pg_bindir();
    port_ = free_port();
    std::string pwfile = dir_ + "/pw";
    std::ofstream(pwfile) << kPassword << "\n";
    if (is_root()) tool("chown", {"postgres", pwfile});
    tool(bin_ + "/initdb", {"-A", "scram-sha-256", "--pwfile=" + pwfile, "-U", kUser, "-D", dir_ + "/data",
                            "--no-sync", "-E", "UTF8", "--locale=C"},
         "postgres");
    start();
    started_ = true;
  }
  ~PgServer() { stop(); }

  int port() const { return port_; }
  std::string dsn() const {
    return "postgresql://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:" + std::to_string(port_) +
           "/postgres";
  }
  // Runs SQL through psql; returns its unaligned, tuples-only output.
  std::string psql(const std::string& sql) const {
    base::ProcessOptions o;
    o.env = {{"PGPASSWORD", kPassword}};
    return tool(bin_ + "/psql", {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                                 std::to_string(port_), "-U", kUser, "-d", "postgres", "-c", sql},
                "", o)
        .out;
  }
  void stop() {
    if (!started_) return;
    started_ = false;
    stop_server();
    std::filesystem::remove_all(dir_);
  }
  // Stops the server at once (no clean shutdown), keeping its files.
  void crash() { stop_server(); }
  void restart() { start(); }
  // The server's process id (its postmaster).
  pid_t pid() const { return pid_in(dir_ + "/data/postmaster.pid"); }

 private:
  void start() {
    // SIGQUIT is the immediate shutdown: the postmaster ends its backends
    // and itself at once.
    server_.start(server_command("postgres", "SIGQUIT",
                                 {bin_ + "/postgres", "-D", dir_ + "/data", "-c", "listen_addresses=127.0.0.1", "-p",
                                  std::to_string(port_), "-k", dir_, "-c", "fsync=off"}),
                  SIGQUIT, bin_ + "/pg_isready", {"-q", "-h", "127.0.0.1", "-p", std::to_string(port_)}, "postgres");
  }
  void stop_server() { server_.stop(); }

  std::string dir_, bin_;
  int port_ = 0;
  bool started_ = false;
  ServerThread server_;
};

class MariaServer {
 public:
  MariaServer() {
    dir_ = scratch_dir("mysql");
    port_ = free_port();
    std::vector<std::string> install = {"--no-defaults", "--auth-root-authentication-method=normal",
                                        "--datadir=" + dir_ + "/data", "--skip-test-db"};
    if (is_root()) install.push_back("--user=mysql");
    // A temporary folder of this server's own: servers installed side by
    // side in one temporary folder meet each other's temporary tables.
    tool("mkdir", {dir_ + "/tmp"}, is_root() ? "mysql" : "");
    base::ProcessOptions o;
    o.env = {{"TMPDIR", dir_ + "/tmp"}};
    tool("mariadb-install-db", install, "", o);
    start();
    root_sql("CREATE USER '" + std::string(kUser) + "'@'127.0.0.1' IDENTIFIED BY '" + kPassword +
             "'; GRANT ALL ON *.* TO '" + kUser + "'@'127.0.0.1'; CREATE DATABASE arch;");
  }
  ~MariaServer() {
    stop_server();
    std::filesystem::remove_all(dir_);
  }

  int port() const { return port_; }
  std::string dsn() const {
    return "mysql://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:" + std::to_string(port_) + "/arch";
  }
  // Runs SQL in the database "arch" as the password user; returns the
  // tab-separated rows without column names.
  std::string sql(const std::string& statements) const {
    return tool("mariadb", {"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port_), "-u", kUser,
                            std::string("-p") + kPassword, "-N", "-B", "arch", "-e", statements})
        .out;
  }
  void crash() { stop_server(); }
  void restart() { start(); }
  // The server's process id.
  pid_t pid() const { return pid_in(dir_ + "/pid"); }

 private:
  void root_sql(const std::string& statements) const {
    tool("mariadb", {"--no-defaults", "-uroot", "--socket=" + dir_ + "/sock", "-e", statements});
  }
  void start() {
    std::vector<std::string> args = {"--no-defaults", "--datadir=" + dir_ + "/data", "--socket=" + dir_ + "/sock",
                                     "--port=" + std::to_string(port_), "--bind-address=127.0.0.1",
                                     "--pid-file=" + dir_ + "/pid", "--tmpdir=" + dir_ + "/tmp", "--skip-log-bin",
                                     "--innodb-buffer-pool-size=32M", "--log-error=" + dir_ + "/err.log"};
    args.insert(args.begin(), "mariadbd");
    // Stopped mid-run, as a crash would stop it.
    server_.start(server_command("mysql", "SIGKILL", args), SIGKILL, "mariadb-admin",
                  {"--no-defaults", "-uroot", "--socket=" + dir_ + "/sock", "ping"}, "mariadbd");
  }
  void stop_server() { server_.stop(); }

  std::string dir_;
  int port_ = 0;
  ServerThread server_;
};

}  // namespace sqlarchiver_test
