#include "services/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/refusal.h"
#include "core/text.h"
#include "services/http/request_reader.h"

namespace kz9_http {

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kDrainLimit = 64 * 1024;  // unread body bytes skipped to keep a connection
constexpr size_t kMaxLingering = 256;         // refused connections waiting for their peer to close
constexpr auto kLingerTime = std::chrono::seconds(2);
// A connection closed while its peer may still be sending (a request
// answered before its body was read, a refused head) is closed for
// sending first and read until the peer closes too: closing it with
// unread bytes would reset it, and the peer would lose the answer. The
// wait ends when the peer is quiet for kCloseQuiet or after kCloseLinger.
constexpr auto kCloseQuiet = std::chrono::seconds(2);
constexpr auto kCloseLinger = std::chrono::seconds(10);

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// A send that failed with errno: a peer that closed or reset its end is
// ClientGone.
[[noreturn]] void send_failed(const char* call) {
  if (errno == EPIPE || errno == ECONNRESET) throw ClientGone();
  throw base::OSError(errno_text(call));
}

// Whether a bound address is on the loopback interface alone:
// 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
bool is_loopback_address(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  if (a.ss_family != AF_INET6) return false;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// Content type and body of the facility's own answer to a refused request.
std::pair<std::string, std::string> refusal(const Settings& settings, int status, std::string_view reason) {
  if (settings.refusal_body) return settings.refusal_body(status, reason);
  return {"text/html; charset=utf-8", error_page(status, reason)};
}

int poll_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

bool is_tchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Text that may stand in a status line or a field value: no control
// character but horizontal tab.
bool is_field_text(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// "HTTP/1.x status reason", Server and Date, `headers`, then `extra`
// (already terminated lines) and the empty line. Raises
// std::invalid_argument for a status, reason or header that would break
// the response's framing.
std::string response_head(bool http10, int status, std::string_view reason, const std::string& server,
                          const std::vector<Header>& headers, std::string_view extra) {
  if (status < 100 || status > 999) throw std::invalid_argument("status code out of range");
  if (reason.empty()) reason = reason_phrase(status);
  if (!is_field_text(reason)) throw std::invalid_argument("control character in reason phrase");
  std::string h;
  h.reserve(128 + headers.size() * 40);
  h += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(status);
  h += ' ';
  h += reason;
  h += "\r\nServer: ";
  h += server;
  h += "\r\nDate: ";
  h += base::http_date_now();
  h += "\r\n";
  for (const Header& x : headers) {
    if (x.name.empty()) throw std::invalid_argument("empty header name");
    for (unsigned char c : x.name)
      if (!is_tchar(c)) throw std::invalid_argument("bad header name");
    if (!is_field_text(x.value)) throw std::invalid_argument("control character in header value");
    h += x.name;
    h += ": ";
    h += x.value;
    h += "\r\n";
  }
  h += extra;
  h += "\r\n";
  return h;
}

const Header* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers)
    if (base::iequals(h.name, name)) return &h;
  return nullptr;
}

}  // namespace

std::string_view reason_phrase(int status) {
  boost::beast::string_view r = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::string_view(r.data(), r.size());
}

std::string error_page(int status, std::string_view reason) {
  std::string title = std::to_string(status) + " " + base::html_escape(reason.empty() ? reason_phrase(status) : reason);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title + "</title></head>\n<body><h1>" +
         title + "</h1></body></html>\n";
}

// ---------------------------------------------------------------------------

// A connection's hold on one of the server's max_connections places.
// While it waits for a request head (new, kept alive between requests,
// or with its head still arriving) or lingers after its last answer, a
// full house may take the place back for a newcomer: the one waiting
// longest loses it, and its reading side is shut so that its thread
// wakes and ends it (408 when a request was owed).
struct Place {
  explicit Place(int fd, Clock::time_point since) : fd(fd), since(since) {}
  const int fd;
  Clock::time_point since;       // when the current wait began (guarded by State::mu)
  bool waiting = true;           // guarded by State::mu
  std::atomic<bool> taken{false};  // given to another connection (set under State::mu)
  std::list<std::shared_ptr<Place>>::iterator at;  // in State::house while not taken
  std::thread thread;  // the connection's thread until it ends (guarded by State::mu)
};

