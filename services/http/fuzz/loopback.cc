#include "services/http/fuzz/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace http_fuzz {

std::string round_trip(uint16_t port, std::string_view bytes, int wait_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A machine busy with other fuzzers can refuse a connection for a moment
  // (no local port free, a signal): a few tries over a second before the
  // server counts as gone.
  for (int tries = 0; ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++tries) {
    if (tries == 50) std::abort();  // the server is gone
    ::close(fd);
    ::usleep(20000);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string out;
  for (;;) {
    // Waits out the whole time even when a signal cuts a poll short.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int ready;
    do {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) std::abort();  // no answer and no close: a hang
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void check_answers(std::string_view request, const std::string& out, const std::set<int>& statuses) {
  const bool head_request = request.substr(0, 5) == "HEAD ";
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
    uint64_t len = std::strtoull(out.c_str() + cl + 18, nullptr, 10);
    at = head_end + 4 + (head_request ? 0 : len);
    if (head_request) break;  // body lengths of later answers are not known
  }
}

}  // namespace http_fuzz
