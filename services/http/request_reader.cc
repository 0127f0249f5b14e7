#include "services/http/request_reader.h"
#include "core/text.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace kz9_http {

namespace beast_http = boost::beast::http;
using boost::beast::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// A byte count as a limit is written: "16 KiB", "1000 bytes".
std::string limit_text(size_t bytes) {
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// 431 for a head past one of its limits, naming the limit.
HttpError head_too_large(const Limits& limits) {
  return HttpError(431, "Request Header Fields Too Large",
                   "the request head is larger than its limit of " + limit_text(limits.max_head_bytes));
}
HttpError too_many_headers(const Limits& limits) {
  return HttpError(431, "Request Header Fields Too Large",
                   "the request has more header lines than its limit of " + std::to_string(limits.max_headers));
}

// The transfer codings of a request, as one comma-separated list; true
// when the list is exactly the single coding "chunked".
bool only_chunked(std::string_view list) {
  size_t n = 0;
  bool chunked = false;
  size_t i = 0;
  while (i <= list.size()) {
    size_t comma = list.find(',', i);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(i, comma - i);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) {
      ++n;
      chunked = base::iequals(item, "chunked");
    }
    i = comma + 1;
  }
  return n == 1 && chunked;
}

}  // namespace

// Beast's request parser with the facility's own rules on the head: it
// records every header line in arrival order, bounds their count, decides
// the body framing, and hands body bytes to the buffer of the current
// read_body call.
struct RequestReader::Parser : beast_http::basic_parser<true> {
  Parser(RequestHead& h, const Limits& l) : head(h), limits(l) {
    // Each handler sets its own cap on bodies. (A none limit misbehaves in
    // this Beast: every body would be over it.)
    body_limit(std::numeric_limits<uint64_t>::max());
    header_limit(UINT32_MAX);  // the reader bounds the head before parsing it
  }

  RequestHead& head;
  const Limits& limits;
  int refusal = 0;  // status for a head the parser accepts but the facility refuses
  bool too_many = false;  // more header lines than limits.max_headers
  std::string refusal_reason;
  std::string codings;  // every Transfer-Encoding value, joined
  bool has_length = false;
  char* sink = nullptr;  // read_body's destination
  size_t sink_cap = 0;
  size_t sink_got = 0;

  void refuse(int status, const char* reason, error_code& ec) {
    refusal = status;
    refusal_reason = reason;
    ec = beast_http::error::bad_value;
  }

  void on_request_impl(beast_http::verb, boost::string_view method, boost::string_view target, int version,
                       error_code& ec) override {
    head.method.assign(method.data(), method.size());
    head.target.assign(target.data(), target.size());
    head.version = version;
    if (version / 10 != 1) refuse(505, "HTTP Version Not Supported", ec);
  }
  void on_response_impl(int, boost::string_view, int, error_code&) override {}

  void on_field_impl(beast_http::field f, boost::string_view name, boost::string_view value,
                     error_code& ec) override {
    if (limits.max_headers && head.headers.size() >= limits.max_headers) {
      too_many = true;
      ec = beast_http::error::bad_value;
      return;
    }
    head.headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    if (f == beast_http::field::transfer_encoding) {
      if (!codings.empty()) codings += ',';
      codings.append(value.data(), value.size());
    } else if (f == beast_http::field::content_length) {
      has_length = true;
    } else if (f == beast_http::field::expect) {
      if (base::iequals(std::string_view(value.data(), value.size()), "100-continue")) head.expects_continue = true;
    }
  }

  void on_header_impl(error_code& ec) override {
    head.wants_close = !keep_alive();
    if (head.version < 11) head.expects_continue = false;
    if (!codings.empty()) {
      // A coding with a length, or any coding in HTTP/1.0, leaves the body's
      // end in doubt: refused rather than guessed.
      if (has_length || head.version < 11) return refuse(400, "Bad Request", ec);
      if (!only_chunked(codings)) return refuse(501, "Not Implemented", ec);
      if (!limits.chunked_bodies) return refuse(411, "Length Required", ec);
      head.framing = BodyFraming::chunked;
    } else if (has_length) {
      head.framing = BodyFraming::length;
      if (auto n = content_length()) head.content_length = *n;
    }
  }

