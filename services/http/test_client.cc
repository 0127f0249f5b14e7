/*
 * Talks to a server through a real loopback socket and turns the bytes that come back into
 * Response values. Reads on a connection share one buffer: fill adds what arrives before a
 * deadline, response cuts one answer off the front and leaves the rest for the next, and
 * read_to_close takes all of it. The helpers after Client build on it: exchange carries one
 * request to its answer, ask_and_leave abandons the answer, and ask_among_loiterers times an
 * exchange amid idle connections.
 */
#include "services/http/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "core/testing/time_limits.h"

namespace kz9_http::testing {

std::vector<HostCase> host_cases(uint16_t port) {
  const std::string p = std::to_string(port);
  auto one = [](const std::string& v) { return "Host: " + v + "\r\n"; };
  return {
      {"loopback address", one("127.0.0.1:" + p), HostCheck::kLoopback},
      {"localhost without port", one("localhost"), HostCheck::kLoopback},
      {"upper-case name", one("LOCALHOST:" + p), HostCheck::kLoopback},
      {"IPv6 loopback", one("[::1]:" + p), HostCheck::kLoopback},
      {"foreign name", one("evil.example"), HostCheck::kForeign},
      {"foreign name with the port", one("evil.example:" + p), HostCheck::kForeign},
      {"loopback as a subdomain", one("127.0.0.1.evil.example"), HostCheck::kForeign},
      {"list of hosts", one("127.0.0.1:" + p + ", evil.com"), HostCheck::kMalformed},
      {"empty value", "Host:\r\n", HostCheck::kMalformed},
      {"two lines", one("127.0.0.1:" + p) + one("evil.example"), HostCheck::kMalformed},
      {"two loopback lines", one("127.0.0.1:" + p) + one("localhost"), HostCheck::kMalformed},
      {"two ports", one("localhost:1:2"), HostCheck::kMalformed},
      {"unclosed bracket", one("[::1"), HostCheck::kMalformed},
      {"blank inside", one("local host"), HostCheck::kMalformed},
      {"no Host line", "", HostCheck::kAbsent},
  };
}

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Status, header lines and map from `r.head`.
void read_head(Response& r) {
  // The code is the three digits after "HTTP/1.1 ", at offset 9; a head under 12 characters cannot
  // hold them and gives 0.
  r.status = r.head.size() >= 12 ? std::atoi(r.head.substr(9, 3).c_str()) : 0;
  size_t at = r.head.find("\r\n");
  while (at != std::string::npos && at + 2 < r.head.size()) {
    size_t next = r.head.find("\r\n", at + 2);
    std::string line = r.head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // Skips the colon and one blank. In "Empty: " the colon is at 5 and the length is 7, so
      // substr(7) yields an empty value.
      std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
      r.lines.emplace_back(name, value);
      r.headers[lower(name)] = value;
    }
    at = next;
  }
}

// The Content-Length of `r`, 0 when it has none.
size_t content_length(const Response& r) {
  std::string cl = r.header("Content-Length");
  return cl.empty() ? 0 : std::stoull(cl);
}

// The numeric address `text` of `family` with `port` into `out`: its
// length, or 0 when `text` is no such address.
socklen_t address(Family family, const std::string& text, uint16_t port, sockaddr_storage& out) {
  out = {};
  if (family == Family::v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(out);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    return ::inet_pton(AF_INET6, text.c_str(), &a.sin6_addr) == 1 ? sizeof a : 0;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(out);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  return ::inet_pton(AF_INET, text.c_str(), &a.sin_addr) == 1 ? sizeof a : 0;
}

// True when `request` is one whole request: its head ended, and as many
// body bytes after it as a Content-Length line says (none without one).
bool whole_request(std::string_view request) {
  const size_t end = request.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  Response head;
  head.head = std::string(request.substr(0, end + 2));
  read_head(head);
  const std::string length = head.header("Content-Length");
  // A request with Transfer-Encoding and no length is not called whole, because the end of such a
  // body is not looked for here.
  if (length.empty()) return head.header("Transfer-Encoding").empty();
  // Up to 18 digits fit in 64 bits, so the stoull below cannot overflow or meet a non-digit.
  if (length.find_first_not_of("0123456789") != std::string::npos || length.size() > 18) return false;
  return request.size() - (end + 4) >= std::stoull(length);
}

}  // namespace

