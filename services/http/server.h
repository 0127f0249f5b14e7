// Server: the system's one HTTP/1.x server. One listener (IPv4 or IPv6,
// address reuse, port 0 read back), one accept thread, one thread per
// connection. Each request goes to the handler registered for its method
// (exact text); a method without one is answered 501.
//
// A handler gets an Exchange: the request line and header lines exactly as
// sent, the body only when it asks for it (so it may refuse on the head
// alone: "Expect: 100-continue" is answered only when the body is read,
// unless the server is set to answer it before the handler runs), and one
// response with a status reason of its choosing. A request that announced
// 100-continue and whose body is empty gets its 100 Continue before its
// final answer when the connection is kept (a client may otherwise take
// that answer for one to a request it has not sent yet); one refused
// before its body is read closes its connection (see below). The facility
// adds Server and Date after the status line, drops body bytes for HEAD,
// keeps HTTP/1.1 connections alive (or answers HTTP/1.0 and closes after
// every response when so set), and answers malformed heads, stalled
// peers and a full house with its own small error page. A new
// connection's request head must be whole within limits.head_time of its
// accept; a kept-alive one may wait limits.idle_time for its next head,
// which must then be whole within head_time of its first byte. A full
// house takes back the place of the connection that has waited longest
// for a head (a new one answered 408, a kept-alive one closed; one whose
// bytes are still unread is passed over) before it refuses a newcomer
// with 503: only connections busy with a request keep others out. A
// connection's thread is joined by the next one that ends (or by the
// destructor, or wait_idle). A peer that closes or resets its end costs only its own
// connection: no write raises SIGPIPE in the server's threads. A response given
// before the request's body was read keeps the connection when at most
// 64 KiB of body remain (they are skipped); otherwise it says
// "Connection: close", and the connection is closed for sending and read
// until the peer closes (bounded), so the peer gets the answer rather
// than a reset.
//
// An exception (an ExitRequest or a ProofRefused included) that leaves a
// handler never leaves the connection thread: an HttpError is answered with its status when no
// response was begun; anything else is reported through `report` and the
// connection is closed without an answer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "services/http/request.h"

namespace kz9_http {

class Exchange;
using Handler = std::function<void(Exchange&)>;

struct Settings {
  std::string host = "127.0.0.1";  // a numeric address or a name; loopback unless told otherwise
  uint16_t port = 0;               // 0: the system chooses (read back by port())
  bool ipv4_only = false;          // refuse a host that is not an IPv4 address
  bool http10 = false;             // answer "HTTP/1.0" and close after every response
  bool continue_at_once = false;   // answer "Expect: 100-continue" before the handler runs
  size_t max_connections = 256;    // connections held at once (see above)
  Limits limits;
  std::string server_name = "KZ9";  // the Server header
  // Called once the listener accepts connections, with the base URL
  // ("http://host:port", an IPv6 literal in brackets) and the bound port.
  std::function<void(const std::string& url, uint16_t port)> banner;
  // Where errors that leave a handler are reported; default: standard error.
  std::function<void(const std::string& line)> report;
  // Content type and body of the facility's own answers to requests it
  // refuses (malformed or oversized heads, stalls, a full house, methods
  // without a handler), from the status and its reason; default: the
  // small HTML error page.
  std::function<std::pair<std::string, std::string>(int status, std::string_view reason)> refusal_body;
};

// The standard reason phrase of `status` ("Not Found"), or "Unknown".
std::string_view reason_phrase(int status);

// The small HTML error page of the facility for `status` and `reason`.
std::string error_page(int status, std::string_view reason);

class Server {
 public:
  Server(Settings settings, std::map<std::string, Handler> handlers);
  // Stops the server, ends idle and waiting connections and waits for every
  // connection thread (a handler still running is waited for).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens, calls the banner, starts the accept thread. Raises
  // base::OSError when the host cannot be resolved or bound (nothing is
  // left open then). REQUIRES: start() was not called before.
  void start();
  // Ends the accept loop, waits for it and closes the listener: no new
  // connection is accepted after it returns. Connections being served
  // finish their current request and are then closed; stop does not wait
  // for them. Safe before start, twice, and from any thread.
  void stop();