struct Server::State : std::enable_shared_from_this<Server::State> {
  Settings settings;
  std::map<std::string, Handler> handlers;
  int listen_fd = -1;
  int stop_fd = -1;   // readable once stop() was called: ends the accept loop and idle waits
  int close_fd = -1;  // readable once the server is destroyed: ends every wait
  std::thread acceptor;
  std::mutex life_mu;  // held through start() and stop(): one transition at a time
  std::mutex mu;       // guards the fields below
  std::condition_variable drained;
  size_t active = 0;  // connection threads running
  // The connection thread that ended last, not joined yet: each thread
  // that ends joins the one before it, so at most one is left unjoined.
  std::thread last_ended;
  std::list<std::shared_ptr<Place>> house;  // connections holding a place
  bool loopback = false;  // the listener's address is a loopback one
  bool started = false;
  bool stopped = false;
  std::atomic<bool> stopping{false};
  uint16_t port = 0;
  std::string url;

  void report(const std::string& line) {
    if (settings.report) {
      try {
        settings.report(line);
      } catch (...) {
      }
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  void accept_loop();

  // Takes the place of the connection that has waited longest for a head
  // (a lingering one first); false when every connection is busy with a
  // request. One whose peer has sent bytes its thread has not read yet is
  // passed over: the server is behind there, not the peer (a burst of
  // requests does not push itself out). REQUIRES: mu is held.
  bool take_back_place() {
    std::vector<Place*> waiting;
    for (const std::shared_ptr<Place>& p : house)
      if (p->waiting) waiting.push_back(p.get());
    std::sort(waiting.begin(), waiting.end(), [](const Place* a, const Place* b) { return a->since < b->since; });
    for (Place* p : waiting) {
      int unread = 0;
      if (p->since != Clock::time_point::min() && ::ioctl(p->fd, FIONREAD, &unread) == 0 && unread > 0) continue;
      p->taken = true;
      ::shutdown(p->fd, SHUT_RD);  // its thread reads the end of the stream
      house.erase(p->at);
      return true;
    }
    return false;
  }
};

// One connection: its socket as a byte source for the request reader, the
// writes of the responses, and the loop over its requests.
struct ConnectionRun : ByteSource {
  ConnectionRun(std::shared_ptr<Server::State> s, std::shared_ptr<Place> pl, std::string host, uint16_t port,
                Clock::time_point opened)
      : state(std::move(s)),
        place(std::move(pl)),
        fd(place->fd),
        peer_host(std::move(host)),
        peer_port(port),
        reader(*this, state->settings.limits, opened) {}

  std::shared_ptr<Server::State> state;
  std::shared_ptr<Place> place;
  int fd;
  std::string peer_host;
  uint16_t peer_port;
  RequestReader reader;

  size_t read(char* dst, size_t n, Phase phase, Clock::time_point deadline) override {
    // Waits that a stopping server ends: no byte of a request has come.
    const bool between = phase == Phase::idle || phase == Phase::first;
    for (;;) {
      ssize_t r = ::recv(fd, dst, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        // A place taken back from a connection that owed a head.
        if (place->taken && (phase == Phase::first || phase == Phase::head)) throw HttpError(408, "Request Timeout");
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;  // reset: the peer is gone
      pollfd p[3] = {{fd, POLLIN, 0}, {state->close_fd, POLLIN, 0}, {state->stop_fd, POLLIN, 0}};
      int rc = ::poll(p, between ? 3 : 2, poll_ms(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0 && phase != Phase::idle) throw HttpError(408, "Request Timeout");
      if (rc == 0 || p[1].revents || (between && p[2].revents)) {
        if (between) return 0;
        throw base::OSError("server shutting down");
      }
    }
  }

  // The connection waits for its next request head (`lingering`: waits
  // only for its peer to close), so a full house may take its place.
  void wait_for_head(bool lingering) {
    std::lock_guard<std::mutex> lock(state->mu);
    place->waiting = true;
    // A lingering connection owes nothing: it goes first.
    place->since = lingering ? Clock::time_point::min() : Clock::now();
  }
  // A request's head has come: the place is kept until it is answered.
  // False when the place was taken meanwhile (after the head's last byte
  // came): the request is still answered, and the connection then closed.
  bool begin_request() {
    std::lock_guard<std::mutex> lock(state->mu);
    place->waiting = false;
    return !place->taken;
  }

  // Writes every byte of the pieces; raises base::OSError when the peer is
  // gone or takes nothing for the stall limit.
  void send_all(std::string_view a, std::string_view b = {}) {
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    int first = a.empty() ? 1 : 0;
    int count = 2;
    while (first < count) {
      msghdr m{};
      m.msg_iov = iov + first;
      m.msg_iovlen = count - first;
      ssize_t r = ::sendmsg(fd, &m, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) send_failed("send");
        wait_writable();
        continue;
      }
      size_t done = static_cast<size_t>(r);
      while (first < count && done >= iov[first].iov_len) {
        done -= iov[first].iov_len;
        ++first;
      }
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
      }
    }
  }

  // Waits until the socket takes more bytes (or a signal comes); throws
  // when the peer has read nothing for the body stall limit or the server
  // is shutting down.
  void wait_writable() {
    pollfd p[2] = {{fd, POLLOUT, 0}, {state->close_fd, POLLIN, 0}};
    int rc = ::poll(p, 2, poll_ms(Clock::now() + state->settings.limits.body_stall));
    if (rc < 0 && errno == EINTR) return;
    if (rc == 0) throw base::OSError("send: the peer stopped reading");
    if (p[1].revents) throw base::OSError("server shutting down");
  }

  // Sends `length` bytes of the file `in` from `offset`, as send_all
  // sends bytes. (sendfile takes no MSG_NOSIGNAL: the server's threads
  // keep SIGPIPE blocked, so a peer that left is an error here.)
  void send_file(int in, uint64_t offset, uint64_t length) {
    off_t at = static_cast<off_t>(offset);
    while (length > 0) {
      const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, size_t{1} << 30));
      ssize_t r = ::sendfile(fd, in, &at, chunk);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) send_failed("sendfile");
        wait_writable();
        continue;
      }
      if (r == 0) throw base::OSError("sendfile: the file ended before the bytes announced");
      length -= static_cast<uint64_t>(r);
    }
  }

  // The facility's own answer to a request it refuses; the connection is
  // closed afterwards.
  void send_refusal(int status, std::string_view reason, bool head_only, std::string_view detail = {}) {
    auto [type, page] = refusal(state->settings, status, detail.empty() ? reason : detail);
    std::string head = response_head(state->settings.http10, status, reason, state->settings.server_name,
                                     {{"Content-Type", type}, {"Content-Length", std::to_string(page.size())}},
                                     "Connection: close\r\n");
    try {
      send_all(head, head_only ? std::string_view() : std::string_view(page));
    } catch (const base::Error&) {
    }
  }

  // Serves requests until the connection ends; true when the peer may
  // still be sending (a request answered before its body was read, a
  // refused head), so the connection must linger before it is closed.
  bool run();
  bool serve_one(RequestHead& head);
  bool last_request = false;  // the connection closes after this request
};

