#include "core/content_coding.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>

#include "core/errors.h"
#include "core/lines.h"
#include "core/text.h"

namespace base {

// One coding: decode() takes coded bytes from `in` and writes decoded ones
// to out[0, n). With bytes in `in` and room in `out` it uses input, writes
// output or raises; ended() tells whether the coding ended where the bytes
// given so far end.
class ContentDecoder::Layer {
 public:
  explicit Layer(std::string name) : name_(std::move(name)) {}
  virtual ~Layer() = default;
  virtual size_t decode(BytesView& in, char* out, size_t n) = 0;
  // Raises unless the bytes given so far end exactly at the coding's end.
  virtual void finish() = 0;
  const std::string& name() const { return name_; }

 protected:
  [[noreturn]] void ends_early() const { throw ValueError("the answer's " + name_ + " body ends early"); }
  [[noreturn]] void bytes_after() const { throw ValueError("bytes after the end of the " + name_ + " body"); }
  [[noreturn]] void damaged(const std::string& why) const {
    throw ValueError("the answer's " + name_ + " body is damaged (" + why + ")");
  }

 private:
  std::string name_;  // the coding as the answer named it, lower-cased
};

namespace {

class Identity final : public ContentDecoder::Layer {
 public:
  using Layer::Layer;
  size_t decode(BytesView& in, char* out, size_t n) override {
    const size_t k = std::min(n, in.size());
    std::memcpy(out, in.data(), k);
    in.remove_prefix(k);
    return k;
  }
  void finish() override {}
};

// gzip members back to back, or one zlib or bare deflate stream. The first
// two bytes of a stream (a member) choose how it is read, so they are held
// until both have come.
class Zlib final : public ContentDecoder::Layer {
 public:
  Zlib(std::string name, bool gzip) : Layer(std::move(name)), gzip_(gzip) {}
  ~Zlib() override {
    if (initialised_) inflateEnd(&z_);
  }

  size_t decode(BytesView& in, char* out, size_t n) override {
    size_t produced = 0;
    while (produced < n) {
      if (!in_stream_) {
        if (in.empty()) break;
        if (ended_ && !gzip_) bytes_after();
        while (head_.size() < 2 && !in.empty()) {
          head_.push_back(in[0]);
          in.remove_prefix(1);
        }
        if (ended_ && head_[0] != '\x1f') bytes_after();
        if (head_.size() < 2) break;
        start();
      }
      // The two held bytes go in first, then the caller's.
      const bool from_head = head_pos_ < head_.size();
      const BytesView src = from_head ? BytesView(head_).substr(head_pos_) : in;
      if (src.empty()) break;
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(src.data()));
      z_.avail_in = static_cast<uInt>(std::min<size_t>(src.size(), 1u << 30));
      z_.next_out = reinterpret_cast<Bytef*>(out + produced);
      z_.avail_out = static_cast<uInt>(std::min<size_t>(n - produced, 1u << 30));
      const uInt offered = z_.avail_in, room = z_.avail_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t used = offered - z_.avail_in, wrote = room - z_.avail_out;
      if (from_head) head_pos_ += used;
      else in.remove_prefix(used);
      produced += wrote;
      member_out_ += wrote;
      if (rc == Z_STREAM_END) {
        in_stream_ = false;
        ended_ = true;
        head_.clear();
        head_pos_ = 0;
        // A held byte not taken (a bare stream of one byte) follows the end.
        if (from_head && used < src.size()) bytes_after();
        continue;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        // A later member that does not begin as a gzip member is not one.
        if (ended_ && member_out_ == 0 && z_.total_in <= 10) bytes_after();
        damaged(z_.msg ? z_.msg : "error " + std::to_string(rc));
      }
      if (used == 0 && wrote == 0) break;
    }
    return produced;
  }

  void finish() override {
    if (in_stream_ || !ended_) ends_early();
    // One held byte after a member: the start of another one, or not.
    if (!head_.empty()) {
      if (head_[0] == '\x1f') ends_early();
      bytes_after();
    }
  }