  uint16_t port() const;     // the bound port (after start)
  // True when the bound address is a loopback one (127.0.0.0/8 or ::1),
  // whatever the host's spelling (after start).
  bool loopback() const;
  std::string url() const;   // "http://host:port" (after start)
  size_t connections() const;  // connections being served now
  // Waits until no connection is being served and the thread of every
  // connection has ended and been joined: all a connection held is given
  // back (tests and fuzz targets, between their requests).
  void wait_idle();

  struct State;  // shared with the accept and connection threads

 private:
  std::shared_ptr<State> state_;
};

// One request on a connection and its one response.
class Exchange {
 public:
  const RequestHead& head() const { return head_; }
  const std::string& method() const { return head_.method; }
  const std::string& target() const { return head_.target; }  // never decoded
  int version() const { return head_.version; }
  const Headers& headers() const { return head_.headers; }
  const std::string& peer_host() const { return peer_host_; }
  uint16_t peer_port() const { return peer_port_; }
  // The server listens on a loopback address (Server::loopback).
  bool on_loopback() const;

  // --- the body, read on demand ---
  // Up to `n` body bytes into `dst`; 0 at its end (or when the peer closed
  // early: truncated()). The first call answers "Expect: 100-continue".
  // Raises HttpError 408 when the body stalls, 400 when its chunked
  // framing breaks.
  size_t read_some(char* dst, size_t n);
  // The whole body. Raises HttpError 413 when it is longer than `limit`
  // (a Content-Length above it is refused before a byte is read).
  base::Bytes read_body(uint64_t limit);
  bool truncated() const;

  // --- the response ---
  // One complete response: status line with `reason` (empty: the standard
  // phrase), Server and Date, `headers` in order, the body (not for HEAD).
  // Without a Content-Length in `headers` one is added from `body`.
  void respond(int status, std::string_view reason, const std::vector<Header>& headers, base::BytesView body);
  // The head of a response whose body follows through write(). Without a
  // Content-Length the body ends when the connection closes.
  void send_head(int status, std::string_view reason, const std::vector<Header>& headers);
  // Body bytes after send_head (dropped for HEAD). Raises std::logic_error
  // past the announced Content-Length; base::OSError when the peer is gone
  // or stops reading for the stall limit.
  void write(base::BytesView bytes);
  // Body bytes [offset, offset + length) of the open file `fd` after
  // send_head, copied by the kernel (no byte of it is held here; dropped
  // for HEAD). Raises what write() raises, and base::OSError when the file
  // cannot be read or ends before them.
  void write_file(int fd, uint64_t offset, uint64_t length);
  // The facility's error page (no body for HEAD) with `reason` or the
  // standard phrase.
  void send_error(int status, std::string_view reason = {});
  bool responded() const { return head_sent_; }
  // True when the peer has closed or reset its end of the connection.
  // Reads nothing: bytes it sent and the server has not read yet (a next
  // request) are no departure.
  bool client_gone() const;
  // Close the connection after this response.
  void close_after() { close_after_ = true; }

 private:
  friend struct ConnectionRun;
  Exchange(struct ConnectionRun& conn, const RequestHead& head, const std::string& peer_host, uint16_t peer_port);
  void finish();
  // The interim "100 Continue", once.
  void send_continue();
  std::string build_head(int status, std::string_view reason, const std::vector<Header>& headers);

  struct ConnectionRun& conn_;
  const RequestHead& head_;
  const std::string& peer_host_;
  uint16_t peer_port_;
  bool continue_sent_ = false;
  bool head_sent_ = false;
  bool close_after_ = false;
  bool has_length_ = false;  // the response announced a Content-Length
  uint64_t body_left_ = 0;   // announced body bytes not yet written
};

}  // namespace kz9_http
