// Loopback HTTP servers for tests: nginx started in the foreground with a
// private configuration on a free port, and a scripted socket server whose
// replies a test writes byte for byte (to show what a misbehaving server
// does to a client). Header-only; tests include it and link nothing more.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"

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
// serving `root` on 127.0.0.1; `locations` is added to the server block.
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
    for (int i = 0; i < 200 && !port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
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

// One-thread HTTP server on 127.0.0.1: reads each request head, records it
// and answers with handler(head). One connection at a time.
class ScriptServer {
 public:
  using Handler = std::function<Reply(const std::string& head)>;

  explicit ScriptServer(Handler handler) : handler_(std::move(handler)) {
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
  // The request heads received so far.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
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
  void serve() {
    while (wait_readable(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && wait_readable(c)) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(head);
      }
      Reply r = handler_(head);
      (void)::send(c, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL);
      if (r.stall)
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace test_http
