// Fuzz target: raw request bytes (request line, target, header lines, a
// body) sent to a running anonymous service on loopback, the writing side
// then closed. Whatever arrives, the service answers with a status it
// uses and a Content-Length, or closes without an answer, and keeps
// serving; nothing is ever stored outside its root.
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
#include <memory>
#include <set>
#include <string>

#include "services/kz9_cloud/cloud_service.h"
#include "services/s3/s3_reply.h"

namespace {

std::string& folder_path() {
  static struct Folder {
    std::string path;
    ~Folder() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } folder;  // made before the service, so removed after it
  return folder.path;
}

uint16_t service_port() {
  std::string& dir = folder_path();
  static std::unique_ptr<kz9_cloud::CloudService> svc;
  if (!svc) {
    // A plain folder, not a TempDir: its interrupt clean-up would take over
    // the signals libFuzzer installs its handlers for after this runs.
    // On a memory file system when there is one: a PUT publishes durably,
    // and a file system's flushes would dominate every run.
    char tmpl[] = "/dev/shm/cloudroute-XXXXXX";
    char fallback[] = "/tmp/cloudroute-XXXXXX";
    char* made = ::mkdtemp(tmpl);
    if (made == nullptr) made = ::mkdtemp(fallback);
    if (made == nullptr) std::abort();
    dir = made;
    kz9_cloud::ServiceOptions o;
    kz9_cloud::CloudLimits l;
    l.max_put_body = 2048;
    o.limits = l;
    kz9_http::Limits h = kz9_s3::s3_limits();
    h.head_time = std::chrono::milliseconds(200);
    h.body_stall = std::chrono::milliseconds(200);
    h.idle_time = std::chrono::milliseconds(200);
    o.http = h;
    svc = std::make_unique<kz9_cloud::CloudService>(dir + "/store", "kz9", "127.0.0.1", 0, std::nullopt,
                                                    std::nullopt, std::nullopt, "us-east-1", o);
    svc->store().put("a/x.csv", "id,v\n1,2\n3,4\n", "text/csv");
    svc->start();
  }
  return svc->port();
}

// Sends `bytes`, closes the writing side, returns what came back.
std::string round_trip(std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(service_port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();  // the service is gone
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) std::abort();  // no answer and no close: a hang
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
  static const std::set<int> statuses = {200, 204, 206, 400, 401, 403, 404, 405, 408, 409,
                                         411, 413, 416, 422, 431, 501, 503, 505};
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out = round_trip(in);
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
    const bool head_request = in.substr(0, 5) == "HEAD ";
    uint64_t len = std::strtoull(out.c_str() + cl + 18, nullptr, 10);
    at = head_end + 4 + (head_request ? 0 : len);
    if (head_request) break;  // body lengths of later answers are not known
  }
  // Nothing lands beside the store's root.
  for (const auto& e : std::filesystem::directory_iterator(folder_path()))
    if (e.path().filename() != "store") std::abort();
  return 0;
}