namespace {

// Discards what the peer still sends until it closes: what has arrived at
// once, then, our sending side closed, whatever follows (bounded by
// kCloseQuiet and kCloseLinger, ended at once when the server is
// destroyed). Holds no memory of the connection's.
void linger(int fd, const Server::State& state) {
  char scratch[16 * 1024];
  const Clock::time_point until = Clock::now() + kCloseLinger;
  // What has arrived already is taken first: a peer that has sent all it
  // had and closed needs no wait.
  for (;;) {
    ssize_t r = ::recv(fd, scratch, sizeof scratch, 0);
    if (r > 0 && Clock::now() < until) continue;
    if (r < 0 && errno == EINTR) continue;
    if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
    break;
  }
  ::shutdown(fd, SHUT_WR);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= until) return;
    pollfd p[2] = {{fd, POLLIN, 0}, {state.close_fd, POLLIN, 0}};
    int rc = ::poll(p, 2, poll_ms(std::min(until, now + kCloseQuiet)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || p[1].revents) return;
    ssize_t r = ::recv(fd, scratch, sizeof scratch, 0);
    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
  }
}

}  // namespace

Exchange::Exchange(ConnectionRun& conn, const RequestHead& head, const std::string& peer_host, uint16_t peer_port)
    : conn_(conn), head_(head), peer_host_(peer_host), peer_port_(peer_port) {}