  void on_body_init_impl(boost::optional<uint64_t> const&, error_code&) override {}
  size_t on_body_impl(boost::string_view body, error_code&) override { return take(body); }
  void on_chunk_header_impl(uint64_t, boost::string_view, error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, boost::string_view body, error_code&) override { return take(body); }
  void on_finish_impl(error_code&) override {}

  size_t take(boost::string_view body) {
    size_t n = std::min(body.size(), sink_cap - sink_got);
    if (n) std::memcpy(sink + sink_got, body.data(), n);
    sink_got += n;
    return n;
  }

  HttpError error_for(const error_code& ec, std::string_view head_text) const {
    if (too_many) return too_many_headers(limits);
    if (refusal) return HttpError(refusal, refusal_reason);
    if (ec == beast_http::error::header_limit) return head_too_large(limits);
    if (ec == beast_http::error::bad_content_length) return content_length_error(head_text, limits.overlong_length_413);
    return HttpError(400, "Bad Request");
  }

  // A Content-Length the parser refused: digits alone, too many for any
  // body, are answered as too large where the limits say so; a sign,
  // different values or any other form is malformed.
  static HttpError content_length_error(std::string_view head_text, bool overlong_413) {
    bool all_digits = true, too_large = false;
    size_t at = 0;
    while (at < head_text.size()) {
      size_t eol = head_text.find('\n', at);
      if (eol == std::string_view::npos) eol = head_text.size();
      std::string_view line = head_text.substr(at, eol - at);
      at = eol + 1;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || !base::iequals(line.substr(0, colon), "content-length")) continue;
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
      if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
        all_digits = false;
        continue;
      }
      v.remove_prefix(std::min(v.find_first_not_of('0'), v.size()));
      if (v.size() > 20 || (v.size() == 20 && v > "18446744073709551615")) too_large = true;
    }
    if (overlong_413 && all_digits && too_large) return HttpError(413, "Payload Too Large");
    return HttpError(400, "Bad Content-Length");
  }
};

RequestReader::RequestReader(ByteSource& source, const Limits& limits, Clock::time_point opened)
    : source_(source), limits_(limits), opened_(opened), buf_(16 * 1024) {}

RequestReader::~RequestReader() = default;

bool RequestReader::fill(ByteSource::Phase phase, Clock::time_point deadline) {
  if (eof_) return false;
  if (pos_ == end_) pos_ = end_ = 0;
  if (end_ == buf_.size()) {
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  }
  size_t n = source_.read(buf_.data() + end_, std::min(buf_.size() - end_, kReadChunk), phase, deadline);
  if (n == 0) {
    eof_ = true;
    return false;
  }
  end_ += n;
  return true;
}

