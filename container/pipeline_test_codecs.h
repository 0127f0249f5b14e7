// Small codecs for the compress-pipeline tests: their sizes and their
// faults are chosen by the test, so the choice rule, the gate and the
// frame logic can be driven without a real domain codec.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "codecs/codec.h"
#include "container/compress.h"
#include "core/files.h"
#include "core/lines.h"
#include "core/testing/test_util.h"

namespace kz9::testing_codecs {

enum class Shape {
  kIdentity,  // one stream "data" holding the input
  kCompact,   // input of one repeated byte as ("c", "n"), else like kIdentity
  kBloat,     // the input plus 4 KiB of noise the decoder ignores
};

struct Behaviour {
  Shape shape = Shape::kIdentity;
  bool corrupt_decode = false;    // decode appends one byte
  int fail_after_chunks = -1;     // encode_lines throws on this call (0-based)
  bool streaming = false;         // offers encode_streaming
  bool fail_encode_bytes = false; // encode_bytes throws
  bool cut_without_newline = false;  // keep_lines keeps the first lines, the last one without its "\n"
};

// Options each factory call received, in call order.
struct Calls {
  std::vector<std::string> domains;
  std::vector<MakeCodecOptions> options;
  std::vector<std::optional<uint64_t>> streaming_row_groups;
};

inline Bytes noise(size_t n) { return base::noise_bytes(n, 0x9E3779B97F4A7C15ull); }

class TestCodec : public Codec {
 public:
  TestCodec(Behaviour b, Calls* calls) : b_(b), calls_(calls) {}

  // Ignores a line limit (encodes the whole input), or cuts the first lines
  // and drops the last kept line's newline.
  BytesView keep_lines(BytesView input, uint64_t max_lines) override {
    if (!b_.cut_without_newline) return input;
    const BytesView kept = base::line_prefix(input, max_lines);
    return kept.size() < input.size() && !kept.empty() ? kept.substr(0, kept.size() - 1) : kept;
  }
  EncodeResult encode_bytes(BytesView input) override {
    if (b_.fail_encode_bytes) throw base::ValueError("encode_bytes failed on purpose");
    const Bytes data(input);
    EncodeResult r{streams_for(data), base::Stats{}, std::nullopt};
    r.stats.set("bytes", base::Value(static_cast<int64_t>(data.size())));
    return r;
  }

  Bytes decode(const StreamSet& s) override {
    Bytes out;
    if (s.contains("c")) {
      out.assign(std::stoull(s.at("n")), s.at("c")[0]);
    } else {
      out = s.at("data");
    }
    if (b_.corrupt_decode) out.push_back('!');
    return out;
  }

  bool has_encode_lines() const override { return true; }
  LinesResult encode_lines(const std::vector<BytesView>& lines, bool trailing_nl) override {
    if (calls_made_++ == b_.fail_after_chunks) throw base::ValueError("encode_lines failed on purpose");
    Bytes data = base::join_lines(lines, trailing_nl);
    LinesResult r{streams_for(data), base::Stats{}};
    return r;
  }

  bool has_encode_streaming() const override { return b_.streaming; }
  EncodeResult encode_streaming(const std::string& path, std::optional<uint64_t> row_group) override {
    if (calls_) calls_->streaming_row_groups.push_back(row_group);
    EncodeResult r = encode(path, std::nullopt);
    r.raw.reset();
    r.stats.set("streaming", base::Value(true));
    return r;
  }

 private:
  StreamSet streams_for(const Bytes& data) {
    StreamSet s;
    bool uniform = !data.empty() && data.find_first_not_of(data[0]) == std::string::npos;
    if (b_.shape == Shape::kCompact && uniform) {
      stored_streams = {"c", "n"};  // tiny: stored beats any xz header
      s.set("c", data.substr(0, 1));
      s.set("n", std::to_string(data.size()));
      return s;
    }
    s.set("data", data);
    if (b_.shape == Shape::kBloat) s.set("noise", noise(4096));
    return s;
  }

  Behaviour b_;
  Calls* calls_;
  int calls_made_ = 0;
};

// A factory whose every codec behaves as `b` (per domain when `per_domain`
// names it), recording its calls in `calls`.
inline CodecFactory factory(Behaviour b, Calls* calls = nullptr,
                            std::vector<std::pair<std::string, Behaviour>> per_domain = {}) {
  return [b, calls, per_domain](const std::string& domain, const MakeCodecOptions& o) -> CodecPtr {
    if (calls) {
      calls->domains.push_back(domain);
      calls->options.push_back(o);
    }
    Behaviour use = b;
    for (const auto& [d, pb] : per_domain)
      if (d == domain) use = pb;
    return std::make_unique<TestCodec>(use, calls);
  };
}

}  // namespace kz9::testing_codecs