void Exchange::send_continue() {
  if (!head_.expects_continue || continue_sent_ || head_sent_) return;
  conn_.send_all("HTTP/1.1 100 Continue\r\n\r\n");
  continue_sent_ = true;
}

size_t Exchange::read_some(char* dst, size_t n) {
  if (conn_.reader.body_done()) return 0;
  send_continue();
  return conn_.reader.read_body(dst, n);
}

base::Bytes Exchange::read_body(uint64_t limit) {
  if (head_.content_length && *head_.content_length > limit) throw HttpError(413, "Payload Too Large");
  base::Bytes body;
  // The announced length is the peer's word: reserve only a bounded part of it.
  if (head_.content_length) body.reserve(static_cast<size_t>(std::min<uint64_t>(*head_.content_length, 1 << 20)));
  char buf[64 * 1024];
  for (;;) {
    size_t n = read_some(buf, sizeof buf);
    if (n == 0) break;
    if (body.size() + n > limit) throw HttpError(413, "Payload Too Large");
    body.append(buf, n);
  }
  return body;
}

bool Exchange::truncated() const { return conn_.reader.truncated(); }

bool Exchange::on_loopback() const { return conn_.state->loopback; }

bool Exchange::client_gone() const {
  pollfd p{conn_.fd, POLLRDHUP, 0};  // POLLERR and POLLHUP come unasked
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP)) return true;
  if (!(p.revents & POLLRDHUP)) return false;
  // The peer's end of stream: gone unless bytes it sent before it wait.
  char c;
  const ssize_t r = ::recv(conn_.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r > 0) return false;
  return r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

std::string Exchange::build_head(int status, std::string_view reason, const std::vector<Header>& headers) {
  if (head_sent_) throw std::logic_error("a response was already sent");
  const Settings& s = conn_.state->settings;
  const Header* length = find_header(headers, "Content-Length");
  has_length_ = false;
  body_left_ = 0;
  if (length) {
    const std::string& v = length->value;
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
      throw std::invalid_argument("bad Content-Length in response");
    has_length_ = true;
    body_left_ = std::stoull(v);
  }
  bool bodiless = status < 200 || status == 204 || status == 304;
  if (head_.method == "HEAD" || bodiless) body_left_ = 0;
  // Keep the connection when the response delimits itself and the request's
  // body is read or can be skipped without waiting on the peer.
  bool unread_ok = conn_.reader.body_done() ||
                   (head_.framing == BodyFraming::length && conn_.reader.body_left() <= kDrainLimit &&
                    !(head_.expects_continue && !continue_sent_));
  if (s.http10 || head_.wants_close || conn_.state->stopping || !unread_ok ||
      !(has_length_ || bodiless || head_.method == "HEAD"))
    close_after_ = true;
  std::string_view extra;
  if (close_after_)
    extra = "Connection: close\r\n";
  else if (head_.version < 11)
    extra = "Connection: keep-alive\r\n";
  std::string h = response_head(s.http10, status, reason, s.server_name, headers, extra);
  // A kept connection whose request announced 100-continue with an empty
  // body: the 100 comes first, so the client that waits for it reads the
  // final answer as this request's.
  if (head_.expects_continue && !continue_sent_ && !close_after_ && conn_.reader.body_done())
    h.insert(0, "HTTP/1.1 100 Continue\r\n\r\n");
  return h;
}