 private:
  // Starts a stream (a member) on the two held bytes.
  void start() {
    int bits = 16 + MAX_WBITS;
    if (!gzip_) {
      // A zlib header: method 8, a window of at most 32 KiB, a multiple of
      // 31 over both bytes. Anything else is a bare deflate stream.
      const auto cmf = static_cast<uint8_t>(head_[0]), flg = static_cast<uint8_t>(head_[1]);
      const bool zlib_head = (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
      bits = zlib_head ? MAX_WBITS : -MAX_WBITS;
    }
    if (!initialised_) {
      std::memset(&z_, 0, sizeof z_);
      if (inflateInit2(&z_, bits) != Z_OK) throw ValueError("the " + name() + " decoder could not start");
      initialised_ = true;
    } else if (inflateReset2(&z_, bits) != Z_OK) {
      throw ValueError("the " + name() + " decoder could not start");
    }
    in_stream_ = true;
    member_out_ = 0;
  }

  const bool gzip_;           // gzip members; else one zlib or bare deflate stream
  z_stream z_{};              // the inflater, once initialised_
  bool initialised_ = false;
  bool in_stream_ = false;    // inside a stream (a member)
  bool ended_ = false;        // a stream (member) has ended
  std::string head_;          // the held first bytes of the next stream
  size_t head_pos_ = 0;       // those of them given to the inflater
  uint64_t member_out_ = 0;   // bytes the current member decoded to
};

class Brotli final : public ContentDecoder::Layer {
 public:
  explicit Brotli(std::string name) : Layer(std::move(name)), st_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!st_) throw ValueError("the br decoder could not start");
  }
  ~Brotli() override { BrotliDecoderDestroyInstance(st_); }

  size_t decode(BytesView& in, char* out, size_t n) override {
    if (done_) {
      if (!in.empty()) bytes_after();
      return 0;
    }
    size_t avail_in = in.size(), avail_out = n;
    const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
    auto* next_out = reinterpret_cast<uint8_t*>(out);
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(st_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    in.remove_prefix(in.size() - avail_in);
    if (r == BROTLI_DECODER_RESULT_ERROR) damaged(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st_)));
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      done_ = true;
      if (!in.empty()) bytes_after();
    }
    return n - avail_out;
  }
  void finish() override {
    if (!done_) ends_early();
  }

 private:
  BrotliDecoderState* st_;  // owned
  bool done_ = false;       // the stream has ended and every byte of it is out
};

// Zstandard frames back to back. The body's first bytes, and those after
// each frame, must begin a frame (or a skippable frame); they are checked as
// they come. The check on the first bytes also keeps out the library's
// pre-standard frame formats, which are no zstd content coding and which it
// reads differently when their header comes in pieces.
//
// The library reads a frame that is wholly in view in one pass, and that
// pass refuses some malformed frames (a compressed block of no bytes) that
// its streaming path lets through. So that a body reads alike however it
// arrives, each frame's first byte is handed over alone: the frame is then
// never wholly in view and always takes the streaming path. That path does
// not always check a frame's stated content size (a last empty block), so
// the count is kept here, from the frame's header.
class Zstd final : public ContentDecoder::Layer {
 public:
  explicit Zstd(std::string name) : Layer(std::move(name)), d_(ZSTD_createDStream()) {
    if (!d_) throw ValueError("the zstd decoder could not start");
  }
  ~Zstd() override { ZSTD_freeDStream(d_); }

