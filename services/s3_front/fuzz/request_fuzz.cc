// Fuzz target: raw request bytes sent to a running anonymous gateway on
// loopback (the writing side then closed). Whatever arrives, the gateway
// answers with a well-formed status line of a status it uses, or closes
// without an answer, and keeps serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "services/s3_front/gateway.h"

namespace {

uint16_t gateway_port() {
  static struct Folder {
    std::string path;
    ~Folder() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } folder;  // made before the gateway, so removed after it
  std::string& dir = folder.path;
  static std::unique_ptr<s3_front::S3Gateway> gw;
  if (!gw) {
    // A plain folder, not a TempDir: its interrupt clean-up would take over
    // the signals libFuzzer installs its handlers for after this runs.
    char tmpl[] = "/tmp/s3request-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    std::ofstream(dir + "/plain.txt") << "0123456789";
    gw = std::make_unique<s3_front::S3Gateway>(dir, "kz9", "127.0.0.1", 0, std::nullopt, std::nullopt,
                                               dir + "/.cache", 16);
    kz9_http::Limits l = s3_front::default_limits();
    l.head_time = std::chrono::milliseconds(200);
    l.body_stall = std::chrono::milliseconds(200);
    l.idle_time = std::chrono::milliseconds(200);
    gw->set_limits(l, s3_front::kMaxConnections);
    gw->start();
  }
  return gw->port();
}

// Sends `bytes`, closes the writing side, returns what came back.
std::string round_trip(std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(gateway_port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();  // the server is gone
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 9000) <= 0) std::abort();  // no answer and no close: a hang
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::set<int> statuses = {200, 206, 400, 403, 404, 405, 408, 409, 411, 413, 416, 431, 501, 503, 505};
  std::string out = round_trip(std::string_view(reinterpret_cast<const char*>(data), size));
  // Every response on the connection starts with a known status line.
  size_t at = 0;
  while (at < out.size()) {
    if (out.compare(at, 9, "HTTP/1.1 ") != 0 || out.size() < at + 12) std::abort();
    const int status = std::atoi(out.substr(at + 9, 3).c_str());
    size_t head_end = out.find("\r\n\r\n", at);
    if (head_end == std::string::npos) std::abort();
    if (status == 100) {  // the interim answer to "Expect: 100-continue"
      at = head_end + 4;
      continue;
    }
    if (!statuses.count(status)) std::abort();
    size_t cl = out.find("\r\nContent-Length: ", at);
    if (cl == std::string::npos || cl > head_end) std::abort();
    const bool head_request = size >= 5 && std::string_view(reinterpret_cast<const char*>(data), 5) == "HEAD ";
    uint64_t len = std::strtoull(out.c_str() + cl + 18, nullptr, 10);
    at = head_end + 4 + (head_request ? 0 : len);
    if (head_request) break;  // body lengths of later answers are not known
  }
  return 0;
}