void Exchange::send_head(int status, std::string_view reason, const std::vector<Header>& headers) {
  std::string h = build_head(status, reason, headers);
  head_sent_ = true;
  conn_.send_all(h);
}

void Exchange::write(base::BytesView bytes) {
  if (!head_sent_) throw std::logic_error("body written before the response head");
  if (head_.method == "HEAD" || bytes.empty()) return;
  if (has_length_) {
    if (bytes.size() > body_left_) throw std::logic_error("response body longer than its Content-Length");
    body_left_ -= bytes.size();
  }
  conn_.send_all(bytes);
}

void Exchange::write_file(int fd, uint64_t offset, uint64_t length) {
  if (!head_sent_) throw std::logic_error("body written before the response head");
  if (head_.method == "HEAD" || length == 0) return;
  if (has_length_) {
    if (length > body_left_) throw std::logic_error("response body longer than its Content-Length");
    body_left_ -= length;
  }
  conn_.send_file(fd, offset, length);
}

void Exchange::respond(int status, std::string_view reason, const std::vector<Header>& headers,
                       base::BytesView body) {
  bool bodiless = status < 200 || status == 204 || status == 304;
  const Header* length = find_header(headers, "Content-Length");
  if (!length && !bodiless) {
    std::vector<Header> with = headers;
    with.push_back({"Content-Length", std::to_string(body.size())});
    return respond(status, reason, with, body);
  }
  if (length && !bodiless && head_.method != "HEAD" && length->value != std::to_string(body.size()))
    throw std::invalid_argument("Content-Length differs from the body");
  std::string h = build_head(status, reason, headers);
  head_sent_ = true;
  if (head_.method == "HEAD" || bodiless) {
    conn_.send_all(h);
  } else {
    body_left_ = 0;
    conn_.send_all(h, body);  // head and body in one system call
  }
}

void Exchange::send_error(int status, std::string_view reason) {
  std::string page = error_page(status, reason);
  respond(status, reason, {{"Content-Type", "text/html; charset=utf-8"}}, page);
}

void Exchange::finish() {
  if (!head_sent_) throw std::logic_error("the handler sent no response");
  if (body_left_ > 0) close_after_ = true;  // a short body: the peer cannot find the next response
  if (close_after_) return;
  // Skip what is left of a small request body so the next request can follow.
  char scratch[16 * 1024];
  while (!conn_.reader.body_done())
    if (conn_.reader.read_body(scratch, sizeof scratch) == 0) break;
  if (conn_.reader.truncated()) close_after_ = true;
}

bool ConnectionRun::serve_one(RequestHead& head) {
  Exchange ex(*this, head, peer_host, peer_port);
  if (last_request) ex.close_after();
  auto describe = [&] {
    return "error serving " + head.method + " " + head.target + " from " + peer_host + ":" +
           std::to_string(peer_port) + ": ";
  };
  try {
    if (state->settings.continue_at_once) ex.send_continue();
    auto it = state->handlers.find(head.method);
    if (it == state->handlers.end()) {
      ex.close_after();
      auto [type, page] = refusal(state->settings, 501, "");
      ex.respond(501, "", {{"Content-Type", type}}, page);
    } else {
      it->second(ex);
    }
    ex.finish();
    return !ex.close_after_;
  } catch (const HttpError& e) {
    if (!ex.head_sent_) send_refusal(e.status(), e.what(), head.method == "HEAD", e.detail());
  } catch (const base::Error& e) {
    state->report(describe() + e.display());
  } catch (const std::exception& e) {
    state->report(describe() + e.what());
  } catch (const base::ExitRequest& e) {
    state->report(describe() + "exit request (status " + std::to_string(e.status) + ")");
  } catch (const base::ProofRefused& r) {
    // Shown as a program shows it; the log line reads as it always has.
    state->report(describe() + "exit request (status " + std::to_string(base::print_refusal(r)) + ")");
  } catch (...) {
    state->report(describe() + "unknown error");
  }
  return false;
}

