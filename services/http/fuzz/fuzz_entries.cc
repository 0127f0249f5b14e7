/*
 * Drives the request reader over an in-memory stream and aborts when what it reports contradicts
 * itself or its limits. One input byte sets the mode, and the remainder is fed in small pieces
 * through a byte source. Each head that is read goes through limit and Host checks, then its body
 * is read to the end before the next head is asked for. The run ends when no head is left, at a
 * truncated body or at an HttpError.
 */
#include "services/http/fuzz/fuzz_entries.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "services/http/host.h"
#include "services/http/request_reader.h"

namespace http_fuzz {

namespace {

// Memory handed out in pieces of a fixed size, as a peer would dribble it.
class PieceSource : public kz9_http::ByteSource {
 public:
  PieceSource(base::BytesView data, size_t piece) : data_(data), piece_(piece) {}
  // Returns 0 once the data is used up. The phase and deadline go unused, since memory never makes
  // the reader wait.
  size_t read(char* dst, size_t n, Phase, std::chrono::steady_clock::time_point) override {
    size_t k = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(dst, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  base::BytesView data_;
  size_t piece_;
  size_t pos_ = 0;
};

// Aborts instead of throwing, so no handler on the way can swallow the failure.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "request reader: %s\n", what);
  std::abort();
}

}  // namespace

void read_requests(base::BytesView data) {
  if (data.empty()) return;
  const unsigned char mode = static_cast<unsigned char>(data[0]);
  // The added 1 keeps a piece from being empty. A first byte of 0x85 gives pieces of 6 bytes and,
  // by bit 7, chunked bodies.
  PieceSource source(data.substr(1), 1 + (mode & 63));
  kz9_http::Limits limits;
  limits.max_head_bytes = 4096;
  limits.max_headers = 32;
  limits.chunked_bodies = (mode & 128) != 0;
  kz9_http::RequestReader reader(source, limits);
  char buf[333];
  for (;;) {
    kz9_http::RequestHead head;
    try {
      if (!reader.next_head(head)) return;
      if (head.method.empty() || head.target.empty()) fail("empty method or target");
      if (head.version != 10 && head.version != 11) fail("version other than 1.0 or 1.1");
      if (head.headers.size() > limits.max_headers) fail("header lines past the limit");
      if (head.framing == kz9_http::BodyFraming::chunked && !limits.chunked_bodies) fail("chunked body not taken");
      // The Host check reads every head a loopback-only service gets: one
      // line that passes it names the loopback host by the older rule too.
      const kz9_http::HostCheck host = kz9_http::check_host(head.headers, "127.0.0.9");
      const std::vector<std::string> hosts = head.headers.all("Host");
      if ((host == kz9_http::HostCheck::kAbsent) != hosts.empty()) fail("Host lines miscounted");
      if (host == kz9_http::HostCheck::kLoopback &&
          (hosts.size() != 1 || (!kz9_http::_host_ok(hosts[0]) && hosts[0].find("127.0.0.9") == std::string::npos)))
        fail("a Host that names no loopback host passed");
      uint64_t got = 0;
      for (;;) {
        size_t n = reader.read_body(buf, sizeof buf);
        if (n == 0) break;
        got += n;
      }
      if (!reader.body_done()) fail("body not done after its end");
      // A truncated body may fall short of its declared length, so only a complete one is
      // compared.
      if (head.framing == kz9_http::BodyFraming::length && !reader.truncated() && got != *head.content_length)
        fail("body length differs from Content-Length");
      if (head.framing == kz9_http::BodyFraming::none && got != 0) fail("body without framing");
      if (reader.truncated()) return;
    } catch (const kz9_http::HttpError& e) {
      if (e.status() < 400 || e.status() > 599) fail("refusal with a status outside 4xx/5xx");
      return;
    }
  }
}

}  // namespace http_fuzz
