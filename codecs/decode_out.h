// A decoder's output: kept whole (decode) or handed to a sink in pieces of
// about kPieceBytes, cut at line ends (decode_into), so a caller that
// consumes the pieces holds one piece instead of the output. The bytes are
// written through a base::DecodedOutput cursor either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "codecs/codec.h"
#include "core/bytes.h"
#include "core/decode_buffer.h"

namespace kz9 {

class DecodeOut {
 public:
  static constexpr size_t kPieceBytes = size_t{256} << 10;
  // Room past a piece for the line that completes it; a longer line grows
  // the buffer as usual.
  static constexpr size_t kPieceSlack = size_t{64} << 10;

  // Without a sink the output is kept whole. REQUIRES: `sink` outlives the
  // object.
  explicit DecodeOut(const Codec::DecodeSink* sink = nullptr) : sink_(sink) {
    // Handing on pieces, one piece's room (and a line's worth past it) is
    // taken once and reused for every piece: grown by doubling instead,
    // the buffer would pass through fresh allocations of several times a
    // piece before the first one is handed on.
    if (sink_) out_.reserve(kPieceBytes + kPieceSlack);
  }
  DecodeOut(const DecodeOut&) = delete;
  DecodeOut& operator=(const DecodeOut&) = delete;

  // Room for the whole output, taken once up front (ignored when handing
  // on pieces), capped as every decoder's reservation is. `n` may be
  // generous: room never written costs address space, not memory, while a
  // guess that falls short makes the buffer grow by copying, which briefly
  // holds the old buffer beside one of twice its size. Where the system
  // refuses that much address space, a quarter is tried, then none.
  void reserve(uint64_t n) {
    if (sink_) return;
    for (int tries = 0; tries < 2; ++tries, n /= 4) {
      try {
        out_.reserve(n);
        return;
      } catch (const std::bad_alloc&) {
      } catch (const std::length_error&) {
      }
    }
  }
  // True when the output goes to a sink piece by piece.
  bool hands_on_pieces() const { return sink_ != nullptr; }
  void append(base::BytesView v) { out_.append(v); }
  DecodeOut& operator+=(base::BytesView v) {
    out_.append(v);
    return *this;
  }
  DecodeOut& operator+=(char c) {
    out_.push(c);
    return *this;
  }
  // The cursor over the bytes not yet handed on, for decoders whose
  // helpers write to it directly. It stays the same object throughout;
  // line_end() may empty it.
  base::DecodedOutput& cursor() { return out_; }
  // Every byte so far, handed on or not.
  uint64_t size() const { return handed_ + out_.size(); }
  // Called between lines: hands the bytes so far on once they make a piece.
  void line_end() {
    if (sink_ && out_.size() >= kPieceBytes) hand_on();
  }
  // Hands on what is left (with a sink) or returns the whole output.
  base::Bytes finish() {
    if (!sink_) return out_.finish();
    if (out_.size()) hand_on();
    return {};
  }

 private:
  void hand_on() {
    (*sink_)(out_.view());
    handed_ += out_.size();
    out_.clear();
  }

  const Codec::DecodeSink* sink_;  // borrowed; none: keep the output whole
  base::DecodedOutput out_;    // bytes not yet handed on (all of them without a sink)
  uint64_t handed_ = 0;            // bytes handed on
};

}  // namespace kz9