bool ConnectionRun::run() {
  for (;;) {
    RequestHead head;
    try {
      if (!reader.next_head(head)) return false;
      last_request = !begin_request();
    } catch (const HttpError& e) {
      send_refusal(e.status(), e.what(), false, e.detail());
      return true;  // the rest of the refused head (and its body) may be on its way
    } catch (...) {
      return false;
    }
    if (!serve_one(head)) return !reader.body_done();
    if (state->stopping) return false;
    wait_for_head(false);
  }
}

// ---------------------------------------------------------------------------

namespace {

void serve_connection(std::shared_ptr<Server::State> state, std::shared_ptr<Place> place, std::string host,
                      uint16_t port, Clock::time_point opened) {
  try {
    ConnectionRun conn(state, place, std::move(host), port, opened);
    // A connection whose place was taken back ends at once.
    if (conn.run() && !place->taken) {
      conn.wait_for_head(true);
      linger(place->fd, *state);
    }
  } catch (...) {
  }
  std::thread before;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (!place->taken) state->house.erase(place->at);
    ::close(place->fd);  // after leaving the house: no one shuts a descriptor reused meanwhile
    --state->active;
    before = std::exchange(state->last_ended, std::move(place->thread));
    state->drained.notify_all();
  }
  if (before.joinable()) before.join();
}

std::pair<std::string, uint16_t> peer_of(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  return {text, port};
}

}  // namespace

void Server::State::accept_loop() {
  // A peer that has gone makes a write fail, never end the process:
  // SIGPIPE stays blocked in this thread and in the connection threads
  // it starts (which inherit its mask).
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // Connections refused at the cap get their 503, then wait here (bounded)
  // for the peer to close, so the answer is not lost to a reset.
  struct Lingering {
    int fd;
    Clock::time_point until;
  };
  std::deque<Lingering> lingering;
  // A refusal at the cap says why (the status line keeps its standard phrase).
  const auto [page_type, page] =
      refusal(settings, 503,
              "the server is serving its limit of " + std::to_string(settings.max_connections) +
                  " connections at once; try again shortly");
  for (;;) {
    std::vector<pollfd> p = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (const Lingering& l : lingering) p.push_back({l.fd, POLLIN, 0});
    int timeout = lingering.empty() ? -1 : poll_ms(lingering.front().until);
    int rc = ::poll(p.data(), p.size(), timeout);
    if (rc < 0 && errno != EINTR) break;
    if (p[1].revents) break;
    // Lingering sockets: drain; close on end of stream, error or time-out.
    for (size_t i = lingering.size(); i-- > 0;) {
      bool done = Clock::now() >= lingering[i].until;
      if (p[2 + i].revents) {
        char buf[4096];
        ssize_t r = ::recv(lingering[i].fd, buf, sizeof buf, 0);
        if (r <= 0 && !(r < 0 && errno == EAGAIN)) done = true;
      }
      if (done) {
        ::close(lingering[i].fd);
        lingering.erase(lingering.begin() + static_cast<long>(i));
      }
    }
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const Clock::time_point opened = Clock::now();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool full;
    std::shared_ptr<Place> place;
    {
      std::lock_guard<std::mutex> lock(mu);
      // A full house takes back the place of the connection that has
      // waited longest for a head; it refuses only when all are busy.
      full = house.size() >= settings.max_connections && !take_back_place();
      if (!full) {
        place = std::make_shared<Place>(fd, opened);
        place->at = house.insert(house.end(), place);
        ++active;
      }
    }
    if (full) {
      std::string head = response_head(settings.http10, 503, "", settings.server_name,
                                       {{"Content-Type", page_type}, {"Content-Length", std::to_string(page.size())}},
                                       "Connection: close\r\n");
      std::string all = head + page;
      (void)::send(fd, all.data(), all.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      if (lingering.size() >= kMaxLingering) {
        ::close(lingering.front().fd);
        lingering.pop_front();
      }
      lingering.push_back({fd, Clock::now() + kLingerTime});
      continue;
    }
    auto [host, port] = peer_of(addr);
    std::lock_guard<std::mutex> lock(mu);  // the thread finds its handle in its place when it ends
    try {
      place->thread = std::thread(serve_connection, shared_from_this(), place, host, port, opened);
    } catch (...) {
      if (!place->taken) house.erase(place->at);
      ::close(fd);
      --active;
      drained.notify_all();
    }
  }
  for (const Lingering& l : lingering) ::close(l.fd);
}

}  // namespace kz9_http