std::string Response::header(std::string_view name) const {
  // The CRLF in the key ties the match to the start of a line, so a name inside a value is not
  // found. Lowering keeps every byte's position, so offsets found in the copy hold in head.
  std::string lower_head = lower(head), key = "\r\n" + lower(std::string(name)) + ": ";
  size_t at = lower_head.find(key);
  if (at == std::string::npos) return "";
  size_t from = at + key.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

base::Json Response::json() const { return base::Json::parse(body); }

Response parse_response(const std::string& raw, bool head_request) {
  Response r;
  r.raw = raw;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = raw.substr(0, end + 2);
  read_head(r);
  r.body = raw.substr(end + 4);
  // substr clamps its count, so a body that stopped short stays as it came, while "abcdef" with a
  // length of 3 becomes "abc".
  if (!head_request && !r.header("Content-Length").empty()) r.body = r.body.substr(0, content_length(r));
  return r;
}

Client::Client(uint16_t port, Wait wait, Family family, const std::string& from) : wait_(wait) {
  fd_ = ::socket(family == Family::v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_storage a;
  socklen_t len;
  // Port 0 lets the system pick the local port. A bad address or failed bind returns with
  // connected_ still false, and fill then reads nothing.
  if (!from.empty() &&
      ((len = address(family, from, 0, a)) == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0))
    return;
  len = address(family, family == Family::v6 ? "::1" : "127.0.0.1", port, a);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
  // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and by
  // default end the test process.
  ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return n >= 0 && static_cast<size_t>(n) == bytes.size();
}

void Client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

void Client::reset() {
  if (fd_ < 0) return;
  const linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd_);
  // Keeps the destructor from closing this number again, which may by then belong to another
  // descriptor.
  fd_ = -1;
  connected_ = false;
}

bool Client::receive(size_t n, Wait wait) {
  // Set once, so a server trickling bytes cannot stretch the wait. Bytes already pending count
  // towards n.
  auto until = std::chrono::steady_clock::now() + base::scaled(wait);
  while (buf_.size() < n)
    if (!fill(until)) return false;
  return true;
}

std::optional<Response> Client::response(bool head_only, Wait wait) {
  auto until = std::chrono::steady_clock::now() + base::scaled(wait);
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(until)) return std::nullopt;
  Response r;
  r.head = buf_.substr(0, end + 2);
  read_head(r);
  size_t n = head_only ? 0 : content_length(r);
  while (buf_.size() < end + 4 + n)
    if (!fill(until)) return std::nullopt;
  r.raw = buf_.substr(0, end + 4 + n);
  r.body = buf_.substr(end + 4, n);
  // Bytes past this answer, such as the next pipelined one, move to the front for the next call.
  buf_.erase(0, end + 4 + n);
  r.closed = eof_;
  return r;
}

bool Client::receive_response_head(Wait wait) {
  auto until = std::chrono::steady_clock::now() + base::scaled(wait);
  while (buf_.find("\r\n\r\n") == std::string::npos)
    if (!fill(until)) return false;
  return true;
}

bool Client::closed(Wait wait) {
  auto until = std::chrono::steady_clock::now() + base::scaled(wait);
  while (fill(until)) {
  }
  return eof_;
}

Response Client::read_to_close(Wait wait, bool head_request) {
  closed(wait);
  Response r = parse_response(buf_, head_request);
  r.closed = eof_;
  buf_.clear();
  return r;
}

bool Client::fill(std::chrono::steady_clock::time_point until) {
  if (eof_ || !connected_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  pollfd p{fd_, POLLIN, 0};
  // Under one millisecond left rounds to 0 and counts as expired; a negative timeout would make
  // poll wait without end.
  if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char b[65536];
  ssize_t n = ::recv(fd_, b, sizeof b, 0);
  // A reset or other receive error counts as the server's close, just like an orderly end of
  // stream.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(b, static_cast<size_t>(n));
  return true;
}

Response exchange(uint16_t port, std::string_view request, Wait wait, const std::string& from) {
  Client c(port, wait, Family::v4, from);
  if (!c.connected()) return {};
  c.send(request);
  // A whole request is answered before our side closes: a server stops the
  // work of a client that has closed its end. A request cut short (a head
  // without its end, a body short of its length) is closed at once, so the
  // server reads where it ends.
  if (whole_request(request)) c.receive_response_head(wait);
  c.shutdown_write();
  // The deadline starts afresh here, so with the wait for the head above an exchange can take
  // about twice wait.
  return c.read_to_close(wait, request.substr(0, 5) == "HEAD ");
}

void ask_and_leave(uint16_t port, std::string_view request, Leave how, Wait wait) {
  Client c(port, wait);
  c.send(request);
  if (how == Leave::kReset) {
    // Waiting for 100 bytes lets the answer get under way; a shorter one is reset once the server
    // closes or wait runs out.
    c.receive(100, wait);
    c.reset();
  }
}

void leave_each(uint16_t port, const std::vector<std::string>& requests, int rounds, Wait wait) {
  for (const std::string& request : requests)
    for (Leave how : {Leave::kHangUp, Leave::kReset})
      for (int i = 0; i < rounds; ++i) ask_and_leave(port, request, how, wait);
}

AmongLoiterers ask_among_loiterers(uint16_t port, std::string_view request, std::string_view half_head, Wait wait) {
  raise_descriptor_limit();
  std::vector<std::unique_ptr<Client>> loiterers;
  // Clients 0 to 599 stay silent, 600 to 1199 send the unfinished head; the vector keeps all of
  // them open until the return.
  for (size_t i = 0; i < 1200; ++i) {
    loiterers.push_back(std::make_unique<Client>(port, wait));
    if (i >= 600) loiterers.back()->send(half_head);
  }
  AmongLoiterers got;
  const auto start = std::chrono::steady_clock::now();
  got.answer = exchange(port, request, wait);
  got.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  got.oldest = loiterers.front()->read_to_close(wait);
  return got;
}

void raise_descriptor_limit() {
  struct rlimit l {};
  // Raises only the soft limit and never lowers it: soft 1024 under hard 2048 becomes 2048, while
  // soft 8192 stays.
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < 4096 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = std::min<rlim_t>(4096, l.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
}

}  // namespace kz9_http::testing