  size_t decode(BytesView& in, char* out, size_t n) override {
    ZSTD_outBuffer ob{out, n, 0};
    while (ob.pos < ob.size) {
      if (at_end_ && in.empty()) break;
      // The first bytes of a frame must be able to begin one.
      if (head_.size() < 4 && !in.empty()) {
        const std::string probe = head_ + std::string(in.substr(0, 4 - head_.size()));
        if (!may_begin_frame(probe)) {
          if (!ended_once_) damaged("it does not begin with a zstd frame");
          bytes_after();
        }
      }
      // A frame's first byte goes alone: see the class comment.
      const BytesView feed = head_.empty() ? in.substr(0, 1) : in;
      ZSTD_inBuffer ib{feed.data(), feed.size(), 0};
      const size_t before = ob.pos;
      const size_t ret = ZSTD_decompressStream(d_, &ob, &ib);
      head_.append(in.substr(0, std::min(ib.pos, kLongestHeader - head_.size())));
      in.remove_prefix(ib.pos);
      if (ZSTD_isError(ret)) damaged(ZSTD_getErrorName(ret));
      frame_out_ += ob.pos - before;
      if (ret == 0) {
        // head_ holds the whole header now (a skippable frame counts 0).
        const unsigned long long stated = ZSTD_getFrameContentSize(head_.data(), head_.size());
        if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR && stated != frame_out_)
          damaged(ZSTD_getErrorString(ZSTD_error_corruption_detected));
        at_end_ = true;
        ended_once_ = true;
        head_.clear();
        frame_out_ = 0;
        continue;
      }
      at_end_ = false;
      if (ib.pos == 0 && ob.pos == before) break;
    }
    return ob.pos;
  }
  void finish() override {
    if (!at_end_) ends_early();
  }

 private:
  static constexpr size_t kLongestHeader = 18;  // magic, descriptor, window, dictionary id, size

  // True when `b` (up to four bytes) can begin a frame or a skippable one.
  static bool may_begin_frame(BytesView b) {
    static const char frame[4] = {'\x28', '\xb5', '\x2f', '\xfd'};
    if (std::memcmp(b.data(), frame, b.size()) == 0) return true;
    static const char skippable[3] = {'\x2a', '\x4d', '\x18'};
    return (static_cast<uint8_t>(b[0]) & 0xf0) == 0x50 && std::memcmp(b.data() + 1, skippable, b.size() - 1) == 0;
  }

  ZSTD_DStream* d_;              // owned
  bool at_end_ = false;          // the last frame given has ended and is out
  bool ended_once_ = false;      // a frame has ended
  std::string head_;             // the current frame's first bytes, up to its longest header
  unsigned long long frame_out_ = 0;  // bytes the current frame has decoded to
};

std::unique_ptr<ContentDecoder::Layer> make_layer(std::string_view token) {
  std::string name = ascii_lower(token);
  if (name == "identity") return std::make_unique<Identity>(name);
  if (name == "gzip" || name == "x-gzip") return std::make_unique<Zlib>(name, true);
  if (name == "deflate") return std::make_unique<Zlib>(name, false);
  if (name == "br") return std::make_unique<Brotli>(name);
  if (name == "zstd") return std::make_unique<Zstd>(name);
  return nullptr;
}

}  // namespace

bool is_known_content_coding(std::string_view coding) {
  const std::string c = ascii_lower(coding);
  return c == "identity" || c == "gzip" || c == "x-gzip" || c == "deflate" || c == "br" || c == "zstd";
}

ContentDecoder::ContentDecoder(std::string_view content_encoding) {
  // Listed in the order applied: the last one is the wire's.
  std::vector<BytesView> tokens = split_on(content_encoding, ',');
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    const std::string_view token = trim(*it);
    if (token.empty() || ascii_lower(token) == "identity") continue;
    std::unique_ptr<Layer> layer = make_layer(token);
    if (!layer) throw ValueError("the content coding " + quoted_name(token) + " is not decoded here");
    layers_.push_back(std::move(layer));
  }
  if (layers_.empty()) layers_.push_back(std::make_unique<Identity>("identity"));
  stages_.resize(layers_.size() - 1);
}

ContentDecoder::~ContentDecoder() = default;

size_t ContentDecoder::decode(BytesView& in, char* out, size_t n) {
  if (n == 0) return 0;
  return pull(layers_.size() - 1, in, out, n);
}

size_t ContentDecoder::pull(size_t i, BytesView& in, char* out, size_t n) {
  if (i == 0) {
    size_t got = 0;
    // Input used without output (a header) is no reason to stop.
    while (got == 0) {
      const size_t before = in.size();
      got = layers_[0]->decode(in, out, n);
      if (got == 0 && (in.empty() || in.size() == before)) break;
    }
    return got;
  }
  constexpr size_t kStage = 64 * 1024;
  Stage& s = stages_[i - 1];
  for (;;) {
    BytesView held = BytesView(s.buf).substr(s.pos);
    const size_t before = held.size();
    const size_t got = layers_[i]->decode(held, out, n);
    s.pos += before - held.size();
    if (got > 0) return got;
    if (s.pos < s.buf.size() && held.size() != before) continue;
    // Layer i wants more: refill its input from layer i - 1.
    s.buf.erase(0, s.pos);
    s.pos = 0;
    const size_t kept = s.buf.size();
    s.buf.resize(kept + kStage);
    const size_t more = pull(i - 1, in, s.buf.data() + kept, kStage);
    s.buf.resize(kept + more);
    if (more == 0) return 0;
  }
}

void ContentDecoder::finish() {
  // The wire's coding first: when it is cut, so is what it holds.
  for (const auto& layer : layers_) layer->finish();
}

}  // namespace base