namespace kz9_http {

Server::Server(Settings settings, std::map<std::string, Handler> handlers) : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
  state_->handlers = std::move(handlers);
}

Server::~Server() {
  stop();
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->close_fd >= 0) {
      uint64_t one = 1;
      (void)!::write(state_->close_fd, &one, sizeof one);
    }
  }
  wait_idle();
  if (state_->stop_fd >= 0) ::close(state_->stop_fd);
  if (state_->close_fd >= 0) ::close(state_->close_fd);
}

void Server::start() {
  State& s = *state_;
  std::lock_guard<std::mutex> life(s.life_mu);
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.started) throw std::logic_error("server already started");
  addrinfo hints{};
  hints.ai_family = s.settings.ipv4_only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port_text = std::to_string(s.settings.port);
  int gai = ::getaddrinfo(s.settings.host.empty() ? nullptr : s.settings.host.c_str(), port_text.c_str(), &hints,
                          &found);
  if (gai != 0)
    throw base::OSError("cannot resolve '" + s.settings.host + "': " + ::gai_strerror(gai));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, ::freeaddrinfo);
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw base::OSError(errno_text("socket"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    std::string err = errno_text("cannot listen on " + s.settings.host + ":" + port_text);
    ::close(fd);
    throw base::OSError(err);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  uint16_t port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  s.stop_fd = ::eventfd(0, EFD_CLOEXEC);
  s.close_fd = ::eventfd(0, EFD_CLOEXEC);
  if (s.stop_fd < 0 || s.close_fd < 0) {
    std::string err = errno_text("eventfd");
    ::close(fd);
    throw base::OSError(err);
  }
  s.listen_fd = fd;
  s.port = port;
  s.loopback = is_loopback_address(bound);
  bool v6 = s.settings.host.find(':') != std::string::npos;
  s.url = "http://" + (v6 ? "[" + s.settings.host + "]" : s.settings.host) + ":" + std::to_string(port);
  s.started = true;
  std::string url = s.url;
  lock.unlock();
  if (s.settings.banner) s.settings.banner(url, port);
  std::thread acceptor([st = state_] { st->accept_loop(); });
  lock.lock();
  s.acceptor = std::move(acceptor);
}

void Server::stop() {
  State& s = *state_;
  std::lock_guard<std::mutex> life(s.life_mu);
  std::thread acceptor;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.started || s.stopped) return;
    s.stopped = true;
    s.stopping = true;
    uint64_t one = 1;
    (void)!::write(s.stop_fd, &one, sizeof one);
    acceptor = std::move(s.acceptor);
  }
  if (acceptor.joinable()) acceptor.join();
  std::lock_guard<std::mutex> lock(s.mu);
  ::close(s.listen_fd);
  s.listen_fd = -1;
}

uint16_t Server::port() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->port;
}

std::string Server::url() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->url;
}

bool Server::loopback() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->loopback;
}

size_t Server::connections() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->active;
}

void Server::wait_idle() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->drained.wait(lock, [&] { return state_->active == 0; });
  std::thread last = std::move(state_->last_ended);
  lock.unlock();
  if (last.joinable()) last.join();
}

}  // namespace kz9_http
