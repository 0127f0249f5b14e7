// A loopback HTTP client on a raw socket, for tests of our servers: it
// sends bytes exactly as a test writes them (malformed heads, pipelined
// requests, bodies that stop short) and reads responses back with a
// deadline, so a server that never answers fails the test instead of
// hanging it. For tests only (library kz9_http_test_client).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "services/http/host.h"

namespace kz9_http::testing {

using Wait = std::chrono::milliseconds;

// One response as it came over the wire.
struct Response {
  int status = 0;    // 0: no complete head arrived
  std::string head;  // the status line and header lines, each ending in CRLF (no blank line)
  std::vector<std::pair<std::string, std::string>> lines;  // header lines in order, names as sent
  std::map<std::string, std::string> headers;               // lower-case names; the last line of a name wins
  std::string body;  // the Content-Length bytes (none after HEAD); without a length, all that followed the head
  std::string raw;   // the bytes this response was read from
  bool closed = false;  // the server had closed the connection when the response was read

  // The value of the first header line named `name` (any case); "" when none.
  std::string header(std::string_view name) const;
  // The body read as JSON.
  base::Json json() const;
};

// The response at the start of `raw`. With `head_request` the body is all
// that follows the head; otherwise it is cut at Content-Length when there
// is one. Without a complete head only `raw` is set.
Response parse_response(const std::string& raw, bool head_request = false);

// The Host lines a loopback-only service is tried with (none, one or two
// lines, each ending in CRLF) and what check_host makes of each; `port`
// is the service's, in the names that carry one.
struct HostCase {
  std::string what;
  std::string lines;
  HostCheck check;
};
std::vector<HostCase> host_cases(uint16_t port);

enum class Family { v4, v6 };

// One connection to a loopback port. Reads wait at most `wait` unless a
// call names its own deadline; every wait is scaled by the tests' time
// factor (core/testing/time_limits.h).
class Client {
 public:
  // Connects to 127.0.0.1 (or ::1), from the local address `from` when
  // given (a numeric address of the same family).
  Client(uint16_t port, Wait wait, Family family = Family::v4, const std::string& from = "");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // Sends `bytes` in one call; true when all of them went out.
  bool send(std::string_view bytes);
  // Closes our writing side: the server reads end of stream.
  void shutdown_write();
  // Resets the connection (SO_LINGER 0, then close), as a browser, a
  // proxy or a download tool does when it gives up on an answer.
  void reset();
  // Waits until at least `n` bytes have come (or the server closed, or
  // the wait ran out); true when they came.
  bool receive(size_t n, Wait wait);
  // Waits until the head of a response has come (or the server closed, or
  // the wait ran out), leaving it pending; true when it came.
  bool receive_response_head(Wait wait);

  // The next response: head, then Content-Length body bytes (none when
  // `head_only`). None when the connection closed or nothing came in time.
  std::optional<Response> response(bool head_only = false) { return response(head_only, wait_); }
  std::optional<Response> response(bool head_only, Wait wait);
  // True when the server closed the connection in time; what it sent
  // meanwhile stays pending.
  bool closed() { return closed(wait_); }
  bool closed(Wait wait);
  // Everything up to the server's close (or the deadline), parsed as one
  // response; `closed` tells which of the two ended it.
  Response read_to_close(Wait wait, bool head_request = false);
  // Bytes received and not yet taken by a response.
  const std::string& pending() const { return buf_; }

 private:
  bool fill(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  Wait wait_;
  bool connected_ = false;
  bool eof_ = false;  // the server closed the connection
  std::string buf_;   // received, not yet taken
};

// One request on a fresh connection: sends `request`, closes our writing
// side (once an answer's head has come, when the request is whole), reads
// until the server closes or `wait` passes, and parses (a request starting
// "HEAD " has no body). Status 0 when the connection
// could not be made.
Response exchange(uint16_t port, std::string_view request, Wait wait, const std::string& from = "");

// How a client leaves an answer it asked for.
enum class Leave {
  kHangUp,  // closes as soon as its request is out: the answer meets a closed peer
  kReset,   // takes the first bytes of the answer, then resets (SO_LINGER 0)
};
// Sends `request` on a new connection and leaves as `how` says.
void ask_and_leave(uint16_t port, std::string_view request, Leave how, Wait wait);
// The clients every server must outlive: for each of `requests` (a large
// answer, a range, an error page), `rounds` that hang up and `rounds`
// that reset, one after another.
void leave_each(uint16_t port, const std::vector<std::string>& requests, int rounds, Wait wait);

// A request made on a fresh connection while 600 connections send
// nothing and then 600 send `half_head` (a head without its end): its
// answer, how long it took, and what the connection that had waited
// longest got (408 once a newcomer took its place). Raises the
// descriptor limit first.
struct AmongLoiterers {
  Response answer;
  std::chrono::milliseconds took{0};
  Response oldest;
};
AmongLoiterers ask_among_loiterers(uint16_t port, std::string_view request, std::string_view half_head, Wait wait);

// Raises this process's limit of open descriptors to 4096 where the hard
// limit allows (a server program it starts inherits it).
void raise_descriptor_limit();

}  // namespace kz9_http::testing
