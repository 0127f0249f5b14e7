// Loopback HTTP servers for tests: nginx started in the foreground with a
// private configuration on a free port, a scripted socket server whose
// replies a test writes byte for byte (to show what a misbehaving server
// does to a client), and any of our own server programs started on a port
// of its choosing. Header-only; tests link kz9_core.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "core/testing/time_limits.h"

namespace test_http {

// A loopback TCP port that was free a moment ago.
inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool port_open(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// nginx in the foreground (daemon off) with its prefix under `work`,
// serving `root` on 127.0.0.1; `locations` is added to the server block
// (an "access_log <path> ranges;" there logs each request line, status,
// body bytes sent and Range header).
// With a certificate and key (PEM paths) it serves HTTPS. Stopped and
// reaped by the destructor.
class Nginx {
 public:
  Nginx(const std::string& work, const std::string& root, const std::string& locations = "",
        const std::string& cert = "", const std::string& key = "")
      : prefix_(work + "/nginx"), port_(free_port()), scheme_(cert.empty() ? "http" : "https") {
    std::filesystem::create_directories(prefix_ + "/logs");
    std::filesystem::create_directories(prefix_ + "/tmp");
    const std::string t = prefix_ + "/tmp";
    // Workers run as the current user, so they can read the private test tree.
    std::string user;
    if (const passwd* pw = ::getpwuid(::geteuid())) user = pw->pw_name;
    std::string conf = std::string(::geteuid() == 0 ? "user " + user + ";\n" : "") +
                       "daemon off;\nworker_processes 1;\npid " + prefix_ + "/nginx.pid;\nerror_log " + prefix_ +
                       "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                       "  access_log off;\n  absolute_redirect off;\n"
                       // For a location's "access_log <path> ranges;": what each
                       // request asked and the body bytes sent for it.
                       "  log_format ranges '\"$request\" $status $body_bytes_sent \"$http_range\"';\n"
                       "  client_body_temp_path " + t + "/body;\n  proxy_temp_path " + t + "/proxy;\n"
                       "  fastcgi_temp_path " + t + "/fcgi;\n  uwsgi_temp_path " + t + "/uwsgi;\n"
                       "  scgi_temp_path " + t + "/scgi;\n"
                       "  types { text/plain log; application/octet-stream bin kz9; }\n"
                       "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + (cert.empty() ? "" : " ssl") +
                       ";\n" +
                       (cert.empty() ? "" : "    ssl_certificate " + cert + ";\n    ssl_certificate_key " + key + ";\n") +
                       "    root " + root + ";\n" + locations + "  }\n}\n";
    base::write_file(prefix_ + "/nginx.conf", conf);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("nginx", "nginx", "-p", prefix_.c_str(), "-c", (prefix_ + "/nginx.conf").c_str(), (char*)nullptr);
      ::_exit(127);
    }
    // Up when its port answers; a limit only against a hang.
    const auto until = std::chrono::steady_clock::now() + base::scaled(std::chrono::seconds(60));
    int st = 0;
    while (!port_open(port_) && std::chrono::steady_clock::now() < until && ::waitpid(pid_, &st, WNOHANG) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool up() const { return port_open(port_); }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::string prefix_;
  int port_;
  std::string scheme_;
  pid_t pid_ = -1;
};

// What the scripted server sends for one request: `bytes` as written (head
// and body), then the connection is closed, or held open without another
// byte until the server stops when `stall` is set.
struct Reply {
  std::string bytes;
  bool stall = false;
};

// One-thread HTTP server on 127.0.0.1: reads each request head and its
// body (by Content-Length, or chunked; "Expect: 100-continue" is answered
// first), records both and answers with handler(head) or
// handler(head, body). One connection at a time.
class ScriptServer {
 public:
  using Handler = std::function<Reply(const std::string& head)>;
  using BodyHandler = std::function<Reply(const std::string& head, const std::string& body)>;

  explicit ScriptServer(Handler handler)
      : ScriptServer(BodyHandler([h = std::move(handler)](const std::string& head, const std::string&) {
          return h(head);
        })) {}
  explicit ScriptServer(BodyHandler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The request heads received so far (each up to its blank line).
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // The request bodies, decoded from chunks, in the order of requests().
  std::vector<std::string> bodies() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }

  // "HTTP/1.1 <status>" with the given header lines, Content-Length of the
  // body (unless `length` overrides it) and "Connection: close".
  static std::string response(const std::string& status, const std::vector<std::string>& headers,
                              const std::string& body, long length = -1) {
    std::string r = "HTTP/1.1 " + status + "\r\n";
    for (const auto& h : headers) r += h + "\r\n";
    r += "Content-Length: " + std::to_string(length < 0 ? static_cast<long>(body.size()) : length) + "\r\n";
    r += "Connection: close\r\n\r\n" + body;
    return r;
  }

 private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  static constexpr size_t kMaxBody = size_t{64} << 20;

  // Appends what arrives on `c` to `data` until `done(data)`; false when
  // the peer closed or the server stops first.
  bool read_until(int c, std::string& data, const std::function<bool(const std::string&)>& done) {
    char buf[4096];
    while (!done(data)) {
      if (data.size() > kMaxBody || !wait_readable(c)) return false;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // The value of header `name` (lower case) in `head`, if present.
  static std::optional<std::string> header(const std::string& head, const std::string& name) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    auto at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return std::nullopt;
    auto from = at + name.size() + 3;
    auto to = lower.find("\r\n", from);
    std::string v = lower.substr(from, to - from);
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t") + 1);
    return v;
  }

  // Decodes a chunked body that is complete in `raw`; absent while the
  // last chunk has not arrived.
  static std::optional<std::string> dechunk(const std::string& raw) {
    std::string body;
    size_t at = 0;
    while (true) {
      auto eol = raw.find("\r\n", at);
      if (eol == std::string::npos) return std::nullopt;
      size_t size = std::strtoul(raw.substr(at, eol - at).c_str(), nullptr, 16);
      if (size == 0) {
        // The last chunk, then optional trailer lines and a blank line.
        if (raw.find("\r\n\r\n", eol) == std::string::npos) return std::nullopt;
        return body;
      }
      if (raw.size() < eol + 2 + size + 2) return std::nullopt;
      body.append(raw, eol + 2, size);
      at = eol + 2 + size + 2;
    }
  }

  void serve() {
    while (wait_readable(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string data;
      read_until(c, data, [](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; });
      const size_t end = data.find("\r\n\r\n");
      std::string head = end == std::string::npos ? data : data.substr(0, end + 4);
      std::string body = end == std::string::npos ? "" : data.substr(end + 4);
      const auto length = header(head, "content-length");
      const bool chunked = header(head, "transfer-encoding").value_or("").find("chunked") != std::string::npos;
      if ((length || chunked) && header(head, "expect") == "100-continue")
        (void)::send(c, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
      if (chunked) {
        read_until(c, body, [](const std::string& d) { return dechunk(d).has_value(); });
        body = dechunk(body).value_or(body);
      } else if (length) {
        const size_t want = std::min<size_t>(std::strtoull(length->c_str(), nullptr, 10), kMaxBody);
        read_until(c, body, [want](const std::string& d) { return d.size() >= want; });
        if (body.size() > want) body.resize(want);
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(head);
        bodies_.push_back(body);
      }
      Reply r = handler_(head, body);
      (void)::send(c, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL);
      if (r.stall)
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::close(c);
    }
  }

  BodyHandler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
};

// The port that a server's banner line names: the number after a loopback
// or wildcard host ("http://127.0.0.1:8080/", "[::1]:8080", "localhost:8080")
// or after the host of an http URL, however it is spelled
// ("http://127.1:8080"); 0 when the line names none.
inline int banner_port(const std::string& line) {
  static const std::regex re(R"((?:127\.0\.0\.1|localhost|\[::1\]|0\.0\.0\.0|\[::\]|http://[^/\s:\[\]]+):(\d{1,5}))");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return 0;
  int port = std::atoi(m[1].str().c_str());
  return port > 0 && port < 65536 ? port : 0;
}

// One of our server programs, started through the process runner with its
// arguments and "--port 0", on a port it picks itself; the port is read
// from the first banner line on standard output that names one, waited for
// until it comes or the program ends (`start_limit`, scaled by the time
// factor, only guards against a hang). stop() (or the destructor)
// interrupts it with SIGINT, as a person at the terminal would, and kills
// its group if it has not ended after the grace period.
class ServerProcess {
 public:
  ServerProcess(const std::string& program, std::vector<std::string> args,
                std::chrono::milliseconds start_limit = std::chrono::seconds(120), base::ProcessOptions options = {}) {
    args.push_back("--port");
    args.push_back("0");
    options.cancel = &stop_;
    options.stop_signal = SIGINT;
    options.on_stdout = [this](std::string_view piece) { watch(piece); };
    thread_ = std::thread([this, program, args, options] {
      base::ProcessResult r;
      try {
        r = base::run_process(program, args, options);
      } catch (const std::exception& e) {
        r.err = e.what();
      }
      std::lock_guard<std::mutex> lock(mu_);
      result_ = std::move(r);
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, base::scaled(start_limit), [this] { return port_ != 0 || ended_; });
  }
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The port from the banner; 0 when none came (the server failed to
  // start: stop() then tells how it ended and what it printed).
  int port() const {
    std::lock_guard<std::mutex> lock(mu_);
    return port_;
  }
  std::string banner() const {
    std::lock_guard<std::mutex> lock(mu_);
    return banner_;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  // Stops the server (idempotent) and returns how it ended, with all it
  // printed.
  const base::ProcessResult& stop() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  void watch(std::string_view piece) {
    std::lock_guard<std::mutex> lock(mu_);
    if (port_ != 0) return;
    pending_.append(piece);
    size_t nl;
    while (port_ == 0 && (nl = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (int p = banner_port(line)) {
        port_ = p;
        banner_ = line;
        cv_.notify_all();
      }
    }
  }

  base::CancelToken stop_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;  // standard output not yet cut into lines
  std::string banner_;   // the line that named the port
  int port_ = 0;
  bool ended_ = false;
  base::ProcessResult result_;
};

}  // namespace test_http