bool RequestReader::next_head(RequestHead& head) {
  if (!body_done()) throw std::logic_error("next_head before the previous body was read");
  head = RequestHead();
  parser_.reset();
  truncated_ = false;

  // Wait for the first byte; empty lines before a request line are ignored
  // (as many as a head may hold, so they cannot keep a connection forever).
  // A new connection's clock runs from its accept: one that sends nothing,
  // or a head a byte at a time, is ended head_time after it came.
  const bool first = first_;
  first_ = false;
  const Clock::time_point opened_deadline = opened_ + limits_.head_time;
  size_t skipped = 0;
  for (;;) {
    while (pos_ < end_ && (buf_[pos_] == '\r' || buf_[pos_] == '\n')) ++pos_, ++skipped;
    if (skipped > limits_.max_head_bytes) throw HttpError(400, "Bad Request");
    if (pos_ < end_) break;
    const bool more = first ? fill(ByteSource::Phase::first, opened_deadline)
                            : fill(ByteSource::Phase::idle, Clock::now() + limits_.idle_time);
    if (!more) return false;
  }

  // Find the end of the head: a line feed followed by an empty line (CRLF or
  // a bare LF, which the parser then refuses). A line that starts with white
  // space continues the previous one (obs-fold): refused.
  const Clock::time_point deadline = first ? opened_deadline : Clock::now() + limits_.head_time;
  size_t scan = pos_;
  size_t head_end = 0;
  while (!head_end) {
    const char* base = buf_.data();
    while (scan < end_) {
      const void* lf = std::memchr(base + scan, '\n', end_ - scan);
      if (!lf) {
        scan = end_;
        break;
      }
      size_t i = static_cast<const char*>(lf) - base;
      if (i + 1 >= end_ || (base[i + 1] == '\r' && i + 2 >= end_)) {
        scan = i;  // look at this line feed again once more bytes are in
        break;
      }
      if (base[i + 1] == '\n') {
        head_end = i + 2;
        break;
      }
      if (base[i + 1] == '\r' && base[i + 2] == '\n') {
        head_end = i + 3;
        break;
      }
      if (base[i + 1] == ' ' || base[i + 1] == '\t') throw HttpError(400, "Bad Request");
      scan = i + 1;
    }
    if (head_end) break;
    if (end_ - pos_ > limits_.max_head_bytes) throw head_too_large(limits_);
    size_t before = pos_;
    if (!fill(ByteSource::Phase::head, deadline)) return false;  // the peer gave up mid-head
    scan -= before - pos_;  // fill may have moved the unparsed bytes to the front
  }
  if (head_end - pos_ > limits_.max_head_bytes) throw head_too_large(limits_);

  // Another major version ends the request line: answered 505 (the parser
  // only knows HTTP/1.x and would call it malformed).
  {
    std::string_view line(buf_.data() + pos_, head_end - pos_);
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 9) {
      std::string_view v = line.substr(line.size() - 9);
      if (v.substr(0, 6) == " HTTP/" && v[6] >= '0' && v[6] <= '9' && v[6] != '1' && v[7] == '.' &&
          v[8] >= '0' && v[8] <= '9')
        throw HttpError(505, "HTTP Version Not Supported");
    }
  }
  parser_ = std::make_unique<Parser>(head, limits_);
  error_code ec;
  size_t used = parser_->put(boost::asio::const_buffer(buf_.data() + pos_, head_end - pos_), ec);
  if (ec == beast_http::error::need_more && parser_->is_header_done()) ec = {};
  if (ec || !parser_->is_header_done()) {
    HttpError e = parser_->error_for(ec, std::string_view(buf_.data() + pos_, head_end - pos_));
    parser_.reset();
    throw e;
  }
  pos_ += used;
  return true;
}

size_t RequestReader::read_body(char* dst, size_t n) {
  if (body_done() || n == 0) return 0;
  for (;;) {
    if (pos_ < end_) {
      parser_->sink = dst;
      parser_->sink_cap = n;
      parser_->sink_got = 0;
      error_code ec;
      size_t used = parser_->put(boost::asio::const_buffer(buf_.data() + pos_, end_ - pos_), ec);
      pos_ += used;
      size_t got = parser_->sink_got;
      parser_->sink = nullptr;
      if (ec && ec != beast_http::error::need_more) throw HttpError(400, "Bad Request");
      if (got) return got;
      if (parser_->is_done()) return 0;
      if (used && !ec) continue;
      // A chunk-size line or trailer that never ends is bounded like a head.
      if (end_ - pos_ > limits_.max_head_bytes) throw HttpError(400, "Bad Request");
    }
    if (!fill(ByteSource::Phase::body, Clock::now() + limits_.body_stall)) {
      truncated_ = true;
      return 0;
    }
  }
}

bool RequestReader::body_done() const { return !parser_ || parser_->is_done() || truncated_; }

uint64_t RequestReader::body_left() const {
  if (!parser_ || parser_->is_done() || truncated_ || parser_->chunked()) return 0;
  boost::optional<uint64_t> left = parser_->content_length_remaining();
  return left ? *left : 0;
}

}  // namespace kz9_http
