#include "core/component.h"

#include <lzma.h>

#include <cstdint>

#include "core/entropy.h"
#include "core/errors.h"

namespace kz9_core {
namespace {

std::string lzma_message(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "Memory error";
    case LZMA_MEMLIMIT_ERROR: return "Memory usage limit was reached";
    case LZMA_FORMAT_ERROR: return "Input format not supported by decoder";
    case LZMA_OPTIONS_ERROR: return "Invalid or unsupported options";
    case LZMA_DATA_ERROR: return "Corrupt input data";
    case LZMA_BUF_ERROR: return "Insufficient buffer space";
    case LZMA_PROG_ERROR: return "Internal error";
    default: return "Unrecognized error from liblzma: " + std::to_string(static_cast<int>(r));
  }
}

struct LzmaStream {
  lzma_stream s = LZMA_STREAM_INIT;
  ~LzmaStream() { lzma_end(&s); }
};

enum class StreamEnd { kComplete, kTruncated, kRejected };

// Decodes one stream from data[pos..] and advances `pos` past the bytes it
// consumed. Output is appended to `out` while `out` stays within
// `max_output` bytes; beyond that it is decoded into a scratch buffer and
// only counted in `overflow`, so a stream that later turns out to be
// rejected can still be told apart from one that is merely too long.
StreamEnd decode_one(BytesView data, size_t& pos, Bytes& out, uint64_t max_output, uint64_t& overflow,
                     lzma_ret& err) {
  LzmaStream z;
  lzma_ret r = lzma_auto_decoder(&z.s, xz_decoder_memlimit(), 0);
  if (r != LZMA_OK) {
    err = r;
    return StreamEnd::kRejected;
  }
  z.s.next_in = reinterpret_cast<const uint8_t*>(data.data()) + pos;
  z.s.avail_in = data.size() - pos;
  constexpr size_t kChunk = 1 << 16;
  Bytes scratch;
  for (;;) {
    const bool keep = out.size() <= max_output;
    Bytes& sink = keep ? out : scratch;
    size_t have = keep ? out.size() : 0;
    sink.resize(have + kChunk);
    z.s.next_out = reinterpret_cast<uint8_t*>(sink.data()) + have;
    z.s.avail_out = kChunk;
    r = lzma_code(&z.s, LZMA_FINISH);
    size_t produced = kChunk - z.s.avail_out;
    if (keep) {
      out.resize(have + produced);
      if (out.size() > max_output) {
        overflow += out.size() - max_output - 1;
        out.resize(static_cast<size_t>(max_output) + 1);
      }
    } else {
      overflow += produced;
    }
    if (r == LZMA_STREAM_END) {
      pos = data.size() - z.s.avail_in;
      return StreamEnd::kComplete;
    }
    if (r == LZMA_OK) continue;
    if (r == LZMA_BUF_ERROR) return StreamEnd::kTruncated;  // input ended before the end marker
    err = r;
    return StreamEnd::kRejected;
  }
}

}  // namespace

Bytes compress_stream(BytesView data, int preset) {
  if (preset < 0 || preset > 9) throw base::LZMAError("Invalid compression preset: " + std::to_string(preset));
  return xz_compress_stream(data, preset);
}

Bytes decompress_streams(BytesView data, uint64_t max_output) {
  if (data.empty()) throw base::LZMAError("Compressed data ended before the end-of-stream marker was reached");
  Bytes out;
  uint64_t overflow = 0;  // bytes decoded beyond max_output + 1
  size_t pos = 0;
  bool first = true;
  while (first || pos < data.size()) {
    lzma_ret err = LZMA_OK;
    const size_t before = out.size();
    const uint64_t overflow_before = overflow;
    switch (decode_one(data, pos, out, max_output, overflow, err)) {
      case StreamEnd::kComplete:
        break;
      case StreamEnd::kTruncated:
        throw base::LZMAError("Compressed data ended before the end-of-stream marker was reached");
      case StreamEnd::kRejected:
        if (first) throw base::LZMAError(lzma_message(err));
        out.resize(before);  // trailing bytes that are no stream are ignored
        overflow = overflow_before;
        return out;
    }
    first = false;
  }
  return out;
}

const Bytes& Component::compress(int preset) {
  compressed = compress_stream(raw, preset);
  return *compressed;
}

}  // namespace kz9_core
